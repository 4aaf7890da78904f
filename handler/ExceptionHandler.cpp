#include "handler/ExceptionHandler.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "client/CrashServerClient.h"
#include "handler/AssertionText.h"
#include "handler/EntryPoints.h"
#include "handler/HandlerStack.h"
#include "handler/Identifier.h"
#include "handler/MadeUpException.h"
#include "handler/MinidumpWriterCallback.h"

namespace ZEFR {

using velmor::lumo::String;
using velmor::lumo::osdep::CriticalSection;
using velmor::lumo::osdep::CriticalSectionLock;
using velmor::lumo::osdep::UniqueHandle;
using velmor::lumo::osdep::UniqueModule;

namespace {

constexpr DWORD HandlerThreadStackSize = 0x10000;
constexpr uint32_t PlainPathLimit = MAX_PATH - 1;  // characters before the terminator
constexpr uint32_t ThreadIdsStreamType = ZEFR_STREAM_THREAD_AND_EXCEPTION;
constexpr uint32_t AssertionStreamType = ZEFR_STREAM_ASSERTION_INFORMATION;
constexpr uint32_t ThreadIdsValid = 3;
constexpr uint32_t DumpRequestMessageType = 3;

const char OutOfOrderWarning[] = "warning: removing crash handler out of order\n";

// Every in-process dump's first user stream.
struct ThreadIdsRecord {
    uint32_t validity;
    uint32_t writerThreadId;
    uint32_t requestingThreadId;
};
static_assert(sizeof(ThreadIdsRecord) == 12, "thread ids stream layout");

// The full form of an absolute path with the \\?\ prefix, which lifts the
// plain length limit but also turns off the system's own normalisation.
String extendedLengthForm(const String& path)
{
    if (path.length() >= 4 && std::wcsncmp(path.text(), L"\\\\?\\", 4) == 0)
        return path;
    DWORD needed = GetFullPathNameW(path.text(), 0, nullptr, nullptr);
    if (needed == 0)
        return L"\\\\?\\" + path;
    std::unique_ptr<wchar_t[]> full(new wchar_t[needed]);
    DWORD written = GetFullPathNameW(path.text(), needed, full.get(), nullptr);
    if (written == 0 || written >= needed)
        return L"\\\\?\\" + path;
    String fullPath(full.get(), written);
    if (std::wcsncmp(fullPath.text(), L"\\\\.\\", 4) == 0)
        return fullPath;
    if (std::wcsncmp(fullPath.text(), L"\\\\", 2) == 0)
        return L"\\\\?\\UNC\\" + fullPath.substring(2);
    return L"\\\\?\\" + fullPath;
}

}  // namespace

// Shared with the handler thread, which owns and frees it.
struct HandlerThreadBlock {
    UniqueHandle startSemaphore;
    UniqueHandle finishSemaphore;
    UniqueHandle stopSemaphore;
    ExceptionHandler* handler;
};

ExceptionHandler::ExceptionHandler() noexcept
{
    HandlerStack::addInstance();
}

void ExceptionHandler::initialize(const Settings& settings)
{
    filterCallback_ = settings.filterCallback;
    minidumpCallback_ = settings.minidumpCallback;
    preDumpCallback_ = settings.preDumpCallback;
    serverMessageCallback_ = settings.serverMessageCallback;
    callbackContext_ = settings.callbackContext;
    dumpType_ = settings.dumpType;
    handlerTypes_ = settings.handlerTypes;
    identifier_ = settings.identifier;

    // The first master pipe whose server registers this handler gives it its
    // client; without one the handler writes its own dumps.
    for (uint32_t i = 0; i < settings.masterPipeCount && !client_; ++i) {
        CrashServerClientSettings clientSettings = {&settings.masterPipeNames[i], settings.messagePipeName,
                                                    settings.dumpType,           settings.identifier,
                                                    settings.dumpPath,           settings.serverMessageRelay,
                                                    settings.applicationInformation};
        client_ = CrashServerClient::connectAndRegister(clientSettings);
    }

    if (!client_) {
        handlerLock_.reset(new CriticalSection());
        startHandlerThread();
        loadSystemModules();
        prepareDumpPath(*settings.dumpPath);
        renewDumpId();
        if (nextDumpId_.isEmpty())
            throw std::bad_alloc();
    }

    if (handlerTypes_ != 0)
        install();
}

void ExceptionHandler::startHandlerThread()
{
    std::unique_ptr<HandlerThreadBlock> block(new HandlerThreadBlock{});
    block->handler = this;
    block->startSemaphore.reset(CreateSemaphoreW(nullptr, 0, 1, nullptr));
    block->finishSemaphore.reset(CreateSemaphoreW(nullptr, 0, 1, nullptr));
    block->stopSemaphore.reset(CreateSemaphoreW(nullptr, 0, 1, nullptr));
    if (!block->startSemaphore || !block->finishSemaphore || !block->stopSemaphore)
        return;  // no handler thread: every in-process crash dump fails at once
    DWORD threadId = 0;
    HANDLE thread = CreateThread(nullptr, HandlerThreadStackSize, &ExceptionHandler::handlerThreadMain,
                                 block.get(), 0, &threadId);
    if (!thread)
        return;
    handlerThread_.reset(thread);
    handlerThreadId_ = threadId;
    threadBlock_ = block.release();
}

void ExceptionHandler::loadSystemModules()
{
    minidumpModule_.reset(LoadLibraryW(L"dbghelp.dll"));
    if (minidumpModule_)
        miniDumpWriteDump_ = reinterpret_cast<MiniDumpWriteDumpFunction>(
            reinterpret_cast<void*>(GetProcAddress(minidumpModule_.get(), "MiniDumpWriteDump")));
    uuidModule_.reset(LoadLibraryW(L"rpcrt4.dll"));
    if (uuidModule_)
        uuidCreate_ = reinterpret_cast<UuidCreateFunction>(
            reinterpret_cast<void*>(GetProcAddress(uuidModule_.get(), "UuidCreate")));
}

void ExceptionHandler::prepareDumpPath(const String& dumpPath)
{
    dumpPath_ = dumpPath;
    String extended = extendedLengthForm(dumpPath_);
    extendedDumpPathLength_ = extended.length();
    extendedDumpPath_.reset(new wchar_t[extendedDumpPathLength_ + 1]);
    std::memcpy(extendedDumpPath_.get(), extended.text(), (extendedDumpPathLength_ + 1) * sizeof(wchar_t));
}

void ExceptionHandler::renewDumpId() noexcept
{
    try {
        UUID next = {};
        if (uuidCreate_)
            uuidCreate_(&next);
        String id = identifierText(next);
        String path = dumpPath_ + L"\\" + id + L".dmp";
        String extendedPath;
        bool isLong = path.length() > PlainPathLimit;
        if (isLong && extendedDumpPath_) {
            extendedPath = String(extendedDumpPath_.get(), extendedDumpPathLength_) + L"\\" + id + L".dmp";
        }
        nextDumpId_ = std::move(id);
        nextDumpPath_ = std::move(path);
        extendedNextDumpPath_ = std::move(extendedPath);
        nextDumpPathIsLong_ = isLong;
    } catch (...) {
        // Keep the old names; the next dump then meets the existing file.
    }
}

void ExceptionHandler::install()
{
    ProcessLock::Guard guard(HandlerStack::lock());
    HandlerStack::push(this);
    installed_ = true;
    if (handlerTypes_ & InstallUnhandledExceptionFilter)
        previousFilter_ = SetUnhandledExceptionFilter(&unhandledExceptionFilter);
    if (handlerTypes_ & InstallInvalidParameterHandler)
        previousInvalidParameterHandler_ = _set_invalid_parameter_handler(&invalidParameterHandler);
    if (handlerTypes_ & InstallPureCallHandler)
        previousPureCallHandler_ = _set_purecall_handler(&pureCallHandler);
}

void ExceptionHandler::uninstall() noexcept
{
    ProcessLock::Guard guard(HandlerStack::lock());
    if (handlerTypes_ & InstallUnhandledExceptionFilter)
        SetUnhandledExceptionFilter(previousFilter_);
    if (handlerTypes_ & InstallInvalidParameterHandler)
        _set_invalid_parameter_handler(previousInvalidParameterHandler_);
    if (handlerTypes_ & InstallPureCallHandler)
        _set_purecall_handler(previousPureCallHandler_);
    if (!HandlerStack::isTop(this)) {
        std::fputs(OutOfOrderWarning, stderr);
        std::fflush(stderr);
        HandlerStack::removeEvery(this);
    } else {
        HandlerStack::removeTop();
    }
    installed_ = false;
}

ExceptionHandler::~ExceptionHandler()
{
    // Off the stack first: from then on no entry point can reach this handler.
    if (installed_)
        uninstall();
    if (threadBlock_) {
        // The thread ends by itself and frees its block; no waiting here.
        ReleaseSemaphore(threadBlock_->stopSemaphore.get(), 1, nullptr);
        threadBlock_ = nullptr;
    }
    handlerThread_.reset();
    handlerLock_.reset();
    miniDumpWriteDump_ = nullptr;
    uuidCreate_ = nullptr;
    HandlerStack::removeInstance();
    client_.reset();
}

DWORD WINAPI ExceptionHandler::handlerThreadMain(void* parameter)
{
    auto* block = static_cast<HandlerThreadBlock*>(parameter);
    for (;;) {
        // The stop semaphore comes first, so it wins when both are signalled.
        HANDLE events[2] = {block->stopSemaphore.get(), block->startSemaphore.get()};
        DWORD wait = WaitForMultipleObjects(2, events, FALSE, INFINITE);
        if (wait != WAIT_OBJECT_0 + 1)
            break;
        ExceptionHandler* handler = block->handler;
        handler->handlerReturnValue_ =
            handler->writeDumpNow(handler->requestingThreadId_, handler->requestExceptionPointers_,
                                  handler->requestAssertion_, nullptr, nullptr);
        ReleaseSemaphore(block->finishSemaphore.get(), 1, nullptr);
    }
    delete block;
    return 0;
}

bool ExceptionHandler::hasHandlerThread() const noexcept
{
    DWORD exitCode = 0;
    return handlerThread_ && GetExitCodeThread(handlerThread_.get(), &exitCode) && exitCode == STILL_ACTIVE;
}

bool ExceptionHandler::writeDumpOnHandlerThread(EXCEPTION_POINTERS* exceptionPointers,
                                                const AssertionInformation* assertion) noexcept
{
    if (!handlerLock_)
        return false;
    CriticalSectionLock guard(*handlerLock_);
    if (!threadBlock_ || !hasHandlerThread())
        return false;
    requestingThreadId_ = GetCurrentThreadId();
    requestExceptionPointers_ = exceptionPointers;
    requestAssertion_ = assertion;
    HandlerStack::setServingThread(handlerThreadId_);
    ReleaseSemaphore(threadBlock_->startSemaphore.get(), 1, nullptr);
    // A handler thread that dies instead of answering must not leave the
    // crashing thread waiting forever: its end counts as a failed dump.
    HANDLE events[2] = {threadBlock_->finishSemaphore.get(), handlerThread_.get()};
    DWORD wait = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    HandlerStack::setServingThread(0);
    bool result = wait == WAIT_OBJECT_0 && handlerReturnValue_;
    requestingThreadId_ = 0;
    requestExceptionPointers_ = nullptr;
    requestAssertion_ = nullptr;
    return result;
}

bool ExceptionHandler::writeCrashDump(EXCEPTION_POINTERS* exceptionPointers,
                                      const AssertionInformation* assertion) noexcept
{
    if (client_)
        return writeDumpNow(GetCurrentThreadId(), exceptionPointers, assertion, nullptr, nullptr);
    return writeDumpOnHandlerThread(exceptionPointers, assertion);
}

bool ExceptionHandler::writeDumpNow(uint32_t requestingThreadId, EXCEPTION_POINTERS* exceptionPointers,
                                    const AssertionInformation* assertion, void* context,
                                    const DumpRequestInformation* request) noexcept
{
    if (!context)
        context = callbackContext_;
    if (filterCallback_ && !filterCallback_(context, exceptionPointers, assertion))
        return false;
    if (!client_)
        return writeDumpInProcess(requestingThreadId, exceptionPointers, assertion, context, request);

    wchar_t dumpDirectory[260] = {};
    wchar_t dumpId[260] = {};
    bool succeeded = client_->requestDump(exceptionPointers, assertion, dumpDirectory, dumpId, request);
    if (succeeded) {
        try {
            lastDumpId_ = String(dumpId);
        } catch (...) {
            // The dump exists; only the report id of later queries is stale.
        }
    }
    if (minidumpCallback_)
        return minidumpCallback_(dumpDirectory, dumpId, context, exceptionPointers, assertion, succeeded, request);
    return succeeded;
}

// Creates the dump path with every missing parent, level by level, through
// kernel32 alone: loading the shell's helper at crash time could wait on a
// loader lock the crashed thread holds, and loading it early adds a score of
// modules to every dump. Failures show as a failed file creation.
void ExceptionHandler::createDumpDirectory() noexcept
{
    if (!extendedDumpPath_)
        return;
    wchar_t* path = extendedDumpPath_.get();
    for (uint32_t i = 4; i < extendedDumpPathLength_; ++i) {
        if (path[i] == L'\\') {
            path[i] = L'\0';
            CreateDirectoryW(path, nullptr);
            path[i] = L'\\';
        }
    }
    CreateDirectoryW(path, nullptr);
}

// Up to the writer's return this allocates nothing: the paths were prepared
// by renewDumpId and every record lives on this stack.
bool ExceptionHandler::writeDumpInProcess(uint32_t requestingThreadId, EXCEPTION_POINTERS* exceptionPointers,
                                          const AssertionInformation* assertion, void* context,
                                          const DumpRequestInformation* request) noexcept
{
    bool succeeded = false;
    bool created = false;
    if (miniDumpWriteDump_) {
        createDumpDirectory();
        const wchar_t* filePath = nextDumpPathIsLong_ ? extendedNextDumpPath_.text() : nextDumpPath_.text();
        UniqueHandle file(CreateFileW(filePath, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                      nullptr));
        if (file) {
            MINIDUMP_EXCEPTION_INFORMATION exceptionInformation = {};
            exceptionInformation.ThreadId = requestingThreadId;
            exceptionInformation.ExceptionPointers = exceptionPointers;
            exceptionInformation.ClientPointers = FALSE;

            ThreadIdsRecord threadIds = {ThreadIdsValid, GetCurrentThreadId(), requestingThreadId};
            MINIDUMP_USER_STREAM streams[2] = {};
            streams[0].Type = ThreadIdsStreamType;
            streams[0].BufferSize = sizeof(threadIds);
            streams[0].Buffer = &threadIds;
            if (assertion) {
                streams[1].Type = AssertionStreamType;
                streams[1].BufferSize = sizeof(AssertionInformation);
                streams[1].Buffer = const_cast<AssertionInformation*>(assertion);
            }
            MINIDUMP_USER_STREAM_INFORMATION userStreams = {};
            userStreams.UserStreamCount = assertion ? 2 : 1;
            userStreams.UserStreamArray = streams;

            // Pointers without a record or a context (a host may pass such to an
            // on-demand dump) would make the writer read through null.
            bool usablePointers =
                exceptionPointers && exceptionPointers->ExceptionRecord && exceptionPointers->ContextRecord;
            MemoryRange range = {};
            bool hasRange = usablePointers && prepareMemoryRange(exceptionPointers->ContextRecord->Rip, range);
            MINIDUMP_CALLBACK_INFORMATION callback = {};
            callback.CallbackRoutine = &minidumpWriterCallback;
            callback.CallbackParam = &range;

            BOOL written = miniDumpWriteDump_(GetCurrentProcess(), GetCurrentProcessId(), file.get(),
                                              static_cast<MINIDUMP_TYPE>(dumpType_),
                                              usablePointers ? &exceptionInformation : nullptr, &userStreams,
                                              hasRange ? &callback : nullptr);
            succeeded = written == TRUE;
            file.reset();
            created = true;
        }
    }
    bool result = succeeded;
    if (minidumpCallback_)
        result = minidumpCallback_(dumpPath_.text(), nextDumpId_.text(), context, exceptionPointers, assertion,
                                   succeeded, request);
    if (created)
        renewDumpId();
    return result;
}

bool ExceptionHandler::dumpForException(EXCEPTION_POINTERS* exceptionPointers, void* context,
                                        const DumpRequestInformation* request) noexcept
{
    if (client_)
        return writeDumpNow(GetCurrentThreadId(), exceptionPointers, nullptr, context, request);
    bool result = writeDumpOnHandlerThread(exceptionPointers, nullptr);
    renewDumpId();
    return result;
}

bool ExceptionHandler::dumpOnDemand(const DumpRequestInformation& request) noexcept
{
    EXCEPTION_RECORD record = {};
    CONTEXT cpu = {};
    EXCEPTION_POINTERS madeUp = {&record, &cpu};
    EXCEPTION_POINTERS* exceptionPointers = nullptr;
    if (CaptureContextFunction capture = findCaptureContext()) {
        capture(&cpu);
        record.ExceptionCode = request.kind;
        record.NumberParameters = 1;
        record.ExceptionInformation[0] = request.code;
        exceptionPointers = &madeUp;
    }
    if (client_)
        client_->sendMessage(DumpRequestMessageType, &request);

    if (request.kind != DumpKindCrash && request.kind != DumpKindAssertion) {
        AssertionInformation assertion = {};
        copyAssertionText(assertion.expression, L"Description unavailable");
        copyAssertionText(assertion.function, L"UNIDENTIFIED");
        copyAssertionText(assertion.file, L"UNIDENTIFIED");
        assertion.line = 0;
        assertion.type = request.code;
        return writeDumpNow(0, exceptionPointers, &assertion, nullptr, &request);
    }
    if (client_)
        return writeDumpNow(GetCurrentThreadId(), exceptionPointers, nullptr, nullptr, nullptr);
    bool result = writeDumpOnHandlerThread(exceptionPointers, nullptr);
    renewDumpId();
    return result;
}

bool ExceptionHandler::hasServerClient() const noexcept
{
    return client_ != nullptr;
}

uint32_t ExceptionHandler::serverProcessId() const noexcept
{
    return client_ ? client_->serverProcessId() : 0;
}

uint32_t ExceptionHandler::sendMessageToServer(uint32_t type, const void* payload) noexcept
{
    return client_ ? client_->sendMessage(type, payload) : 0;
}

const String& ExceptionHandler::dumpIdForReports() const noexcept
{
    return client_ ? lastDumpId_ : nextDumpId_;
}

}  // namespace ZEFR
