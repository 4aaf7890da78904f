// The refusal lines of one channel, limited per client process, so that a
// process refused in a loop cannot push the rest out of a rolled log or
// make standard error grow without bound. A process gets its first
// LinesPerProcess refusals written in full; after that its refusals are
// counted, and once per interval one line gives the count:
//   refused pid=1234 reason=<the last reason> (and 57 more in 60 s)
// A process that has not been refused for an interval is forgotten, and
// starts afresh. At most LinesPerInterval refusals are written in full per
// interval, whatever the processes, and at most MaximumProcesses are
// followed: refusals of others are counted together, in one line per
// interval that names the last of them ("... more of other processes ...").
// So the lines per interval stay below LinesPerInterval plus one per
// followed process plus one.
//
// Threads: the server's main thread only. Time comes from the caller, in
// GetTickCount64 milliseconds.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ZEFR::server {

class RefusalLog {
public:
    static constexpr uint32_t LinesPerProcess = 20;
    static constexpr uint32_t LinesPerInterval = 200;
    static constexpr size_t MaximumProcesses = 64;
    static constexpr ULONGLONG IntervalMilliseconds = 60000;
    // What a reason keeps of a long text.
    static constexpr size_t ReasonBytes = 512;

    using LineWriter = std::function<void(const std::string& line)>;

    // event: the line's first word ("refused", "control-refused").
    RefusalLog(const char* event, LineWriter write) : event_(event), write_(std::move(write)) {}

    // One refusal of the process.
    void refused(DWORD processId, const std::string& reason, ULONGLONG now);
    // Writes the counts whose interval is over and forgets quiet processes.
    void tick(ULONGLONG now);
    // Writes every count now (the server ends).
    void flush(ULONGLONG now);

    size_t followedProcesses() const { return followed_.size(); }

private:
    struct Count {
        DWORD processId = 0;  // for the others: the last of them
        uint32_t linesWritten = 0;
        uint64_t counted = 0;
        ULONGLONG countedSince = 0;
        ULONGLONG lastRefusal = 0;
        std::string lastReason;
    };

    Count* countFor(DWORD processId);
    void writeCount(Count& count, bool others, ULONGLONG now);

    const char* const event_;
    const LineWriter write_;
    std::vector<Count> followed_;
    Count others_;
    uint32_t linesThisInterval_ = 0;
    ULONGLONG intervalStart_ = 0;
};

}  // namespace ZEFR::server
