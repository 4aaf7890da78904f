// The initialising exports, zefr_cleanup and the getters.
//
// No exception of any kind leaves an export: a host built with another
// compiler could not catch it.
#include <windows.h>

#include <memory>
#include <new>

#include "handler/EntryPoints.h"
#include "interface/ExceptionHandlerWrapper.h"
#include "interface/FullDumpSetting.h"
#include "interface/HostCallbackScope.h"
#include "interface/InterfaceState.h"
#include "interface/RefusalLine.h"
#include "interface/UploadAtStart.h"
#include "interface/widenApplicationInfo.h"
#include "storage/pruneDumpDirectory.h"
#include "velmor/lumo/String.h"
#include "velmor/lumo/exception/Exception.h"
#include "velmor/lumo/osdep/OSException.h"
#include "velmor/lumo/osdep/path.h"
#include "zefrInterface.h"

using velmor::lumo::String;
using ZEFR::HostCallbackScope;
using ZEFR::InterfaceLock;
using ZEFR::InterfaceState;
using ZEFR::RefusalLine;

namespace {

// Turns a host's initialise call into at most one active handler held by InterfaceState, and
// offers its teardown and getters. Argument checks run first, without the lock; the level rule and
// createHandler then run under one hold of it, so two initialising threads cannot both install a
// handler. A request that is turned down returns what its RefusalLine's write() gives, while calls
// from inside a host callback come back before the lock is touched and without a line. The server
// process id is kept beside the handler, so its getter needs neither the handler nor the lock.
constexpr uint32_t HighestLevel = 1;
// Levels above 1 are refused, so a request at this level finds a handler of level 0 or 1 at or
// below its own and gets S_FALSE: it can install a first handler but not replace one.
constexpr uint32_t DefaultLevel = 1;

// A backslash and, after it, a further one (C:\dumps\app and C:\dumps\ pass,
// C:\dumps does not).
bool hasTwoBackslashes(const wchar_t* path) noexcept {
    int seen = 0;
    // Stops at the second backslash: in C:\dumps\app that is index 8, in \\server\share already
    // index 1. This looks at the text alone; whether the directory exists is tested later, in
    // createHandler. The path must not be null, which both callers check first.
    for (; *path && seen < 2; ++path) {
        if (*path == L'\\') ++seen;
    }
    return seen == 2;
}

// Only chooses the wording of a refusal. C:/dumps/app fails for want of backslashes, but
// C:\dumps\a/b has two and passes despite its slash.
bool hasForwardSlash(const wchar_t* path) noexcept {
    for (; *path; ++path) {
        if (*path == L'/') return true;
    }
    return false;
}

HRESULT refuseBackslashes(const wchar_t* exportName, const wchar_t* dumpDirectory) noexcept {
    return RefusalLine(exportName, E_INVALIDARG)
        .rule(hasForwardSlash(dumpDirectory)
                  ? L"the dump directory needs a backslash and a further one after it, as in C:\\dumps\\app; "
                    L"'/' is not taken as a separator"
                  : L"the dump directory needs a backslash and a further one after it, as in C:\\dumps\\app "
                    L"(C:\\dumps has only one)")
        .argument(L"dumpDirectory", dumpDirectory)
        .write();
}

// Says which part of the directory test failed: the path is relative, it
// names nothing the system can read, or it names a file.
HRESULT refuseDirectory(const wchar_t* exportName, const wchar_t* dumpDirectory) noexcept {
    RefusalLine line(exportName, E_ACCESSDENIED);
    // Tested before the attributes, because a relative path may well name an existing directory
    // and the other two rules would then mislead.
    if (!velmor::lumo::osdep::isAbsolutePath(dumpDirectory)) {
        line.rule(L"the dump directory is not an absolute path (a drive letter, a colon and a backslash, or "
                  L"\\\\server\\share)");
    } else {
        // The directory test answered only yes or no, so the attributes are asked for here to tell
        // a missing path from a file.
        DWORD attributes = GetFileAttributesW(dumpDirectory);
        if (attributes == INVALID_FILE_ATTRIBUTES)
            line.rule(L"the dump directory does not exist or cannot be read; the host creates it before "
                      L"initialising")
                .windowsError(GetLastError());
        else
            line.rule(L"the dump directory names a file, not a directory");
    }
    return line.argument(L"dumpDirectory", dumpDirectory).write();
}

// A crash server may have placed the dumps in a folder of this user's below
// one of its dump roots (<root>\<user SID>\...) instead of the directory
// the host named: that folder is kept to the same count. The host's own
// directory was pruned already, so a failure here changes nothing the host
// asked for, and the handler stays as it is.
void prunePlacedDumpDirectory(const ExceptionHandlerWrapper& handler, const String& hostDirectory,
                              uint32_t maximumDumpCount) noexcept {
    struct Placed {
        String parent;
        bool found = false;
    } placed;
    handler.visitReportDumpPath(
        handler.handlerDumpDirectory(),
        [](const String& path, void* context) {
            auto* result = static_cast<Placed*>(context);
            const wchar_t* text = path.text();
            uint32_t cut = path.length();
            while (cut > 0 && text[cut - 1] != L'\\') --cut;
            if (cut <= 1) return;
            try {
                result->parent = path.substring(0, cut - 1);
                result->found = true;
            } catch (...) {}
        },
        &placed);
    if (!placed.found || placed.parent.isEmpty()) return;
    if (CompareStringOrdinal(placed.parent.text(), static_cast<int>(placed.parent.length()), hostDirectory.text(),
                             static_cast<int>(hostDirectory.length()), TRUE) == CSTR_EQUAL)
        return;
    try {
        ZEFR::pruneDumpDirectory(placed.parent.text(), maximumDumpCount);
    } catch (...) {}
}

// Steps shared by every initialising export once the lock is held and the
// level rule has been applied.
HRESULT createHandler(const wchar_t* exportName, const wchar_t* dumpDirectory, uint32_t maximumDumpCount,
                      uint32_t options, const ZEFR::ApplicationInformation* applicationInformation, uint32_t level,
                      bool replaceActive, bool requireServer) LUMO_REQUIRES(InterfaceState::lock()) {
    // What was being done when a failure arrived, for the refusal line.
    enum class Step { TestingDirectory, Pruning, Creating } step = Step::TestingDirectory;
    try {
        String given(dumpDirectory);
        if (!velmor::lumo::osdep::isDirectory(given)) return refuseDirectory(exportName, dumpDirectory);
        step = Step::Pruning;
        if (maximumDumpCount != 0) ZEFR::pruneDumpDirectory(dumpDirectory, maximumDumpCount);
        step = Step::Creating;
        String directory = given;
        if (!directory.isEmpty() && directory[directory.length() - 1] == L'\\')
            directory = directory.substring(0, directory.length() - 1);

        if (replaceActive) InterfaceState::destroyActiveHandler();
        if (ZEFR::fullDumpSettingIsOn()) options |= ZEFR_OPTION_FULL_DUMPS;

        std::unique_ptr<ExceptionHandlerWrapper> handler(
            new ExceptionHandlerWrapper(directory, options, applicationInformation, level));
        if (requireServer && !handler->hasServerClient()) {
            InterfaceState::destroy(std::move(handler));
            InterfaceState::setServerProcessId(0);
            return RefusalLine(exportName, E_NOINTERFACE)
                .rule(L"requireServer is true and no crash server registered the host (none listens on the "
                      L"master pipes, or it refused the registration); no handler is active now")
                .write();
        }
        if (maximumDumpCount != 0) prunePlacedDumpDirectory(*handler, directory, maximumDumpCount);
        uint32_t serverProcessId = handler->serverProcessId();
        InterfaceState::activate(std::move(handler));
        InterfaceState::setServerProcessId(serverProcessId);
        // Once per process, and without waiting: what earlier runs left.
        ZEFR::UploadAtStart::handlerMade(directory.text());
        return S_OK;
    } catch (const velmor::lumo::exception::Exception& failure) {
        RefusalLine line(exportName, E_ACCESSDENIED);
        if (step == Step::Pruning)
            line.rule(L"pruning the dump directory failed (an entry could not be listed or removed); a handler "
                      L"that was active stays active");
        else
            line.rule(L"a file-system or system call failed while the handler was made; no handler is active now");
        const auto* system = dynamic_cast<const velmor::lumo::osdep::OSException*>(&failure);
        if (system && system->osErrorCode != 0) line.windowsError(system->osErrorCode);
        line.argument(L"dumpDirectory", dumpDirectory);
        if (step == Step::Pruning) line.argument(L"maximumDumpCount", maximumDumpCount);
        return line.write();
    } catch (const std::bad_alloc&) {
        return RefusalLine(exportName, E_OUTOFMEMORY).rule(L"memory ran out").write();
    } catch (...) {
        return RefusalLine(exportName, E_FAIL).rule(L"an unforeseen failure while the handler was made").write();
    }
}

HRESULT initializeApplication(const wchar_t* exportName, const wchar_t* dumpDirectory,
                              const void* applicationInformation, size_t applicationInformationSize,
                              uint32_t maximumDumpCount, uint32_t options, bool requireServer, uint32_t level) {
    // Inside a host callback the handler in use must stay as it is. No line:
    // the callback may run at crash time.
    if (HostCallbackScope::current()) return ZEFR::InsideHostCallback;
    if (!dumpDirectory) return RefusalLine(exportName, E_POINTER).rule(L"dumpDirectory is null").write();
    if (!applicationInformation)
        return RefusalLine(exportName, E_POINTER)
            .rule(L"applicationInformation is null (zefr_initializeIfNeeded needs none)")
            .write();
    if (!hasTwoBackslashes(dumpDirectory)) return refuseBackslashes(exportName, dumpDirectory);
    // The size is the only sign of which record the untyped pointer leads to, so it must match one
    // of the two exactly before the pointer is cast.
    if (applicationInformationSize != ZEFR_APPLICATION_INFORMATION_SHORT_SIZE &&
        applicationInformationSize != ZEFR_APPLICATION_INFORMATION_SIZE)
        return RefusalLine(exportName, E_INVALIDARG)
            .rule(L"applicationInformationSize is neither 2120 (ZEFR_APPLICATION_INFORMATION_SHORT) nor 21568 "
                  L"(ZEFR_APPLICATION_INFORMATION)")
            .argument(L"applicationInformationSize", static_cast<uint64_t>(applicationInformationSize))
            .write();
    if (level > HighestLevel)
        return RefusalLine(exportName, E_INVALIDARG).rule(L"level is above 1").argument(L"level", level).write();

    // Owns the widened copy until this function returns, so fullRecord stays valid throughout
    // createHandler. A full record is passed on through the host's own pointer, without a copy
    // here.
    std::unique_ptr<ZEFR::ApplicationInformation> widened;
    const ZEFR::ApplicationInformation* fullRecord =
        static_cast<const ZEFR::ApplicationInformation*>(applicationInformation);
    if (applicationInformationSize == ZEFR_APPLICATION_INFORMATION_SHORT_SIZE) {
        // No try block surrounds this code, so a throwing new could let bad_alloc out of the
        // export. The fields start uninitialised; widenApplicationInfo zeroes the whole record
        // before filling it.
        widened.reset(new (std::nothrow) ZEFR::ApplicationInformation);
        if (!widened) return RefusalLine(exportName, E_OUTOFMEMORY).rule(L"memory ran out").write();
        ZEFR::widenApplicationInfo(*static_cast<const ZEFR_APPLICATION_INFORMATION_SHORT*>(applicationInformation),
                                   *widened);
        fullRecord = widened.get();
    }

    // Held until createHandler has returned, so the handler judged by the level rule is the very
    // one that gets replaced.
    InterfaceLock::Guard guard(InterfaceState::lock());
    ExceptionHandlerWrapper* active = InterfaceState::activeHandler();
    // Active 1 and requested 0 goes on to replace; 1 and 1, 0 and 0, or 0 and 1 stop here. S_FALSE
    // passes the SUCCEEDED macro, so a host that must know whether its own settings took effect
    // has to compare with S_OK.
    if (active && active->level <= level)
        return RefusalLine(exportName, S_FALSE)
            .rule(L"a handler is active whose level is at most the requested one; nothing changed (only a level-0 "
                  L"request replaces a level-1 handler)")
            .argument(L"active level", active->level)
            .argument(L"level", level)
            .write();
    return createHandler(exportName, dumpDirectory, maximumDumpCount, options, fullRecord, level, active != nullptr,
                         requireServer);
}

}  // namespace

