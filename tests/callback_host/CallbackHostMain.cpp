// zefr_callback_host: a host whose callbacks call the library back or throw.
//
//   zefr_callback_host DIR exports CALLBACK DUMP
//       CALLBACK (filter, crash, crash2, additional, restore) calls every
//       export once and prints one "export" line for each; then DUMP is
//       taken: crash (an access violation), on-demand (exception pointers:
//       the handler thread writes it) or on-demand-here (a request without
//       exception pointers: written on the calling thread).
//   zefr_callback_host DIR throw WHAT CALLBACK DUMP
//       CALLBACK throws: cpp (a C++ exception of this program's runtime),
//       foreign (the structured exception 0xE06D7363 that another compiler's
//       C++ runtime raises for a throw) or crashes (av).
//
// Every line is "event<TAB>key=value...". A watchdog ends the process with
// HangExitCode and a "hang" line when one export takes longer than
// ExportBound. After an on-demand dump the host prints "after" and exits 0.
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <stdexcept>
#include <string>

#include "zefrInterface.h"

namespace {

constexpr DWORD HangExitCode = 0x4E474148;  // "HANG"
// In milliseconds, for one export and not for the whole run.
constexpr DWORD ExportBound = 20000;
constexpr uint32_t Options = 0x17;  // all three entry points, on-demand dumps
constexpr size_t TextSize = 260;

// Set once in wmain, before the watchdog and any callback can run. It is global, like the
// information block below, so that the exports called inside a callback can initialise again with
// the same values.
std::wstring dumpDirectory;
ZEFR_APPLICATION_INFORMATION applicationInformation = {};

// One line, written with a single call so that threads never interleave.
void printLine(const char* format, ...) {
    char line[2048];
    va_list arguments;
    va_start(arguments, format);
    // vsnprintf returns the length the whole text needs, which can exceed the buffer. A text of
    // 3000 characters gives 3000, is cut to 2046, and its newline replaces the terminator at index
    // 2046, so 2047 bytes are written. A formatting error prints no line.
    int length = vsnprintf(line, sizeof(line) - 1, format, arguments);
    va_end(arguments);
    if (length < 0) return;
    if (length > static_cast<int>(sizeof(line) - 2)) length = static_cast<int>(sizeof(line) - 2);
    line[length++] = '\n';
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(length), &written, nullptr);
}

std::string narrow(const wchar_t* text) {
    char buffer[1024] = {};
    // The buffer starts zeroed and its last byte is never offered to the call, so the result is
    // terminated even when the text does not fit. The text itself must end with a null.
    WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, sizeof(buffer) - 1, nullptr, nullptr);
    return buffer;
}

// The export being called and when it began; read by the watchdog.
const char* volatile currentExport = nullptr;
volatile DWORD exportStart = 0;

DWORD WINAPI watchdog(void*) {
    for (;;) {
        Sleep(100);
        // Copied once, because the calling thread may clear currentExport between the test and the
        // print.
        const char* name = currentExport;
        // The unsigned difference stays right when the tick count wraps: a start of 0xFFFFFF00 and
        // a present count of 0x100 give 0x200, or 512 ms.
        if (name && GetTickCount() - exportStart > ExportBound) {
            printLine("hang\texport=%s", name);
            // Ends the process without the DLL detach calls of a normal exit, which could wait for
            // something that the hung thread holds.
            TerminateProcess(GetCurrentProcess(), HangExitCode);
        }
    }
}

// Makes one call under the watchdog's eye and passes its result through, void included. The name
// is cleared by a destructor, so that also happens when the call throws. There is a single slot
// for the name: calls must neither nest nor overlap, or one would clear the other's name and end
// its watch.
template <typename Call>
auto bounded(const char* name, Call call) -> decltype(call()) {
    // The start goes in before the name, because a name that is not null tells the watchdog to
    // measure. The other way round, it could measure a new call from the previous call's start.
    exportStart = GetTickCount();
    currentExport = name;
    struct Done {
        ~Done() { currentExport = nullptr; }
    } done;
    return call();
}

