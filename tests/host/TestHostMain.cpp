// zefr_test_host: a host process for the crash tests.
//
// The command line is a sequence of settings and actions, carried out in the
// order given; every action and every host callback reports one line on
// standard output (see OutputLine.h):
//
//   settings  --dir PATH  --options N  --level N  --max N  --info full|short
//             --require-server  --filter accept|refuse|crash
//             --crash-callback report|crash|crash-once|generate-once|hang
//             --previous-filter execute|continue
//   actions   --install-previous-filter      install the host's own filter
//             --init app|app2|ifneeded       initialise the library
//             --callbacks 1|2|empty          set the host callbacks
//             --additional                   set the additional minidump callback
//             --clear-callbacks              clear them with the last token
//             --restore NAME[:throw|:crash]  register a restore callback (A..F)
//             --unregister NAME[:throw|:crash]
//             --call-filter CODE             call the library's filter directly
//             --call-purecall-handler        and its pure-call handler
//             --generate KEYS                on-demand dump (see generateDump)
//             --report KEYS                  process report details
//             --precreate-next-dump          make the next dump's file exist
//             --send-message TYPE            message to the crash server
//             --server-pid                   the crash server's process id
//             --wait-messages N              wait (at most 60 s) for N server messages
//             --cleanup  --debugger
//             --crash MODE                   see CrashModes.cpp
//
// Numbers are decimal or 0x-hexadecimal. At the end the host prints "exit"
// and returns 0; a bad command line prints "usage" and returns 2.
#include "CrashModes.h"
#include "HostCallbacks.h"
#include "OutputLine.h"
#include "velmor/lumo/osdep/UniqueHandle.h"
#include "zefrInterface.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

using velmor::lumo::osdep::UniqueHandle;

// What the settings arguments have gathered so far. An action uses the values as they stand when
// it is reached, so a setting must come before the action it is meant for. The token is written by
// setCallbacks and read by --clear-callbacks.
struct HostSettings {
    std::wstring dumpDirectory;
    uint32_t options = 0;
    uint32_t level = 1;
    uint32_t maximumDumpCount = 0;
    bool shortInformation = false;
    bool requireServer = false;
    ZEFR_CallbackToken token = nullptr;
};

// Carries a command-line mistake from any depth up to wmain, which prints it and returns 2.
// Actions that came earlier on the command line have already been carried out by then.
class UsageError {
public:
    explicit UsageError(std::string message) : message_(std::move(message)) {}
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

uint64_t parseNumber(const std::string& text) {
    char* end = nullptr;
    // Base 0 takes the base from the prefix: "16" and "0x10" both give 16, while "010" is octal
    // and gives 8.
    unsigned long long value = strtoull(text.c_str(), &end, 0);
    // Text left over after the digits is an error, so "12x" is refused. Empty text needs its own
    // test, because there end points at the terminator and looks like a complete number.
    if (text.empty() || end == nullptr || *end != '\0') throw UsageError("not a number: " + text);
    return value;
}

// The length -1 makes the conversion count the terminator: "ab" gives size 3, and the last resize
// cuts the result back to 2. Size 1 is an empty text and size 0 a failure; both return an empty
// string.
std::string narrow(const wchar_t* text) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return std::string();
    std::string result(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &result[0], size, nullptr, nullptr);
    result.resize(static_cast<size_t>(size - 1));
    return result;
}

// The reverse of narrow, for values that the library takes as wide text; here too the terminator
// is counted, written and then cut off.
std::wstring widen(const std::string& text) {
    if (text.empty()) return std::wstring();
    int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring result(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &result[0], size);
    result.resize(static_cast<size_t>(size - 1));
    return result;
}

// "a=1,b=x" into pairs; a key without "=" has the value "1".
std::vector<std::pair<std::string, std::string>> parseKeyValues(const std::string& keys) {
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t start = 0;
    // The last item ends at keys.size(), which puts start one past it and ends the loop. For
    // "a=1,b=x" (size 7), start goes 0, 4, 8. Empty items are skipped, so empty keys give no
    // pairs.
    while (start <= keys.size()) {
        size_t comma = keys.find(',', start);
        if (comma == std::string::npos) comma = keys.size();
        std::string item = keys.substr(start, comma - start);
        if (!item.empty()) {
            // Only the first "=" separates, so a value may contain more of them, but never a
            // comma. "time=" gives an empty value, not "1".
            size_t equals = item.find('=');
            if (equals == std::string::npos)
                pairs.emplace_back(item, "1");
            else
                pairs.emplace_back(item.substr(0, equals), item.substr(equals + 1));
        }
        start = comma + 1;
    }
    return pairs;
}