extern "C" HRESULT WINAPI zefr_initializeApplication2(const wchar_t* dumpDirectory, const void* applicationInformation,
                                                      size_t applicationInformationSize, uint32_t maximumDumpCount,
                                                      uint32_t options, bool requireServer, uint32_t level) {
    return initializeApplication(L"zefr_initializeApplication2", dumpDirectory, applicationInformation,
                                 applicationInformationSize, maximumDumpCount, options, requireServer, level);
}

extern "C" HRESULT WINAPI zefr_initializeApplication(const wchar_t* dumpDirectory, const void* applicationInformation,
                                                     size_t applicationInformationSize, uint32_t maximumDumpCount,
                                                     uint32_t options, bool requireServer) {
    return initializeApplication(L"zefr_initializeApplication", dumpDirectory, applicationInformation,
                                 applicationInformationSize, maximumDumpCount, options, requireServer, DefaultLevel);
}

extern "C" HRESULT WINAPI zefr_initializeIfNeeded(const wchar_t* dumpDirectory, uint32_t maximumDumpCount,
                                                  uint32_t options) {
    static const wchar_t Name[] = L"zefr_initializeIfNeeded";
    if (HostCallbackScope::current()) return ZEFR::InsideHostCallback;
    if (!dumpDirectory) return RefusalLine(Name, E_POINTER).rule(L"dumpDirectory is null").write();
    if (!hasTwoBackslashes(dumpDirectory)) return refuseBackslashes(Name, dumpDirectory);
    InterfaceLock::Guard guard(InterfaceState::lock());
    // Unlike the level rule, this lets a handler of any level stand.
    if (InterfaceState::activeHandler())
        return RefusalLine(Name, S_FALSE)
            .rule(L"a handler is active already; nothing changed and the dump directory was not looked at")
            .write();
    // Nothing can need replacing, as the lock has been held since the test above found no handler.
    // No application record is passed, and a missing crash server is accepted.
    return createHandler(Name, dumpDirectory, maximumDumpCount, options, nullptr, DefaultLevel, false, false);
}

