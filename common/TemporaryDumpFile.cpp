#include "common/TemporaryDumpFile.h"

#include "common/DumpFileCheck.h"

#include <cstddef>
#include <cstring>
#include <vector>

namespace ZEFR {

bool TemporaryDumpFile::create(const wchar_t* temporaryPath) noexcept {
    discard();
    // Read access for the check, delete access for the mark and the rename.
    file_.reset(CreateFileW(temporaryPath, GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_HIDDEN, nullptr));
    if (!file_) return false;
    path_ = temporaryPath;
    kept_ = false;
    // Without the mark (a file system that refuses it) the file is deleted by
    // name when it is discarded.
    marked_ = markForDeletion(true);
    return true;
}

void TemporaryDumpFile::adopt(HANDLE file) noexcept {
    discard();
    file_.reset(file);
    path_ = nullptr;
    kept_ = false;
    marked_ = markForDeletion(true);
}

bool TemporaryDumpFile::keepAs(const std::wstring& finalPath) {
    const size_t nameOffset = offsetof(FILE_RENAME_INFO, FileName);
    const size_t size = nameOffset + (finalPath.size() + 1) * sizeof(wchar_t);
    // 64-bit units for the record's alignment.
    std::vector<uint64_t> record((size + sizeof(uint64_t) - 1) / sizeof(uint64_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(record.data());
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(finalPath.size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, finalPath.c_str(), (finalPath.size() + 1) * sizeof(wchar_t));
    return keep(*rename, static_cast<DWORD>(size));
}

bool TemporaryDumpFile::markForDeletion(bool deletion) noexcept {
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = deletion ? TRUE : FALSE;
    return SetFileInformationByHandle(file_.get(), FileDispositionInfo, &disposition, sizeof(disposition)) != FALSE;
}

bool TemporaryDumpFile::keep(const FILE_RENAME_INFO& renameToFinal, DWORD renameSize) noexcept {
    if (!file_ || kept_) return kept_;
    if (!isWholeDumpFile(file_.get())) return false;
    // A marked file can be neither renamed nor kept.
    if (marked_) {
        if (!markForDeletion(false)) return false;
        marked_ = false;
    }
    FILE_BASIC_INFO attributes = {};  // zero times stay as they are
    attributes.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(file_.get(), FileBasicInfo, &attributes, sizeof(attributes));
    if (!SetFileInformationByHandle(file_.get(), FileRenameInfo, const_cast<FILE_RENAME_INFO*>(&renameToFinal),
                                    renameSize)) {
        marked_ = markForDeletion(true);
        return false;
    }
    kept_ = true;
    return true;
}

void TemporaryDumpFile::discard() noexcept {
    if (!file_) return;
    // Marked again even when it was: another process with a handle to the
    // file may have lifted the mark and then stopped short of the rename.
    const bool marked = !kept_ && markForDeletion(true);
    file_.reset();
    if (!kept_ && !marked && path_) DeleteFileW(path_);
    path_ = nullptr;
    marked_ = false;
    kept_ = false;
}

void TemporaryDumpFile::closeKeptElsewhere() noexcept {
    file_.reset();
    path_ = nullptr;
    marked_ = false;
    kept_ = false;
}

}  // namespace ZEFR
