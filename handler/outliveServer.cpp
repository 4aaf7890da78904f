// A handler that outlives its crash server: the watching thread, the switch
// between the server's client and in-process writing, and the registration
// with a server that came back.
#include <cwchar>
#include <new>

#include "client/CrashServerClient.h"
#include "handler/ExceptionHandler.h"
#include "handler/HandlerStack.h"
#include "handler/ServerProcessIdCell.h"

namespace ZEFR {

using velmor::lumo::String;

namespace {

constexpr DWORD HandlerThreadStackSize = 0x10000;
constexpr DWORD LockPollMilliseconds = 10;
constexpr DWORD LockSpinMilliseconds = 2;

}  // namespace

void ExceptionHandler::keepRegistration(const Settings& settings, const RegistrationExtensionPayload& extension) {
    std::unique_ptr<Registration> registration(new Registration);
    registration->masterPipeCount = settings.masterPipeCount < 2 ? settings.masterPipeCount : 2;
    for (uint32_t i = 0; i < registration->masterPipeCount; ++i)
        registration->masterPipeNames[i] = settings.masterPipeNames[i];
    registration->messagePipeName = *settings.messagePipeName;
    registration->dumpPath = *settings.dumpPath;
    registration->dumpType = settings.dumpType;
    registration->identifier = settings.identifier;
    registration->relay = settings.serverMessageRelay;
    registration->extension = extension;
    if (settings.applicationInformation)
        registration->applicationInformation.reset(new ApplicationInformation(*settings.applicationInformation));
    registration_ = std::move(registration);
}

// Every step is done once; a step that failed is tried again on the next
// call.
void ExceptionHandler::prepareInProcessWriting(const String& dumpPath, const ApplicationInformation* record) {
    if (inProcessPrepared_) return;
    if (!handlerThread_.isRunning())
        handlerThread_.start(&ExceptionHandler::serveOnHandlerThread, &ExceptionHandler::prepareSpareId, this,
                             HandlerThreadStackSize);
    if (!miniDumpWriteDump_ && !uuidCreate_) loadSystemModules();
    names_.prepare(dumpPath, freshId());
    report_.prepare(record, names_);
    // Before any request: the handler thread reads it only after the
    // hand-off's semaphore.
    spareId_ = freshId();
    inProcessPrepared_ = true;
}

bool ExceptionHandler::outliveServer(ServerProcessIdCell* serverProcessIds) noexcept {
    if (!registration_ || !ownedClient_ || watchThread_ || !ownedClient_->serverEndedHandle()) return false;
    watchStop_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!watchStop_) return false;
    serverProcessIds_ = serverProcessIds;
    HANDLE thread = CreateThread(nullptr, 0, &ExceptionHandler::watchMain, this, 0, nullptr);
    if (!thread) return false;
    watchThread_.reset(thread);
    return true;
}

DWORD WINAPI ExceptionHandler::watchMain(void* parameter) {
    static_cast<ExceptionHandler*>(parameter)->watchServer();
    return 0;
}

