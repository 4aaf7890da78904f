// zefr-upload: sends minidumps that are already on disk to a crash-ingestion
// service, with the same request as the crash server's upload queue.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "upload/DumpSender.h"
#include "upload/FormPart.h"
#include "upload/HttpPoster.h"
#include "upload/RetryPolicy.h"
#include "upload/UploadState.h"
#include "upload/UploadUrl.h"
#include "upload/Utf8.h"

namespace {

using namespace ZEFR;

const int kExitAllSent = 0;
const int kExitSomeNotSent = 1;
const int kExitUsage = 2;

const wchar_t kUsage[] = L"Usage: zefr-upload --url URL [--attribute NAME=VALUE]... [--again] FILE...\n"
                         L"\n"
                         L"Sends each minidump FILE to the crash-ingestion service at URL (http or https)\n"
                         L"as a multipart/form-data POST: the dump in the part upload_file_minidump, and\n"
                         L"each --attribute as a plain form part. Every file is sent at most once: the\n"
                         L"outcome is kept in a hidden state file beside it, and a file sent before is\n"
                         L"skipped unless --again is given. The URL's key never appears in the output.\n"
                         L"\n"
                         L"Prints one line per file:\n"
                         L"  FILE: sent, event ID\n"
                         L"  FILE: already sent, event ID\n"
                         L"  FILE: refused: ANSWER        (the service will not take it)\n"
                         L"  FILE: not sent: ANSWER       (worth trying again later)\n"
                         L"\n"
                         L"Exit codes: 0 every file sent (now or before), 1 at least one file not sent,\n"
                         L"2 bad command line.\n";

void printLine(const std::wstring& file, const std::string& text) {
    std::printf("%s: %s\n", toUtf8(file).c_str(), text.c_str());
    std::fflush(stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring urlText;
    FormParts attributes;
    std::vector<std::wstring> files;
    bool again = false;
    for (int i = 1; i < argc; ++i) {
        const std::wstring arg = argv[i];
        if (arg == L"--help" || arg == L"-h" || arg == L"/?") {
            std::fwprintf(stdout, L"%ls", kUsage);
            return kExitAllSent;
        } else if (arg == L"--url" && i + 1 < argc) {
            urlText = argv[++i];
        } else if (arg == L"--attribute" && i + 1 < argc) {
            const auto part = parseFormPart(argv[++i]);
            if (!part) {
                std::fwprintf(stderr, L"zefr-upload: --attribute wants NAME=VALUE with a plain name\n");
                return kExitUsage;
            }
            attributes.push_back(*part);
        } else if (arg == L"--again") {
            again = true;
        } else if (arg.size() > 1 && arg[0] == L'-' && arg[1] == L'-') {
            std::fwprintf(stderr, L"zefr-upload: unknown or incomplete option %ls\n%ls", arg.c_str(), kUsage);
            return kExitUsage;
        } else {
            files.push_back(arg);
        }
    }
    if (urlText.empty() || files.empty()) {
        std::fwprintf(stderr, L"%ls", kUsage);
        return kExitUsage;
    }
    std::wstring reason;
    const auto url = UploadUrl::parse(urlText, &reason);
    if (!url) {
        std::fwprintf(stderr, L"zefr-upload: %ls\n", reason.c_str());
        return kExitUsage;
    }

    const HttpPoster poster{HttpTimeouts()};
    RetryPolicy policy(30 * 1000, 60 * 60 * 1000);
    const std::string maskedUrl = toUtf8(url->masked());
    int status = kExitAllSent;
    for (const std::wstring& file : files) {
        UploadState state;
        if (auto earlier = readUploadState(file)) {
            if (earlier->status == UploadStatus::Sent && !again) {
                printLine(file, "already sent, event " + earlier->eventId);
                continue;
            }
            state = *earlier;
        }
        FormParts parts = attributes;
        parts.insert(parts.end(), state.parts.begin(), state.parts.end());
        const SendResult result = sendDump(poster, *url, file, parts);
        if (result.dumpMissing) {
            printLine(file, "not sent: no such file");
            status = kExitSomeNotSent;
            continue;
        }
        const UploadVerdict verdict = recordAttempt(state, result.answer, policy);
        state.maskedUrl = maskedUrl;
        writeUploadState(file, state);
        switch (verdict) {
        case UploadVerdict::Sent: printLine(file, "sent, event " + state.eventId); break;
        case UploadVerdict::Rejected:
            printLine(file, "refused: " + state.answer);
            status = kExitSomeNotSent;
            break;
        case UploadVerdict::Retry:
            printLine(file, "not sent: " + state.answer);
            status = kExitSomeNotSent;
            break;
        }
    }
    return status;
}
