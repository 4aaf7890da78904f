// zefr-upload: sends minidumps that are already on disk to a crash-ingestion
// service, with the same request as the crash server's upload queue: the
// dump's own form parts come from the upload state the server left beside
// it, or, without one, from the dump itself; its context and attachments
// from the dump, as far as its host allowed and the user consented. With
// --folder it walks a host's dump directory (the library starts it so at
// the host's start, to send what earlier runs left).
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "ZefrBuildVersion.h"
#include "tools/minidump/CrashSignature.h"
#include "upload/Consent.h"
#include "upload/DumpSender.h"
#include "upload/FormPart.h"
#include "upload/HttpPoster.h"
#include "upload/ReportRequest.h"
#include "upload/RetryPolicy.h"
#include "upload/SavedPause.h"
#include "upload/UploadCommandLine.h"
#include "upload/UploadService.h"
#include "upload/UploadState.h"
#include "upload/UploadUrl.h"
#include "upload/Utf8.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace {

using namespace ZEFR;

// Also the result of --help and --version, which end the run without sending.
const int kExitAllSent = 0;
const int kExitSomeNotSent = 1;
const int kExitUsage = 2;
// The pause between two tries for a dump's lock; a wait can overrun its limit by about this much.
const DWORD kLockPollMs = 100;

// Goes to stdout for --help and to stderr for a bad command line. The options are parsed in wmain,
// the lines per file are printed by uploadOne and the exit codes stand above, so a change to one
// of them needs a change here too.
const wchar_t kUsage[] = L"Usage: zefr-upload --url URL [--attribute NAME=VALUE]... [--again]\n"
                         L"                   [--upload-service sentry|bugsnag|backtrace|generic]\n"
                         L"                   [--upload-compression gzip|none] [--upload-timeout-ms MS]\n"
                         L"                   [--consent given|refused] [--state-folder DIR]\n"
                         L"                   [--signature [--modules DIR]... [--symbols DIR]...]\n"
                         L"                   [--folder DIR]... [FILE]...\n"
                         L"       zefr-upload --version\n"
                         L"\n"
                         L"Sends each minidump FILE to the crash-ingestion service at URL (http or https)\n"
                         L"as a multipart/form-data POST, the crash server's request: the dump in the\n"
                         L"part upload_file_minidump, each --attribute as a plain form part, then the\n"
                         L"dump's own parts: those the crash server recorded in the dump's upload state\n"
                         L"(product, version, app_text<offset>, request_kind, request_code, process_id)\n"
                         L"or, without such a state, the application record and process_id as the dump\n"
                         L"records them; then the context the host set (environment, release, tags, and\n"
                         L"the user id and breadcrumbs where the host allowed them), and the files the\n"
                         L"host attached, copied into the folder <dump id> beside the dump, as further\n"
                         L"file parts. The service is told by the URL (sentry for /api/<project>/minidump/)\n"
                         L"unless --upload-service names it; sentry gets the dump gzip-compressed, its id\n"
                         L"as sentry[event_id], the context as sentry[...] fields and sentry[release] as\n"
                         L"the host's release or <product>@<version>; the others the raw dump and the\n"
                         L"context as plain parts, unless --upload-compression says otherwise. One attempt\n"
                         L"ends after --upload-timeout-ms (default 120000) whatever the service does.\n"
                         L"\n"
                         L"--signature also sends the dump's crash signature, the crashing thread's frames\n"
                         L"as module!function (zefr-dumpinfo --signature prints it): to sentry as the\n"
                         L"event's fingerprint, sentry[fingerprint][0], so that its events group as the\n"
                         L"signatures do; to the others as crash_signature. The frames are named with the\n"
                         L"images found at the paths the dump records and in each --modules DIR, and the\n"
                         L"PDBs in each --symbols DIR. A dump without a signature is sent without one.\n"
                         L"\n"
                         L"--folder DIR walks a host's dump directory: every handler directory below it\n"
                         L"(named like an identifier) and the <dump id>.dmp files in each, oldest first,\n"
                         L"at low priority, one zefr-upload at a time per folder (a second one waits up\n"
                         L"to 5 minutes for the first); a pause the service asks for is kept for the\n"
                         L"next run. This is how the library sends, at a host's start, what its earlier\n"
                         L"runs left.\n"
                         L"\n"
                         L"A dump whose host asks the user's consent goes only with consent: given when\n"
                         L"the dump was written, by the machine's UploadConsent value (\"1\"; \"0\" refuses)\n"
                         L"or by --consent given. Without it the dump waits, unsent and kept, and goes at\n"
                         L"a later run once consent is given.\n"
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
                         L"  FILE: waiting for consent: WHY (nothing sent; it goes once consent is given)\n"
                         L"  FILE: not sent: ANSWER       (worth trying again later)\n"
                         L"  FILE: skipped: WHY           (nothing sent now; --again sends it)\n"
                         L"\n"
                         L"--version prints the version of this build.\n"
                         L"\n"
                         L"Exit codes: 0 every file sent (now or before), 1 at least one file not sent\n"
                         L"(waiting for consent included), 2 bad command line.\n";

