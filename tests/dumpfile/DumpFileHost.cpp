// zefr_dumpfile_host: a host for the dump file tests. It initialises the
// library with the given directory and options (in server mode when a crash
// server runs), then does one thing:
//
//   zefr_dumpfile_host DIR OPTIONS loader-locked-crash
//       faults on the main thread while another thread holds the loader
//       lock, inside the entry routine of a DLL that never returns
//   zefr_dumpfile_host DIR OPTIONS records CASE...
//       one on-demand dump per case, each with exception pointers or a
//       request record out of range in its own way (see makeCase)
//
// Every step prints one line, "event<TAB>key=value...", through the test
// host's OutputLine; a bad command line prints "usage" and returns 2.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "OutputLine.h"
#include "velmor/lumo/osdep/UniqueHandle.h"
#include "zefrInterface.h"

namespace {

using velmor::lumo::osdep::UniqueHandle;

std::string narrow(const wchar_t* text) {
    std::string result;
    for (; *text; ++text) result += *text < 0x80 ? static_cast<char>(*text) : '?';
    return result;
}

DWORD WINAPI loadLoaderLockDll(void*) {
    LoadLibraryW(L"zefr_dumpfile_loader_lock.dll");
    return 0;
}

int loaderLockedCrash() {
    wchar_t name[64];
    swprintf(name, 64, L"zefr-dumpfile-loader-lock-%lu", GetCurrentProcessId());
    UniqueHandle inside(CreateEventW(nullptr, TRUE, FALSE, name));
    UniqueHandle loader(CreateThread(nullptr, 0, &loadLoaderLockDll, nullptr, 0, nullptr));
    if (!inside || !loader || WaitForSingleObject(inside.get(), 30000) != WAIT_OBJECT_0) {
        OutputLine("loader-lock").text("result", "not-held");
        return 3;
    }
    OutputLine("crashing").number("thread", GetCurrentThreadId());
    *static_cast<volatile int*>(nullptr) = 1;
    OutputLine("crash-returned");
    return 0;
}

// Memory that cannot be read right behind a readable page, for records cut
// by the end of what the host may read.
class PageEdge {
public:
    PageEdge() {
        base_ = static_cast<char*>(VirtualAlloc(nullptr, 2 * Page, MEM_RESERVE, PAGE_NOACCESS));
        if (base_) VirtualAlloc(base_, Page, MEM_COMMIT, PAGE_READWRITE);
    }
    ~PageEdge() {
        if (base_) VirtualFree(base_, 0, MEM_RELEASE);
    }
    PageEdge(const PageEdge&) = delete;
    PageEdge& operator=(const PageEdge&) = delete;
    // The last `readable` bytes of the readable page; what follows cannot be read.
    void* endingWith(size_t readable) const { return base_ + Page - readable; }
    void* unreadable() const { return base_ + Page; }

private:
    static constexpr size_t Page = 0x10000;
    char* base_ = nullptr;
};

struct CaseData {
    EXCEPTION_RECORD record = {};
    CONTEXT context = {};
    EXCEPTION_POINTERS pointers = {};
    ZEFR_DUMP_REQUEST_INFORMATION request = {};
};

// The pointers and request record of one case; false for an unknown name.
bool makeCase(const std::string& name, CaseData& data, PageEdge& edge, EXCEPTION_POINTERS*& pointers,
              const ZEFR_DUMP_REQUEST_INFORMATION*& request) {
    RtlCaptureContext(&data.context);
    data.record.ExceptionCode = 0xE0000001;
    data.record.NumberParameters = 2;
    data.record.ExceptionAddress = reinterpret_cast<void*>(data.context.Rip);
    for (DWORD i = 0; i < EXCEPTION_MAXIMUM_PARAMETERS; ++i) data.record.ExceptionInformation[i] = 0x100 + i;
    data.pointers = {&data.record, &data.context};
    pointers = &data.pointers;
    request = nullptr;
    const size_t fixedPart = offsetof(EXCEPTION_RECORD, ExceptionInformation);
    if (name == "parameters-max") {
        data.record.NumberParameters = 0xFFFFFFFF;
    } else if (name == "parameters-16") {
        data.record.NumberParameters = 16;
    } else if (name == "record-ends-at-page-end") {
        // One parameter, and nothing readable after it.
        data.record.NumberParameters = 1;
        void* at = edge.endingWith(fixedPart + sizeof(ULONG_PTR));
        std::memcpy(at, &data.record, fixedPart + sizeof(ULONG_PTR));
        data.pointers.ExceptionRecord = static_cast<EXCEPTION_RECORD*>(at);
    } else if (name == "record-cut-by-page-end") {
        // Three parameters claimed, one readable.
        data.record.NumberParameters = 3;
        void* at = edge.endingWith(fixedPart + sizeof(ULONG_PTR));
        std::memcpy(at, &data.record, fixedPart + sizeof(ULONG_PTR));
        data.pointers.ExceptionRecord = static_cast<EXCEPTION_RECORD*>(at);
    } else if (name == "context-cut-by-page-end") {
        void* at = edge.endingWith(sizeof(CONTEXT) / 2);
        std::memcpy(at, &data.context, sizeof(CONTEXT) / 2);
        data.pointers.ContextRecord = static_cast<CONTEXT*>(at);
    } else if (name == "no-record") {
        data.pointers.ExceptionRecord = nullptr;
    } else if (name == "no-context") {
        data.pointers.ContextRecord = nullptr;
    } else if (name == "unreadable-pointers") {
        pointers = static_cast<EXCEPTION_POINTERS*>(edge.unreadable());
    } else if (name == "unreadable-record") {
        data.pointers.ExceptionRecord = static_cast<EXCEPTION_RECORD*>(edge.unreadable());
    } else if (name == "unreadable-context") {
        data.pointers.ContextRecord = static_cast<CONTEXT*>(edge.unreadable());
    } else if (name == "unreadable-request") {
        pointers = nullptr;
        request = static_cast<const ZEFR_DUMP_REQUEST_INFORMATION*>(edge.unreadable());
    } else {
        return false;
    }
    return true;
}

int records(int count, wchar_t** names) {
    PageEdge edge;
    for (int i = 0; i < count; ++i) {
        std::string name = narrow(names[i]);
        CaseData data;
        EXCEPTION_POINTERS* pointers = nullptr;
        const ZEFR_DUMP_REQUEST_INFORMATION* request = nullptr;
        if (!makeCase(name, data, edge, pointers, request)) {
            OutputLine("usage").text("unknown-case", name.c_str());
            return 2;
        }
        wchar_t path[MAX_PATH] = L"untouched";
        uint32_t result = zefr_generateDumpFile(pointers, request, path, MAX_PATH);
        OutputLine("record").text("case", name.c_str()).number("result", result).text("path", path);
    }
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 4) {
        OutputLine("usage").text("arguments", "DIR OPTIONS MODE [CASE...]");
        return 2;
    }
    uint32_t options = static_cast<uint32_t>(wcstoul(argv[2], nullptr, 0));
    ZEFR_APPLICATION_INFORMATION information = {};
    HRESULT hr = zefr_initializeApplication2(argv[1], &information, sizeof(information), 0, options, false, 1);
    OutputLine("init").hex("hr", static_cast<uint32_t>(hr)).number("server", zefr_getServerProcessID() != 0 ? 1 : 0);
    if (FAILED(hr)) return 1;
    std::wstring mode = argv[3];
    int exitCode = 2;
    if (mode == L"loader-locked-crash")
        exitCode = loaderLockedCrash();
    else if (mode == L"records")
        exitCode = records(argc - 4, argv + 4);
    else
        OutputLine("usage").text("unknown-mode", "");
    zefr_cleanup();
    OutputLine("exit");
    return exitCode;
}
