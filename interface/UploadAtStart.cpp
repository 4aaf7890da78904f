#include "interface/UploadAtStart.h"

#include <windows.h>

#include <memory>
#include <new>
#include <string>

#include "interface/RefusalLine.h"
#include "zefrInterface.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR {
namespace {

using velmor::lumo::osdep::UniqueHandle;

constexpr size_t MaximumUrlCharacters = 2048;
// How long a cleanup waits for the launch of the upload.
constexpr DWORD LaunchWaitMs = 2000;

// What the host named, and what was started.
struct Setting {
    // zefr-upload.exe beside the library, found when the host named the service.
    std::wstring program;
    std::wstring url;
    uint32_t service = ZEFR_UPLOAD_SERVICE_FROM_URL;
    // Where the upload ran, and whether with the user's consent.
    std::wstring startedOn;
    bool started = false;
    bool startedWithConsent = false;
    // The thread that makes the process, while it may still run.
    velmor::lumo::osdep::UniqueHandle launcher;
};

Setting current LUMO_GUARDED_BY(InterfaceState::lock());

const wchar_t* serviceName(uint32_t service) noexcept {
    switch (service) {
    case ZEFR_UPLOAD_SERVICE_SENTRY: return L"sentry";
    case ZEFR_UPLOAD_SERVICE_BUGSNAG: return L"bugsnag";
    case ZEFR_UPLOAD_SERVICE_BACKTRACE: return L"backtrace";
    case ZEFR_UPLOAD_SERVICE_GENERIC: return L"generic";
    default: return nullptr;
    }
}

bool startsWithNoCase(const wchar_t* text, const wchar_t* start) noexcept {
    const size_t length = wcslen(start);
    return wcslen(text) >= length && _wcsnicmp(text, start, length) == 0;
}

// Why the URL is refused, or null: zefr-upload checks the rest of it.
const wchar_t* urlProblem(const wchar_t* url) noexcept {
    const size_t length = wcslen(url);
    if (length > MaximumUrlCharacters) return L"the upload URL is longer than 2048 characters";
    const wchar_t* host = startsWithNoCase(url, L"http://")    ? url + 7
                          : startsWithNoCase(url, L"https://") ? url + 8
                                                               : nullptr;
    if (host == nullptr) return L"the upload URL is neither http:// nor https://";
    if (*host == L'\0' || *host == L'/') return L"the upload URL names no host";
    for (const wchar_t* c = url; *c; ++c) {
        // It goes on a command line as one argument.
        if (*c <= L' ' || *c == L'"' || *c == 0x7F)
            return L"the upload URL holds a space, a quote or a control character";
    }
    return nullptr;
}

// One argument as the C runtime and CommandLineToArgvW read it back.
void appendArgument(std::wstring& line, const std::wstring& argument) {
    line += L" \"";
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(2 * backslashes, L'\\');
    line += L'"';
}

struct Launch {
    std::wstring commandLine;
    std::wstring directory;
};

void launchNow(Launch& launch) noexcept {
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    // No standard handles: it holds nothing of the host's, not even the
    // pipes a parent of the host reads the host's output from.
    startup.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION started = {};
    // No console, not in the host's console group, below the host's
    // priority; it inherits no handle.
    const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | BELOW_NORMAL_PRIORITY_CLASS;
    if (!CreateProcessW(nullptr, &launch.commandLine[0], nullptr, nullptr, FALSE, flags, nullptr,
                        launch.directory.c_str(), &startup, &started))
        return;
    UniqueHandle process(started.hProcess), thread(started.hThread);
}

DWORD WINAPI launchThread(void* parameter) {
    std::unique_ptr<Launch> launch(static_cast<Launch*>(parameter));
    launchNow(*launch);
    return 0;
}

// Starts the upload without waiting for it: CreateProcessW maps the image
// and sets the process up before it returns (about 12 ms under Wine), which
// a thread of its own does while the host's initialisation goes on. Returns
// that thread, or nothing when the process was made on this one.
bool start(const std::wstring& program, const std::wstring& dumpDirectory, const std::wstring& url, uint32_t service,
           bool consentGiven, UniqueHandle& launcher) noexcept {
    try {
        std::unique_ptr<Launch> launch(
            new Launch{UploadAtStart::commandLine(program, dumpDirectory, url, service, consentGiven),
                       program.substr(0, program.find_last_of(L'\\'))});
        UniqueHandle thread(
            CreateThread(nullptr, 64 * 1024, &launchThread, launch.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
        if (thread) {
            launch.release();
            launcher = std::move(thread);
        } else {
            launchNow(*launch);
        }
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

std::wstring UploadAtStart::uploaderPath() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&UploadAtStart::uploaderPath), &self))
        return std::wstring();
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(self, &path[0], static_cast<DWORD>(path.size()));
        if (length == 0) return std::wstring();
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        if (path.size() >= 32768) return std::wstring();
        path.resize(path.size() * 2);
    }
    const size_t slash = path.find_last_of(L'\\');
    if (slash == std::wstring::npos) return std::wstring();
    return path.substr(0, slash + 1) + L"zefr-upload.exe";
}

