#include "placement/keepInDirectory.h"

#include "placement/CheckedDirectory.h"

namespace ZEFR::placement {

namespace {

struct RenameInto {
    HANDLE directory;
    const std::wstring* name;
};

DWORD renameInto(HANDLE file, const void* context) noexcept {
    const auto* into = static_cast<const RenameInto*>(context);
    return renameFileInto(file, into->directory, into->name->c_str(), into->name->size());
}

}  // namespace

bool keepInDirectory(TemporaryDumpFile& file, HANDLE directory, const std::wstring& name) noexcept {
    const RenameInto into = {directory, &name};
    return file.keepWith(&renameInto, &into);
}

}  // namespace ZEFR::placement