std::string localTimeText() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    char text[64];
    // Fixed widths from year down to millisecond make two of these texts compare in time order as
    // plain strings.
    snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u.%03u", now.wYear, now.wMonth, now.wDay, now.wHour,
             now.wMinute, now.wSecond, now.wMilliseconds);
    return text;
}

// A text buffer whose first characters read "unchanged" until the library
// writes into it; "null" stands for no buffer at all.
class TextBuffer {
public:
    // Holds at least 64 characters, so that "unchanged" fits even when the size under test is 0 or
    // 5. The library is told the requested size, not this one. From 64 upwards there is one more
    // element than announced: 260 gives 261.
    TextBuffer(bool present, size_t size) : present_(present), characters_(size < 64 ? 64 : size + 1, L'\0') {
        wcscpy(characters_.data(), L"unchanged");
    }
    wchar_t* get() { return present_ ? characters_.data() : nullptr; }
    // Null when there is no buffer, which OutputLine prints as "<null>".
    const wchar_t* text() const { return present_ ? characters_.data() : nullptr; }

private:
    bool present_;
    std::vector<wchar_t> characters_;
};

// Exception pointers that describe the calling code, as a host makes them for
// an exception that it caught itself.
struct MadeUpException {
    EXCEPTION_RECORD record{};
    CONTEXT context{};
    // Points into this same object, so a MadeUpException must stay where it was built, and alive,
    // until the call that uses the pointers has returned. A copy would still point at the
    // original's record and context.
    EXCEPTION_POINTERS pointers{};

    MadeUpException(uint32_t code, bool withRecord) {
        RtlCaptureContext(&context);
        record.ExceptionCode = code;
        record.ExceptionAddress = reinterpret_cast<void*>(context.Rip);
        // Without a record the caller still gets pointers with a valid context; this is the
        // "no-record" case, distinct from passing no pointers at all.
        pointers.ExceptionRecord = withRecord ? &record : nullptr;
        pointers.ContextRecord = &context;
    }
};

void fillApplicationInformation(ZEFR_APPLICATION_INFORMATION& full, ZEFR_APPLICATION_INFORMATION_SHORT& brief) {
    // Both structures are cleared first, so every field not set below reaches the library as zero.
    memset(&full, 0, sizeof(full));
    memset(&brief, 0, sizeof(brief));
    wcscpy(full.text32, L"zefr_test_host");
    wcscpy(brief.text32, L"zefr_test_host");
    wcscpy(full.text552, L"1.0");
    wcscpy(brief.text552, L"1.0");
}

void initialise(HostSettings& settings, const std::string& how) {
    // Static, so the addresses handed to the library stay valid after this function returns. A
    // second --init refills the same storage.
    static ZEFR_APPLICATION_INFORMATION full;
    static ZEFR_APPLICATION_INFORMATION_SHORT brief;
    fillApplicationInformation(full, brief);
    // The pointer and the size must be chosen by the same flag, since the size describes the
    // structure passed. "ifneeded" uses neither, and also ignores the level and the server
    // requirement; only "app2" passes the level.
    const void* information = settings.shortInformation ? static_cast<const void*>(&brief) : &full;
    size_t size = settings.shortInformation ? sizeof(brief) : sizeof(full);
    // Without --dir the library gets null rather than an empty path.
    const wchar_t* directory = settings.dumpDirectory.empty() ? nullptr : settings.dumpDirectory.c_str();
    HRESULT result;
    if (how == "app") {
        result = zefr_initializeApplication(directory, information, size, settings.maximumDumpCount, settings.options,
                                            settings.requireServer);
    } else if (how == "app2") {
        result = zefr_initializeApplication2(directory, information, size, settings.maximumDumpCount, settings.options,
                                             settings.requireServer, settings.level);
    } else if (how == "ifneeded") {
        result = zefr_initializeIfNeeded(directory, settings.maximumDumpCount, settings.options);
    } else {
        throw UsageError("unknown initialisation: " + how);
    }
    // Each library_ address is printed beside the current_ one, so equal values show that the
    // library's handler is the one installed. The result goes through uint32_t because HRESULT is
    // signed: 0x80004005 would otherwise be widened to 0xffffffff80004005.
    OutputLine("init")
        .text("how", how.c_str())
        .hex("hr", static_cast<uint32_t>(result))
        .hex("options", zefr_getActiveHandlerOptions())
        .hex("library_filter", reinterpret_cast<uintptr_t>(zefr_getUnhandledExceptionHandler()))
        .hex("current_filter", reinterpret_cast<uintptr_t>(currentUnhandledExceptionFilter()))
        .hex("library_invalid_parameter", reinterpret_cast<uintptr_t>(zefr_getInvalidParameterHandler()))
        .hex("current_invalid_parameter", reinterpret_cast<uintptr_t>(_get_invalid_parameter_handler()))
        .hex("library_purecall", reinterpret_cast<uintptr_t>(zefr_getPurecallHandler()))
        .hex("current_purecall", reinterpret_cast<uintptr_t>(_get_purecall_handler()));
}

