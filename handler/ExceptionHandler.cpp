#include "handler/ExceptionHandler.h"

#include <cstdio>
#include <new>

#include "client/CrashServerClient.h"
#include "client/ThreadResumption.h"
#include "common/DumpStreams.h"
#include "common/PipeProtocol.h"
#include "common/TextCopy.h"
#include "handler/AssertionText.h"
#include "handler/ContextStore.h"
#include "handler/EntryPoints.h"
#include "handler/HandlerStack.h"
#include "handler/Identifier.h"
#include "handler/MadeUpException.h"
#include "handler/MinidumpWriterCallback.h"
#include "velmor/lumo/osdep/LoadSystemLibrary.h"

namespace ZEFR {

using velmor::lumo::String;

namespace {

const char OutOfOrderWarning[] = "warning: removing crash handler out of order\n";

// The server request thread's stack: the request's messages live in the
// client's own storage; the host's filter and minidump callbacks run here,
// as on the handler thread.
constexpr uint32_t ServerRequestThreadStackSize = 0x10000;
// A dump request shows no progress from its start until the server answers:
// the crashing thread waits as long as the client's own bounds allow
// (message written and acknowledged, dump done, threads resumed, result
// read), and a little more.
constexpr uint32_t ServerRequestStallMilliseconds =
    MessageWriteBound + MessageAcknowledgedBound + DumpWaitBound + ResumptionBound + DumpResultReadBound + 5000;

// Where the process's report context lies, for a crash server's writer.
RegistrationExtensionPayload contextExtension() noexcept {
    RegistrationExtensionPayload extension = {};
    extension.size = sizeof(extension);
    extension.version = RegistrationExtensionVersion;
    extension.contextAddress = reinterpret_cast<uintptr_t>(&ContextStore::process().block());
    extension.contextSize = ContextBlockSize;
    extension.contextVersion = ContextBlockVersion;
    return extension;
}

void step(DumpProgress* progress) noexcept {
    if (progress) progress->step();
}

}  // namespace

ExceptionHandler::ExceptionHandler() noexcept { HandlerStack::addInstance(); }

void ExceptionHandler::initialize(const Settings& settings) {
    filterCallback_ = settings.filterCallback;
    minidumpCallback_ = settings.minidumpCallback;
    preDumpCallback_ = settings.preDumpCallback;
    serverMessageCallback_ = settings.serverMessageCallback;
    callbackContext_ = settings.callbackContext;
    dumpType_ = settings.dumpType;
    handlerTypes_ = settings.handlerTypes;
    identifier_ = settings.identifier;

    // The first master pipe whose server registers this handler gives it its
    // client; without one the handler writes its own dumps. A server reads
    // the process's context from where the extension says.
    const RegistrationExtensionPayload extension = contextExtension();
    for (uint32_t i = 0; i < settings.masterPipeCount && !ownedClient_; ++i) {
        CrashServerClientSettings clientSettings = {&settings.masterPipeNames[i],
                                                    settings.messagePipeName,
                                                    settings.dumpType,
                                                    settings.identifier,
                                                    settings.dumpPath,
                                                    settings.serverMessageRelay,
                                                    settings.applicationInformation,
                                                    &extension};
        ownedClient_ = CrashServerClient::connectAndRegister(clientSettings);
    }

    if (ownedClient_) {
        client_ = ownedClient_.get();
        serverProcessId_ = static_cast<LONG>(ownedClient_->serverProcessId());
        keepRegistration(settings, extension);
        if ((handlerTypes_ & InstallUnhandledExceptionFilter) && !(handlerTypes_ & LeaveStackOverflowsToHost))
            serverRequestThread_.start(&ExceptionHandler::serveServerRequest, nullptr, this,
                                       ServerRequestThreadStackSize, ServerRequestStallMilliseconds);
    } else {
        prepareInProcessWriting(*settings.dumpPath, settings.applicationInformation);
    }

    runtimes_.find();
    if (handlerTypes_ & InstallUnhandledExceptionFilter) {
        // In server mode the module still writes the dump itself, under an
        // id of its own.
        String firstId = ownedClient_ ? identifierText(createIdentifier()) : names_.nextDumpId();
        FastFailRegistrationSettings fastFail = {settings.dumpPath->text(), firstId.text(), settings.dumpType,
                                                 handlerTypes_, nullptr};
        fastFail_.reset(new FastFailRegistration(fastFail));
    }
    if (settings.installation == EntryPointInstallation::AtConstruction) installEntryPoints();
}

// Never from the current directory or PATH, where anyone who may write
// there could put a DLL of the same name. A host may ship a newer dbghelp.dll
// beside its executable, and one the host has loaded already is the one
// taken; otherwise the system's.
void ExceptionHandler::loadSystemModules() {
    using velmor::lumo::osdep::LibrarySource;
    using velmor::lumo::osdep::LoadSystemLibrary;
    minidumpModule_.reset(LoadSystemLibrary(L"dbghelp.dll", LibrarySource::ExecutableFolderThenSystem));
    if (minidumpModule_)
        miniDumpWriteDump_ = reinterpret_cast<MiniDumpWriteDumpFunction>(
            reinterpret_cast<void*>(GetProcAddress(minidumpModule_.get(), "MiniDumpWriteDump")));
    uuidModule_.reset(LoadSystemLibrary(L"rpcrt4.dll", LibrarySource::SystemFolderOnly));
    if (uuidModule_)
        uuidCreate_ = reinterpret_cast<UuidCreateFunction>(
            reinterpret_cast<void*>(GetProcAddress(uuidModule_.get(), "UuidCreate")));
}

UUID ExceptionHandler::freshId() noexcept {
    UUID id = {};
    if (uuidCreate_) uuidCreate_(&id);
    return id;
}

void ExceptionHandler::renewDumpId() noexcept {
    names_.renew(freshId());
    if (fastFail_) fastFail_->setNextDumpId(names_.nextDumpId().text());
}

void ExceptionHandler::prepareSpareId(void* owner) {
    auto* handler = static_cast<ExceptionHandler*>(owner);
    handler->spareId_ = handler->freshId();
}

// FromSpare allocates nothing: the spare was made after the handler thread's
// previous answer, and the names are overwritten in place.
void ExceptionHandler::renewNames(Renewal renewal) noexcept {
    if (renewal == Renewal::FromSpare) {
        names_.renew(spareId_);
        if (fastFail_) fastFail_->setNextDumpId(names_.nextDumpId().text());
    } else {
        renewDumpId();
    }
}

void ExceptionHandler::installEntryPoints() {
    if (handlerTypes_ == 0) return;
    ProcessLock::Guard guard(HandlerStack::lock());
    if (installed_) return;
    HandlerStack::push(this);
    installed_ = true;
    if (handlerTypes_ & InstallUnhandledExceptionFilter)
        previousFilter_ = SetUnhandledExceptionFilter(&unhandledExceptionFilter);
    for (uint32_t i = 0; i < CrtRuntimeCount; ++i) {
        CrtRuntime runtime = static_cast<CrtRuntime>(i);
        const CrtHookSetters& setters = runtimes_.setters(runtime);
        if ((handlerTypes_ & InstallUnhandledExceptionFilter) && setters.setSignalHandler)
            previousAbortHandlers_[i] = setters.setSignalHandler(SIGABRT, libraryAbortHandler(runtime));
        if ((handlerTypes_ & InstallInvalidParameterHandler) && setters.setInvalidParameterHandler)
            previousInvalidParameterHandlers_[i] =
                setters.setInvalidParameterHandler(libraryInvalidParameterHandler(runtime));
        if ((handlerTypes_ & InstallPureCallHandler) && setters.setPurecallHandler)
            previousPureCallHandlers_[i] = setters.setPurecallHandler(libraryPureCallHandler(runtime));
    }
}

void ExceptionHandler::uninstallEntryPoints() noexcept {
    ProcessLock::Guard guard(HandlerStack::lock());
    if (!installed_) return;
    if (handlerTypes_ & InstallUnhandledExceptionFilter) SetUnhandledExceptionFilter(previousFilter_);
    for (uint32_t i = 0; i < CrtRuntimeCount; ++i) {
        const CrtHookSetters& setters = runtimes_.setters(static_cast<CrtRuntime>(i));
        if ((handlerTypes_ & InstallUnhandledExceptionFilter) && setters.setSignalHandler)
            setters.setSignalHandler(SIGABRT, previousAbortHandlers_[i]);
        if ((handlerTypes_ & InstallInvalidParameterHandler) && setters.setInvalidParameterHandler)
            setters.setInvalidParameterHandler(previousInvalidParameterHandlers_[i]);
        if ((handlerTypes_ & InstallPureCallHandler) && setters.setPurecallHandler)
            setters.setPurecallHandler(previousPureCallHandlers_[i]);
    }
    if (!HandlerStack::isTop(this)) {
        std::fputs(OutOfOrderWarning, stderr);
        std::fflush(stderr);
        HandlerStack::removeEvery(this);
    } else {
        HandlerStack::removeTop();
    }
    installed_ = false;
}

ExceptionHandler::~ExceptionHandler() {
    // The watching thread first: it changes the mode and the clients.
    stopWatching(WatchEndMilliseconds);
    // Off the stack next: from then on no entry point can reach this
    // handler. The rest (the thread's end, modules, strings) runs without
    // the handler stack lock, so that a crash on another thread is never
    // kept waiting behind a loader or heap lock that this thread waits for.
    uninstallEntryPoints();
    fastFail_.reset();
    miniDumpWriteDump_ = nullptr;
    uuidCreate_ = nullptr;
    HandlerStack::removeInstance();
    client_ = nullptr;
    ownedClient_.reset();
    for (std::unique_ptr<CrashServerClient>& retired : retiredClients_) retired.reset();
}

bool ExceptionHandler::stopHandlerThread() noexcept {
    // A watching thread busy registering (each step bounded by the client)
    // keeps the handler alive, as a busy handler thread does.
    bool watchEnded = stopWatching(HandlerThreadStopMilliseconds);
    if (watchEnded) {
        // Both are told to end, busy or not.
        bool handlerThreadIdle = handlerThread_.stopWhenIdle(HandlerThreadStopMilliseconds);
        bool requestThreadIdle = serverRequestThread_.stopWhenIdle(HandlerThreadStopMilliseconds);
        if (handlerThreadIdle && requestThreadIdle) return true;
    }
    InterlockedExchange(&retired_, 1);
    return false;
}

// The handler thread writes in-process only: a request given up on may
// still run after the mode has changed back to a server.
bool ExceptionHandler::serveOnHandlerThread(void* owner, const DumpRequest& request, DumpProgress& progress) {
    return static_cast<ExceptionHandler*>(owner)->writeDump(nullptr, request, Renewal::FromSpare, &progress);
}

// Through the client in use, which changes only under the handler stack
// lock that the requester holds; a request given up on that runs after a
// change to in-process writing writes nothing.
bool ExceptionHandler::serveServerRequest(void* owner, const DumpRequest& request, DumpProgress& progress) {
    auto* handler = static_cast<ExceptionHandler*>(owner);
    CrashServerClient* current = handler->client();
    if (!current) return false;
    return handler->writeDump(current, request, Renewal::Fresh, &progress);
}

bool ExceptionHandler::writeDumpOnHandlerThread(const DumpRequest& request) noexcept {
    DumpRequest handedOver = request;
    handedOver.requestingThreadId = GetCurrentThreadId();
    return handlerThread_.run(handedOver);
}

bool ExceptionHandler::writeDumpForCrash(EXCEPTION_POINTERS* exceptionPointers,
                                         const AssertionInformation* assertion) noexcept {
    DumpRequest request;
    request.origin = DumpOrigin::Crash;
    request.requestingThreadId = GetCurrentThreadId();
    request.exceptionPointers = exceptionPointers;
    request.assertion = assertion;
    if (client()) return writeDumpOnThisThread(request);
    return writeDumpOnHandlerThread(request);
}

bool ExceptionHandler::dumpsStackOverflowsFirst() const noexcept {
    return !client() || serverRequestThread_.isRunning();
}

bool ExceptionHandler::writeDumpForStackOverflow(EXCEPTION_POINTERS* exceptionPointers) noexcept {
    if (!client()) return writeDumpForCrash(exceptionPointers, nullptr);
    DumpRequest request;
    request.origin = DumpOrigin::Crash;
    request.requestingThreadId = GetCurrentThreadId();
    request.exceptionPointers = exceptionPointers;
    return serverRequestThread_.run(request);
}

bool ExceptionHandler::writeDumpOnThisThread(const DumpRequest& request) noexcept {
    return writeDump(client(), request, Renewal::Fresh, nullptr);
}

bool ExceptionHandler::writeDump(CrashServerClient* client, const DumpRequest& request, Renewal renewal,
                                 DumpProgress* progress) noexcept {
    void* context = request.context ? request.context : callbackContext_;
    if (filterCallback_ && !filterCallback_(context, request.exceptionPointers, request.assertion)) return false;
    // The owner let this handler go while the filter ran: the dump is
    // nobody's any more.
    if (isRetired()) return false;
    step(progress);
    if (!client) return writeDumpFileInProcess(request, context, renewal, progress);

    if (InterlockedIncrement(&serverResultInUse_) != 1) {
        InterlockedDecrement(&serverResultInUse_);
        return requestServerDumpWithResultOnStack(*client, request, context);
    }
    bool result = requestServerDump(*client, request, context, serverResult_);
    InterlockedDecrement(&serverResultInUse_);
    return result;
}

bool ExceptionHandler::requestServerDumpWithResultOnStack(CrashServerClient& client, const DumpRequest& request,
                                                          void* context) noexcept {
    ServerDumpResult result = {};
    return requestServerDump(client, request, context, result);
}

bool ExceptionHandler::requestServerDump(CrashServerClient& client, const DumpRequest& request, void* context,
                                         ServerDumpResult& result) noexcept {
    result.directory[0] = L'\0';
    result.id[0] = L'\0';
    // The dump is about the requesting thread, whichever thread asks.
    bool succeeded = client.requestDump(request.exceptionPointers, request.assertion, result.directory, result.id,
                                        request.record, request.requestingThreadId);
    if (succeeded) {
        try {
            lastDumpId_ = String(result.id);
        } catch (...) {
            // The dump exists; only the report id of later queries is stale.
        }
    }
    if (minidumpCallback_)
        return minidumpCallback_(result.directory, result.id, context, request.exceptionPointers, request.assertion,
                                 succeeded, request.record, request.origin);
    return succeeded;
}

bool ExceptionHandler::hasServerClient() const noexcept { return client() != nullptr; }

uint32_t ExceptionHandler::serverProcessId() const noexcept {
    return static_cast<uint32_t>(InterlockedCompareExchange(&serverProcessId_, 0, 0));
}

// Called without the handler stack lock: the count of users keeps the
// client from being freed under the message (see freeRetiredClients).
uint32_t ExceptionHandler::sendMessageToServer(uint32_t type, const void* payload) noexcept {
    InterlockedIncrement(&clientUsers_);
    CrashServerClient* current = client();
    uint32_t result = current ? current->sendMessage(type, payload) : 0;
    InterlockedDecrement(&clientUsers_);
    return result;
}

const String& ExceptionHandler::dumpIdForReports() const noexcept {
    return client() ? lastDumpId_ : names_.nextDumpId();
}

// Without the handler stack lock, as sendMessageToServer: the count of
// users keeps the client from being freed while visit reads its text.
void ExceptionHandler::visitReportDumpPath(const String& own, void (*visit)(const String& path, void* context),
                                           void* context) const noexcept {
    InterlockedIncrement(&clientUsers_);
    const CrashServerClient* current = client();
    visit(current && !current->placedDumpDirectory().isEmpty() ? current->placedDumpDirectory() : own, context);
    InterlockedDecrement(&clientUsers_);
}

}  // namespace ZEFR
