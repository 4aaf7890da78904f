// The upload of a host's waiting dumps at its next start: the host names the
// service once (zefr_sendWaitingDumpsAtStart), and the first initialisation
// of the process starts the zefr-upload.exe that lies beside the library on
// the host's dump directory (zefr-upload --folder), detached, without a
// console and at low priority, and does not wait for it. zefr-upload walks
// the handler directories below the dump directory and sends each dump once,
// with consent where the host asks for it (docs/upload.md).
//
// The library itself stays free of network code: it starts a program of the
// same package and hands it the URL. A crash handler that opened
// connections would make every protected process a network client, load
// WinHTTP (and what it pulls in) into every host, and bring the service's
// delays into the host's own threads.
//
// Everything here runs under the interface lock, never on a crash path.
#pragma once

#include <cstdint>
#include <string>

#include "interface/InterfaceState.h"
#include "velmor/lumo/Compiler.h"

namespace ZEFR {

class UploadAtStart {
public:
    // The export's work: checks the URL and the service and keeps them; with
    // a handler active and no upload started yet in this process, starts it
    // now (in that directory). A null or empty URL turns it off, as long as
    // it has not started.
    static HRESULT configure(const wchar_t* exportName, const wchar_t* uploadUrl, uint32_t service,
                             const wchar_t* activeDumpDirectory) noexcept LUMO_REQUIRES(InterfaceState::lock());

    // At each initialisation that made a handler: starts the upload once per
    // process, on that dump directory (without a trailing backslash).
    static void handlerMade(const wchar_t* dumpDirectory) noexcept LUMO_REQUIRES(InterfaceState::lock());

    // zefr_cleanup: waits (at most 2 s) until the upload's process is made,
    // so that a host that cleans up and ends at once does not end the launch
    // midway. A host that ends without cleaning up may end it so; its dumps
    // then go at its next start.
    static void handlerGone() noexcept LUMO_REQUIRES(InterfaceState::lock());

    // The user's consent was given in this process: the dumps that waited
    // for it are sent now, by one more zefr-upload with --consent given,
    // where the upload is set and ran once without it.
    static void consentGiven() noexcept LUMO_REQUIRES(InterfaceState::lock());

    // The full path of zefr-upload.exe beside the module that holds this
    // code (zefrInterface.dll); empty when it cannot be told.
    static std::wstring uploaderPath();

    // The command line the upload is started with (for the tests and the
    // docs): the program, --folder, --url, the service, and --consent given.
    static std::wstring commandLine(const std::wstring& program, const std::wstring& dumpDirectory,
                                    const std::wstring& url, uint32_t service, bool consentGiven);
};

}  // namespace ZEFR