// Flushed line by line, so that a program reading the output through a pipe sees a result when it
// is known and not at the end of a long run. `file` may also be a folder that could not be walked.
void printLine(const std::wstring& file, const std::string& text) {
    std::printf("%s: %s\n", toUtf8(file).c_str(), text.c_str());
    std::fflush(stdout);
}

// What the command line asked for, with the defaults that hold where an option is left out. wmain
// fills it, and uploadOne sees it as const through Run.
struct Settings {
    std::wstring urlText;
    FormParts attributes;
    std::vector<std::wstring> files;
    std::vector<std::wstring> folders;
    LaterConsent consent;
    bool again = false;
    // Empty unless --upload-service names one; UploadTarget::of gets it as it is, together with
    // the URL.
    std::optional<UploadService> service;
    UploadCompression compression = UploadCompression::ServiceDefault;
    int attemptMs = HttpTimeouts().attemptMs;
    // Taken from the place of the default queue index. It is empty if that path is empty, and the
    // store then keeps states only beside the dumps.
    std::wstring stateFolder = stateFolderBeside(defaultQueueIndexPath());
    bool signature = false;
    minidump::ImageSearch images;  // for the signature's names
};

// The dump's crash signature as the service's grouping part: for Sentry the
// event's fingerprint, so that Sentry groups the events as the signature
// does; for the others "crash_signature". Nothing, with the reason in
// `problem`, for a dump without one. Only this tool, run by a user with the
// images at hand, sends it: the crash server's uploader neither parses
// dumps nor opens images.
FormParts signatureFormParts(UploadService service, const std::wstring& dumpPath, const minidump::ImageSearch& images,
                             std::string& problem) {
    // Opens the dump by its path, apart from the handle that uploadOne holds, and leaves the
    // reason in `problem` when no signature comes out.
    const minidump::CrashSignature signature = minidump::crashSignatureOfFile(dumpPath, images, &problem);
    if (signature.empty()) return FormParts();
    return {
        FormPart{service == UploadService::Sentry ? "sentry[fingerprint][0]" : "crash_signature", signature.text()}};
}

