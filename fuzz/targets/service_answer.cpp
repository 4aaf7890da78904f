// What the uploader makes of a crash-ingestion service's answer: the
// verdict on its status, the pause that Retry-After and the rate-limit
// header ask for, the event id from its headers or body, and the text
// kept in the dump's state. Any answer gives a verdict and a pause of at
// most a day, and the kept text is printable. Windows-only: run by the
// replay driver.
//
// Input: the status (2 bytes), the error without an answer (4), whether a
// Retry-After came (1) and its seconds (4), the service (1), the failed
// attempts so far (1), the rate-limit header, the Location header and the
// event-id header (each one length byte, then its bytes), then the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "fuzz/FuzzInput.h"
#include "upload/DumpSender.h"
#include "upload/RetryPolicy.h"
#include "upload/UploadService.h"
#include "upload/UploadState.h"
#include "upload/UploadUrl.h"

namespace {

constexpr uint64_t DayMs = 24ull * 60 * 60 * 1000;

bool printable(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zefr_fuzz::FuzzInput input(data, size);
    ZEFR::SendResult result;
    ZEFR::HttpAnswer& answer = result.answer;
    answer.status = input.take<uint16_t>();
    answer.error = input.take<uint32_t>();
    const bool hasRetryAfter = (input.take<uint8_t>() & 1) != 0;
    const uint32_t retryAfter = input.take<uint32_t>();
    // As the poster gives it: the header's seconds, at most a day.
    if (hasRetryAfter) answer.retryAfterSeconds = std::min<uint64_t>(retryAfter, 24 * 60 * 60);
    const auto service = static_cast<ZEFR::UploadService>(input.take<uint8_t>() % 4);
    const unsigned attempts = input.take<uint8_t>();
    answer.rateLimits = input.takeShortText();
    answer.location = input.takeShortText();
    answer.eventIdHeader = input.takeShortText();
    answer.body = input.takeText(4096);  // the poster keeps the body's first 4 KiB

    static const std::optional<ZEFR::UploadUrl> url =
        ZEFR::UploadUrl::parse(L"https://o1.ingest.example.invalid/api/42/minidump/?sentry_key=0123456789abcdef");
    if (!url) std::abort();
    const ZEFR::UploadTarget target = ZEFR::UploadTarget::of(*url, service, ZEFR::UploadCompression::ServiceDefault);

    const ZEFR::UploadVerdict verdict = ZEFR::judgeAnswer(answer);
    if (answer.status >= 200 && answer.status < 300 && verdict != ZEFR::UploadVerdict::Sent) std::abort();
    ZEFR::RetryPolicy policy(1000, 60 * 60 * 1000);
    if (policy.delayMs(answer, attempts) > DayMs) std::abort();
    const std::optional<uint64_t> pause = ZEFR::RetryPolicy::requestedPauseMs(answer);
    if (pause && *pause > DayMs) std::abort();
    ZEFR::rateLimitSeconds(answer.rateLimits);
    ZEFR::EndpointPause endpoint;
    endpoint.record(answer, policy, 1000);
    if (endpoint.untilMs() > 1000 + DayMs) std::abort();

    ZEFR::eventIdOfAnswer(service, answer);
    const std::string described = ZEFR::describeAnswer(answer);
    if (!printable(described)) std::abort();
    ZEFR::UploadState state;
    state.attempts = attempts;
    ZEFR::recordAttempt(state, result, policy, target);
    if (!printable(state.answer) || !printable(state.eventId)) std::abort();
    return 0;
}
