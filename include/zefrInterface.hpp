// zefrInterface.hpp: a header-only C++17 layer over zefrInterface.h.
//
//   zefr::Settings settings;
//   settings.dumpDirectory = L"C:\\ProgramData\\MyApp\\dumps";
//   settings.maximumDumpCount = 10;   // handler directories, one per run
//   settings.options = zefr::Option::CrashHandlers | zefr::Option::OnDemandDumps;
//   ZEFR_APPLICATION_INFORMATION_SHORT info = {};
//   zefr::setProduct(info, L"My application");
//   zefr::setVersion(info, L"2.1.0");
//   zefr::Protection protection(settings, info);
//   if (FAILED(protection.result())) { /* not protected: resultText() says why */ }
//   // S_FALSE: another handler is active and protects the process; this
//   // guard's settings were not used (protection.owns() is false then too)
//
// The reports' context (tags, environment, release, user id, breadcrumbs,
// attachments, what may be sent, consent) has thin wrappers below
// (zefr::setTag, zefr::addBreadcrumb, zefr::Attachment, ...).
//
// Everything here is noexcept and allocates nothing: results are values,
// texts go into fixed buffers, and the callbacks given to the library are the
// host's own function pointers, passed through unchanged (captureless lambdas
// convert to them), so nothing of this layer runs at crash time.
#ifndef ZEFR_INTERFACE_HPP
#define ZEFR_INTERFACE_HPP

#if !defined(__cplusplus) || ((defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 201703L)
#error "zefrInterface.hpp needs C++17 or later; C and older C++ use zefrInterface.h"
#endif

#include "zefrInterface.h"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace zefr {

// ---- Option flags ----

enum class Option : uint32_t {
    None = 0,
    UnhandledExceptionFilter = ZEFR_OPTION_UNHANDLED_EXCEPTION_FILTER,
    InvalidParameterHandler = ZEFR_OPTION_INVALID_PARAMETER_HANDLER,
    PurecallHandler = ZEFR_OPTION_PURECALL_HANDLER,
    OnDemandDumps = ZEFR_OPTION_ON_DEMAND_DUMPS,
    FullDumps = ZEFR_OPTION_FULL_DUMPS,
    NoDumpUnderDebugger = ZEFR_OPTION_NO_DUMP_UNDER_DEBUGGER,
    GenerateReturnsOne = ZEFR_OPTION_GENERATE_RETURNS_ONE,
    GenerateZeroUnderDebugger = ZEFR_OPTION_GENERATE_ZERO_UNDER_DEBUGGER,
    TerminateAfterCrash = ZEFR_OPTION_TERMINATE_AFTER_CRASH,
    NoTerminateUnderDebugger = ZEFR_OPTION_NO_TERMINATE_UNDER_DEBUGGER,
    OutliveServer = ZEFR_OPTION_OUTLIVE_SERVER,
    // The three crash entry points together.
    CrashHandlers =
        ZEFR_OPTION_UNHANDLED_EXCEPTION_FILTER | ZEFR_OPTION_INVALID_PARAMETER_HANDLER | ZEFR_OPTION_PURECALL_HANDLER,
};

constexpr uint32_t bits(Option options) noexcept { return static_cast<uint32_t>(options); }
constexpr Option operator|(Option a, Option b) noexcept { return static_cast<Option>(bits(a) | bits(b)); }
constexpr Option operator&(Option a, Option b) noexcept { return static_cast<Option>(bits(a) & bits(b)); }
constexpr Option operator~(Option a) noexcept { return static_cast<Option>(~bits(a)); }
constexpr Option& operator|=(Option& a, Option b) noexcept { return a = a | b; }
constexpr Option& operator&=(Option& a, Option b) noexcept { return a = a & b; }
// Whether every bit of `wanted` is set in `options`.
constexpr bool has(Option options, Option wanted) noexcept { return (bits(options) & bits(wanted)) == bits(wanted); }

// ---- Dump kinds (the kind field of ZEFR_DUMP_REQUEST_INFORMATION) ----

enum class DumpKind : uint32_t {
    OnDemand = ZEFR_DUMP_KIND_ON_DEMAND,
    WithRestore = ZEFR_DUMP_KIND_WITH_RESTORE,
    Crash = ZEFR_DUMP_KIND_CRASH,
    Assertion = ZEFR_DUMP_KIND_ASSERTION,
};

