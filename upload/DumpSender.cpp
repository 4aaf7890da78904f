#include "upload/DumpSender.h"

#include <windows.h>

#include "upload/RetryPolicy.h"
#include "upload/Utf8.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR {

SendResult sendDump(const HttpPoster& poster, const UploadUrl& url, const std::wstring& dumpPath,
                    const FormParts& parts) {
    SendResult result;
    // Shared for deletion: the dump directory's pruning may remove the dump
    // while it is being sent.
    velmor::lumo::osdep::UniqueHandle file(CreateFileW(dumpPath.c_str(), GENERIC_READ,
                                                       FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                                       FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) {
        const DWORD error = GetLastError();
        result.dumpMissing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        result.answer.error = error;
        return result;
    }
    LARGE_INTEGER size = {};
    if (!GetFileSizeEx(file.get(), &size)) {
        result.answer.error = GetLastError();
        return result;
    }
    const size_t slash = dumpPath.find_last_of(L"\\/");
    const std::string fileName = toUtf8(slash == std::wstring::npos ? dumpPath : dumpPath.substr(slash + 1));
    const MultipartBody body(parts, fileName, static_cast<uint64_t>(size.QuadPart));
    result.answer = poster.post(url, body, file.get());
    return result;
}

namespace {

// The WinHTTP errors an upload meets most, named for the log.
const char* errorName(DWORD error) {
    switch (error) {
    case ERROR_WINHTTP_TIMEOUT: return "timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "host name not resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "cannot connect";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "connection broken";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "invalid answer";
    case ERROR_WINHTTP_SECURE_FAILURE: return "certificate not accepted";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "TLS failure";
    default: return nullptr;
    }
}

}  // namespace

std::string describeAnswer(const HttpAnswer& answer) {
    if (answer.status == 0) {
        const char* name = errorName(answer.error);
        return "error " + std::to_string(answer.error) + (name != nullptr ? std::string(" (") + name + ")" : "");
    }
    std::string text = "HTTP " + std::to_string(answer.status);
    const std::string body = printableExcerpt(answer.body, 200);
    if (!body.empty()) text += ": " + body;
    return text;
}

std::string eventIdOf(const std::string& body) {
    const size_t key = body.find("\"id\"");
    if (key != std::string::npos) {
        const size_t open = body.find('"', body.find(':', key + 4));
        const size_t close = open == std::string::npos ? open : body.find('"', open + 1);
        if (close != std::string::npos) return printableExcerpt(body.substr(open + 1, close - open - 1), 100);
    }
    return printableExcerpt(body, 100);
}

UploadVerdict recordAttempt(UploadState& state, const HttpAnswer& answer, RetryPolicy& policy) {
    const UploadVerdict verdict = judgeAnswer(answer);
    ++state.attempts;
    state.answer = describeAnswer(answer);
    switch (verdict) {
    case UploadVerdict::Sent:
        state.status = UploadStatus::Sent;
        state.eventId = eventIdOf(answer.body);
        break;
    case UploadVerdict::Rejected: state.status = UploadStatus::Failed; break;
    case UploadVerdict::Retry:
        state.status = UploadStatus::Queued;
        state.nextAttemptMs = currentTimeMs() + policy.delayMs(answer, state.attempts);
        break;
    }
    return verdict;
}

}  // namespace ZEFR
