// What the in-process writer puts into a dump beside its thread ids and its
// assertion: the application information record the host gave (stream
// 0x47670003) and the process's report context (0x47670004 to 0x47670006),
// and, once the dump is whole, the copies of the attachments in the folder
// named after the dump id beside it.
//
// Everything is made when the handler prepares in-process writing; a dump
// only fills and reads it: the crash path allocates nothing here. One dump
// uses it at a time; a dump that finds it in use (one written on a host
// thread while the handler thread still writes another) goes without the
// context streams and the copies.
//
// Threads: the thread writing the dump (the handler thread, or a host
// thread for the on-demand dumps written there), under claim().
#pragma once

#include <windows.h>
#include <dbghelp.h>

#include <cstdint>
#include <memory>

#include "client/Records.h"
#include "common/ContextStreams.h"
#include "velmor/lumo/String.h"

namespace ZEFR {

class DumpProgress;
class DumpFileNames;

class InProcessReport {
public:
    // The most streams addStreams adds.
    static constexpr uint32_t MaximumStreams = 4;
    // The copies' pieces.
    static constexpr DWORD CopyBufferSize = 64 * 1024;

    InProcessReport() noexcept = default;
    InProcessReport(const InProcessReport&) = delete;
    InProcessReport& operator=(const InProcessReport&) = delete;

    // Keeps a copy of the record (or none) and makes the storage; the names
    // say where the dumps go. Throws std::bad_alloc; again later, keeps
    // what it made.
    void prepare(const ApplicationInformation* record, const DumpFileNames& names);
    bool isPrepared() const noexcept { return static_cast<bool>(context_); }

    // For one dump at a time; false: another holds it.
    bool claim() noexcept;
    void release() noexcept;

    // Fills the context streams from the process's block and appends the
    // report's streams to `streams`, at most `room`; returns how many.
    uint32_t addStreams(MINIDUMP_USER_STREAM* streams, uint32_t room) noexcept;
    // After the dump is whole and has its name: copies the attachments the
    // streams list into <dump path>\<dump id>\ and writes their outcomes
    // into the dump's attachments stream through its still open handle.
    void copyAttachments(HANDLE dump, const wchar_t* dumpId, DumpProgress* progress) noexcept;

private:
    std::unique_ptr<ApplicationInformation> record_;
    std::unique_ptr<ContextStreamRecords> context_;
    bool contextFilled_ = false;
    std::unique_ptr<unsigned char[]> copyBuffer_;
    // \\?\<dump path>\<dump id>\<copy name>: the folder's part is written
    // anew for each dump, the name for each copy.
    std::unique_ptr<wchar_t[]> copyPath_;
    size_t dumpPathLength_ = 0;
    volatile LONG inUse_ = 0;
};

}  // namespace ZEFR
