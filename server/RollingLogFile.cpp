/*
 * Appends log text line by line and tracks the file's size itself, so that write() can roll over
 * before a line would exceed the limit.
 */
#include "server/RollingLogFile.h"

namespace ZEFR::server {

bool RollingLogFile::open() {
    file_.reset(CreateFileW(path_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file_) return false;
    LARGE_INTEGER size = {};
    // Counting starts from what an existing file already holds.
    size_ = GetFileSizeEx(file_.get(), &size) ? static_cast<uint64_t>(size.QuadPart) : 0;
    return true;
}

void RollingLogFile::rollOver() {
    file_.reset();
    auto old = [this](unsigned n) { return path_ + L"." + std::to_wstring(n); };
    DeleteFileW(old(KeptOldFiles).c_str());
    // Highest number first, so each name is free before it is taken: .2 becomes .3, then .1
    // becomes .2.
    for (unsigned n = KeptOldFiles; n > 1; --n)
        MoveFileExW(old(n - 1).c_str(), old(n).c_str(), MOVEFILE_REPLACE_EXISTING);
    MoveFileExW(path_.c_str(), old(1).c_str(), MOVEFILE_REPLACE_EXISTING);
    open();
}

void RollingLogFile::write(const std::string& text) {
    // Whole lines only, so that a line never straddles two files.
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        const size_t length = end - start;
        // An empty file takes even a line longer than the limit. Without an open file, this tries
        // to open one again.
        if (!file_ || (size_ != 0 && size_ + length > limit_)) rollOver();
        if (!file_) return;
        DWORD written = 0;
        if (!WriteFile(file_.get(), text.data() + start, static_cast<DWORD>(length), &written, nullptr)) return;
        size_ += written;
        start = end;
    }
}

}  // namespace ZEFR::server
