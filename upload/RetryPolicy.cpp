#include "upload/RetryPolicy.h"

#include <windows.h>

#include <algorithm>

namespace ZEFR {

UploadVerdict judgeAnswer(const HttpAnswer& answer) {
    // A body beyond what one request can say in its length never gets better.
    if (answer.status == 0 && answer.error == ERROR_FILE_TOO_LARGE) return UploadVerdict::Rejected;
    if (answer.status >= 200 && answer.status < 300) return UploadVerdict::Sent;
    if (answer.status >= 400 && answer.status < 500 && answer.status != 429) return UploadVerdict::Rejected;
    return UploadVerdict::Retry;
}

RetryPolicy::RetryPolicy(uint64_t baseMs, uint64_t capMs)
    : baseMs_(std::max<uint64_t>(baseMs, 1)),
      capMs_(std::max(capMs, baseMs_)),
      random_(static_cast<unsigned>(GetTickCount64() ^ (uint64_t(GetCurrentProcessId()) << 16))) {}

uint64_t RetryPolicy::delayMs(const HttpAnswer& answer, unsigned attempts) {
    if ((answer.status == 429 || answer.status == 503) && answer.retryAfterSeconds)
        return *answer.retryAfterSeconds * 1000;
    return backoffMs(attempts);
}

uint64_t RetryPolicy::backoffMs(unsigned attempts) {
    uint64_t ceiling = baseMs_;
    for (unsigned i = 1; i < attempts && ceiling < capMs_; ++i) ceiling *= 2;
    ceiling = std::min(ceiling, capMs_);
    // Half fixed, half random: machines that failed together do not all come
    // back at the same moment.
    std::lock_guard<std::mutex> hold(randomLock_);
    const uint64_t half = ceiling / 2;
    return ceiling - half + (half == 0 ? 0 : random_() % (half + 1));
}

}  // namespace ZEFR
