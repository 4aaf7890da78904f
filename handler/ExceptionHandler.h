// The handler core: the crash handler of one host process.
//
// It writes dumps through a crash-server client when one registered it,
// otherwise in this process on its own handler thread, and installs the
// library's process-wide entry points above whatever the process had.
//
// The write functions, by path:
//   writeDumpForCrash         what a crash entry point calls: through the
//                             server on the crashing thread, or on the
//                             handler thread
//   writeDumpForStackOverflow the same for a stack overflow, whose thread
//                             has too little stack to ask a server itself:
//                             the server request thread asks for it
//   writeDumpOnHandlerThread  hands a request to the handler thread and waits
//   writeDumpOnThisThread     asks the filter callback, has the dump written
//                             (server or in-process writer), tells the
//                             minidump callback
//   writeDumpFileInProcess    the in-process writer itself
//
// Its mode (through a server client, or in-process) is fixed for its life,
// unless its owner asks it to outlive its server (outliveServer): a thread
// of its own then watches the server, makes the handler write in-process
// once the server has ended, and registers it again when a server is back.
// The mode changes only under the handler stack lock, which every crash
// path holds while it writes, so a dump sees one mode from start to end.
#pragma once

#include <windows.h>
#include <dbghelp.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/PipeProtocol.h"
#include "handler/CrtRuntimes.h"
#include "handler/DumpFileNames.h"
#include "handler/DumpRequest.h"
#include "handler/FastFailRegistration.h"
#include "handler/HandlerStack.h"
#include "handler/HandlerThread.h"
#include "handler/HandlerTypes.h"
#include "handler/InProcessReport.h"
#include "velmor/lumo/String.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR {

class CrashServerClient;
class ServerProcessIdCell;

// When a handler puts its entry points in place: at construction, or when
// its owner calls installEntryPoints (so that it can make the handler ready
// for crashes in the same step, under the handler stack lock).
enum class EntryPointInstallation { AtConstruction, ByOwner };

class ExceptionHandler {
public:
    virtual ~ExceptionHandler();
    ExceptionHandler(const ExceptionHandler&) = delete;
    ExceptionHandler& operator=(const ExceptionHandler&) = delete;

    bool hasServerClient() const noexcept;
    // The server that writes this handler's dumps now, 0 while it writes
    // them itself.
    uint32_t serverProcessId() const noexcept;
    // The client's answer, or 0 without a client.
    uint32_t sendMessageToServer(uint32_t type, const void* payload) noexcept;

    // Pushes the handler on the stack and installs its entry points, unless
    // it has done so; takes the handler stack lock. Throws std::bad_alloc.
    void installEntryPoints();
    // Puts back what was there before and takes the handler off the stack,
    // unless it is not installed; takes the handler stack lock. After it no
    // entry point reaches this handler.
    void uninstallEntryPoints() noexcept;
    // For the owner, after uninstallEntryPoints and before destroying the
    // handler, without the handler stack lock: waits a little (at most
    // HandlerThreadStopMilliseconds for each of them) for the handler thread
    // and the server request thread to finish what they do for this
    // handler, and tells them to end. False when one of them still
    // works for it (a crash request given up on, held up in a host
    // callback): the handler is then retired, so that thread writes nothing
    // more, and its memory must stay alive, for the thread still reads it.
    bool stopHandlerThread() noexcept;
    // For the owner, once, after construction: when the server of a handler
    // in server mode ends, the handler prepares in-process writing and
    // writes its dumps itself, and it registers again (with the same
    // identifier, directory and application information) once a server is
    // back; the cell, when given, follows the server process id. False when
    // there is nothing to watch (no server at construction) or the watching
    // thread could not start. Not for crash paths.
    bool outliveServer(ServerProcessIdCell* serverProcessIds) noexcept;
    // How often a handler that outlived its server tries to register again;
    // an attempt with no server listening costs two failed pipe opens.
    static constexpr uint32_t RegistrationRetryMilliseconds = 1000;
    // Destruction's wait for the watching thread: longer than the longest
    // registration attempt (about 25 s against a server that answers every
    // step at the last moment, each step bounded by the client) and the
    // end of the client it then drops (at most 10 s).
    static constexpr uint32_t WatchEndMilliseconds = 60000;
    bool isRetired() const noexcept { return InterlockedCompareExchange(&retired_, 0, 0) != 0; }
    // The library has dumped the crash that is ending the process (an abort,
    // which the runtime fast-fails next): the fast-fail module writes no
    // second dump. Crash path: writes one field of a prepared block.
    void markCrashDumped() noexcept {
        if (fastFail_) fastFail_->markCrashDumped();
    }
    static constexpr uint32_t HandlerThreadStopMilliseconds = 2000;

