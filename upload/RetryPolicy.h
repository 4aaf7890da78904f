#pragma once
// What an answer of the service means for a queued dump, how long to wait
// before the next attempt, and when the whole endpoint is to be left alone.
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "upload/HttpPoster.h"

namespace ZEFR {

enum class UploadVerdict {
    Sent,      // 2xx: the service has the dump
    Retry,     // no answer, 429, 5xx and the rest: try again later
    Rejected,  // 3xx, 4xx other than 429, or a dump too large to send: never sent
};

UploadVerdict judgeAnswer(const HttpAnswer& answer);

// The longest pause that X-Sentry-Rate-Limits asks of a minidump upload: the
// entries for the categories "error" and "attachment", and those without
// categories (which cover all). Nothing when none applies.
std::optional<uint64_t> rateLimitSeconds(const std::string& header);

class RetryPolicy {
public:
    RetryPolicy(uint64_t baseMs, uint64_t capMs);

    // Milliseconds until the next attempt after `attempts` failed attempts:
    // the pause the service asked for (Retry-After of 429 and 503, its rate
    // limits), otherwise exponential back-off from the base with jitter,
    // never beyond the cap.
    uint64_t delayMs(const HttpAnswer& answer, unsigned attempts);
    uint64_t backoffMs(unsigned attempts);
    // The pause the service asked of every upload to it, if any.
    static std::optional<uint64_t> requestedPauseMs(const HttpAnswer& answer);

private:
    uint64_t baseMs_;
    uint64_t capMs_;
    std::mutex randomLock_;
    std::minstd_rand random_;
};

// When the endpoint may be tried again, for every dump at once: after the
// service asked for a pause, and after it could not be reached (backing off
// once for the endpoint, not once per dump).
class EndpointPause {
public:
    // Enters the answer of one attempt made at nowMs.
    void record(const HttpAnswer& answer, RetryPolicy& policy, uint64_t nowMs);
    // 0 while the endpoint may be tried.
    uint64_t untilMs() const { return untilMs_; }
    bool paused(uint64_t nowMs) const { return nowMs < untilMs_; }
    // The endpoint did not answer last time: one attempt at a time probes it.
    bool unreachable() const { return unreachableAttempts_ > 0; }

private:
    uint64_t untilMs_ = 0;
    unsigned unreachableAttempts_ = 0;
};

}  // namespace ZEFR