// ---- Levels of the initialising exports ----

enum class Level : uint32_t {
    // Never replaced by a later initialisation.
    Final = 0,
    // The default: replaced only by a level-0 request.
    Replaceable = 1,
};

// ---- Result codes ----

// The name of a result code of the exports ("E_ACCESSDENIED"), or "HRESULT"
// for any other value.
inline const wchar_t* resultName(HRESULT code) noexcept {
    switch (static_cast<uint32_t>(code)) {
    case 0x00000000u: return L"S_OK";
    case 0x00000001u: return L"S_FALSE";
    case 0x80004003u: return L"E_POINTER";
    case 0x80070057u: return L"E_INVALIDARG";
    case 0x80070005u: return L"E_ACCESSDENIED";
    case 0x8007000Eu: return L"E_OUTOFMEMORY";
    case 0x80004002u: return L"E_NOINTERFACE";
    case 0x80004005u: return L"E_FAIL";
    case 0x800700AAu: return L"ZEFR_E_INSIDE_CALLBACK";
    case 0x800705B4u: return L"ZEFR_E_CONTEXT_BUSY";
    default: return L"HRESULT";
    }
}

// ---- Application information, by field meaning ----
//
// The crash server sends these texts to the ingestion service under the
// part names given in zefrInterface.h: text32 as "product", text552 as
// "version". The setters work on both forms; a text longer than its field
// is cut and the setter returns false (the short form holds 31 characters
// of version, the full form 1023).

// Copies `text` into a fixed text field, always terminated; false when cut.
template <size_t N>
bool setText(wchar_t (&field)[N], const wchar_t* text) noexcept {
    size_t i = 0;
    if (text) {
        for (; i + 1 < N && text[i] != L'\0'; ++i) field[i] = text[i];
    }
    const bool whole = !text || text[i] == L'\0';
    for (size_t rest = i; rest < N; ++rest) field[rest] = L'\0';
    return whole;
}

template <class Record>
bool setProduct(Record& record, const wchar_t* product) noexcept {
    return setText(record.text32, product);
}
template <class Record>
bool setVersion(Record& record, const wchar_t* version) noexcept {
    return setText(record.text552, version);
}
template <class Record>
const wchar_t* product(const Record& record) noexcept {
    return record.text32;
}
template <class Record>
const wchar_t* version(const Record& record) noexcept {
    return record.text552;
}

// ---- The guard: initialisation and cleanup ----

struct Settings {
    // An existing directory, absolute, with at least two backslashes
    // (C:\dumps\app); the host creates it first.
    const wchar_t* dumpDirectory = nullptr;
    // Handler directories kept (one per run of the host, each with every dump
    // of that run); 0 keeps all. See "maximum dump count" in zefrInterface.h.
    uint32_t maximumDumpCount = 0;
    Option options = Option::CrashHandlers;
    // Fail with E_NOINTERFACE unless a crash server registers the host.
    bool requireServer = false;
    Level level = Level::Replaceable;
};

// Owns the handler it made: the destructor calls zefr_cleanup when the
// initialisation returned S_OK, and only then (S_FALSE means another part of
// the process made the active handler, and it stays). Move-only; the owner
// is destroyed before the code its callbacks live in is unloaded.
class Protection {
public:
    // Inactive: result() is S_FALSE and nothing is cleaned up.
    Protection() noexcept = default;

    Protection(const Settings& settings, const ZEFR_APPLICATION_INFORMATION& information) noexcept
        : Protection(settings, &information, sizeof(information)) {}
    Protection(const Settings& settings, const ZEFR_APPLICATION_INFORMATION_SHORT& information) noexcept
        : Protection(settings, &information, sizeof(information)) {}

    // zefr_initializeIfNeeded: a level-1 handler without application
    // information, unless any handler is active (then S_FALSE).
    static Protection ifNeeded(const wchar_t* dumpDirectory, uint32_t maximumDumpCount,
                               Option options = Option::CrashHandlers) noexcept {
        return Protection(zefr_initializeIfNeeded(dumpDirectory, maximumDumpCount, bits(options)));
    }

    ~Protection() { reset(); }

