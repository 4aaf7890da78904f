#include "common/TemporaryDumpFile.h"

#include "common/DumpFileCheck.h"

#include <cstddef>
#include <utility>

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

bool TemporaryDumpFile::markForDeletion(bool deletion) noexcept {
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = deletion ? TRUE : FALSE;
    return SetFileInformationByHandle(file_.get(), FileDispositionInfo, &disposition, sizeof(disposition)) != FALSE;
}

DWORD TemporaryDumpFile::renameByRecord(HANDLE file, const void* context) noexcept {
    const auto* keeping = static_cast<const std::pair<const FILE_RENAME_INFO*, DWORD>*>(context);
    if (SetFileInformationByHandle(file, FileRenameInfo, const_cast<FILE_RENAME_INFO*>(keeping->first),
                                   keeping->second))
        return 0;
    const DWORD error = GetLastError();
    return error != 0 ? error : ERROR_GEN_FAILURE;
}

bool TemporaryDumpFile::keep(const FILE_RENAME_INFO& renameToFinal, DWORD renameSize) noexcept {
    const std::pair<const FILE_RENAME_INFO*, DWORD> keeping(&renameToFinal, renameSize);
    return keepWith(&TemporaryDumpFile::renameByRecord, &keeping);
}

bool TemporaryDumpFile::keepWith(FinalRename rename, const void* context) noexcept {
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
    if (DWORD error = rename(file_.get(), context)) {
        marked_ = markForDeletion(true);
        SetLastError(error);
        return false;
    }
    kept_ = true;
    return true;
}

bool TemporaryDumpFile::discard() noexcept {
    if (!file_) return true;
    // Marked again even when it was: another process with a handle to the
    // file may have lifted the mark and then stopped short of the rename.
    const bool marked = !kept_ && markForDeletion(true);
    file_.reset();
    const bool gone = kept_ || marked || (path_ && DeleteFileW(path_));
    path_ = nullptr;
    marked_ = false;
    kept_ = false;
    return gone;
}

void TemporaryDumpFile::closeKeptElsewhere() noexcept {
    file_.reset();
    path_ = nullptr;
    marked_ = false;
    kept_ = false;
}

}  // namespace ZEFR
