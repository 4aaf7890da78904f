// The order in which waiting dump jobs get a writer, and how many writers
// the scheduler lets run, fed with made-up times.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "server/DumpScheduler.h"
#include "server/ServerOptions.h"

using ZEFR::server::parseServerOptions;
using ZEFR::server::WaitingJobs;
using ZEFR::server::WriterCount;

namespace {

// One push into the queue. The tables fill it by position, so the order job, process, crash must
// stay as it is.
struct Queued {
    uint64_t job;
    DWORD process;
    bool crash;
};

// Each number in `removed` must also be in `queued`, since its removal has to succeed, and must be
// absent from `expected`, whose length is compared with the size after the removals.
struct OrderCase {
    const char* name;
    std::vector<Queued> queued;
    std::vector<uint64_t> removed;
    std::vector<uint64_t> expected;
};

// In "turns", a holds 1, 2, 3, b holds 4, 6 and c holds 5. One job is taken from each process per
// round: 1, 4, 5, then 2, 6, then 3. In "crash first", 3 and 5 overtake everything, and then a and
// c take turns with 1, 4, 2.
TEST(WaitingJobsTest, CrashesFirstThenProcessesInTurnOldestFirst) {
    const DWORD a = 100, b = 200, c = 300;
    const OrderCase cases[] = {
        {"one process", {{1, a, false}, {2, a, false}, {3, a, false}}, {}, {1, 2, 3}},
        {"turns",
         {{1, a, false}, {2, a, false}, {3, a, false}, {4, b, false}, {5, c, false}, {6, b, false}},
         {},
         {1, 4, 5, 2, 6, 3}},
        {"crash first", {{1, a, false}, {2, a, false}, {3, b, true}, {4, c, false}, {5, c, true}}, {}, {3, 5, 1, 4, 2}},
        {"removed", {{1, a, false}, {2, a, false}, {3, b, false}, {4, b, true}}, {2, 4}, {1, 3}},
        {"last of a process removed", {{1, a, false}, {2, b, false}, {3, c, false}, {4, a, false}}, {2}, {1, 3, 4}},
    };
    for (const OrderCase& test : cases) {
        WaitingJobs waiting;
        for (const Queued& q : test.queued) waiting.push(q.job, q.process, q.crash);
        for (uint64_t job : test.removed) EXPECT_TRUE(waiting.remove(job)) << test.name;
        // No case queues a job 999, so this removal must fail and leave the size untouched.
        EXPECT_FALSE(waiting.remove(999)) << test.name;
        EXPECT_EQ(waiting.size(), test.expected.size()) << test.name;
        std::vector<uint64_t> order;
        while (!waiting.empty()) order.push_back(waiting.popNext());
        EXPECT_EQ(order, test.expected) << test.name;
        // An empty queue answers 0, so the tables can't use 0 as a job number.
        EXPECT_EQ(waiting.popNext(), 0u) << test.name;
        EXPECT_FALSE(waiting.crashWaits()) << test.name;
    }
}

// A measuring window at the current limit: two rounds of dumps, one on each
// writer, that take the machine's time for that count. The machine writes at
// most `best` dumps per second, one per writer below that.
void window(WriterCount& count, ULONGLONG& now, uint32_t best) {
    // The last ends of the previous window lie up to limit - 1 ms beyond `now`. The step of 100
    // puts the new window after them.
    now += 100;
    count.onBusy(now);
    // Read once, because a reported end may change the limit while the two rounds still have to
    // belong to the same count.
    const uint32_t limit = count.limit();
    // With best 4, a limit of 2 gives 1000 ms, which is 2 dumps per second. A limit of 5 gives
    // 1250 ms, which is still 4 per second, so the fifth writer gains nothing.
    const ULONGLONG duration = 1000ULL * limit / std::min(limit, best);
    for (uint32_t round = 0; round < 2; ++round, now += duration)
        for (uint32_t writer = 0; writer < limit; ++writer)
            count.onDumpEnded(now + duration + writer, now + writer, true);
}

TEST(WriterCountTest, AddsWritersWhileTheRateRisesAndDropsBackWhenItDoesNot) {
    // With best 1 the count still settles at 2, not 1. With best 30 the rate rises all the way, so
    // the ceiling of 15 ends the climb, and a ceiling of 1 holds even the start down.
    struct Case {
        uint32_t best, ceiling, expected;
    } cases[] = {{1, 15, 2}, {2, 15, 2}, {4, 15, 4}, {6, 15, 6}, {30, 15, 15}, {4, 1, 1}};
    for (const Case& test : cases) {
        WriterCount count;
        count.adapt(test.ceiling);
        EXPECT_EQ(count.limit(), std::min(WriterCount::StartingWriters, test.ceiling));
        ULONGLONG now = 1000;
        for (int i = 0; i < 16; ++i) window(count, now, test.best);
        // Settled: it tries one more now and then and comes back.
        std::vector<uint32_t> seen;
        for (int i = 0; i < 12; ++i) {
            seen.push_back(count.limit());
            window(count, now, test.best);
        }
        const uint32_t lowest = *std::min_element(seen.begin(), seen.end());
        const uint32_t highest = *std::max_element(seen.begin(), seen.end());
        // For best 4 under ceiling 15, all twelve samples must be 4 or 5 and at least eight of
        // them 4. Where the ceiling is the expected count, no sample may exceed it.
        EXPECT_EQ(lowest, test.expected) << "best " << test.best;
        EXPECT_LE(highest, std::min(test.expected + 1, test.ceiling)) << "best " << test.best;
        EXPECT_GE(std::count(seen.begin(), seen.end(), test.expected), 8) << "best " << test.best;
    }
}

TEST(WriterCountTest, DumpsThatFindNothingWaitingAndIdleTimesChangeNothingButTheStart) {
    WriterCount count;
    count.adapt(15);
    ULONGLONG now = 1000;
    // Demand below the writers: never measured, however fast.
    for (int i = 0; i < 20; ++i) {
        count.onBusy(now);
        count.onDumpEnded(now + 10, now, false);
        now += 10;
    }
    EXPECT_EQ(count.limit(), WriterCount::StartingWriters);
    // Dumps that began before the window (at another count) are not measured.
    count.onBusy(now);
    // These begin 1 ms before the window opened at `now`, so even twenty quick ends in a row must
    // not move the limit.
    for (int i = 0; i < 20; ++i) count.onDumpEnded(now + 1 + i, now - 1, true);
    EXPECT_EQ(count.limit(), WriterCount::StartingWriters);
    for (int i = 0; i < 3; ++i) window(count, now, 8);
    EXPECT_GT(count.limit(), WriterCount::StartingWriters);
    count.onIdle();
    EXPECT_EQ(count.limit(), WriterCount::StartingWriters);
}

TEST(WriterCountTest, FixedCountNeverMoves) {
    for (uint32_t fixed : {1u, 2u, 15u}) {
        WriterCount count;
        count.fix(fixed);
        ULONGLONG now = 1000;
        // A best of 30 would reward more writers at each of these counts, so a count that still
        // adapted would show itself here.
        for (int i = 0; i < 10; ++i) window(count, now, 30);
        count.onIdle();
        EXPECT_EQ(count.limit(), fixed);
        EXPECT_FALSE(count.adapting());
    }
}

TEST(WritersOptionTest, TakesACountFromOneTo64) {
    struct Case {
        std::vector<std::wstring> arguments;
        bool ok;
        uint32_t writers;
    } cases[] = {
        {{}, true, 0},
        {{L"--writers", L"1"}, true, 1},
        {{L"--writers", L"2", L"--quiet"}, true, 2},
        {{L"--writers", L"64"}, true, 64},
        {{L"--writers", L"0"}, false, 0},
        {{L"--writers", L"65"}, false, 0},
        {{L"--writers", L"-1"}, false, 0},
        {{L"--writers", L"2x"}, false, 0},
        {{L"--writers", L"007"}, false, 0},
        {{L"--writers"}, false, 0},
    };
    for (const Case& test : cases) {
        const auto parsed = parseServerOptions(test.arguments);
        EXPECT_EQ(parsed.ok, test.ok) << test.arguments.size();
        // A refused command line is compared as 0, so its options are not looked at.
        EXPECT_EQ(parsed.ok ? parsed.options.writers : 0u, test.writers);
        EXPECT_EQ(parsed.error.empty(), parsed.ok);
    }
}

}  // namespace
