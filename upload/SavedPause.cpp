/*
 * Stores the end of one endpoint's pause in a two-line text file and reads it back. The object
 * holds only paths, so each untilMs or save call goes to the disk. A file that is missing, too
 * large or malformed counts as no pause.
 */
#include "upload/SavedPause.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>

#include "upload/TextFile.h"
#include "upload/UploadState.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR {
namespace {

const char kHeader[] = "zefr-upload-pause 1";
const uint64_t kMaxPauseMs = 24ull * 60 * 60 * 1000;

}  // namespace

SavedPause::SavedPause(std::wstring stateFolder, const UploadUrl& url) : folder_(std::move(stateFolder)) {
    if (!folder_.empty()) path_ = folder_ + L"\\pause-" + stateKeyOf(url.masked()) + L".txt";
}

uint64_t SavedPause::untilMs() const {
    if (path_.empty()) return 0;
    const auto text = readSmallFile(path_, 4096);
    if (!text) return 0;
    const std::vector<std::string> lines = splitLines(*text);
    if (lines.size() < 2 || lines[0] != kHeader || lines[1].rfind("until=", 0) != 0) return 0;
    // The 6 skips "until=". Text without digits reads as 0 and so as passed; an overflowing number
    // reads as the largest value and is cut to a day from now below.
    const uint64_t until = std::strtoull(lines[1].c_str() + 6, nullptr, 10);
    const uint64_t now = currentTimeMs();
    if (until <= now) return 0;
    return std::min(until, now + kMaxPauseMs);
}

bool SavedPause::save(uint64_t untilMs) const {
    if (path_.empty()) return false;
    // A file that is already gone counts as removed.
    if (untilMs <= currentTimeMs()) return DeleteFileW(path_.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND;
    // The folder of the queue index and its state folder, made once.
    const size_t slash = folder_.find_last_of(L"\\/");
    // Results are ignored because the folders may exist already; a real failure shows when the
    // file is created.
    if (slash != std::wstring::npos) CreateDirectoryW(folder_.substr(0, slash).c_str(), nullptr);
    CreateDirectoryW(folder_.c_str(), nullptr);
    const std::string text = std::string(kHeader) + "\r\nuntil=" + std::to_string(untilMs) + "\r\n";
    const std::wstring newPath = path_ + L".new";
    bool written = false;
    {
        // The inner block closes the handle before the move: the file is opened without sharing,
        // so it could not be renamed while open. Moving a finished file over the old one keeps a
        // half-written pause from being read.
        velmor::lumo::osdep::UniqueHandle file(
            CreateFileW(newPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        DWORD bytes = 0;
        written = file && WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &bytes, nullptr) &&
                  bytes == text.size();
    }
    if (written && MoveFileExW(newPath.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    DeleteFileW(newPath.c_str());
    return false;
}

}  // namespace ZEFR
