// zefr_context_host: a host that sets the reports' context through the
// library's exports and then dies or asks for a dump, for the tests of what
// its dumps carry, written in-process or by a crash server.
//
// The command line is a sequence of settings and actions, in order; each
// prints one line (tests/host/OutputLine.h):
//   --dir PATH  --options N  --require-server  --short-record  --version TEXT
//   --init                        zefr_initializeApplication2, level 1
//   --env TEXT  --release TEXT  --user TEXT  --tag KEY=VALUE
//   --breadcrumb CATEGORY=MESSAGE  --attach PATH  --allow N
//   --require-consent  --consent N
//   --writers N                   N threads that set their tag and add
//                                 breadcrumbs without pause, each text telling
//                                 its own number (see selfCheckingText); the
//                                 line comes once each has written 100 times
//   --fault-in-write              sets the tag "faulted" from a text that runs
//                                 into an unreadable page: an access violation
//                                 inside zefr_setTag
//   --crash access-violation|thread|abort
//                                 on this thread, on a new one while the
//                                 writers write, or abort()
//   --generate                    an on-demand dump (kind 0); prints its path
// Numbers are decimal or 0x-hexadecimal. At the end the host prints "exit".
#include <windows.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "OutputLine.h"
#include "zefrInterface.h"

namespace {

struct Settings {
    std::wstring dumpDirectory;
    uint32_t options =
        ZEFR_OPTION_UNHANDLED_EXCEPTION_FILTER | ZEFR_OPTION_ON_DEMAND_DUMPS | ZEFR_OPTION_TERMINATE_AFTER_CRASH;
    bool requireServer = false;
    bool shortRecord = false;
    std::wstring version = L"7.8.9";
};

std::string narrow(const std::wstring& text) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return std::string();
    std::string result(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &result[0], size, nullptr, nullptr);
    result.resize(static_cast<size_t>(size - 1));
    return result;
}

uint32_t number(const std::wstring& text) { return static_cast<uint32_t>(wcstoul(text.c_str(), nullptr, 0)); }

void reportResult(const char* what, HRESULT result) {
    OutputLine("set").text("what", what).hex("hr", static_cast<uint32_t>(result));
}

// "n:n:...:" with 1 + n % 17 repeats: a text that mixes two writes shows.
std::wstring selfCheckingText(unsigned value) {
    std::wstring text;
    for (unsigned i = 0; i <= value % 17; ++i) text += std::to_wstring(value) + L":";
    return text;
}

std::atomic<unsigned> writesDone[16];

DWORD WINAPI writerMain(void* parameter) {
    const unsigned index = static_cast<unsigned>(reinterpret_cast<uintptr_t>(parameter));
    const std::wstring key = L"writer" + std::to_wstring(index);
    for (unsigned n = 1;; ++n) {
        const std::wstring text = selfCheckingText(n * 16 + index);
        zefr_setTag(key.c_str(), text.c_str());
        zefr_addBreadcrumb(key.c_str(), ZEFR_BREADCRUMB_DEBUG, text.c_str());
        writesDone[index].fetch_add(1);
    }
}

void startWriters(unsigned count) {
    if (count > 16) count = 16;
    for (unsigned i = 0; i < count; ++i) {
        HANDLE thread =
            CreateThread(nullptr, 0, &writerMain, reinterpret_cast<void*>(static_cast<uintptr_t>(i)), 0, nullptr);
        if (thread) CloseHandle(thread);
    }
    const ULONGLONG deadline = GetTickCount64() + 60000;
    for (unsigned i = 0; i < count; ++i)
        while (writesDone[i].load() < 100 && GetTickCount64() < deadline) SwitchToThread();
    OutputLine("writers").number("count", count).number("first_writes", writesDone[0].load());
}