    Protection(Protection&& other) noexcept : result_(std::exchange(other.result_, S_FALSE)) {}
    Protection& operator=(Protection&& other) noexcept {
        if (this != &other) {
            reset();
            result_ = std::exchange(other.result_, S_FALSE);
        }
        return *this;
    }
    Protection(const Protection&) = delete;
    Protection& operator=(const Protection&) = delete;

    // The initialising export's result.
    HRESULT result() const noexcept { return result_; }
    const wchar_t* resultText() const noexcept { return resultName(result_); }
    // True when this guard made the active handler and will clean it up.
    bool owns() const noexcept { return result_ == S_OK; }
    explicit operator bool() const noexcept { return owns(); }
    // Whether a handler protects the process now, this guard's or another's.
    static bool processIsProtected() noexcept { return zefr_getActiveHandlerOptions() != 0; }

    // Cleans up now when this guard owns the handler; afterwards it owns none.
    void reset() noexcept {
        if (std::exchange(result_, S_FALSE) == S_OK) zefr_cleanup();
    }

private:
    explicit Protection(HRESULT result) noexcept : result_(result) {}
    Protection(const Settings& settings, const void* information, size_t size) noexcept
        : result_(zefr_initializeApplication2(settings.dumpDirectory, information, size, settings.maximumDumpCount,
                                              bits(settings.options), settings.requireServer,
                                              static_cast<uint32_t>(settings.level))) {}

    HRESULT result_ = S_FALSE;
};

// ---- Callbacks ----

// Sets the active handler's filter, crash callback 2 and message callback
// and clears all five slots again when it goes. Any of the three may be
// null. Move-only; result() is the setter's.
class Callbacks {
public:
    Callbacks() noexcept = default;
    Callbacks(ZEFR_HostFilter filter, ZEFR_HostCrashCallback2 crashCallback,
              ZEFR_HostMessageCallback messageCallback = nullptr) noexcept
        : result_(zefr_setApplicationCallbacks2(filter, crashCallback, messageCallback, &token_)) {}
    ~Callbacks() { reset(); }

    Callbacks(Callbacks&& other) noexcept
        : token_(std::exchange(other.token_, nullptr)), result_(std::exchange(other.result_, S_FALSE)) {}
    Callbacks& operator=(Callbacks&& other) noexcept {
        if (this != &other) {
            reset();
            token_ = std::exchange(other.token_, nullptr);
            result_ = std::exchange(other.result_, S_FALSE);
        }
        return *this;
    }
    Callbacks(const Callbacks&) = delete;
    Callbacks& operator=(const Callbacks&) = delete;

    HRESULT result() const noexcept { return result_; }
    explicit operator bool() const noexcept { return result_ == S_OK; }

    // Clears the slots now (E_INVALIDARG, harmlessly, once the handler that
    // took them is gone).
    void reset() noexcept {
        if (std::exchange(result_, S_FALSE) == S_OK) zefr_clearApplicationCallbacks(std::exchange(token_, nullptr));
    }

private:
    ZEFR_CallbackToken token_ = nullptr;
    HRESULT result_ = S_FALSE;
};

// A restore callback registered for the guard's lifetime.
class RestoreCallback {
public:
    RestoreCallback() noexcept = default;
    RestoreCallback(ZEFR_RestoreCallback callback, void* context) noexcept
        : callback_(callback), result_(zefr_registerApplicationRestoreCallback(callback, context)) {}
    ~RestoreCallback() { reset(); }

    RestoreCallback(RestoreCallback&& other) noexcept
        : callback_(std::exchange(other.callback_, nullptr)), result_(std::exchange(other.result_, S_FALSE)) {}
    RestoreCallback& operator=(RestoreCallback&& other) noexcept {
        if (this != &other) {
            reset();
            callback_ = std::exchange(other.callback_, nullptr);
            result_ = std::exchange(other.result_, S_FALSE);
        }
        return *this;
    }
    RestoreCallback(const RestoreCallback&) = delete;
    RestoreCallback& operator=(const RestoreCallback&) = delete;

    HRESULT result() const noexcept { return result_; }
    explicit operator bool() const noexcept { return result_ == S_OK; }

    // Unregisters now. The list outlives handlers, but the library takes
    // calls only while one is active: reset before the Protection goes.
    void reset() noexcept {
        if (std::exchange(result_, S_FALSE) == S_OK) zefr_unregisterApplicationRestoreCallback(callback_);
        callback_ = nullptr;
    }

private:
    ZEFR_RestoreCallback callback_ = nullptr;
    HRESULT result_ = S_FALSE;
};