// Takes either separator, so "C:\dumps/a.dmp" gives "a.dmp"; a path without one is returned whole.
std::wstring fileNameOf(const std::wstring& path) {
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// Takes the dump's lock, waiting a while for an uploader that holds it.
DumpLock lockWithin(const UploadStateStore& store, const std::wstring& file, int waitMs) {
    // With a wait of 0 the end is already reached at the first check, so the lock is tried exactly
    // once. With 250 ms it is tried at about 0, 100, 200 and 300 ms.
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(waitMs);
    for (;;) {
        DumpLock lock = store.lock(file);
        // Only Busy is worth waiting for. Unavailable is returned at once, since another uploader
        // finishing would not change it.
        if (lock.outcome() != DumpLock::Outcome::Busy || GetTickCount64() >= end) return lock;
        Sleep(kLockPollMs);
    }
}

// What one run shares across its files.
struct Run {
    // The references point to locals of wmain, which have to outlive this object. The policy and
    // the endpoint's pause are not const: what one file's answer teaches them holds for the files
    // after it.
    const Settings& settings;
    const UploadTarget& target;
    const HttpPoster& poster;
    const UploadStateStore& store;
    RetryPolicy& policy;
    EndpointPause& endpoint;
    // A pause kept from an earlier run on a folder; 0: none.
    uint64_t savedPauseUntilMs = 0;
};

// Sends one file; false when it is not (now or before) with the service.
// lockWaitMs: how long to wait for another uploader that holds it.
bool uploadOne(const std::wstring& file, Run& run, int lockWaitMs) {
    const Settings& settings = run.settings;
    const UploadTarget& target = run.target;
    const UploadStateStore& store = run.store;
    EndpointPause& endpoint = run.endpoint;
    // Held until the function returns, so reading the state, sending and writing the new state
    // form one step for other uploaders of this dump.
    const DumpLock lock = lockWithin(store, file, lockWaitMs);
    // Only Busy turns the file away. Where no lock could be made at all (Unavailable), the file
    // goes on without one.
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
    // Read after the lock is taken, so that an outcome another uploader wrote just before letting
    // go is seen here and the dump is not sent twice.
    const StateFileRead earlier = store.read(file);
    // For a missing or damaged state these defaults stand: queued, no attempts, no recorded parts.
    // The dump is then treated as new.
    UploadState state;
    if (earlier.kind == StateFileKind::Damaged) {
        std::fprintf(stderr, "zefr-upload: %s: the upload state is damaged (%s); sending it once more\n",
                     toUtf8(file).c_str(), earlier.problem.c_str());
    } else if (earlier.kind == StateFileKind::Good) {
        // The whole earlier state is taken over, even under --again, so the recorded form parts
        // are sent again and the attempt count carries on.
        state = earlier.state;
        // This counts as success, so a run over files that were all sent before still exits with
        // 0.
        if (state.status == UploadStatus::Sent && !settings.again) {
            printLine(file, "already sent, event " + state.eventId);
            return true;
        }
        // Failed stands for a refusal by the service, which a plain repeat would not change; hence
        // only --again goes past this point.
        if (state.status == UploadStatus::Failed && !settings.again) {
            printLine(file, "skipped: refused before (" + state.answer + "); --again sends it anyway");
            return false;
        }
        // A dump waiting for consent is looked at again: consent may have
        // come since.
        if (state.status == UploadStatus::Queued && state.nextAttemptMs > currentTimeMs() && !settings.again) {
            printLine(file, "skipped: not before " + utcText(state.nextAttemptMs) + " (" + state.answer +
                                "); --again sends it now");
            return false;
        }
    }
    // The later of two pauses counts: the one learned from answers in this run and the one saved
    // by an earlier folder run. --again is not looked at here, because the pause concerns the
    // service and not this one file.
    const uint64_t pausedUntil = std::max(endpoint.untilMs(), run.savedPauseUntilMs);
    if (pausedUntil > currentTimeMs()) {
        printLine(file, "skipped: the service is not to be asked before " + utcText(pausedUntil));
        return false;
    }
    // Shared for deletion: the dump directory's pruning may remove the dump
    // while it is being sent.
    const velmor::lumo::osdep::UniqueHandle dump(CreateFileW(file.c_str(), GENERIC_READ,
                                                             FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                                             OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    SendResult result;
    if (!dump) {
        // Has to be read before another system call can replace it.
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            // The dump is gone, so its state would be left without an owner. Nothing is recorded
            // as an attempt either.
            store.remove(file);
            printLine(file, "not sent: no such file");
            return false;
        }
        // Any other failure to open, such as a sharing violation while the dump is still being
        // written, goes on below as an attempt with this error, so it is recorded and answered
        // with a verdict like a failed request.
        result.answer.error = error;
    } else {
        // The parts the server recorded, else what the dump tells; kept in
        // the state either way, so every later attempt sends the same.
        FormParts fixedParts = settings.attributes;
        // A dump without a signature is still sent; the missing signature costs only a line on
        // stderr.
        if (settings.signature) {
            std::string problem;
            const FormParts signature = signatureFormParts(target.service, file, settings.images, problem);
            if (signature.empty())
                std::fprintf(stderr, "zefr-upload: %s: sent without a signature: %s\n", toUtf8(file).c_str(),
                             problem.c_str());
            // Added to this file's copy of the attributes. Appending to settings.attributes
            // instead would send one dump's signature with the next one.
            fixedParts.insert(fixedParts.end(), signature.begin(), signature.end());
        }
        // Gathers what would be sent and decides on consent, but the sending itself is left to
        // sendDumpFile below. state.parts goes in as recorded earlier and may be empty.
        const ReportRequest request = prepareReportRequest(dump.get(), file, target, fixedParts, state.parts,
                                                           settings.consent, attachmentsBeside(file));
        // Stored before the consent check, so that a dump that has to wait also keeps its parts
        // for the later run.
        state.parts = request.dumpParts;
        for (const std::string& problem : request.report.problems)
            std::fprintf(stderr, "zefr-upload: %s: %s\n", toUtf8(file).c_str(), problem.c_str());
        // This check has to stay ahead of sendDumpFile: leaving here is what keeps a dump without
        // consent on the machine.
        if (!request.consent.send) {
            // recordAttempt is not reached on this path, so waiting uses up no attempt and sets no
            // time for the next one. A later run finds this status and asks for consent again.
            state.status = UploadStatus::WaitingForConsent;
            state.answer = request.consent.reason;
            state.maskedUrl = toUtf8(target.url.masked());
            if (store.write(file, state) == UploadStateStore::Where::Nowhere)
                std::fprintf(stderr, "zefr-upload: %s: the upload state could not be kept (error %lu)\n",
                             toUtf8(file).c_str(), static_cast<unsigned long>(GetLastError()));
            printLine(file, "waiting for consent: " + request.consent.reason +
                                " (nothing sent; it goes once consent is given)");
            return false;
        }
        // Attachments that cannot be sent are reported one by one and do not hold back the dump
        // itself.
        for (const std::string& problem : request.attachments.problems)
            std::fprintf(stderr, "zefr-upload: %s: attachment not sent: %s\n", toUtf8(file).c_str(), problem.c_str());
        result =
            sendDumpFile(run.poster, target, dump.get(), fileNameOf(file), request.parts, request.attachments.files);
        if (result.attachmentsLeftOut > 0)
            std::fprintf(stderr, "zefr-upload: %s: %u attachments left out: the request would be too large\n",
                         toUtf8(file).c_str(), result.attachmentsLeftOut);
    }
    // Goes into the pause shared through Run, so the next file of this run is skipped at the check
    // above if the service asked for quiet.
    endpoint.record(result.answer, run.policy, currentTimeMs());
    // Turns the answer into a verdict; the state handed in is the one written and printed from
    // below, so this has to come before both.
    const UploadVerdict verdict = recordAttempt(state, result, run.policy, target);
    // Only the masked form may go into the state file, as the URL itself can carry the service's
    // key.
    state.maskedUrl = toUtf8(target.url.masked());
    // Written before the result is printed and while the lock is still held. If it cannot be
    // written, that is only reported: the verdict, and with it the exit code, stays as it is.
    if (store.write(file, state) == UploadStateStore::Where::Nowhere)
        std::fprintf(stderr, "zefr-upload: %s: the upload state could not be kept (error %lu)\n", toUtf8(file).c_str(),
                     static_cast<unsigned long>(GetLastError()));
    // Only Sent gives true; a refusal and a retry both make the run end with 1.
    switch (verdict) {
    case UploadVerdict::Sent: printLine(file, "sent, event " + state.eventId); return true;
    case UploadVerdict::Rejected: printLine(file, "refused: " + state.answer); return false;
    case UploadVerdict::Retry: printLine(file, "not sent: " + state.answer); return false;
    }
    // Reached only by a value outside the three cases above.
    return false;
}

// A handler directory's name: an identifier, 36 characters of hexadecimal
// digits with hyphens at 8, 13, 18 and 23.
bool isIdentifierName(const std::wstring& name) {
    // The loop below relies on this length for the hyphens' places, and it also rules out "." and
    // "..", which a directory listing contains.
    if (name.size() != 36) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // The conditional covers the whole test: at the four places anything but a hyphen fails,
        // elsewhere anything but a hexadecimal digit. The limit of 0x7F drops wide digits that
        // iswxdigit may accept in some locales.
        if (dash ? name[i] != L'-' : !iswxdigit(name[i]) || name[i] > 0x7F) return false;
    }
    return true;
}

// A dump found by the walk, with its last write time as one number, so that times can be compared
// directly.
struct FoundDump {
    std::wstring path;
    uint64_t lastWrite = 0;
};

// The <dump id>.dmp files of every handler directory below the folder,
// oldest first.
std::vector<std::wstring> dumpsBelow(const std::wstring& folder) {
    std::vector<FoundDump> found;
    WIN32_FIND_DATAW entry = {};
    velmor::lumo::osdep::UniqueFindHandle handlers(FindFirstFileW((folder + L"\\*").c_str(), &entry));
    // A folder that is missing or cannot be listed gives an empty list, not an error.
    if (!handlers) return std::vector<std::wstring>();
    do {
        // Skips plain files, such as the folder's own lock file, and directories with other names,
        // so that only handler directories are entered.
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || !isIdentifierName(entry.cFileName)) continue;
        const std::wstring handler = folder + L"\\" + entry.cFileName;
        WIN32_FIND_DATAW dump = {};
        velmor::lumo::osdep::UniqueFindHandle dumps(FindFirstFileW((handler + L"\\*.dmp").c_str(), &dump));
        // A handler directory without a .dmp file fails here already and is simply passed over.
        if (!dumps) continue;
        do {
            if ((dump.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
            const std::wstring path = handler + L"\\" + dump.cFileName;
            // The search pattern matches more than the dumps wanted; a file in whose name
            // dumpIdDigits finds no id is left alone.
            if (dumpIdDigits(path).empty()) continue;
            // Joins the two halves of the file time: a high part of 1 and a low part of 2 give
            // 4294967298. Comparing the low parts alone would go wrong whenever the high parts
            // differ.
            found.push_back(FoundDump{path, (uint64_t(dump.ftLastWriteTime.dwHighDateTime) << 32) |
                                                dump.ftLastWriteTime.dwLowDateTime});
        } while (FindNextFileW(dumps.get(), &dump));
    } while (FindNextFileW(handlers.get(), &entry));
    // Dumps of all the handler directories are sorted together, so the order is by age and not by
    // directory. Dumps with equal times come in no fixed order.
    std::sort(found.begin(), found.end(),
              [](const FoundDump& one, const FoundDump& other) { return one.lastWrite < other.lastWrite; });
    // The complete list is made before anything is sent, so state and lock files that appear
    // during sending cannot disturb the search.
    std::vector<std::wstring> paths;
    for (const FoundDump& dump : found) paths.push_back(dump.path);
    return paths;
}

// How long a run waits for another that walks the same folder: a host
// started twice in a row starts two, and one started again for consent given
// meanwhile must not be lost behind the first.
const DWORD kFolderWaitMs = 5 * 60 * 1000;
// With the limit of 300000 ms above, this makes about 1500 tries at most.
const DWORD kFolderPollMs = 200;

// One run at a time per folder, waiting (bounded) for the one before. The
// lock is a hidden file opened without sharing and deleted when closed.
velmor::lumo::osdep::UniqueHandle lockFolder(const std::wstring& folder) {
    const ULONGLONG end = GetTickCount64() + kFolderWaitMs;
    for (;;) {
        // Sharing nothing makes a second open fail while the first handle lives. Deleting on close
        // also covers a run that is killed, since the system closes its handles, so no stale lock
        // stays behind.
        velmor::lumo::osdep::UniqueHandle lock(CreateFileW((folder + L"\\.zefr-upload.lock").c_str(),
                                                           GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                                           FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
        // Read right after the open. On success it may hold ERROR_ALREADY_EXISTS, which does no
        // harm because the handle is tested first.
        const DWORD error = GetLastError();
        // Access denied counts as busy too: Windows reports it for a file whose deletion is
        // pending, which is the moment when the run before lets go of the lock.
        const bool busy = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
        // Returns the lock, or an empty handle for an error that waiting does not cure or once the
        // time is up; the caller tests which.
        if (lock || !busy || GetTickCount64() >= end) return lock;
        Sleep(kFolderPollMs);
    }
}

}  // namespace

// Reads the options, checks the URL, then sends the files named one by one and after them the
// dumps below each --folder. The status starts at 0 and is only ever raised to 1, so one file not
// sent decides the exit code of the whole run.
int wmain(int argc, wchar_t** argv) {
    Settings settings;
    // Options are acted on in order: --help or --version ends the run where it stands, and a bad
    // value before it is reported first.
    for (int i = 1; i < argc; ++i) {
        const std::wstring arg = argv[i];
        // An option that wants a value but stands last matches none of the value branches and ends
        // at the message for an incomplete option.
        const bool hasValue = i + 1 < argc;
        if (arg == L"--help" || arg == L"-h" || arg == L"/?") {
            std::fwprintf(stdout, L"%ls", kUsage);
            return kExitAllSent;
        } else if (arg == L"--version") {
            std::printf("zefr-upload %s\n", ZEFR_BUILD_VERSION_TEXT);
            return kExitAllSent;
        } else if (arg == L"--url" && hasValue) {
            // Given twice, the last value wins here, whereas --attribute, --folder, --modules and
            // --symbols add up.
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
            // The upper limit keeps the cast to int below exact: 2147483647 ms still fits, one
            // more would not.
            if (!parseMilliseconds(argv[++i], deadline) || deadline > INT_MAX) {
                std::fwprintf(stderr, L"zefr-upload: --upload-timeout-ms wants a positive number of milliseconds\n");
                return kExitUsage;
            }
            settings.attemptMs = static_cast<int>(deadline);
        } else if (arg == L"--state-folder" && hasValue) {
            settings.stateFolder = argv[++i];
        } else if (arg == L"--folder" && hasValue) {
            // Separators at the end are cut because "\" is put before the names below the folder:
            // "C:\dumps\" becomes "C:\dumps". A root such as "C:\" has three characters and stays
            // whole, as "C:" would mean the drive's current directory.
            std::wstring folder = argv[++i];
            while (folder.size() > 3 && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
            settings.folders.push_back(folder);
        } else if (arg == L"--consent" && hasValue) {
            const std::wstring answer = argv[++i];
            if (answer == L"given") {
                settings.consent = LaterConsent{ConsentAnswer::Given, "--consent given"};
            } else if (answer == L"refused") {
                settings.consent = LaterConsent{ConsentAnswer::Refused, "--consent refused"};
            } else {
                std::fwprintf(stderr, L"zefr-upload: --consent wants given or refused\n");
                return kExitUsage;
            }
        } else if (arg == L"--again") {
            settings.again = true;
        } else if (arg == L"--signature") {
            settings.signature = true;
        } else if (arg == L"--modules" && hasValue) {
            settings.images.moduleDirectories.push_back(argv[++i]);
        } else if (arg == L"--symbols" && hasValue) {
            settings.images.symbolDirectories.push_back(argv[++i]);
        } else if (arg.size() > 1 && arg[0] == L'-' && arg[1] == L'-') {
            // Also reached by a known option without its value, such as a lone --url at the end.
            std::fwprintf(stderr, L"zefr-upload: unknown or incomplete option %ls\n%ls", arg.c_str(), kUsage);
            return kExitUsage;
        } else {
            // Anything that does not start with two hyphens is taken as a file, "-x" included.
            settings.files.push_back(arg);
        }
    }
    // Checked only after the loop, since the order of options is free. An empty command line ends
    // here with the usage text.
    if (settings.urlText.empty() || (settings.files.empty() && settings.folders.empty())) {
        std::fwprintf(stderr, L"%ls", kUsage);
        return kExitUsage;
    }
    std::wstring reason;
    const auto url = UploadUrl::parse(settings.urlText, &reason);
    if (!url) {
        std::fwprintf(stderr, L"zefr-upload: %ls\n", reason.c_str());
        return kExitUsage;
    }

    // The machine's answer as it stands now; one given here counts with it.
    settings.consent = combineConsent(settings.consent, machineConsent());

    // Made once for the run, so the files all go to the same service with the same compression.
    const UploadTarget target = UploadTarget::of(*url, settings.service, settings.compression);
    const HttpPoster poster{timeoutsWithin(settings.attemptMs)};
    const UploadStateStore store(settings.stateFolder);
    RetryPolicy policy(30 * 1000, 60 * 60 * 1000);
    EndpointPause endpoint;
    // The objects are declared before this line and so outlive the references in it. The saved
    // pause is still 0 here and is filled in only for folders.
    Run run{settings, target, poster, store, policy, endpoint};
    int status = kExitAllSent;
    for (const std::wstring& file : settings.files) {
        // A file named on the command line waits for another uploader for as long as one attempt
        // may take, so an attempt under way can usually finish first.
        if (!uploadOne(file, run, settings.attemptMs)) status = kExitSomeNotSent;
    }
    // A run without --folder ends here, at normal priority and without reading or saving a pause.
    if (settings.folders.empty()) return status;

    // Beside a host that has just started: its work goes first (and the
    // system lowers this process's disk and memory priority too, where it can).
    SetPriorityClass(GetCurrentProcess(), PROCESS_MODE_BACKGROUND_BEGIN);
    const SavedPause saved(settings.stateFolder, *url);
    // Set before the first folder, so a pause from an earlier run already holds back the first
    // dump. Files named on the command line were sent before this and did not see it.
    run.savedPauseUntilMs = saved.untilMs();
    for (const std::wstring& folder : settings.folders) {
        // Lives until the end of this pass of the loop, so the folder stays locked while its dumps
        // are listed and sent and is free before the next folder's turn.
        const velmor::lumo::osdep::UniqueHandle walking = lockFolder(folder);
        if (!walking) {
            const DWORD error = GetLastError();
            printLine(folder, error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED
                                  ? "skipped: another zefr-upload walks this folder"
                                  : "skipped: the folder cannot be walked (error " + std::to_string(error) + ")");
            // The other folders are still walked, but the run no longer counts as complete.
            status = kExitSomeNotSent;
            continue;
        }
        // A dump another uploader holds is left to it at once: it is sending it.
        for (const std::wstring& file : dumpsBelow(folder)) {
            // A wait of 0 means a single try for the lock, so one busy dump does not hold up the
            // rest of the folder.
            if (!uploadOne(file, run, 0)) status = kExitSomeNotSent;
        }
    }
    // Only a pause that still lies ahead is worth keeping. If it cannot be saved, the exit code
    // does not change, as that says only whether the files were sent.
    if (endpoint.untilMs() > currentTimeMs() && !saved.save(endpoint.untilMs()))
        std::fprintf(stderr, "zefr-upload: the service's pause could not be kept for the next run (error %lu)\n",
                     static_cast<unsigned long>(GetLastError()));
    return status;
}
