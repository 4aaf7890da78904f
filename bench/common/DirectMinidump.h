// The baseline of the dump benchmarks: what a host would do without the
// library, a plain MiniDumpWriteDump of the same dump type with the same user
// streams into a new file. dbghelp.dll is loaded at run time, as the library
// loads it.
#pragma once

#include <windows.h>
#include <dbghelp.h>

#include <stdint.h>
#include <string.h>

#include "velmor/lumo/osdep/UniqueHandle.h"
#include "zefrInterface.h"

class DirectMinidump {
public:
    DirectMinidump() {
        module_ = LoadLibraryW(L"dbghelp.dll");
        if (module_ != nullptr)
            writer_ = reinterpret_cast<Writer>(reinterpret_cast<void*>(GetProcAddress(module_, "MiniDumpWriteDump")));
    }
    ~DirectMinidump() {
        if (module_ != nullptr) FreeLibrary(module_);
    }
    DirectMinidump(const DirectMinidump&) = delete;
    DirectMinidump& operator=(const DirectMinidump&) = delete;

    bool available() const { return writer_ != nullptr; }

    // Writes a dump of this process to a new file at path, with the thread
    // ids stream and, when given, the assertion stream, like the library.
    bool write(const wchar_t* path, EXCEPTION_POINTERS* exceptionPointers, DWORD requestingThreadId,
               const ZEFR_ASSERTION_INFORMATION* assertion, MINIDUMP_TYPE type = MiniDumpNormal) const {
        if (writer_ == nullptr) return false;
        velmor::lumo::osdep::UniqueHandle file(
            CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) return false;
        uint32_t threadIds[3] = {3, GetCurrentThreadId(), requestingThreadId};
        MINIDUMP_USER_STREAM streams[2] = {};
        streams[0].Type = ZEFR_STREAM_THREAD_AND_EXCEPTION;
        streams[0].BufferSize = sizeof(threadIds);
        streams[0].Buffer = threadIds;
        ULONG streamCount = 1;
        if (assertion != nullptr) {
            streams[1].Type = ZEFR_STREAM_ASSERTION_INFORMATION;
            streams[1].BufferSize = sizeof(*assertion);
            streams[1].Buffer = const_cast<ZEFR_ASSERTION_INFORMATION*>(assertion);
            streamCount = 2;
        }
        MINIDUMP_USER_STREAM_INFORMATION userStreams = {streamCount, streams};
        MINIDUMP_EXCEPTION_INFORMATION exception = {requestingThreadId, exceptionPointers, FALSE};
        return writer_(GetCurrentProcess(), GetCurrentProcessId(), file.get(), type,
                       exceptionPointers != nullptr ? &exception : nullptr, &userStreams, nullptr) == TRUE;
    }

private:
    using Writer = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                 PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);
    HMODULE module_ = nullptr;
    Writer writer_ = nullptr;
};

// Loads, for the rest of the process, what an initialised library has loaded
// beside its own imports: its task memory's module (COM) and rpcrt4. A
// direct dump compared in the same kind of process then meets the same
// modules, which the system's writer takes time for, and the figure shows
// the library's own work; bench_vs_bare compares with a process without any
// of them.
inline bool loadWhatTheInitialisedLibraryLoads() {
    const wchar_t* modules[] = {L"api-ms-win-core-com-l1-1-0.dll", L"rpcrt4.dll"};
    for (const wchar_t* name : modules)
        if (LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32) == nullptr) return false;
    return true;
}

// Milliseconds between two QueryPerformanceCounter readings.
inline double elapsedMilliseconds(LONGLONG from, LONGLONG to) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(to - from) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

inline LONGLONG performanceCounter() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}
