// Where this process's reports go and under which names.
#include <windows.h>

#include <new>

#include "handler/HandlerStack.h"
#include "interface/ExceptionHandlerWrapper.h"
#include "interface/HostCallbackScope.h"
#include "interface/InterfaceState.h"
#include "interface/RefusalLine.h"
#include "common/TextCopy.h"
#include "zefrInterface.h"

using velmor::lumo::String;
using ZEFR::HandlerStack;
using ZEFR::InterfaceLock;
using ZEFR::InterfaceState;
using ZEFR::ProcessLock;

namespace {

// The handler dump directory split at its last backslash into the dump
// directory and the report id, both cut to the buffer.
void copySplitDirectory(const String& path, wchar_t* dumpDirectory, wchar_t* reportId, size_t bufferSize) {
    const wchar_t* text = path.text();
    uint32_t length = path.length();
    if (length > 0 && text[length - 1] == L'\\') --length;
    uint32_t split = length;
    for (uint32_t i = length; i > 0; --i) {
        if (text[i - 1] == L'\\') {
            split = i - 1;
            break;
        }
    }
    if (split == length) {
        ZEFR::copyBoundedText(dumpDirectory, bufferSize, text, length);
        ZEFR::copyBoundedText(reportId, bufferSize, text, length);
    } else {
        ZEFR::copyBoundedText(dumpDirectory, bufferSize, text, split);
        ZEFR::copyBoundedText(reportId, bufferSize, text + split + 1, length - split - 1);
    }
}

struct ReportDirectoryBuffers {
    wchar_t* dumpDirectory;
    wchar_t* reportId;
    size_t bufferSize;
};

void copyReportDirectory(const String& path, void* context) {
    const auto* buffers = static_cast<const ReportDirectoryBuffers*>(context);
    copySplitDirectory(path, buffers->dumpDirectory, buffers->reportId, buffers->bufferSize);
}

// Fills the buffers from the handler: the directory where its dumps go now
// (the one the server placed them in, when it says so, else its own) and
// its dump id. Takes the handler stack lock for the dump id unless the
// caller runs inside a host callback: then the dump that renews the id is
// the one that runs the callback, and the thread that holds the lock may be
// waiting for it.
HRESULT copyReportDetails(ExceptionHandlerWrapper& handler, wchar_t* dumpDirectory, wchar_t* reportId, wchar_t* dumpId,
                          size_t bufferSize, bool insideCallback) {
    try {
        ReportDirectoryBuffers buffers = {dumpDirectory, reportId, bufferSize};
        handler.visitReportDumpPath(handler.handlerDumpDirectory(), &copyReportDirectory, &buffers);
        if (dumpId) {
            auto copyDumpId = [&] {
                const String& id = handler.dumpIdForReports();
                ZEFR::copyBoundedText(dumpId, bufferSize, id.text(), id.length());
            };
            if (insideCallback) {
                copyDumpId();
            } else {
                // A dump on another thread renews the id under this lock.
                ProcessLock::Guard stack(HandlerStack::lock());
                copyDumpId();
            }
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

}  // namespace

extern "C" HRESULT WINAPI zefr_getProcessReportDetails(wchar_t* dumpDirectory, wchar_t* reportId, wchar_t* dumpId,
                                                       size_t bufferSize) {
    static const wchar_t Name[] = L"zefr_getProcessReportDetails";
    if (!dumpDirectory || !reportId)
        return ZEFR::RefusalLine(Name, E_POINTER)
            .rule(dumpDirectory ? L"reportId is null" : L"dumpDirectory is null")
            .write();
    if (bufferSize == 0) return ZEFR::RefusalLine(Name, E_INVALIDARG).rule(L"bufferSize is 0").write();
    dumpDirectory[0] = L'\0';
    reportId[0] = L'\0';
    if (dumpId) dumpId[0] = L'\0';

    // Inside a host callback the handler cannot change while it runs, and
    // the interface lock may be held by the thread that waits for it.
    if (ZEFR::HostCallbackScope::current()) {
        ExceptionHandlerWrapper* handler = InterfaceState::activeHandler();
        if (!handler) return S_FALSE;
        return copyReportDetails(*handler, dumpDirectory, reportId, dumpId, bufferSize, true);
    }
    InterfaceLock::Guard guard(InterfaceState::lock());
    ExceptionHandlerWrapper* handler = InterfaceState::activeHandler();
    if (!handler) return ZEFR::RefusalLine(Name, S_FALSE).rule(L"no handler is active; the buffers are empty").write();
    return copyReportDetails(*handler, dumpDirectory, reportId, dumpId, bufferSize, false);
}