    bool writeDumpForCrash(EXCEPTION_POINTERS* exceptionPointers, const AssertionInformation* assertion) noexcept;
    // Whether the mode in use lets a stack overflow be dumped from the
    // first-chance handler: in-process always (the handler thread writes),
    // beside a server while its request thread runs.
    bool dumpsStackOverflowsFirst() const noexcept;
    // For the first-chance handler, holding the handler stack lock until the
    // process ends: beside a server, the server request thread sends the
    // request on the calling thread's behalf (naming it and its exception)
    // while this thread waits, bounded by the client's own bounds;
    // in-process, as writeDumpForCrash. Allocates nothing on this thread.
    bool writeDumpForStackOverflow(EXCEPTION_POINTERS* exceptionPointers) noexcept;
    // The request's requesting thread id is the calling thread's.
    bool writeDumpOnHandlerThread(const DumpRequest& request) noexcept;
    bool writeDumpOnThisThread(const DumpRequest& request) noexcept;

    // On-demand dumps; the context goes with the dump to the callbacks (none:
    // the handler's own).
    bool dumpForException(EXCEPTION_POINTERS* exceptionPointers, void* context,
                          const DumpRequestInformation* request) noexcept;
    bool dumpOnDemand(const DumpRequestInformation& request, void* context = nullptr) noexcept;

    // Makes the names of the next in-process dump file with a fresh id from
    // UuidCreate. Not for crash paths: those renew from a spare id.
    void renewDumpId() noexcept;

    void* callbackContext() const noexcept { return callbackContext_; }
    PreDumpCallback preDumpCallback() const noexcept { return preDumpCallback_; }
    ServerMessageCallback serverMessageCallback() const noexcept { return serverMessageCallback_; }

    uint32_t handlerTypes() const noexcept { return handlerTypes_; }
    uint32_t dumpType() const noexcept { return dumpType_; }
    const UUID& identifier() const noexcept { return identifier_; }
    const velmor::lumo::String& dumpPath() const noexcept { return names_.dumpPath(); }
    const velmor::lumo::String& nextDumpId() const noexcept { return names_.nextDumpId(); }
    const velmor::lumo::String& nextDumpPath() const noexcept { return names_.nextDumpPath(); }
    const velmor::lumo::String& lastDumpId() const noexcept { return lastDumpId_; }
    // The last dump id with a client, the next one without.
    const velmor::lumo::String& dumpIdForReports() const noexcept;
    // Hands visit the directory where this handler's dumps go now: where the
    // server in use puts them when it placed them elsewhere than the handler
    // dump directory it registered (a folder of this user's below a dump
    // root), else `own`. The client stays alive while visit runs (counted as
    // a user, as a message to the server is). visit must not throw.
    void visitReportDumpPath(const velmor::lumo::String& own,
                             void (*visit)(const velmor::lumo::String& path, void* context),
                             void* context) const noexcept;
    bool hasHandlerThread() const noexcept { return handlerThread_.isRunning(); }

    // What was installed before this handler's entry points, per runtime.
    LPTOP_LEVEL_EXCEPTION_FILTER previousFilter() const noexcept LUMO_REQUIRES(HandlerStack::lock()) {
        return previousFilter_;
    }
    _invalid_parameter_handler
    previousInvalidParameterHandler(CrtRuntime runtime = CrtRuntime::Universal) const noexcept
        LUMO_REQUIRES(HandlerStack::lock()) {
        return previousInvalidParameterHandlers_[indexOf(runtime)];
    }
    _purecall_handler previousPureCallHandler(CrtRuntime runtime = CrtRuntime::Universal) const noexcept
        LUMO_REQUIRES(HandlerStack::lock()) {
        return previousPureCallHandlers_[indexOf(runtime)];
    }
    AbortSignalHandler previousAbortHandler(CrtRuntime runtime = CrtRuntime::Universal) const noexcept
        LUMO_REQUIRES(HandlerStack::lock()) {
        return previousAbortHandlers_[indexOf(runtime)];
    }
    // The runtimes this handler set its hooks in (found at initialisation).
    const CrtRuntimes& runtimes() const noexcept { return runtimes_; }

protected:
    ExceptionHandler() noexcept;

