#pragma once
// What an answer of the service means for a queued dump, and how long to wait
// before the next attempt.
#include <cstdint>
#include <mutex>
#include <random>

#include "upload/HttpPoster.h"

namespace ZEFR {

enum class UploadVerdict {
    Sent,      // 2xx: the service has the dump
    Retry,     // no answer, 429, 5xx and the rest: try again later
    Rejected,  // 4xx other than 429, or a dump too large to send: never sent
};

UploadVerdict judgeAnswer(const HttpAnswer& answer);

class RetryPolicy {
public:
    RetryPolicy(uint64_t baseMs, uint64_t capMs);

    // Milliseconds until the next attempt after `attempts` failed attempts:
    // the service's Retry-After for 429 and 503 when it gave one, otherwise
    // exponential back-off from the base with jitter, never beyond the cap.
    uint64_t delayMs(const HttpAnswer& answer, unsigned attempts);
    uint64_t backoffMs(unsigned attempts);

private:
    uint64_t baseMs_;
    uint64_t capMs_;
    std::mutex randomLock_;
    std::minstd_rand random_;
};

}  // namespace ZEFR