void faultInWrite() {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    auto* pages = static_cast<unsigned char*>(
        VirtualAlloc(nullptr, 2 * system.dwPageSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    VirtualProtect(pages + system.dwPageSize, system.dwPageSize, PAGE_NOACCESS, &old);
    // Ten characters and no terminator before the unreadable page.
    wchar_t* text = reinterpret_cast<wchar_t*>(pages + system.dwPageSize) - 10;
    for (int i = 0; i < 10; ++i) text[i] = L'x';
    OutputLine("crashing").text("mode", "fault-in-write").number("thread", GetCurrentThreadId());
    zefr_setTag(L"faulted", text);
    OutputLine("survived");
}

DWORD WINAPI crashingThread(void*) {
    OutputLine("crashing").text("mode", "thread").number("thread", GetCurrentThreadId());
    *static_cast<volatile int*>(nullptr) = 1;
    return 0;
}

void crash(const std::wstring& mode) {
    if (mode == L"access-violation") {
        OutputLine("crashing").text("mode", "access-violation").number("thread", GetCurrentThreadId());
        *static_cast<volatile int*>(nullptr) = 1;
    } else if (mode == L"thread") {
        HANDLE thread = CreateThread(nullptr, 0, &crashingThread, nullptr, 0, nullptr);
        if (thread) WaitForSingleObject(thread, 120000);
    } else if (mode == L"abort") {
        OutputLine("crashing").text("mode", "abort").number("thread", GetCurrentThreadId());
        abort();
    }
    OutputLine("survived");
}

void initialise(const Settings& settings) {
    static ZEFR_APPLICATION_INFORMATION full = {};
    static ZEFR_APPLICATION_INFORMATION_SHORT brief = {};
    wcscpy(full.text32, L"zefr_context_host");
    wcscpy(brief.text32, L"zefr_context_host");
    wcsncpy(full.text552, settings.version.c_str(), 1023);
    wcsncpy(brief.text552, settings.version.c_str(), 31);
    full.value16 = brief.value16 = 0x1234;
    const void* record = settings.shortRecord ? static_cast<const void*>(&brief) : &full;
    const size_t size = settings.shortRecord ? sizeof(brief) : sizeof(full);
    HRESULT result = zefr_initializeApplication2(settings.dumpDirectory.c_str(), record, size, 0, settings.options,
                                                 settings.requireServer, 1);
    OutputLine("init").hex("hr", static_cast<uint32_t>(result)).number("server", zefr_getServerProcessID());
}

void generate() {
    wchar_t path[1024] = {};
    ZEFR_DUMP_REQUEST_INFORMATION request = {};
    zefr_generateDumpFile(nullptr, &request, path, 1024);
    OutputLine("generate").text("path", path);
}

std::pair<std::wstring, std::wstring> split(const std::wstring& text) {
    const size_t equals = text.find(L'=');
    if (equals == std::wstring::npos) return {text, L""};
    return {text.substr(0, equals), text.substr(equals + 1)};
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    OutputLine("start").number("pid", GetCurrentProcessId());
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::wstring option = argv[i];
        const bool hasValue = i + 1 < argc;
        const std::wstring value = hasValue ? argv[i + 1] : L"";
        auto needsValue = [&] {
            if (!hasValue) {
                OutputLine("usage").text("missing", narrow(option).c_str());
                ExitProcess(2);
            }
            ++i;
        };
        if (option == L"--dir") {
            needsValue();
            settings.dumpDirectory = value;
        } else if (option == L"--options") {
            needsValue();
            settings.options = number(value);
        } else if (option == L"--require-server") {
            settings.requireServer = true;
        } else if (option == L"--short-record") {
            settings.shortRecord = true;
        } else if (option == L"--version") {
            needsValue();
            settings.version = value;
        } else if (option == L"--init") {
            initialise(settings);
        } else if (option == L"--env") {
            needsValue();
            reportResult("environment", zefr_setEnvironment(value.c_str()));
        } else if (option == L"--release") {
            needsValue();
            reportResult("release", zefr_setRelease(value.c_str()));
        } else if (option == L"--user") {
            needsValue();
            reportResult("user", zefr_setUserId(value.c_str()));
        } else if (option == L"--tag") {
            needsValue();
            auto tag = split(value);
            reportResult("tag", zefr_setTag(tag.first.c_str(), tag.second.c_str()));
        } else if (option == L"--breadcrumb") {
            needsValue();
            auto breadcrumb = split(value);
            reportResult("breadcrumb", zefr_addBreadcrumb(breadcrumb.first.c_str(), ZEFR_BREADCRUMB_WARNING,
                                                          breadcrumb.second.c_str()));
        } else if (option == L"--attach") {
            needsValue();
            reportResult("attachment", zefr_addAttachment(value.c_str()));
        } else if (option == L"--allow") {
            needsValue();
            reportResult("allowed", zefr_setSendingAllowed(number(value)));
        } else if (option == L"--require-consent") {
            reportResult("consent-required", zefr_requireConsent(true));
        } else if (option == L"--consent") {
            needsValue();
            reportResult("consent", zefr_setConsent(number(value)));
        } else if (option == L"--writers") {
            needsValue();
            startWriters(number(value));
        } else if (option == L"--fault-in-write") {
            faultInWrite();
        } else if (option == L"--crash") {
            needsValue();
            crash(value);
        } else if (option == L"--generate") {
            generate();
        } else {
            OutputLine("usage").text("unknown", narrow(option).c_str());
            return 2;
        }
    }
    OutputLine("exit");
    return 0;
}