    struct Settings {
        const velmor::lumo::String* dumpPath;
        UUID identifier;
        FilterCallback filterCallback;
        MinidumpCallback minidumpCallback;
        PreDumpCallback preDumpCallback;
        void* callbackContext;
        uint32_t handlerTypes;
        uint32_t dumpType;
        const velmor::lumo::String* masterPipeNames;
        uint32_t masterPipeCount;
        const velmor::lumo::String* messagePipeName;
        ServerMessageCallback serverMessageCallback;           // the host's side, called by the relay
        ServerMessageCallback serverMessageRelay;              // what the client calls
        const ApplicationInformation* applicationInformation;  // or null
        EntryPointInstallation installation;
    };
    // Throws std::bad_alloc; the destructor undoes whatever was done.
    void initialize(const Settings& settings);

private:
    using MiniDumpWriteDumpFunction = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE,
                                                    PMINIDUMP_EXCEPTION_INFORMATION, PMINIDUMP_USER_STREAM_INFORMATION,
                                                    PMINIDUMP_CALLBACK_INFORMATION);
    using UuidCreateFunction = RPC_STATUS(RPC_ENTRY*)(UUID*);

    void loadSystemModules();
    UUID freshId() noexcept;
    // A crash-path writer renews from the spare id, the others from UuidCreate.
    enum class Renewal { FromSpare, Fresh };
    void renewNames(Renewal renewal) noexcept;
    bool writeDumpFileInProcess(const DumpRequest& request, void* context, Renewal renewal,
                                DumpProgress* progress) noexcept;
    // client: the mode the caller read, null for in-process.
    bool writeDump(CrashServerClient* client, const DumpRequest& request, Renewal renewal,
                   DumpProgress* progress) noexcept;
    // The server's answer: the dump's directory and id.
    struct ServerDumpResult {
        wchar_t directory[260];
        wchar_t id[260];
    };
    bool requestServerDump(CrashServerClient& client, const DumpRequest& request, void* context,
                           ServerDumpResult& result) noexcept;
    LUMO_NOINLINE bool requestServerDumpWithResultOnStack(CrashServerClient& client, const DumpRequest& request,
                                                          void* context) noexcept;
    static bool serveOnHandlerThread(void* owner, const DumpRequest& request, DumpProgress& progress);
    static bool serveServerRequest(void* owner, const DumpRequest& request, DumpProgress& progress);
    static void prepareSpareId(void* owner);

    // The client in use, or null in in-process mode. Crash paths read it
    // under the handler stack lock, under which alone it changes.
    CrashServerClient* client() const noexcept {
        return static_cast<CrashServerClient*>(InterlockedCompareExchangePointer(&client_, nullptr, nullptr));
    }
    // The handler thread, the minidump writer, the names and the report's
    // storage (with a copy of the record, or none): once, off any crash
    // path. Throws std::bad_alloc.
    void prepareInProcessWriting(const velmor::lumo::String& dumpPath, const ApplicationInformation* record);
    // Copies what registerAgain needs. Throws std::bad_alloc.
    void keepRegistration(const Settings& settings, const RegistrationExtensionPayload& extension);

    // The watching thread (outliveServer) and its steps.
    static DWORD WINAPI watchMain(void* parameter);
    void watchServer() noexcept;
    std::unique_ptr<CrashServerClient> registerAgain() noexcept;
    // Makes the client (or in-process writing, for null) the mode in use and
    // retires the previous client; false when told to stop first.
    bool switchTo(std::unique_ptr<CrashServerClient> next) noexcept;
    // Frees retired clients once no caller outside the handler stack lock
    // (messages to the server) can still be using one.
    void freeRetiredClients() noexcept;
    bool stopWatching(uint32_t boundMilliseconds) noexcept;

    FilterCallback filterCallback_ = nullptr;
    MinidumpCallback minidumpCallback_ = nullptr;
    PreDumpCallback preDumpCallback_ = nullptr;
    ServerMessageCallback serverMessageCallback_ = nullptr;
    void* callbackContext_ = nullptr;
    // What client_ points to; changed by the watching thread only, once it
    // runs.
    std::unique_ptr<CrashServerClient> ownedClient_;
    mutable void* volatile client_ = nullptr;
    mutable volatile LONG serverProcessId_ = 0;
    // Callers that read client_ without the handler stack lock.
    mutable volatile LONG clientUsers_ = 0;
    // Clients that a caller may still use; freed by the watching thread.
    static constexpr uint32_t MaximumRetiredClients = 4;
    std::unique_ptr<CrashServerClient> retiredClients_[MaximumRetiredClients];
    // What a later registration needs, kept from the first (server mode at
    // construction only).
    struct Registration {
        velmor::lumo::String masterPipeNames[2];
        uint32_t masterPipeCount = 0;
        velmor::lumo::String messagePipeName;  // the first registration's
        velmor::lumo::String dumpPath;
        uint32_t dumpType = 0;
        UUID identifier = {};
        ServerMessageCallback relay = nullptr;
        std::unique_ptr<ApplicationInformation> applicationInformation;  // or none
        RegistrationExtensionPayload extension = {};
        uint32_t messagePipeNamesUsed = 1;  // one per registration attempt
    };
    std::unique_ptr<Registration> registration_;
    bool inProcessPrepared_ = false;
    velmor::lumo::osdep::UniqueHandle watchStop_;
    velmor::lumo::osdep::UniqueHandle watchThread_;
    ServerProcessIdCell* serverProcessIds_ = nullptr;
    velmor::lumo::String lastDumpId_;
    // The first server request at a time keeps its answer here, off a
    // crashing thread's stack, which may have little left; one that starts
    // while it is in use (a dump inside its callbacks) keeps its own.
    ServerDumpResult serverResult_ = {};
    volatile LONG serverResultInUse_ = 0;

    DumpFileNames names_;
    // The record and the context streams of the dumps written here.
    InProcessReport report_;
    // Dumps writing under the current names; one that starts while they are
    // in use (a dump inside another's callback) renews them first.
    volatile LONG namesInUse_ = 0;
    // Made off the crash path, taken by the handler thread's renewal.
    UUID spareId_ = {};

    UUID identifier_ = {};
    velmor::lumo::osdep::UniqueModule minidumpModule_;
    MiniDumpWriteDumpFunction miniDumpWriteDump_ = nullptr;
    uint32_t dumpType_ = 0;
    velmor::lumo::osdep::UniqueModule uuidModule_;
    UuidCreateFunction uuidCreate_ = nullptr;
    uint32_t handlerTypes_ = 0;

    bool installed_ LUMO_GUARDED_BY(HandlerStack::lock()) = false;
    LPTOP_LEVEL_EXCEPTION_FILTER previousFilter_ LUMO_GUARDED_BY(HandlerStack::lock()) = nullptr;
    _invalid_parameter_handler
        previousInvalidParameterHandlers_[CrtRuntimeCount] LUMO_GUARDED_BY(HandlerStack::lock()) = {};
    _purecall_handler previousPureCallHandlers_[CrtRuntimeCount] LUMO_GUARDED_BY(HandlerStack::lock()) = {};
    // SIGABRT, set with the filter.
    AbortSignalHandler previousAbortHandlers_[CrtRuntimeCount] LUMO_GUARDED_BY(HandlerStack::lock()) = {};
    CrtRuntimes runtimes_;

    HandlerThread handlerThread_;  // in-process mode only
    // Beside a server, when the filter is installed and the host leaves its
    // stack overflows to the library: sends an overflow's dump request with
    // a stack of its own. Started with the first registration and kept
    // while the handler lives, through any change of mode.
    HandlerThread serverRequestThread_;
    // Registered with option 0x1: fast-fail crashes reach no handler in
    // this process, so the error-reporting host's module writes their dumps.
    std::unique_ptr<FastFailRegistration> fastFail_;
    mutable volatile LONG retired_ = 0;
};

}  // namespace ZEFR
