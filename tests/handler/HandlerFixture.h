// Handler objects made for in-process tests, with callbacks that record what
// they were given.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "handler/ExceptionHandlerEx.h"
#include "tests/support/TemporaryDirectory.h"

namespace zefr_test {

// Builds handlers whose callbacks write into a Recorder, so that a test can see how often they
// ran, on which thread and with what arguments. makeHandler passes the recorder's address as the
// callback context, and recordFilter and recordMinidump cast that context back, so the recorder
// must stay alive as long as the handler can call them. The pre-dump callback gets no context, so
// its count is a global instead. Nothing here takes a lock: read the fields once the callback is
// known to have finished.
struct Recorder {
    bool filterAnswer = true;
    int filterCalls = 0;
    DWORD filterThread = 0;
    int minidumpCalls = 0;
    bool lastSucceeded = false;
    std::wstring lastDumpDirectory;
    std::wstring lastDumpId;
    DWORD minidumpThread = 0;
    // Kept as given, not copied: compare the addresses after the callback, but don't read through
    // them unless the test owns what they point to.
    const ZEFR::AssertionInformation* lastAssertion = nullptr;
    EXCEPTION_POINTERS* lastExceptionPointers = nullptr;
};

inline bool recordFilter(void* context, EXCEPTION_POINTERS*, const ZEFR::AssertionInformation*) {
    auto* recorder = static_cast<Recorder*>(context);
    ++recorder->filterCalls;
    recorder->filterThread = GetCurrentThreadId();
    return recorder->filterAnswer;
}

inline bool recordMinidump(const wchar_t* dumpDirectory, const wchar_t* dumpId, void* context,
                           EXCEPTION_POINTERS* exceptionPointers, const ZEFR::AssertionInformation* assertion,
                           bool succeeded, const ZEFR::DumpRequestInformation*, ZEFR::DumpOrigin) {
    auto* recorder = static_cast<Recorder*>(context);
    ++recorder->minidumpCalls;
    recorder->lastSucceeded = succeeded;
    // The text is copied, so it outlasts the caller's buffers; a null pointer here would be
    // undefined behaviour.
    recorder->lastDumpDirectory = dumpDirectory;
    recorder->lastDumpId = dumpId;
    recorder->minidumpThread = GetCurrentThreadId();
    recorder->lastAssertion = assertion;
    recorder->lastExceptionPointers = exceptionPointers;
    // Hands the outcome back unchanged, so recording doesn't turn a failed dump into a success.
    return succeeded;
}

// Shared by every test in the program and not reset here, so a test has to zero it or compare with
// an earlier value.
inline int preDumpCalls = 0;
inline void countPreDump() { ++preDumpCalls; }

inline std::unique_ptr<ZEFR::ExceptionHandlerEx> makeHandler(const std::wstring& directory, Recorder& recorder,
                                                             uint32_t handlerTypes,
                                                             ZEFR::ServerMessageCallback messages = nullptr) {
    return std::make_unique<ZEFR::ExceptionHandlerEx>(velmor::lumo::String(directory.c_str()), &recordFilter,
                                                      &recordMinidump, messages, &countPreDump, &recorder, handlerTypes,
                                                      ZEFR::NormalDumpType, nullptr);
}

// A crash dump request as the entry points make it.
inline ZEFR::DumpRequest dumpRequest(uint32_t requestingThreadId, EXCEPTION_POINTERS* exceptionPointers,
                                     const ZEFR::AssertionInformation* assertion, void* context = nullptr) {
    ZEFR::DumpRequest request;
    request.requestingThreadId = requestingThreadId;
    request.exceptionPointers = exceptionPointers;
    request.assertion = assertion;
    request.context = context;
    return request;
}

inline std::wstring str(const velmor::lumo::String& text) { return std::wstring(text.text(), text.length()); }

// The process's unhandled-exception filter, left in place.
inline LPTOP_LEVEL_EXCEPTION_FILTER currentFilter() {
    // Win32 returns the current filter only when another is set, so null goes in briefly and the
    // next call puts the old one back.
    LPTOP_LEVEL_EXCEPTION_FILTER current = SetUnhandledExceptionFilter(nullptr);
    SetUnhandledExceptionFilter(current);
    return current;
}

}  // namespace zefr_test
