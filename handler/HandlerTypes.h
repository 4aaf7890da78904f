// Types shared by the handler core, its entry points and the interface layer.
#pragma once

#include <windows.h>
#include <rpc.h>
#include <stdlib.h>

#include <cstdint>

#include "client/Records.h"
#include "zefrInterface.h"

namespace ZEFR {

// Why a dump is written: for a crash that reached an entry point, or because
// the host asked for one while it runs. The minidump callback is told, so
// that it ends the process after crash dumps only.
enum class DumpOrigin : uint32_t { Crash = 0, OnDemand = 1 };

// Asked before every dump; false means no dump.
using FilterCallback = bool (*)(void* context, EXCEPTION_POINTERS* exceptionPointers,
                                const AssertionInformation* assertion);
// Told after every dump attempt; its result becomes the result of the attempt.
using MinidumpCallback = bool (*)(const wchar_t* dumpDirectory, const wchar_t* dumpId, void* context,
                                  EXCEPTION_POINTERS* exceptionPointers, const AssertionInformation* assertion,
                                  bool succeeded, const DumpRequestInformation* request, DumpOrigin origin);
// Called by the crash entry points before the dump is written.
using PreDumpCallback = void (*)();

// Bits of the handler types mask.
constexpr uint32_t InstallUnhandledExceptionFilter = 0x1;
constexpr uint32_t InstallInvalidParameterHandler = 0x2;
constexpr uint32_t InstallPureCallHandler = 0x4;

// Code of the exception record made up for an invalid parameter or a pure
// virtual call (STATUS_NONCONTINUABLE_EXCEPTION).
constexpr uint32_t MadeUpExceptionCode = 0xC0000025;

// MINIDUMP_TYPE values the handler is given.
constexpr uint32_t NormalDumpType = 0;
constexpr uint32_t FullDumpType = 7;  // data segments, full memory, handle data

}  // namespace ZEFR
