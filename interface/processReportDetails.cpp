// Where this process's reports go and under which names.
#include <windows.h>

#include <new>

#include "handler/HandlerStack.h"
#include "interface/ExceptionHandlerWrapper.h"
#include "interface/InterfaceState.h"
#include "interface/TextCopy.h"
#include "zefrInterface.h"

using velmor::lumo::String;
using ZEFR::HandlerStack;
using ZEFR::InterfaceState;
using ZEFR::InterfaceLock;
using ZEFR::ProcessLock;

extern "C" HRESULT WINAPI zefr_getProcessReportDetails(wchar_t* dumpDirectory, wchar_t* reportId, wchar_t* dumpId,
                                                       size_t bufferSize)
{
    if (!dumpDirectory || !reportId)
        return E_POINTER;
    if (bufferSize == 0)
        return E_INVALIDARG;
    dumpDirectory[0] = L'\0';
    reportId[0] = L'\0';
    if (dumpId)
        dumpId[0] = L'\0';

    InterfaceLock::Guard guard(InterfaceState::lock());
    ExceptionHandlerWrapper* handler = InterfaceState::activeHandler();
    if (!handler)
        return S_FALSE;
    try {
        const String& path = handler->handlerDumpDirectory();
        const wchar_t* text = path.text();
        uint32_t length = path.length();
        if (length > 0 && text[length - 1] == L'\\')
            --length;
        uint32_t split = length;
        for (uint32_t i = length; i > 0; --i) {
            if (text[i - 1] == L'\\') {
                split = i - 1;
                break;
            }
        }
        if (split == length) {
            ZEFR::copyTruncated(dumpDirectory, bufferSize, text, length);
            ZEFR::copyTruncated(reportId, bufferSize, text, length);
        } else {
            ZEFR::copyTruncated(dumpDirectory, bufferSize, text, split);
            ZEFR::copyTruncated(reportId, bufferSize, text + split + 1, length - split - 1);
        }
        if (dumpId) {
            // A dump on another thread renews the id under this lock.
            ProcessLock::Guard stack(HandlerStack::lock());
            const String& id = handler->dumpIdForReports();
            ZEFR::copyTruncated(dumpId, bufferSize, id.text(), id.length());
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}
