#include "upload/RetryPolicy.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "upload/TextFile.h"

namespace ZEFR {
namespace {

// Windows Sockets errors start at 10000 (WSABASEERR), WinHTTP's at 12000.
const DWORD kFirstSocketError = 10000;
const DWORD kLastNetworkError = 13000;
// As Retry-After: a service may ask for a long pause, but not beyond a day.
const uint64_t kMaxRateLimitSeconds = 24 * 60 * 60;

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

UploadVerdict judgeAnswer(const HttpAnswer& answer) {
    // A body beyond what one request can say in its length never gets better.
    if (answer.status == 0 && answer.error == ERROR_FILE_TOO_LARGE) return UploadVerdict::Rejected;
    if (answer.status >= 200 && answer.status < 300) return UploadVerdict::Sent;
    // Redirects are not followed (the dump would go where the user did not
    // name), and asking again gets the same redirect.
    if (answer.status >= 300 && answer.status < 400) return UploadVerdict::Rejected;
    if (answer.status >= 400 && answer.status < 500 && answer.status != 429) return UploadVerdict::Rejected;
    return UploadVerdict::Retry;
}

std::optional<uint64_t> rateLimitSeconds(const std::string& header) {
    std::optional<uint64_t> longest;
    for (const std::string& entry : splitAt(header, ',')) {
        // retry_after:categories:scope[:reason_code[:namespaces]]
        const std::vector<std::string> fields = splitAt(trimmed(entry), ':');
        if (fields.size() < 2 || fields[0].empty() || fields[0].find_first_not_of("0123456789.") != std::string::npos)
            continue;
        bool applies = trimmed(fields[1]).empty();
        for (const std::string& category : splitAt(fields[1], ';')) {
            const std::string name = trimmed(category);
            applies = applies || name == "error" || name == "attachment";
        }
        if (!applies) continue;
        const double seconds = std::strtod(fields[0].c_str(), nullptr);
        const uint64_t whole = std::min<uint64_t>(static_cast<uint64_t>(seconds + 0.999), kMaxRateLimitSeconds);
        longest = std::max(longest.value_or(0), whole);
    }
    return longest;
}

RetryPolicy::RetryPolicy(uint64_t baseMs, uint64_t capMs)
    : baseMs_(std::max<uint64_t>(baseMs, 1)),
      capMs_(std::max(capMs, baseMs_)),
      random_(static_cast<unsigned>(GetTickCount64() ^ (uint64_t(GetCurrentProcessId()) << 16))) {}

std::optional<uint64_t> RetryPolicy::requestedPauseMs(const HttpAnswer& answer) {
    std::optional<uint64_t> pause;
    if ((answer.status == 429 || answer.status == 503) && answer.retryAfterSeconds)
        pause = *answer.retryAfterSeconds * 1000;
    if (const auto limited = rateLimitSeconds(answer.rateLimits)) pause = std::max(pause.value_or(0), *limited * 1000);
    return pause;
}

uint64_t RetryPolicy::delayMs(const HttpAnswer& answer, unsigned attempts) {
    if (const auto pause = requestedPauseMs(answer)) return *pause;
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

void EndpointPause::record(const HttpAnswer& answer, RetryPolicy& policy, uint64_t nowMs) {
    // WinHTTP's own errors, and the socket errors that Wine's passes through
    // (10060 for a time-out): the service was not reached or did not answer
    // in time. A local failure (the dump unreadable, too large) says nothing of it.
    const bool unanswered = answer.status == 0 && answer.error >= kFirstSocketError && answer.error < kLastNetworkError;
    if (unanswered) {
        ++unreachableAttempts_;
        untilMs_ = std::max(untilMs_, nowMs + policy.backoffMs(unreachableAttempts_));
        return;
    }
    if (answer.status != 0) unreachableAttempts_ = 0;
    std::optional<uint64_t> pause = RetryPolicy::requestedPauseMs(answer);
    // A 429 that names no time still says: not now, to every dump.
    if (!pause && answer.status == 429) pause = policy.backoffMs(1);
    if (pause) untilMs_ = std::max(untilMs_, nowMs + *pause);
}

}  // namespace ZEFR
