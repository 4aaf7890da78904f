// Registers the fast-fail module (zefrFastFail.dll) for this process with
// the error-reporting service, and keeps the context block that the module
// reads from this process after a crash that no handler here sees: a
// __fastfail, a /GS or control-flow-guard failure, heap corruption.
//
// The block lives in a page of its own, so that a heap overrun next to it
// cannot spoil it, and holds everything the module needs: the dump
// directory, the next dump id, the dump type, the handler options and
// whether the crash under way was dumped already. setNextDumpId and
// markCrashDumped run on crash paths: they only write into the block,
// allocate nothing and take no lock.
#pragma once

#include <windows.h>

#include <cstdint>

#include "fastfail/FastFailContext.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR {

struct FastFailRegistrationSettings {
    const wchar_t* dumpDirectory;  // the handler's dump directory; made absolute here
    const wchar_t* firstDumpId;    // 36 characters
    uint32_t dumpType;
    uint32_t handlerOptions;
    // The module's full path; null: zefrFastFail.dll beside the module that
    // holds this code (zefrInterface.dll).
    const wchar_t* modulePath;
};

class FastFailRegistration {
public:
    // Registers when kernel32 has WerRegisterRuntimeExceptionModule, the
    // module file is there and the directory fits the block; otherwise the
    // object holds nothing. Never throws.
    explicit FastFailRegistration(const FastFailRegistrationSettings& settings) noexcept;
    // Unregisters, then releases the block.
    ~FastFailRegistration();
    FastFailRegistration(const FastFailRegistration&) = delete;
    FastFailRegistration& operator=(const FastFailRegistration&) = delete;

    bool isRegistered() const noexcept { return registered_; }
    // The address that the module is given (null when not registered).
    const void* contextBlockAddress() const noexcept { return block_.get(); }
    const wchar_t* modulePath() const noexcept { return modulePath_; }

    // The id under which the module writes its dump. A text other than 36
    // characters of an id changes nothing.
    void setNextDumpId(const wchar_t* dumpId) noexcept;
    // The library has dumped the crash that is ending the process: the
    // module writes no second dump for it.
    void markCrashDumped() noexcept;

private:
    using RegisterFunction = HRESULT(WINAPI*)(PCWSTR module, PVOID context);

    FastFailContextBlock* block() const noexcept { return static_cast<FastFailContextBlock*>(block_.get()); }
    bool prepareBlock(const FastFailRegistrationSettings& settings) noexcept;

    velmor::lumo::osdep::UniqueVirtualMemory block_;
    wchar_t modulePath_[MAX_PATH] = {};
    RegisterFunction unregister_ = nullptr;
    bool registered_ = false;
};

}  // namespace ZEFR
