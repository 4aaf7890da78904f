// zefr-upload: sends minidumps that are already on disk to a crash-ingestion
// service, with the same request as the crash server's upload queue: the
// dump's own form parts come from the upload state the server left beside
// it, or, without one, from the dump itself.
#include <windows.h>

#include <climits>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "DumpFormParts.h"
#include "ZefrBuildVersion.h"
#include "upload/DumpSender.h"
#include "upload/FormPart.h"
#include "upload/HttpPoster.h"
#include "upload/RetryPolicy.h"
#include "upload/UploadCommandLine.h"
#include "upload/UploadService.h"
#include "upload/UploadState.h"
#include "upload/UploadUrl.h"
#include "upload/Utf8.h"

namespace {

using namespace ZEFR;

const int kExitAllSent = 0;
const int kExitSomeNotSent = 1;
const int kExitUsage = 2;
const DWORD kLockPollMs = 100;

const wchar_t kUsage[] = L"Usage: zefr-upload --url URL [--attribute NAME=VALUE]... [--again]\n"
                         L"                   [--upload-service sentry|bugsnag|backtrace|generic]\n"
                         L"                   [--upload-compression gzip|none] [--upload-timeout-ms MS]\n"
                         L"                   [--state-folder DIR] FILE...\n"
                         L"       zefr-upload --version\n"
                         L"\n"
                         L"Sends each minidump FILE to the crash-ingestion service at URL (http or https)\n"
                         L"as a multipart/form-data POST, the crash server's request: the dump in the\n"
                         L"part upload_file_minidump, each --attribute as a plain form part, then the\n"
                         L"dump's own parts: those the crash server recorded in the dump's upload state\n"
                         L"(product, version, app_text<offset>, request_kind, request_code, process_id)\n"
                         L"or, without such a state, process_id as the dump records it. The service is\n"
                         L"told by the URL (sentry for /api/<project>/minidump/) unless --upload-service\n"
                         L"names it; sentry gets the dump gzip-compressed, its id as sentry[event_id] and\n"
                         L"sentry[release] as <product>@<version> when both are known, the others the raw\n"
                         L"dump, unless --upload-compression says otherwise. One attempt ends after\n"
                         L"--upload-timeout-ms (default 120000) whatever the service does.\n"
                         L"\n"
                         L"Every file is sent at most once: the outcome is kept in a hidden state file\n"
                         L"beside it (in --state-folder where its folder cannot be written; default\n"
                         L"%LOCALAPPDATA%\\zefrCrashServer\\upload-state, the crash server's), and a file\n"
                         L"that was sent, refused, or is to wait for its next attempt is skipped unless\n"
                         L"--again is given. A file that another uploader is sending is left to it, and\n"
                         L"so is a dump of yours that a crash server serving every user sends itself: it\n"
                         L"leaves .<name>.upload-held beside it (delete that file to send it yourself).\n"
                         L"The URL's key never appears in the output.\n"
                         L"\n"
                         L"Prints one line per file:\n"
                         L"  FILE: sent, event ID\n"
                         L"  FILE: already sent, event ID\n"
                         L"  FILE: refused: ANSWER        (the service will not take it)\n"
                         L"  FILE: not sent: ANSWER       (worth trying again later)\n"
                         L"  FILE: skipped: WHY           (nothing sent now; --again sends it)\n"
                         L"\n"
                         L"--version prints the version of this build.\n"
                         L"\n"
                         L"Exit codes: 0 every file sent (now or before), 1 at least one file not sent,\n"
                         L"2 bad command line.\n";

void printLine(const std::wstring& file, const std::string& text) {
    std::printf("%s: %s\n", toUtf8(file).c_str(), text.c_str());
    std::fflush(stdout);
}

struct Settings {
    std::wstring urlText;
    FormParts attributes;
    std::vector<std::wstring> files;
    bool again = false;
    std::optional<UploadService> service;
    UploadCompression compression = UploadCompression::ServiceDefault;
    int attemptMs = HttpTimeouts().attemptMs;
    std::wstring stateFolder = stateFolderBeside(defaultQueueIndexPath());
};

std::wstring fileNameOf(const std::wstring& path) {
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// Takes the dump's lock, waiting a while for an uploader that holds it.
DumpLock lockWithin(const UploadStateStore& store, const std::wstring& file, int waitMs) {
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(waitMs);
    for (;;) {
        DumpLock lock = store.lock(file);
        if (lock.outcome() != DumpLock::Outcome::Busy || GetTickCount64() >= end) return lock;
        Sleep(kLockPollMs);
    }
}

// Sends one file; false when it is not (now or before) with the service.
bool uploadOne(const std::wstring& file, const Settings& settings, const UploadTarget& target, const HttpPoster& poster,
               const UploadStateStore& store, RetryPolicy& policy, EndpointPause& endpoint) {
    const DumpLock lock = lockWithin(store, file, settings.attemptMs);
    if (lock.outcome() == DumpLock::Outcome::Busy) {
        printLine(file, "skipped: another uploader is sending it");
        return false;
    }
    // Looked at under the lock: a crash server that leaves its mark after
    // this finds the lock taken and waits for it.
    if (GetFileAttributesW(heldMarkPath(file).c_str()) != INVALID_FILE_ATTRIBUTES) {
        printLine(file, "skipped: the crash server sends it (" + toUtf8(heldMarkName(fileNameOf(file))) +
                            " beside it says so; delete that file to send it yourself)");
        return false;
    }
    const StateFileRead earlier = store.read(file);
    UploadState state;
    if (earlier.kind == StateFileKind::Damaged) {
        std::fprintf(stderr, "zefr-upload: %s: the upload state is damaged (%s); sending it once more\n",
                     toUtf8(file).c_str(), earlier.problem.c_str());
    } else if (earlier.kind == StateFileKind::Good) {
        state = earlier.state;
        if (state.status == UploadStatus::Sent && !settings.again) {
            printLine(file, "already sent, event " + state.eventId);
            return true;
        }
        if (state.status == UploadStatus::Failed && !settings.again) {
            printLine(file, "skipped: refused before (" + state.answer + "); --again sends it anyway");
            return false;
        }
        if (state.status == UploadStatus::Queued && state.nextAttemptMs > currentTimeMs() && !settings.again) {
            printLine(file, "skipped: not before " + utcText(state.nextAttemptMs) + " (" + state.answer +
                                "); --again sends it now");
            return false;
        }
    }
    if (endpoint.paused(currentTimeMs())) {
        printLine(file, "skipped: the service is not to be asked before " + utcText(endpoint.untilMs()));
        return false;
    }
    // The parts the server recorded, else what the dump tells; kept in the
    // state either way, so every later attempt sends the same.
    if (state.parts.empty()) state.parts = dumpFormParts(file);
    const FormParts parts = uploadFormParts(target, settings.attributes, state.parts, file);
    const SendResult result = sendDump(poster, target, file, parts);
    if (result.dumpMissing) {
        store.remove(file);
        printLine(file, "not sent: no such file");
        return false;
    }
    endpoint.record(result.answer, policy, currentTimeMs());
    const UploadVerdict verdict = recordAttempt(state, result, policy, target);
    state.maskedUrl = toUtf8(target.url.masked());
    if (store.write(file, state) == UploadStateStore::Where::Nowhere)
        std::fprintf(stderr, "zefr-upload: %s: the upload state could not be kept (error %lu)\n", toUtf8(file).c_str(),
                     static_cast<unsigned long>(GetLastError()));
    switch (verdict) {
    case UploadVerdict::Sent: printLine(file, "sent, event " + state.eventId); return true;
    case UploadVerdict::Rejected: printLine(file, "refused: " + state.answer); return false;
    case UploadVerdict::Retry: printLine(file, "not sent: " + state.answer); return false;
    }
    return false;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::wstring arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == L"--help" || arg == L"-h" || arg == L"/?") {
            std::fwprintf(stdout, L"%ls", kUsage);
            return kExitAllSent;
        } else if (arg == L"--version") {
            std::printf("zefr-upload %s\n", ZEFR_BUILD_VERSION_TEXT);
            return kExitAllSent;
        } else if (arg == L"--url" && hasValue) {
            settings.urlText = argv[++i];
        } else if (arg == L"--attribute" && hasValue) {
            const auto part = parseFormPart(argv[++i]);
            if (!part) {
                std::fwprintf(stderr, L"zefr-upload: --attribute wants NAME=VALUE with a plain name\n");
                return kExitUsage;
            }
            settings.attributes.push_back(*part);
        } else if (arg == L"--upload-service" && hasValue) {
            settings.service = parseUploadService(argv[++i]);
            if (!settings.service) {
                std::fwprintf(stderr, L"zefr-upload: --upload-service wants sentry, bugsnag, backtrace or generic\n");
                return kExitUsage;
            }
        } else if (arg == L"--upload-compression" && hasValue) {
            const auto compression = parseUploadCompression(argv[++i]);
            if (!compression) {
                std::fwprintf(stderr, L"zefr-upload: --upload-compression wants gzip or none\n");
                return kExitUsage;
            }
            settings.compression = *compression;
        } else if (arg == L"--upload-timeout-ms" && hasValue) {
            uint64_t deadline = 0;
            if (!parseMilliseconds(argv[++i], deadline) || deadline > INT_MAX) {
                std::fwprintf(stderr, L"zefr-upload: --upload-timeout-ms wants a positive number of milliseconds\n");
                return kExitUsage;
            }
            settings.attemptMs = static_cast<int>(deadline);
        } else if (arg == L"--state-folder" && hasValue) {
            settings.stateFolder = argv[++i];
        } else if (arg == L"--again") {
            settings.again = true;
        } else if (arg.size() > 1 && arg[0] == L'-' && arg[1] == L'-') {
            std::fwprintf(stderr, L"zefr-upload: unknown or incomplete option %ls\n%ls", arg.c_str(), kUsage);
            return kExitUsage;
        } else {
            settings.files.push_back(arg);
        }
    }
    if (settings.urlText.empty() || settings.files.empty()) {
        std::fwprintf(stderr, L"%ls", kUsage);
        return kExitUsage;
    }
    std::wstring reason;
    const auto url = UploadUrl::parse(settings.urlText, &reason);
    if (!url) {
        std::fwprintf(stderr, L"zefr-upload: %ls\n", reason.c_str());
        return kExitUsage;
    }

    const UploadTarget target = UploadTarget::of(*url, settings.service, settings.compression);
    const HttpPoster poster{timeoutsWithin(settings.attemptMs)};
    const UploadStateStore store(settings.stateFolder);
    RetryPolicy policy(30 * 1000, 60 * 60 * 1000);
    EndpointPause endpoint;
    int status = kExitAllSent;
    for (const std::wstring& file : settings.files) {
        if (!uploadOne(file, settings, target, poster, store, policy, endpoint)) status = kExitSomeNotSent;
    }
    return status;
}
