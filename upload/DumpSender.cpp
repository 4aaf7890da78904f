#include "upload/DumpSender.h"

#include <windows.h>

#include <optional>

#include "upload/CompressionChoice.h"
#include "upload/GzipFile.h"
#include "upload/RetryPolicy.h"
#include "upload/Utf8.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR {

SendResult sendDump(const HttpPoster& poster, const UploadTarget& target, const std::wstring& dumpPath,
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
    const size_t slash = dumpPath.find_last_of(L"\\/");
    return sendDumpFile(poster, target, file.get(), slash == std::wstring::npos ? dumpPath : dumpPath.substr(slash + 1),
                        parts);
}

SendResult sendDumpFile(const HttpPoster& poster, const UploadTarget& target, HANDLE file, const std::wstring& fileName,
                        const FormParts& parts, const std::vector<OpenAttachment>& attachments) {
    SendResult result;
    LARGE_INTEGER size = {};
    if (!GetFileSizeEx(file, &size)) {
        result.answer.error = GetLastError();
        return result;
    }
    result.dumpBytes = static_cast<uint64_t>(size.QuadPart);
    result.partBytes = result.dumpBytes;
    HANDLE part = file;
    std::optional<CompressedFile> compressed;
    // The dump part is compressed here, where UploadTarget::of chose it for
    // the service (target.gzip) and a sample of the dump shrinks, or where
    // the raw dump is over the service's limit or the operator forced it;
    // nothing else compresses it.
    const CompressionChoice choice = chooseCompression(file, result.dumpBytes,
                                                       target.gzipForced ? GzipRule::Always
                                                       : target.gzip     ? GzipRule::WhenItPays
                                                                         : GzipRule::Never,
                                                       target.maxBodyBytes);
    result.compression = choice.why;
    if (choice.gzip) {
        DWORD error = 0;
        compressed = gzipToTemporaryFile(file, result.dumpBytes, &error);
        if (!compressed) {
            result.answer.error = error;
            result.answer.note = "could not compress the dump";
            return result;
        }
        part = compressed->file.get();
        result.partBytes = compressed->size;
        result.compressed = true;
    }

    // The dump goes first: the last attachments are left out while the
    // request would be larger than the service takes.
    std::vector<FilePartFrame> frames;
    std::vector<HANDLE> files = {part};
    for (const OpenAttachment& attachment : attachments) {
        frames.push_back(FilePartFrame{attachment.part.fieldName, attachment.part.fileName, attachment.size});
        files.push_back(attachment.file.get());
    }
    auto frame = [&] { return MultipartBody(parts, toUtf8(fileName), result.partBytes, frames); };
    MultipartBody body = frame();
    while (target.maxBodyBytes != 0 && body.contentLength() > target.maxBodyBytes && !frames.empty()) {
        frames.pop_back();
        files.pop_back();
        ++result.attachmentsLeftOut;
        body = frame();
    }
    result.attachmentsSent = static_cast<unsigned>(frames.size());
    const std::string sizes = std::to_string(result.dumpBytes) + " bytes" +
                              (result.compressed ? ", " + std::to_string(result.partBytes) + " gzip-compressed" : "");
    if (target.maxBodyBytes != 0 && body.contentLength() > target.maxBodyBytes) {
        result.answer.error = ERROR_FILE_TOO_LARGE;
        result.answer.note = "the dump is too large for the service: " + sizes + "; it takes at most " +
                             std::to_string(target.maxBodyBytes);
        return result;
    }
    result.answer = poster.post(target.url, body, files);
    if (result.answer.status == 413)
        result.answer.note = "too large for the service: " + sizes +
                             (result.compressed ? "" : "; --upload-compression gzip may make it fit");
    return result;
}

namespace {

// WSAETIMEDOUT, which Wine's WinHTTP gives for a wait that timed out.
const DWORD kSocketTimedOut = 10060;

// The WinHTTP errors an upload meets most, named for the log.
const char* errorName(DWORD error) {
    switch (error) {
    case ERROR_WINHTTP_TIMEOUT:
    case kSocketTimedOut: return "timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "host name not resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "cannot connect";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "connection broken";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "invalid answer";
    case ERROR_WINHTTP_SECURE_FAILURE: return "certificate not accepted";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "TLS failure";
    // Null makes describeAnswer give the bare number, as in "error 5".
    default: return nullptr;
    }
}

}  // namespace

std::string describeAnswer(const HttpAnswer& answer) {
    // Status 0 stands for an attempt without an HTTP answer, so the error code is described
    // instead.
    if (answer.status == 0) {
        const char* name = errorName(answer.error);
        std::string text =
            "error " + std::to_string(answer.error) + (name != nullptr ? std::string(" (") + name + ")" : "");
        return answer.note.empty() ? text : text + ": " + answer.note;
    }
    std::string text = "HTTP " + std::to_string(answer.status);
    if (answer.status >= 300 && answer.status < 400)
        return text + " redirect to " + (answer.location.empty() ? "nowhere" : printableExcerpt(answer.location, 200)) +
               ", not followed";
    const std::string body = printableExcerpt(answer.body, 200);
    if (!body.empty()) text += ": " + body;
    if (!answer.note.empty()) text += " (" + answer.note + ")";
    return text;
}

UploadVerdict recordAttempt(UploadState& state, const SendResult& result, RetryPolicy& policy,
                            const UploadTarget& target) {
    const HttpAnswer& answer = result.answer;
    const UploadVerdict verdict = judgeAnswer(answer);
    // Counted before delayMs() is asked, so the first failure gets the delay for attempt 1, not 0.
    ++state.attempts;
    // Masked before it is stored, because this text goes on to the state file and the log.
    state.answer = target.url.maskSecrets(describeAnswer(answer));
    switch (verdict) {
    case UploadVerdict::Sent:
        state.status = UploadStatus::Sent;
        state.eventId = target.url.maskSecrets(eventIdOfAnswer(target.service, answer));
        break;
    // Failed is final: the queue takes up a dump found on disk only while its state is Queued.
    case UploadVerdict::Rejected: state.status = UploadStatus::Failed; break;
    case UploadVerdict::Retry:
        state.status = UploadStatus::Queued;
        state.nextAttemptMs = currentTimeMs() + policy.delayMs(answer, state.attempts);
        break;
    }
    return verdict;
}

}  // namespace ZEFR
