// zefr_sendWaitingDumpsAtStart: the upload of a host's waiting dumps at its
// next start (interface/UploadAtStart.h).
//
// No exception of any kind leaves an export.
#include <windows.h>

#include <string>

#include "interface/ExceptionHandlerWrapper.h"
#include "interface/HostCallbackScope.h"
#include "interface/InterfaceState.h"
#include "interface/RefusalLine.h"
#include "interface/UploadAtStart.h"
#include "zefrInterface.h"

using ZEFR::InterfaceLock;
using ZEFR::InterfaceState;

extern "C" HRESULT WINAPI zefr_sendWaitingDumpsAtStart(const wchar_t* uploadUrl, uint32_t service) {
    static const wchar_t Name[] = L"zefr_sendWaitingDumpsAtStart";
    if (ZEFR::HostCallbackScope::current()) return ZEFR::InsideHostCallback;
    InterfaceLock::Guard guard(InterfaceState::lock());
    try {
        // The active handler's own directory is <dump directory>\<identifier>.
        std::wstring dumpDirectory;
        if (const ExceptionHandlerWrapper* active = InterfaceState::activeHandler()) {
            const velmor::lumo::String& own = active->handlerDumpDirectory();
            dumpDirectory.assign(own.text(), own.length());
            dumpDirectory.erase(dumpDirectory.find_last_of(L'\\'));
        }
        return ZEFR::UploadAtStart::configure(Name, uploadUrl, service,
                                              dumpDirectory.empty() ? nullptr : dumpDirectory.c_str());
    } catch (...) {
        return ZEFR::RefusalLine(Name, E_OUTOFMEMORY).rule(L"memory ran out").write();
    }
}