void setCallbacks(HostSettings& settings, const std::string& version) {
    HRESULT result;
    // Starts as a value that is not null, so "none" in the output means that the library itself
    // wrote null. Whatever it holds after the call is kept for --clear-callbacks.
    ZEFR_CallbackToken token = reinterpret_cast<ZEFR_CallbackToken>(static_cast<uintptr_t>(0x5A5A));
    if (version == "1") {
        result = zefr_setApplicationCallbacks(&hostFilter, &hostCrashCallback, &hostMessageCallback, &token);
    } else if (version == "2") {
        result = zefr_setApplicationCallbacks2(&hostFilter, &hostCrashCallback2, &hostMessageCallback, &token);
    } else if (version == "empty") {
        result = zefr_setApplicationCallbacks(nullptr, nullptr, nullptr, &token);
    } else {
        throw UsageError("unknown callback version: " + version);
    }
    settings.token = token;
    OutputLine("callbacks")
        .text("version", version.c_str())
        .hex("hr", static_cast<uint32_t>(result))
        .text("token", token == nullptr ? "none" : "set");
}

RestoreBehaviour parseRestore(const std::string& keys, char& name) {
    if (keys.empty() || keys[0] < 'A' || keys[0] > 'F' || (keys.size() > 1 && keys[1] != ':'))
        throw UsageError("restore callbacks are named A to F: " + keys);
    name = keys[0];
    // "A" and "A:" both mean report; "A:throw" has its behaviour from index 2 on.
    std::string behaviour = keys.size() > 2 ? keys.substr(2) : "report";
    if (behaviour == "report") return RestoreBehaviour::Report;
    if (behaviour == "throw") return RestoreBehaviour::Throw;
    if (behaviour == "crash") return RestoreBehaviour::Crash;
    throw UsageError("unknown restore behaviour: " + behaviour);
}

const char* restoreContext(char name) {
    static const char* const names[] = {"A", "B", "C", "D", "E", "F"};
    // The name must be A to F, which parseRestore has checked: 'C' gives index 2. The literals
    // live as long as the process, so the library may use the context at any later time.
    return names[name - 'A'];
}

void registerRestore(const std::string& keys, bool add) {
    char name = 0;
    RestoreBehaviour behaviour = parseRestore(keys, name);
    ZEFR_RestoreCallback callback = restoreCallbackFor(name, behaviour);
    // Unregistering passes only the function, and both letter and behaviour select that function.
    // "--unregister A" therefore does not name the callback registered as "A:throw"; the suffix
    // has to be repeated.
    HRESULT result = add ? zefr_registerApplicationRestoreCallback(callback, const_cast<char*>(restoreContext(name)))
                         : zefr_unregisterApplicationRestoreCallback(callback);
    OutputLine(add ? "register-restore" : "unregister-restore")
        .text("name", keys.c_str())
        .hex("hr", static_cast<uint32_t>(result));
}

void callFilter(uint32_t code) {
    MadeUpException exception(code, true);
    ZEFR_UnhandledExceptionFilter filter = zefr_getUnhandledExceptionHandler();
    // Written before the call, which may end the process. A begin line with no "call-filter" line
    // after it shows that the filter did not return.
    OutputLine("call-filter-begin").hex("code", code).number("thread", GetCurrentThreadId());
    LONG result = filter(&exception.pointers);
    // The result is printed unsigned, so EXCEPTION_CONTINUE_EXECUTION (-1) appears as 4294967295.
    // The handler addresses show what the call left installed.
    OutputLine("call-filter")
        .number("result", static_cast<uint32_t>(result))
        .hex("current_filter", reinterpret_cast<uintptr_t>(currentUnhandledExceptionFilter()))
        .hex("current_invalid_parameter", reinterpret_cast<uintptr_t>(_get_invalid_parameter_handler()))
        .hex("current_purecall", reinterpret_cast<uintptr_t>(_get_purecall_handler()));
}