void printResult(const char* name, HRESULT result) {
    printLine("export\tname=%s\tresult=0x%08lx", name, static_cast<unsigned long>(result));
}

// Empty callbacks, there only to be registered from inside a running callback.
void otherRestore(void*) {}
void otherAdditional(const wchar_t*, EXCEPTION_POINTERS*, const ZEFR_DUMP_REQUEST_INFORMATION*) {}
void noteRestore(void*);

// Filled by the registration in wmain and handed back by callEveryExport to clear those callbacks
// while one of them may be running.
ZEFR_CallbackToken token = nullptr;

// Every export, from inside a callback.
void callEveryExport() {
    wchar_t directory[TextSize], reportId[TextSize], dumpId[TextSize];
    HRESULT details = bounded("zefr_getProcessReportDetails",
                              [&] { return zefr_getProcessReportDetails(directory, reportId, dumpId, TextSize); });
    printLine("export\tname=zefr_getProcessReportDetails\tresult=0x%08lx\tdirectory=%s\treport_id=%s\tdump_id=%s",
              static_cast<unsigned long>(details), narrow(directory).c_str(), narrow(reportId).c_str(),
              narrow(dumpId).c_str());
    printLine("export\tname=zefr_getActiveHandlerOptions\tresult=0x%08lx",
              static_cast<unsigned long>(bounded("zefr_getActiveHandlerOptions", zefr_getActiveHandlerOptions)));
    printLine("export\tname=zefr_getServerProcessID\tresult=0x%08lx",
              static_cast<unsigned long>(bounded("zefr_getServerProcessID", zefr_getServerProcessID)));
    // Handler addresses can differ between runs, so this line and the next three print only
    // whether there is a handler: 1 or 0.
    printLine("export\tname=zefr_getUnhandledExceptionHandler\tresult=%d",
              bounded("zefr_getUnhandledExceptionHandler", zefr_getUnhandledExceptionHandler) != nullptr);
    printLine("export\tname=zefr_getInvalidParameterHandler\tresult=%d",
              bounded("zefr_getInvalidParameterHandler", zefr_getInvalidParameterHandler) != nullptr);
    printLine("export\tname=zefr_getPurecallHandler\tresult=%d",
              bounded("zefr_getPurecallHandler", zefr_getPurecallHandler) != nullptr);
    printLine("export\tname=zefr_getAbortHandler\tresult=%d",
              bounded("zefr_getAbortHandler", zefr_getAbortHandler) != nullptr);

    // Starts as its own address, which is not null, so result=1 on the token line can only mean
    // that the export wrote a null.
    ZEFR_CallbackToken newToken = &newToken;
    printResult("zefr_setApplicationCallbacks", bounded("zefr_setApplicationCallbacks", [&] {
                    return zefr_setApplicationCallbacks(nullptr, nullptr, nullptr, &newToken);
                }));
    printLine("export\tname=token\tresult=%d", newToken == nullptr);
    printResult("zefr_setApplicationCallbacks2", bounded("zefr_setApplicationCallbacks2", [&] {
                    return zefr_setApplicationCallbacks2(nullptr, nullptr, nullptr, &newToken);
                }));
    printResult("zefr_setAdditionalMiniDumpCallback", bounded("zefr_setAdditionalMiniDumpCallback", [] {
                    return zefr_setAdditionalMiniDumpCallback(&otherAdditional);
                }));
    printResult("zefr_clearApplicationCallbacks",
                bounded("zefr_clearApplicationCallbacks", [] { return zefr_clearApplicationCallbacks(token); }));
    printResult("zefr_registerApplicationRestoreCallback", bounded("zefr_registerApplicationRestoreCallback", [] {
                    return zefr_registerApplicationRestoreCallback(&otherRestore, nullptr);
                }));
    // When the chosen callback is restore, this removes the very callback that is running.
    printResult("zefr_unregisterApplicationRestoreCallback", bounded("zefr_unregisterApplicationRestoreCallback", [] {
                    return zefr_unregisterApplicationRestoreCallback(&noteRestore);
                }));
    printResult("zefr_initializeApplication", bounded("zefr_initializeApplication", [] {
                    return zefr_initializeApplication(dumpDirectory.c_str(), &applicationInformation,
                                                      sizeof(applicationInformation), 0, Options, false);
                }));
    printResult("zefr_initializeApplication2", bounded("zefr_initializeApplication2", [] {
                    return zefr_initializeApplication2(dumpDirectory.c_str(), &applicationInformation,
                                                       sizeof(applicationInformation), 0, Options, false, 0);
                }));
    printResult("zefr_initializeIfNeeded", bounded("zefr_initializeIfNeeded", [] {
                    return zefr_initializeIfNeeded(dumpDirectory.c_str(), 0, Options);
                }));
    // The starting text shows in the printed line whether the export wrote to the buffer at all.
    wchar_t path[TextSize] = L"untouched";
    uint32_t generated =
        bounded("zefr_generateDumpFile", [&] { return zefr_generateDumpFile(nullptr, nullptr, path, TextSize); });
    printLine("export\tname=zefr_generateDumpFile\tresult=0x%08lx\tpath=%s", static_cast<unsigned long>(generated),
              narrow(path).c_str());
    uint32_t payload = 0;
    printLine("export\tname=zefr_sendMessageToServer\tresult=0x%08lx",
              static_cast<unsigned long>(
                  bounded("zefr_sendMessageToServer", [&] { return zefr_sendMessageToServer(1, &payload); })));
    // Comes last so that every other export is called before the cleanup. It yields no result
    // here: the 0 in its line is a constant, and options_after carries the information.
    bounded("zefr_cleanup", [] { zefr_cleanup(); });
    printLine("export\tname=zefr_cleanup\tresult=0x%08lx\toptions_after=0x%08lx", 0ul,
              static_cast<unsigned long>(zefr_getActiveHandlerOptions()));
}

