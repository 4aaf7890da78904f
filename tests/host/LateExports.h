// The exports that came with on-demand dumps and report details, looked up
// at run time, so that the host also runs against a library without them
// and says so instead of failing to start.
#pragma once

#include "zefrInterface.h"

using GenerateDumpFile = decltype(&zefr_generateDumpFile);
using SendMessageToServer = decltype(&zefr_sendMessageToServer);
using GetProcessReportDetails = decltype(&zefr_getProcessReportDetails);

template <typename Function>
Function lateExport(const char* name) {
    HMODULE library = GetModuleHandleW(L"zefrInterface.dll");
    if (library == nullptr) return nullptr;
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}