// The library's pure-call handler, called as the runtime would; it returns
// when it could not have a dump written and no handler was there before.
void callPurecallHandler() {
    ZEFR_PurecallHandler handler = zefr_getPurecallHandler();
    OutputLine("call-purecall-begin").number("thread", GetCurrentThreadId());
    // A direct call on this thread, with no pure virtual call behind it; the begin line above is
    // already out if it does not return.
    handler();
    OutputLine("call-purecall")
        .hex("current_filter", reinterpret_cast<uintptr_t>(currentUnhandledExceptionFilter()))
        .hex("current_invalid_parameter", reinterpret_cast<uintptr_t>(_get_invalid_parameter_handler()))
        .hex("current_purecall", reinterpret_cast<uintptr_t>(_get_purecall_handler()));
}

// KEYS: pointers=none|record|no-record (default none), code=N (exception
// code, default 0xE0000001), kind=N and rcode=N (a record is given when
// either is), time=TEXT (the record's time text), buffer=N|null (default 260).
void generateDump(const std::string& keys) {
    std::string pointers = "none";
    uint32_t code = 0xE0000001u;
    bool withRequest = false;
    ZEFR_DUMP_REQUEST_INFORMATION request{};
    bool withBuffer = true;
    size_t bufferSize = 260;
    // Keys may come in any order, and a repeated key overrides the earlier one. Any of kind, rcode
    // and time causes a record to be passed; the fields not named stay zero.
    for (const auto& [key, value] : parseKeyValues(keys)) {
        if (key == "pointers") {
            pointers = value;
        } else if (key == "code") {
            code = static_cast<uint32_t>(parseNumber(value));
        } else if (key == "kind") {
            withRequest = true;
            request.kind = static_cast<uint32_t>(parseNumber(value));
        } else if (key == "rcode") {
            withRequest = true;
            request.code = static_cast<uint32_t>(parseNumber(value));
        } else if (key == "time") {
            withRequest = true;
            std::wstring time = widen(value);
            wcsncpy(request.time, time.c_str(), 63);
        } else if (key == "buffer") {
            // "null" passes no buffer and a size of 0, whereas "0" passes a real buffer that is
            // announced as having no room.
            withBuffer = value != "null";
            bufferSize = withBuffer ? static_cast<size_t>(parseNumber(value)) : 0;
        } else {
            throw UsageError("unknown generate key: " + key);
        }
    }
    if (pointers != "none" && pointers != "record" && pointers != "no-record")
        throw UsageError("unknown pointers: " + pointers);

    // Built in every case, but its address is passed only when pointers is not "none". Its context
    // describes this function, the one that asks for the dump.
    MadeUpException exception(code, pointers == "record");
    // A snapshot to compare with the record after the call, so that the output can tell whether
    // the library wrote into the caller's record.
    const ZEFR_DUMP_REQUEST_INFORMATION original = request;
    TextBuffer path(withBuffer, bufferSize);
    // Taken directly before and after the call, so that a time recorded for the dump can be
    // checked against both ends.
    std::string before = localTimeText();
    uint32_t result = zefr_generateDumpFile(pointers == "none" ? nullptr : &exception.pointers,
                                            withRequest ? &request : nullptr, path.get(), bufferSize);
    std::string after = localTimeText();
    const char* recordUnchanged = "none";
    if (withRequest) recordUnchanged = memcmp(&original, &request, sizeof(request)) == 0 ? "yes" : "no";
    OutputLine("generate")
        .number("result", result)
        .text("path", path.text())
        .text("record_unchanged", recordUnchanged)
        .number("thread", GetCurrentThreadId())
        .text("before", before.c_str())
        .text("after", after.c_str());
}

