// The refusal lines of a process refused again and again, and of many
// processes at once: the first lines in full, the rest counted, every
// refusal either written or in a count, and the lines and the table that
// counts them bounded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "server/RefusalLog.h"

using namespace ZEFR::server;

namespace {

constexpr ULONGLONG Interval = RefusalLog::IntervalMilliseconds;

struct WrittenLines {
    std::vector<std::string> lines;

    RefusalLog::LineWriter writer() {
        return [this](const std::string& line) { lines.push_back(line); };
    }
    // The refusals that the lines account for: one per full line, N per
    // "(and N more". Lines of one process only, when pid is given.
    unsigned long long accounted(const std::string& pid = std::string()) const {
        unsigned long long total = 0;
        for (const std::string& line : lines) {
            if (!pid.empty() && line.find("pid=" + pid + " ") == std::string::npos) continue;
            const size_t more = line.find("(and ");
            total += more == std::string::npos ? 1 : std::strtoull(line.c_str() + more + 5, nullptr, 10);
        }
        return total;
    }
    size_t countLines() const {
        size_t count = 0;
        for (const std::string& line : lines)
            if (line.find("(and ") != std::string::npos) ++count;
        return count;
    }
};

// One process refused every 10 ms for three and a half intervals.
TEST(RefusalLog, ALoopingProcessGetsItsFirstLinesThenOneCountPerInterval) {
    WrittenLines written;
    RefusalLog log("refused", written.writer());
    const ULONGLONG start = 1000000;
    const unsigned long long refusals = 3 * Interval / 10 + Interval / 20;
    ULONGLONG now = start;
    for (unsigned long long i = 0; i < refusals; ++i, now += 10) {
        log.refused(4242, i % 2 ? "no request in time" : "tag 3", now);
        log.tick(now);
    }
    const size_t beforeFlush = written.lines.size();
    log.flush(now);

    ASSERT_GE(written.lines.size(), RefusalLog::LinesPerProcess);
    for (size_t i = 0; i < RefusalLog::LinesPerProcess; ++i) {
        EXPECT_EQ(written.lines[i].rfind("refused pid=4242 reason=", 0), 0u) << written.lines[i];
        EXPECT_EQ(written.lines[i].find("(and "), std::string::npos) << written.lines[i];
    }
    // Then one count per interval that is over, and the rest at the end.
    EXPECT_EQ(beforeFlush, RefusalLog::LinesPerProcess + 3);
    EXPECT_EQ(written.lines.size(), RefusalLog::LinesPerProcess + 4);
    EXPECT_EQ(written.countLines(), 4u);
    EXPECT_EQ(written.accounted("4242"), refusals);
    const std::string& count = written.lines[RefusalLog::LinesPerProcess];
    EXPECT_EQ(count.rfind("refused pid=4242 reason=", 0), 0u) << count;
    EXPECT_NE(count.find(" more in 60 s)"), std::string::npos) << count;
}

// A process that stops being refused for an interval is forgotten, and a
// later refusal of it is written in full again.
TEST(RefusalLog, AQuietProcessIsForgottenAndStartsAfresh) {
    WrittenLines written;
    RefusalLog log("control-refused", written.writer());
    const ULONGLONG start = 5000;
    for (uint32_t i = 0; i < RefusalLog::LinesPerProcess + 5; ++i) log.refused(7, "no command within 5 s", start + i);
    EXPECT_EQ(written.lines.size(), RefusalLog::LinesPerProcess);
    log.tick(start + Interval / 2);
    EXPECT_EQ(written.lines.size(), RefusalLog::LinesPerProcess) << "a count before its interval is over";
    log.tick(start + Interval + 100);
    ASSERT_EQ(written.lines.size(), RefusalLog::LinesPerProcess + 1u);
    EXPECT_EQ(written.lines.back(), "control-refused pid=7 reason=no command within 5 s (and 5 more in 61 s)");
    // Its count written and quiet since, it is forgotten.
    EXPECT_EQ(log.followedProcesses(), 0u);
    log.refused(7, "again", start + Interval + 300);
    EXPECT_EQ(written.lines.back(), "control-refused pid=7 reason=again");
    EXPECT_EQ(log.followedProcesses(), 1u);
}

// Many processes at once, each refused again and again: the lines written
// in full stay within the budget of an interval, the table within its
// size, and every refusal is still accounted for.
TEST(RefusalLog, ManyProcessesLeaveABoundedLogAndTable) {
    struct Case {
        const char* what;
        DWORD processes;
        uint32_t refusalsEach;
    };
    const Case cases[] = {
        {"two processes, each past its first lines", 2, RefusalLog::LinesPerProcess + 5},
        {"more than the budget of an interval", 30, 30},
        {"more than the table follows", 1000, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WrittenLines written;
        RefusalLog log("refused", written.writer());
        const ULONGLONG start = 77777;
        ULONGLONG now = start;
        for (uint32_t round = 0; round < c.refusalsEach; ++round)
            for (DWORD pid = 1; pid <= c.processes; ++pid) log.refused(1000 + pid, "tag 3", now++);
        ASSERT_LT(now - start, Interval) << "the case must fit one interval";
        EXPECT_LE(log.followedProcesses(), RefusalLog::MaximumProcesses);
        const size_t full = written.lines.size();
        const size_t expectedFull =
            std::min<size_t>(RefusalLog::LinesPerInterval,
                             std::min<size_t>(c.processes, RefusalLog::MaximumProcesses) * RefusalLog::LinesPerProcess);
        EXPECT_EQ(full, expectedFull);
        log.flush(now);
        EXPECT_LE(written.lines.size() - full, RefusalLog::MaximumProcesses + 1);
        EXPECT_EQ(written.accounted(), static_cast<unsigned long long>(c.processes) * c.refusalsEach);
        const bool othersCounted = c.processes > RefusalLog::MaximumProcesses;
        bool othersLine = false;
        for (const std::string& line : written.lines)
            if (line.find(" more of other processes in ") != std::string::npos) othersLine = true;
        EXPECT_EQ(othersLine, othersCounted);
    }
}

}  // namespace