// What a callback does: call the exports (once), throw or crash.
enum class Action { CallExports, ThrowCpp, RaiseForeign, AccessViolation };
Action action = Action::CallExports;
// Callbacks can be entered again, for instance by the dump request that callEveryExport makes. The
// exchange returns the old value, 0 for the first caller and 1 for later ones, so a single caller
// gets through even if two threads arrive together.
volatile LONG actedOnce = 0;

// The callback line is printed before the action and the returned line after it. A callback line
// without its returned line therefore means that the action did not come back here.
void act(const char* callback) {
    printLine("callback\tname=%s\tthread=%lu", callback, GetCurrentThreadId());
    switch (action) {
    case Action::CallExports:
        if (InterlockedExchange(&actedOnce, 1) == 0) callEveryExport();
        break;
    case Action::ThrowCpp: throw std::runtime_error("thrown by a host callback");
    case Action::RaiseForeign: {
        // What an MSVC-built host's throw looks like to the system.
        ULONG_PTR parameters[4] = {0x19930520, 0, 0, 0};
        // Because the exception is noncontinuable, a handler that tries to resume it causes a
        // further exception instead of reaching the break.
        RaiseException(0xE06D7363, EXCEPTION_NONCONTINUABLE, 4, parameters);
        break;
    }
    // volatile keeps the compiler from dropping the write through null.
    case Action::AccessViolation: *static_cast<volatile int*>(nullptr) = 1; break;
    }
    printLine("returned\tname=%s", callback);
}

// Every callback compares itself with this name, so the registered ones that were not chosen
// return without acting. It must be set before anything is registered.
std::string chosenCallback;

bool hostFilter(EXCEPTION_POINTERS*) {
    if (chosenCallback == "filter") act("filter");
    return true;
}
void crashCallback(const wchar_t*, EXCEPTION_POINTERS*) {
    if (chosenCallback == "crash") act("crash");
}
void crashCallback2(const wchar_t*, EXCEPTION_POINTERS*, const ZEFR_DUMP_REQUEST_INFORMATION*) {
    if (chosenCallback == "crash2") act("crash2");
}
void additionalCallback(const wchar_t*, EXCEPTION_POINTERS*, const ZEFR_DUMP_REQUEST_INFORMATION*) {
    if (chosenCallback == "additional") act("additional");
}
void noteRestore(void*) {
    if (chosenCallback == "restore") act("restore");
}
// A later restore callback, which must still run.
void laterRestore(void*) { printLine("restore\tname=later"); }