// KEYS: size=N (default 260), dir=0|1, report=0|1, dumpid=0|1 (which
// buffers are given; all by default).
void reportDetails(const std::string& keys) {
    size_t size = 260;
    bool withDirectory = true, withReport = true, withDumpId = true;
    for (const auto& [key, value] : parseKeyValues(keys)) {
        // For the three buffer keys only "0" means absent; any other value, or the bare key, keeps
        // the buffer.
        if (key == "size")
            size = static_cast<size_t>(parseNumber(value));
        else if (key == "dir")
            withDirectory = value != "0";
        else if (key == "report")
            withReport = value != "0";
        else if (key == "dumpid")
            withDumpId = value != "0";
        else
            throw UsageError("unknown report key: " + key);
    }
    // The library gets one size for all three buffers, so they are made equally large. A buffer
    // that is left out is passed as null.
    TextBuffer directory(withDirectory, size), report(withReport, size), dumpId(withDumpId, size);
    HRESULT result = zefr_getProcessReportDetails(directory.get(), report.get(), dumpId.get(), size);
    OutputLine("report")
        .hex("hr", static_cast<uint32_t>(result))
        .text("dir", directory.text())
        .text("report_id", report.text())
        .text("dump_id", dumpId.text());
}

void precreateNextDump() {
    wchar_t directory[1024], report[1024], dumpId[1024];
    HRESULT result = zefr_getProcessReportDetails(directory, report, dumpId, 1024);
    // The three buffers are not initialised, so they are used only after S_OK. Any other result,
    // other success codes included, is just reported.
    if (result != S_OK) {
        OutputLine("precreated").hex("hr", static_cast<uint32_t>(result));
        return;
    }
    std::wstring handlerDirectory = std::wstring(directory) + L"\\" + report;
    // The result is not checked because the directory may exist already. If it cannot be made, the
    // file below cannot be created either, and the line says created=no.
    CreateDirectoryW(handlerDirectory.c_str(), nullptr);
    std::wstring path = handlerDirectory + L"\\" + dumpId + L".dmp";
    // CREATE_NEW fails when the file exists, so "yes" means that this call made it. The file stays
    // empty and is left on disk to occupy the name.
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    OutputLine("precreated")
        .hex("hr", static_cast<uint32_t>(result))
        .text("path", path.c_str())
        .text("created", file ? "yes" : "no");
}

// As in the two parsers below, an unknown word throws instead of falling back to a default, so a
// misspelt test stops before its later actions.
PreviousFilterBehaviour parsePreviousFilter(const std::string& value) {
    if (value == "execute") return PreviousFilterBehaviour::ExecuteHandler;
    if (value == "continue") return PreviousFilterBehaviour::ContinueSearch;
    throw UsageError("unknown previous filter behaviour: " + value);
}

FilterBehaviour parseFilter(const std::string& value) {
    if (value == "accept") return FilterBehaviour::Accept;
    if (value == "refuse") return FilterBehaviour::Refuse;
    if (value == "crash") return FilterBehaviour::Crash;
    throw UsageError("unknown filter behaviour: " + value);
}

CrashCallbackBehaviour parseCrashCallback(const std::string& value) {
    if (value == "report") return CrashCallbackBehaviour::Report;
    if (value == "crash") return CrashCallbackBehaviour::Crash;
    if (value == "crash-once") return CrashCallbackBehaviour::CrashOnce;
    if (value == "generate-once") return CrashCallbackBehaviour::GenerateOnce;
    if (value == "hang") return CrashCallbackBehaviour::Hang;
    throw UsageError("unknown crash callback behaviour: " + value);
}