std::wstring UploadAtStart::commandLine(const std::wstring& program, const std::wstring& dumpDirectory,
                                        const std::wstring& url, uint32_t service, bool consentGiven) {
    std::wstring line = L"\"" + program + L"\"";
    line += L" --folder";
    appendArgument(line, dumpDirectory);
    line += L" --url";
    appendArgument(line, url);
    if (const wchar_t* name = serviceName(service)) {
        line += L" --upload-service ";
        line += name;
    }
    if (consentGiven) line += L" --consent given";
    return line;
}

HRESULT UploadAtStart::configure(const wchar_t* exportName, const wchar_t* uploadUrl, uint32_t service,
                                 const wchar_t* activeDumpDirectory) noexcept {
    if (current.started)
        return RefusalLine(exportName, S_FALSE)
            .rule(L"the upload of waiting dumps has started already in this process; nothing changed")
            .write();
    if (uploadUrl == nullptr || *uploadUrl == L'\0') {
        current.url.clear();
        return S_OK;
    }
    // The URL holds the service's key: it is never written to the line.
    if (const wchar_t* problem = urlProblem(uploadUrl))
        return RefusalLine(exportName, E_INVALIDARG).rule(problem).write();
    if (service != ZEFR_UPLOAD_SERVICE_FROM_URL && serviceName(service) == nullptr)
        return RefusalLine(exportName, E_INVALIDARG)
            .rule(L"service is none of ZEFR_UPLOAD_SERVICE_FROM_URL (0) to ZEFR_UPLOAD_SERVICE_GENERIC (4)")
            .argument(L"service", service)
            .write();
    try {
        const std::wstring program = uploaderPath();
        if (program.empty() || GetFileAttributesW(program.c_str()) == INVALID_FILE_ATTRIBUTES)
            return RefusalLine(exportName, E_ACCESSDENIED)
                .rule(L"no zefr-upload.exe lies beside zefrInterface.dll; it is shipped with the library")
                .argument(L"looked for", program.c_str())
                .write();
        current.program = program;
        current.url = uploadUrl;
        current.service = service;
    } catch (const std::bad_alloc&) {
        return RefusalLine(exportName, E_OUTOFMEMORY).rule(L"memory ran out").write();
    } catch (...) {
        return RefusalLine(exportName, E_FAIL).rule(L"an unforeseen failure").write();
    }
    if (activeDumpDirectory != nullptr) handlerMade(activeDumpDirectory);
    return S_OK;
}

void UploadAtStart::handlerMade(const wchar_t* dumpDirectory) noexcept {
    if (current.started || current.url.empty()) return;
    try {
        current.startedOn = dumpDirectory;
    } catch (...) {
        return;
    }
    current.started = start(current.program, current.startedOn, current.url, current.service, false, current.launcher);
}

void UploadAtStart::consentGiven() noexcept {
    if (!current.started || current.startedWithConsent) return;
    // One launch at a time; the one before is done or given up on.
    handlerGone();
    current.startedWithConsent =
        start(current.program, current.startedOn, current.url, current.service, true, current.launcher);
}

void UploadAtStart::handlerGone() noexcept {
    if (!current.launcher) return;
    // A process that ends while CreateProcessW runs on the launcher can leave
    // the new process stuck in its start-up; a host that cleans up and ends
    // at once waits here for the launch instead. Bounded: under the loader
    // lock (a cleanup from DllMain) the launcher cannot even start.
    WaitForSingleObject(current.launcher.get(), LaunchWaitMs);
    current.launcher.reset();
}

}  // namespace ZEFR