// Only this thread changes the mode and the clients once it runs. It never
// writes a dump: a crash that meets a dead server before the switch fails as
// it would without this thread.
void ExceptionHandler::watchServer() noexcept {
    const HANDLE stop = watchStop_.get();
    for (;;) {
        // Ready while the server still lives, so that the switch after its
        // end changes only pointers: every request between the end and the
        // switch fails, and the first crash after it finds the handler
        // thread waiting and the names made.
        bool prepared = false;
        try {
            prepareInProcessWriting(registration_->dumpPath, registration_->applicationInformation.get());
            prepared = true;
        } catch (...) {
            // Out of memory: tried again once the server has ended.
        }
        HANDLE objects[2] = {stop, ownedClient_->serverEndedHandle()};
        if (WaitForMultipleObjects(2, objects, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return;

        while (!prepared) {
            try {
                prepareInProcessWriting(registration_->dumpPath, registration_->applicationInformation.get());
                prepared = true;
                break;
            } catch (...) {
                // Out of memory: the dead server's client stays until a
                // later try succeeds.
            }
            if (WaitForSingleObject(stop, RegistrationRetryMilliseconds) != WAIT_TIMEOUT) return;
        }
        if (!switchTo(nullptr)) return;

        for (;;) {
            if (WaitForSingleObject(stop, RegistrationRetryMilliseconds) != WAIT_TIMEOUT) return;
            freeRetiredClients();
            std::unique_ptr<CrashServerClient> next = registerAgain();
            if (next) {
                if (!switchTo(std::move(next))) return;
                break;
            }
        }
    }
}

// The first registration's identifier, directory, dump type, relay and
// application information, through the same master pipes in the same
// order. The message pipe gets a name of its own for each attempt: the
// first registration's pipe (or one from a failed attempt) may still exist
// for a moment, or be held by some other process, and the new server makes
// its pipe under the name it is given.
std::unique_ptr<CrashServerClient> ExceptionHandler::registerAgain() noexcept {
    Registration& registration = *registration_;
    try {
        for (uint32_t i = 0; i < registration.masterPipeCount; ++i) {
            if (WaitForSingleObject(watchStop_.get(), 0) != WAIT_TIMEOUT) break;
            wchar_t suffix[16];
            std::swprintf(suffix, sizeof(suffix) / sizeof(suffix[0]), L"_%u", ++registration.messagePipeNamesUsed);
            String messagePipeName = registration.messagePipeName + suffix;
            CrashServerClientSettings settings = {&registration.masterPipeNames[i],
                                                  &messagePipeName,
                                                  registration.dumpType,
                                                  registration.identifier,
                                                  &registration.dumpPath,
                                                  registration.relay,
                                                  registration.applicationInformation.get(),
                                                  &registration.extension};
            std::unique_ptr<CrashServerClient> client = CrashServerClient::connectAndRegister(settings);
            if (client) return client;
        }
    } catch (...) {
        // Out of memory: the next attempt comes.
    }
    return nullptr;
}

bool ExceptionHandler::switchTo(std::unique_ptr<CrashServerClient> next) noexcept {
    // The new server has written none of this handler's dumps yet.
    String noDumpYet;
    const uint32_t processId = next ? next->serverProcessId() : 0;
    // Held by every crash path while it writes, so no dump sees two modes.
    // Waited for in slices, so that the owner can stop this thread while a
    // crash's host callback keeps the lock.
    // Each slice first tries again and again for a moment, yielding between
    // tries: dumps written back to back leave the lock free only between
    // two of them.
    ULONGLONG spinEnd = GetTickCount64() + LockSpinMilliseconds;
    while (!HandlerStack::lock().tryEnter()) {
        if (GetTickCount64() < spinEnd) {
            SwitchToThread();
            continue;
        }
        if (WaitForSingleObject(watchStop_.get(), LockPollMilliseconds) != WAIT_TIMEOUT) return false;
        spinEnd = GetTickCount64() + LockSpinMilliseconds;
    }
    // Under the lock only pointers and numbers change: a crash that waits
    // for it never waits behind the heap.
    InterlockedExchangePointer(&client_, next.get());
    InterlockedExchange(&serverProcessId_, static_cast<LONG>(processId));
    if (next) lastDumpId_.swap(noDumpYet);
    HandlerStack::lock().leave();

    if (serverProcessIds_) serverProcessIds_->publish(this, processId);
    std::unique_ptr<CrashServerClient> previous = std::move(ownedClient_);
    ownedClient_ = std::move(next);
    if (previous) {
        std::unique_ptr<CrashServerClient>* free = nullptr;
        for (std::unique_ptr<CrashServerClient>& slot : retiredClients_) {
            if (!slot) {
                free = &slot;
                break;
            }
        }
        // With every slot taken (a message that never ends), the oldest is
        // left allocated rather than freed under its user.
        if (!free) {
            (void)retiredClients_[0].release();
            free = &retiredClients_[0];
        }
        *free = std::move(previous);
    }
    freeRetiredClients();
    return true;
}

// A retired client is no longer in client_. A caller that counted itself in
// before it was taken out may still use it; one that counts itself in later
// reads client_ anew. Crash paths hold the handler stack lock, under which
// it was taken out, so none of them can still use it.
// Once told to stop, the thread leaves them to the destructor: each may wait
// for its own watcher, which would stretch the owner's bounded wait.
void ExceptionHandler::freeRetiredClients() noexcept {
    if (WaitForSingleObject(watchStop_.get(), 0) != WAIT_TIMEOUT) return;
    if (InterlockedCompareExchange(&clientUsers_, 0, 0) != 0) return;
    for (std::unique_ptr<CrashServerClient>& retired : retiredClients_) retired.reset();
}

bool ExceptionHandler::stopWatching(uint32_t boundMilliseconds) noexcept {
    if (!watchThread_) return true;
    SetEvent(watchStop_.get());
    if (WaitForSingleObject(watchThread_.get(), boundMilliseconds) != WAIT_OBJECT_0) return false;
    watchThread_.reset();
    return true;
}

}  // namespace ZEFR