// Reads and acts in a single pass: each argument takes effect before the next is looked at, so a
// mistake late on the command line surfaces only after the earlier actions have run.
void run(const std::vector<std::string>& arguments) {
    HostSettings settings;
    HostCallbackSettings& callbacks = hostCallbackSettings();
    size_t index = 0;
    auto value = [&]() -> const std::string& {
        // Moves index onto the value, and the loop's own step then moves past it: with "--level 2"
        // at 0, index becomes 1 here and 2 for the next round. The value is taken as it is, even
        // if it starts with "--".
        if (index + 1 >= arguments.size()) throw UsageError(arguments[index] + " needs a value");
        return arguments[++index];
    };
    for (; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        if (argument == "--dir")
            settings.dumpDirectory = widen(value());
        else if (argument == "--options")
            settings.options = static_cast<uint32_t>(parseNumber(value()));
        else if (argument == "--level")
            settings.level = static_cast<uint32_t>(parseNumber(value()));
        else if (argument == "--max")
            settings.maximumDumpCount = static_cast<uint32_t>(parseNumber(value()));
        else if (argument == "--info")
            settings.shortInformation = value() == "short";
        else if (argument == "--require-server")
            settings.requireServer = true;
        else if (argument == "--filter")
            callbacks.filter = parseFilter(value());
        else if (argument == "--crash-callback")
            callbacks.crashCallback = parseCrashCallback(value());
        else if (argument == "--previous-filter")
            callbacks.previousFilter = parsePreviousFilter(value());
        else if (argument == "--install-previous-filter") {
            // The place on the command line matters: before --init, this is the filter that the
            // library finds installed; after it, this call replaces whatever filter is there.
            SetUnhandledExceptionFilter(&hostPreviousFilter);
            OutputLine("previous-filter-installed").hex("address", reinterpret_cast<uintptr_t>(&hostPreviousFilter));
        } else if (argument == "--init")
            initialise(settings, value());
        else if (argument == "--callbacks")
            setCallbacks(settings, value());
        else if (argument == "--additional") {
            HRESULT result = zefr_setAdditionalMiniDumpCallback(&hostAdditionalMiniDumpCallback);
            OutputLine("additional-set").hex("hr", static_cast<uint32_t>(result));
        } else if (argument == "--clear-callbacks") {
            // The token is null if no --callbacks came before, and it is not reset here, so a
            // second --clear-callbacks passes the same token again.
            HRESULT result = zefr_clearApplicationCallbacks(settings.token);
            OutputLine("callbacks-cleared").hex("hr", static_cast<uint32_t>(result));
        } else if (argument == "--restore")
            registerRestore(value(), true);
        else if (argument == "--unregister")
            registerRestore(value(), false);
        else if (argument == "--call-filter")
            callFilter(static_cast<uint32_t>(parseNumber(value())));
        else if (argument == "--call-purecall-handler")
            callPurecallHandler();
        else if (argument == "--generate")
            generateDump(value());
        else if (argument == "--report")
            reportDetails(value());
        else if (argument == "--precreate-next-dump")
            precreateNextDump();
        else if (argument == "--send-message") {
            uint32_t result = zefr_sendMessageToServer(static_cast<uint32_t>(parseNumber(value())), nullptr);
            OutputLine("send-message").number("result", result);
        } else if (argument == "--server-pid") {
            OutputLine("server-pid").number("pid", zefr_getServerProcessID());
        } else if (argument == "--wait-messages") {
            // The number is a total since the process started, not a count from here on: if two
            // messages have arrived already, waiting for 2 ends at once. Reaching the time limit
            // is no error; the line shows the count that was reached.
            LONG wanted = static_cast<LONG>(parseNumber(value()));
            ULONGLONG start = GetTickCount64();
            while (hostMessageCount() < wanted && GetTickCount64() - start < 60000) Sleep(10);
            OutputLine("messages-waited").number("count", static_cast<uint64_t>(hostMessageCount()));
        } else if (argument == "--cleanup") {
            zefr_cleanup();
            // Printed after the cleanup, so a test can compare this address with the one from
            // "previous-filter-installed".
            OutputLine("cleanup").hex("current_filter", reinterpret_cast<uintptr_t>(currentUnhandledExceptionFilter()));
        } else if (argument == "--debugger")
            OutputLine("debugger").number("present", IsDebuggerPresent() ? 1 : 0);
        else if (argument == "--crash") {
            const std::string& mode = value();
            // The name is checked only when this argument is reached. After "none" the loop goes
            // on with the next argument.
            if (!crashNamed(mode.c_str())) throw UsageError("unknown crash mode: " + mode);
        } else
            throw UsageError("unknown argument: " + argument);
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    // The arguments are kept as UTF-8, so that run can compare them with plain literals and print
    // them; widen turns paths and time texts back.
    for (int i = 1; i < argc; ++i) arguments.push_back(narrow(argv[i]));
    OutputLine("start").number("pid", GetCurrentProcessId()).number("thread", GetCurrentThreadId());
    try {
        // Only UsageError is caught. Any other C++ exception leaves wmain and meets whatever
        // handlers are installed at that moment.
        run(arguments);
    } catch (const UsageError& error) {
        OutputLine("usage").text("error", error.message().c_str());
        return 2;
    }
    // Reached only when every argument was carried out, so a missing "exit" line tells a test that
    // the process ended early.
    OutputLine("exit");
    return 0;
}