extern "C" void WINAPI zefr_cleanup(void) {
    // Inside a host callback the handler is in use for a dump: it stays.
    if (HostCallbackScope::current()) return;
    InterfaceLock::Guard guard(InterfaceState::lock());
    if (InterfaceState::activeHandler()) InterfaceState::destroyActiveHandler();
    ZEFR::UploadAtStart::handlerGone();
}

namespace {

// Gives 0 both without a handler and for one whose options are 0. The caller holds the interface
// lock or runs inside a host callback; otherwise the handler could be destroyed between the two
// reads.
uint32_t activeHandlerOptions() noexcept {
    ExceptionHandlerWrapper* active = InterfaceState::activeHandler();
    return active ? active->options : 0;
}

}  // namespace

extern "C" uint32_t WINAPI zefr_getActiveHandlerOptions(void) {
    // Inside a host callback the handler cannot change while it runs; the
    // lock may be held by the thread that waits for the callback.
    if (HostCallbackScope::current()) return activeHandlerOptions();
    InterfaceLock::Guard guard(InterfaceState::lock());
    return activeHandlerOptions();
}

// Returns the value that createHandler stored last, so it does not wait while another thread is
// initialising.
extern "C" uint32_t WINAPI zefr_getServerProcessID(void) { return InterfaceState::serverProcessId(); }

// This getter and the three below hand out fixed function addresses: they install nothing, and the
// result is the same whether or not a handler is active.
extern "C" ZEFR_UnhandledExceptionFilter WINAPI zefr_getUnhandledExceptionHandler(void) {
    return &ZEFR::unhandledExceptionFilter;
}

extern "C" ZEFR_InvalidParameterHandler WINAPI zefr_getInvalidParameterHandler(void) {
    return &ZEFR::invalidParameterHandler;
}

extern "C" ZEFR_PurecallHandler WINAPI zefr_getPurecallHandler(void) { return &ZEFR::pureCallHandler; }

extern "C" ZEFR_AbortHandler WINAPI zefr_getAbortHandler(void) { return &ZEFR::hostRuntimeAbortHandler; }
