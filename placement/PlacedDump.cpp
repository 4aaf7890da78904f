#include "placement/PlacedDump.h"

#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR::placement {

using velmor::lumo::osdep::UniqueHandle;

DWORD PlacedDump::openDirectory(const DumpPlace& place) { return openDumpDirectory(place, directory_); }

DWORD PlacedDump::createFile(const std::wstring& dumpId) {
    discard();
    UniqueHandle created;
    // Read access for the writer's check, delete access for the mark and
    // the rename.
    if (DWORD error = directory_.createFile(dumpId + L".tmp", GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                                            FILE_ATTRIBUTE_HIDDEN, 0, created))
        return error;
    dumpId_ = dumpId;
    file_.adopt(created.release());
    return 0;
}

bool PlacedDump::keptUnderFinalName() const {
    if (!file_.handle() || dumpId_.empty()) return false;
    UniqueHandle kept;
    // Attributes only: shares with the writer's handle and with this one.
    if (directory_.openFile(finalName(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, kept) != 0)
        return false;
    return isSameFile(kept.get(), file_.handle());
}

void PlacedDump::discard() {
    if (!file_.handle()) return;
    if (!file_.discard() && directory_.isOpen()) directory_.deleteFile(dumpId_ + L".tmp");
    dumpId_.clear();
}

void PlacedDump::closeKeptElsewhere() {
    file_.closeKeptElsewhere();
    dumpId_.clear();
}

}  // namespace ZEFR::placement
