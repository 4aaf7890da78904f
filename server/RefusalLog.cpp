#include "server/RefusalLog.h"

#include <cstdio>

namespace ZEFR::server {

RefusalLog::Count* RefusalLog::countFor(DWORD processId) {
    for (Count& count : followed_)
        if (count.processId == processId) return &count;
    if (followed_.size() >= MaximumProcesses) return nullptr;
    followed_.emplace_back();
    followed_.back().processId = processId;
    return &followed_.back();
}

void RefusalLog::refused(DWORD processId, const std::string& reason, ULONGLONG now) {
    if (now - intervalStart_ >= IntervalMilliseconds) {
        intervalStart_ = now;
        linesThisInterval_ = 0;
    }
    Count* count = countFor(processId);
    if (count != nullptr && count->linesWritten < LinesPerProcess && linesThisInterval_ < LinesPerInterval) {
        ++count->linesWritten;
        ++linesThisInterval_;
        count->lastRefusal = now;
        write_(std::string(event_) + " pid=" + std::to_string(processId) + " reason=" + reason);
        return;
    }
    Count& counted = count != nullptr ? *count : others_;
    if (counted.counted == 0) counted.countedSince = now;
    ++counted.counted;
    counted.lastRefusal = now;
    counted.processId = processId;
    counted.lastReason.assign(reason, 0, ReasonBytes);
}

void RefusalLog::writeCount(Count& count, bool others, ULONGLONG now) {
    char text[160];
    snprintf(text, sizeof(text), " (and %llu more%s in %llu s)", static_cast<unsigned long long>(count.counted),
             others ? " of other processes" : "",
             static_cast<unsigned long long>((now - count.countedSince + 999) / 1000));
    write_(std::string(event_) + " pid=" + std::to_string(count.processId) + " reason=" + count.lastReason + text);
    count.counted = 0;
    count.lastReason.clear();
}

void RefusalLog::tick(ULONGLONG now) {
    for (auto it = followed_.begin(); it != followed_.end();) {
        if (it->counted != 0 && now - it->countedSince >= IntervalMilliseconds) writeCount(*it, false, now);
        if (it->counted == 0 && now - it->lastRefusal >= IntervalMilliseconds)
            it = followed_.erase(it);
        else
            ++it;
    }
    if (others_.counted != 0 && now - others_.countedSince >= IntervalMilliseconds) writeCount(others_, true, now);
}

void RefusalLog::flush(ULONGLONG now) {
    for (Count& count : followed_)
        if (count.counted != 0) writeCount(count, false, now);
    if (others_.counted != 0) writeCount(others_, true, now);
}

}  // namespace ZEFR::server