// ---- On-demand dumps ----

enum class NoDump {
    // A dump was written; path holds it.
    None,
    NoActiveHandler,
    // The options hold neither OnDemandDumps nor FullDumps.
    OptionsWriteNone,
    // A debugger is attached and the options hold NoDumpUnderDebugger.
    DebuggerAttached,
    // The writer failed, the host filter refused the dump, the records could
    // not be read, or the call came from inside a host callback.
    NotWritten,
};

inline const wchar_t* noDumpText(NoDump reason) noexcept {
    switch (reason) {
    case NoDump::None: return L"a dump was written";
    case NoDump::NoActiveHandler: return L"no handler is active";
    case NoDump::OptionsWriteNone: return L"the options hold neither OnDemandDumps nor FullDumps";
    case NoDump::DebuggerAttached: return L"a debugger is attached and the options hold NoDumpUnderDebugger";
    case NoDump::NotWritten: return L"the dump failed or the host filter refused it";
    }
    return L"";
}

struct OnDemandDump {
    // The dump file's full path, or empty. It holds 1023 characters: the
    // path of a dump directory of up to 945 characters. Beyond that the path
    // is cut; a host with longer dump directories calls
    // zefr_generateDumpFile with a buffer of 32768 characters.
    wchar_t path[1024];
    // What zefr_generateDumpFile returned (0 or 1, chosen by the options).
    uint32_t returned;
    NoDump reason;

    bool written() const noexcept { return path[0] != L'\0'; }
    explicit operator bool() const noexcept { return written(); }
};

// zefr_generateDumpFile with a path buffer of its own. The reason is told
// from the options read just before the call.
inline OnDemandDump generateDump(EXCEPTION_POINTERS* exceptionPointers = nullptr,
                                 const ZEFR_DUMP_REQUEST_INFORMATION* request = nullptr) noexcept {
    OnDemandDump dump;
    dump.path[0] = L'\0';
    const uint32_t options = zefr_getActiveHandlerOptions();
    dump.returned =
        zefr_generateDumpFile(exceptionPointers, request, dump.path, sizeof(dump.path) / sizeof(dump.path[0]));
    if (dump.written())
        dump.reason = NoDump::None;
    else if (options == 0)
        dump.reason = NoDump::NoActiveHandler;
    else if (!(options & (ZEFR_OPTION_ON_DEMAND_DUMPS | ZEFR_OPTION_FULL_DUMPS)))
        dump.reason = NoDump::OptionsWriteNone;
    else if ((options & ZEFR_OPTION_NO_DUMP_UNDER_DEBUGGER) && IsDebuggerPresent())
        dump.reason = NoDump::DebuggerAttached;
    else
        dump.reason = NoDump::NotWritten;
    return dump;
}

// A dump of the given kind without exception pointers; `code` goes into the
// record's code field (the placeholder assertion type for kinds 0 and 2).
inline OnDemandDump generateDump(DumpKind kind, uint32_t code = 0) noexcept {
    ZEFR_DUMP_REQUEST_INFORMATION request = {};
    request.kind = static_cast<uint32_t>(kind);
    request.code = code;
    return generateDump(nullptr, &request);
}

// ---- The reports' context ----
//
// Thin wrappers of the context exports (zefrInterface.h, "The reports'
// context"): the context belongs to the process, may be set before and
// after the Protection exists, and goes into every dump. Each returns the
// export's result; none allocates, and all may be called from any thread,
// inside the library's callbacks too.
//
//   zefr::setEnvironment(L"production");
//   zefr::setRelease(L"my-app@2.1.0+build.4711");   // longer than the short record's 31 characters
//   zefr::setTag(L"gpu", L"RTX 4070");
//   zefr::addBreadcrumb(L"ui", L"opened the settings dialog");
//   zefr::Attachment log(L"C:\\ProgramData\\MyApp\\app.log");   // copied beside each dump while it lives
//   zefr::allowSending(zefr::Sending::Breadcrumbs);

enum class BreadcrumbLevel : uint32_t {
    Debug = ZEFR_BREADCRUMB_DEBUG,
    Info = ZEFR_BREADCRUMB_INFO,
    Warning = ZEFR_BREADCRUMB_WARNING,
    Error = ZEFR_BREADCRUMB_ERROR,
    Fatal = ZEFR_BREADCRUMB_FATAL,
};

