// The handler core: the crash handler of one host process.
//
// It writes dumps through a crash-server client when one registered it,
// otherwise in this process on its own handler thread, and installs the
// library's process-wide entry points above whatever the process had.
#pragma once

#include <windows.h>
#include <dbghelp.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "handler/HandlerTypes.h"
#include "velmor/lumo/String.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR {

class CrashServerClient;
struct HandlerThreadBlock;

class ExceptionHandler {
public:
    virtual ~ExceptionHandler();
    ExceptionHandler(const ExceptionHandler&) = delete;
    ExceptionHandler& operator=(const ExceptionHandler&) = delete;

    bool hasServerClient() const noexcept;
    uint32_t serverProcessId() const noexcept;
    // The client's answer, or 0 without a client.
    uint32_t sendMessageToServer(uint32_t type, const void* payload) noexcept;

    // One dump for this handler, on the calling thread (or through the
    // server). The context, when given, replaces the callback context for
    // this dump only.
    bool writeDumpNow(uint32_t requestingThreadId, EXCEPTION_POINTERS* exceptionPointers,
                      const AssertionInformation* assertion, void* context,
                      const DumpRequestInformation* request) noexcept;
    // Hands the request to the handler thread and waits for its result.
    bool writeDumpOnHandlerThread(EXCEPTION_POINTERS* exceptionPointers,
                                  const AssertionInformation* assertion) noexcept;
    // What a crash entry point does to have its dump written.
    bool writeCrashDump(EXCEPTION_POINTERS* exceptionPointers, const AssertionInformation* assertion) noexcept;

    // On-demand dumps.
    bool dumpForException(EXCEPTION_POINTERS* exceptionPointers, void* context,
                          const DumpRequestInformation* request) noexcept;
    bool dumpOnDemand(const DumpRequestInformation& request) noexcept;

    // Makes the names of the next in-process dump file. Leaves the current
    // names when it cannot allocate.
    void renewDumpId() noexcept;

    void setCallbackContext(void* context) noexcept { callbackContext_ = context; }
    void* callbackContext() const noexcept { return callbackContext_; }
    PreDumpCallback preDumpCallback() const noexcept { return preDumpCallback_; }
    ServerMessageCallback serverMessageCallback() const noexcept { return serverMessageCallback_; }

    uint32_t handlerTypes() const noexcept { return handlerTypes_; }
    uint32_t dumpType() const noexcept { return dumpType_; }
    const UUID& identifier() const noexcept { return identifier_; }
    const velmor::lumo::String& dumpPath() const noexcept { return dumpPath_; }
    const velmor::lumo::String& nextDumpId() const noexcept { return nextDumpId_; }
    const velmor::lumo::String& nextDumpPath() const noexcept { return nextDumpPath_; }
    const velmor::lumo::String& lastDumpId() const noexcept { return lastDumpId_; }
    // The last dump id with a client, the next one without.
    const velmor::lumo::String& dumpIdForReports() const noexcept;
    bool hasHandlerThread() const noexcept;

    LPTOP_LEVEL_EXCEPTION_FILTER previousFilter() const noexcept { return previousFilter_; }
    _invalid_parameter_handler previousInvalidParameterHandler() const noexcept
    {
        return previousInvalidParameterHandler_;
    }
    _purecall_handler previousPureCallHandler() const noexcept { return previousPureCallHandler_; }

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
        ServerMessageCallback serverMessageCallback;  // the host's side, called by the relay
        ServerMessageCallback serverMessageRelay;     // what the client calls
        const ApplicationInformation* applicationInformation;  // or null
    };
    // Throws std::bad_alloc; the destructor undoes whatever was done.
    void initialize(const Settings& settings);

private:
    using MiniDumpWriteDumpFunction = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE,
                                                    PMINIDUMP_EXCEPTION_INFORMATION,
                                                    PMINIDUMP_USER_STREAM_INFORMATION,
                                                    PMINIDUMP_CALLBACK_INFORMATION);
    using UuidCreateFunction = RPC_STATUS(RPC_ENTRY*)(UUID*);

    void startHandlerThread();
    void loadSystemModules();
    void prepareDumpPath(const velmor::lumo::String& dumpPath);
    bool writeDumpInProcess(uint32_t requestingThreadId, EXCEPTION_POINTERS* exceptionPointers,
                            const AssertionInformation* assertion, void* context,
                            const DumpRequestInformation* request) noexcept;
    void createDumpDirectory() noexcept;
    void install();
    void uninstall() noexcept;
    static DWORD WINAPI handlerThreadMain(void* parameter);

    FilterCallback filterCallback_ = nullptr;
    MinidumpCallback minidumpCallback_ = nullptr;
    PreDumpCallback preDumpCallback_ = nullptr;
    ServerMessageCallback serverMessageCallback_ = nullptr;
    void* callbackContext_ = nullptr;
    std::unique_ptr<CrashServerClient> client_;
    velmor::lumo::String lastDumpId_;

    velmor::lumo::String dumpPath_;
    velmor::lumo::String nextDumpId_;
    velmor::lumo::String nextDumpPath_;
    // Extended-length forms (\\?\...), prepared so that nothing is built at
    // crash time: the file's for paths too long for the plain form; the
    // directory's is cut at each backslash in turn to create the parents.
    std::unique_ptr<wchar_t[]> extendedDumpPath_;
    uint32_t extendedDumpPathLength_ = 0;
    velmor::lumo::String extendedNextDumpPath_;
    bool nextDumpPathIsLong_ = false;

    UUID identifier_ = {};
    velmor::lumo::osdep::UniqueModule minidumpModule_;
    MiniDumpWriteDumpFunction miniDumpWriteDump_ = nullptr;
    uint32_t dumpType_ = 0;
    velmor::lumo::osdep::UniqueModule uuidModule_;
    UuidCreateFunction uuidCreate_ = nullptr;
    uint32_t handlerTypes_ = 0;
    bool installed_ = false;

    LPTOP_LEVEL_EXCEPTION_FILTER previousFilter_ = nullptr;
    _invalid_parameter_handler previousInvalidParameterHandler_ = nullptr;
    _purecall_handler previousPureCallHandler_ = nullptr;

    velmor::lumo::osdep::UniqueHandle handlerThread_;
    uint32_t handlerThreadId_ = 0;
    std::unique_ptr<velmor::lumo::osdep::CriticalSection> handlerLock_;  // in-process mode only
    HandlerThreadBlock* threadBlock_ = nullptr;  // owned by the handler thread
    uint32_t requestingThreadId_ = 0;
    EXCEPTION_POINTERS* requestExceptionPointers_ = nullptr;
    const AssertionInformation* requestAssertion_ = nullptr;
    bool handlerReturnValue_ = false;
};

}  // namespace ZEFR