int usage() {
    printLine("usage");
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // Five is the count for exports: program, DIR, mode, CALLBACK and DUMP. It also makes argv[3]
    // valid for WHAT in throw mode, whose sixth argument is checked further down.
    if (argc < 5) return usage();
    dumpDirectory = argv[1];
    std::string mode = narrow(argv[2]);
    int next = 3;
    if (mode == "throw") {
        std::string what = narrow(argv[next++]);
        if (what == "cpp")
            action = Action::ThrowCpp;
        else if (what == "foreign")
            action = Action::RaiseForeign;
        else if (what == "av")
            action = Action::AccessViolation;
        else
            return usage();
    } else if (mode != "exports") {
        return usage();
    }
    // next is 3 after exports and 4 after throw, so this asks for 5 or 6 arguments.
    if (argc < next + 2) return usage();
    chosenCallback = narrow(argv[next++]);
    std::string dump = narrow(argv[next++]);

    // Closing the handle does not stop the thread, which runs until the process ends.
    CloseHandle(CreateThread(nullptr, 0, &watchdog, nullptr, 0, nullptr));
    HRESULT initialized = zefr_initializeApplication2(dumpDirectory.c_str(), &applicationInformation,
                                                      sizeof(applicationInformation), 0, Options, false, 1);
    // The two calls take crash callbacks of different signatures. The plain form is registered
    // only when it is the chosen one; every other choice gets crashCallback2.
    HRESULT callbacks = chosenCallback == "crash"
                            ? zefr_setApplicationCallbacks(&hostFilter, &crashCallback, nullptr, &token)
                            : zefr_setApplicationCallbacks2(&hostFilter, &crashCallback2, nullptr, &token);
    HRESULT additional = zefr_setAdditionalMiniDumpCallback(&additionalCallback);
    HRESULT restore = zefr_registerApplicationRestoreCallback(&noteRestore, nullptr);
    HRESULT later = zefr_registerApplicationRestoreCallback(&laterRestore, nullptr);
    // No result stops the run, so a failed registration shows only in this line.
    printLine("ready\tinit=0x%08lx\tcallbacks=0x%08lx\tadditional=0x%08lx\trestore=0x%08lx\tlater=0x%08lx",
              static_cast<unsigned long>(initialized), static_cast<unsigned long>(callbacks),
              static_cast<unsigned long>(additional), static_cast<unsigned long>(restore),
              static_cast<unsigned long>(later));

    if (dump == "crash") {
        *static_cast<volatile int*>(nullptr) = 1;
        // Reached only if something handled the access violation and let execution go on past the
        // write.
        printLine("survived");
        return 1;
    }
    wchar_t path[TextSize] = {};
    uint32_t result = 0;
    if (dump == "on-demand") {
        // Nothing is raised here: the record holds only a made-up code, and the context is this
        // thread's state at the capture. Both live on the stack, inside this block.
        EXCEPTION_RECORD record = {};
        record.ExceptionCode = 0xE0000001;
        CONTEXT context = {};
        RtlCaptureContext(&context);
        EXCEPTION_POINTERS pointers = {&record, &context};
        result = zefr_generateDumpFile(&pointers, nullptr, path, TextSize);
    } else if (dump == "on-demand-here") {
        ZEFR_DUMP_REQUEST_INFORMATION request = {};
        request.kind = 2;  // runs the restore callbacks first
        result = zefr_generateDumpFile(nullptr, &request, path, TextSize);
    } else {
        // An unknown DUMP is noticed only here, so the ready line has been printed by then.
        return usage();
    }
    // Printed before zefr_cleanup, so the options are those in force after the dump, including
    // what a callback changed.
    printLine("after\tresult=%lu\tpath=%s\toptions=0x%08lx", static_cast<unsigned long>(result), narrow(path).c_str(),
              static_cast<unsigned long>(zefr_getActiveHandlerOptions()));
    zefr_cleanup();
    printLine("exit");
    return 0;
}