// What of the personal data may leave the machine (nothing at the start).
enum class Sending : uint32_t {
    Nothing = 0,
    UserId = ZEFR_CONTEXT_SEND_USER_ID,
    Breadcrumbs = ZEFR_CONTEXT_SEND_BREADCRUMBS,
    UserIdAndBreadcrumbs = ZEFR_CONTEXT_SEND_USER_ID | ZEFR_CONTEXT_SEND_BREADCRUMBS,
};

// The user's answer about reports.
enum class Consent : uint32_t {
    NotAsked = 0,
    Given = ZEFR_CONTEXT_CONSENT_GIVEN,
    Refused = ZEFR_CONTEXT_CONSENT_REFUSED,
};

inline HRESULT setTag(const wchar_t* key, const wchar_t* value) noexcept { return zefr_setTag(key, value); }
inline HRESULT removeTag(const wchar_t* key) noexcept { return zefr_removeTag(key); }
inline HRESULT setEnvironment(const wchar_t* environment) noexcept { return zefr_setEnvironment(environment); }
// Replaces "<product>@<version>" as the release the uploaders name.
inline HRESULT setRelease(const wchar_t* release) noexcept { return zefr_setRelease(release); }
// Goes into dumps only with Sending::UserId allowed.
inline HRESULT setUserId(const wchar_t* userId) noexcept { return zefr_setUserId(userId); }
// Go into dumps only with Sending::Breadcrumbs allowed.
inline HRESULT addBreadcrumb(const wchar_t* category, const wchar_t* message,
                             BreadcrumbLevel level = BreadcrumbLevel::Info) noexcept {
    return zefr_addBreadcrumb(category, static_cast<uint32_t>(level), message);
}
inline HRESULT allowSending(Sending what) noexcept { return zefr_setSendingAllowed(static_cast<uint32_t>(what)); }
inline HRESULT requireConsent(bool required = true) noexcept { return zefr_requireConsent(required); }
inline HRESULT setConsent(Consent consent) noexcept { return zefr_setConsent(static_cast<uint32_t>(consent)); }

// A file copied beside every dump for the guard's lifetime. Move-only;
// result() is zefr_addAttachment's (S_FALSE: another part of the process
// named it, and it stays when this guard goes).
class Attachment {
public:
    Attachment() noexcept = default;
    // The path is kept by pointer for the removal: it must outlive the guard
    // (a literal, or a buffer of the host's that lives as long).
    explicit Attachment(const wchar_t* path) noexcept : path_(path), result_(zefr_addAttachment(path)) {}
    ~Attachment() { reset(); }

    Attachment(Attachment&& other) noexcept
        : path_(std::exchange(other.path_, nullptr)), result_(std::exchange(other.result_, S_FALSE)) {}
    Attachment& operator=(Attachment&& other) noexcept {
        if (this != &other) {
            reset();
            path_ = std::exchange(other.path_, nullptr);
            result_ = std::exchange(other.result_, S_FALSE);
        }
        return *this;
    }
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;

    HRESULT result() const noexcept { return result_; }
    explicit operator bool() const noexcept { return result_ == S_OK; }

    // No longer copied from now on, when this guard named it.
    void reset() noexcept {
        if (std::exchange(result_, S_FALSE) == S_OK) zefr_removeAttachment(path_);
        path_ = nullptr;
    }

private:
    const wchar_t* path_ = nullptr;
    HRESULT result_ = S_FALSE;
};

// ---- Report details ----

struct ReportDetails {
    static constexpr size_t Capacity = 1024;
    wchar_t dumpDirectory[Capacity];
    // The handler identifier, which names the handler's dump subdirectory.
    wchar_t reportId[Capacity];
    // In-process: the id of the next dump; server mode: of the last dump the
    // server wrote (empty before the first). The crash callbacks get the id
    // of the dump they follow, in both modes.
    wchar_t dumpId[Capacity];
    HRESULT result;
};

inline ReportDetails reportDetails() noexcept {
    ReportDetails details;
    details.result =
        zefr_getProcessReportDetails(details.dumpDirectory, details.reportId, details.dumpId, ReportDetails::Capacity);
    return details;
}

}  // namespace zefr

#endif  // ZEFR_INTERFACE_HPP
