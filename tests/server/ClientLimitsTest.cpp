// The client table's limits come from the command line, with defaults that
// take a multi-process application, and whatever they are set to, one user
// never takes the places kept for the others.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/ClientTable.h"
#include "server/DumpScheduler.h"
#include "server/OverlappedOperations.h"
#include "server/ServerLog.h"
#include "server/ServerOptions.h"

using namespace ZEFR::server;

namespace {

struct LimitCase {
    std::vector<std::wstring> arguments;
    bool accepted;
    uint32_t maxClients;
    uint32_t maxClientsPerUser;
};

TEST(ClientLimitOptions, TakenFromTheCommandLineWithinTheirBounds) {
    const LimitCase cases[] = {
        {{}, true, 2048, 512},
        {{L"--max-clients", L"4096"}, true, 4096, 512},
        {{L"--max-clients-per-user", L"64"}, true, 2048, 64},
        {{L"--max-clients", L"2", L"--max-clients-per-user", L"1"}, true, 2, 1},
        {{L"--max-clients", L"65536", L"--max-clients-per-user", L"65536"}, true, 65536, 65536},
        {{L"--max-clients", L"1"}, false, 0, 0},
        {{L"--max-clients", L"0"}, false, 0, 0},
        {{L"--max-clients", L"65537"}, false, 0, 0},
        {{L"--max-clients", L"99999999999"}, false, 0, 0},
        {{L"--max-clients", L"-5"}, false, 0, 0},
        {{L"--max-clients", L"12x"}, false, 0, 0},
        {{L"--max-clients", L""}, false, 0, 0},
        {{L"--max-clients"}, false, 0, 0},
        {{L"--max-clients-per-user", L"0"}, false, 0, 0},
        {{L"--max-clients-per-user"}, false, 0, 0},
    };
    for (const LimitCase& c : cases) {
        std::wstring shown;
        for (const std::wstring& a : c.arguments) shown += L"[" + a + L"] ";
        SCOPED_TRACE(std::string(shown.begin(), shown.end()));
        ParsedOptions parsed = parseServerOptions(c.arguments);
        ASSERT_EQ(parsed.ok, c.accepted) << std::string(parsed.error.begin(), parsed.error.end());
        if (!c.accepted) {
            EXPECT_NE(parsed.error.find(c.arguments[0]), std::wstring::npos)
                << "the refusal names the option: " << std::string(parsed.error.begin(), parsed.error.end());
            continue;
        }
        EXPECT_EQ(parsed.options.maxClients, c.maxClients);
        EXPECT_EQ(parsed.options.maxClientsPerUser, c.maxClientsPerUser);
    }
}

TEST(ClientLimitOptions, HelpNamesBoth) {
    const std::string help = serverUsageText();
    EXPECT_NE(help.find("--max-clients N"), std::string::npos);
    EXPECT_NE(help.find("--max-clients-per-user N"), std::string::npos);
}

class ClientLimitsTest : public ::testing::Test {
protected:
    ClientLimitsTest()
        : log(true),
          context(options, log),
          operations(nullptr),
          scheduler(context, table),
          table(context, operations, scheduler) {}

    // Adds clients of one user, ClientTable::MaximumClientsPerProcess per
    // process from firstProcess upward, until count were asked or one is
    // refused; returns how many were taken, and the refusal in lastRefusal.
    size_t addClients(const std::wstring& user, DWORD firstProcess, size_t count) {
        size_t taken = 0;
        lastRefusal.clear();
        for (size_t i = 0; i < count; ++i) {
            const DWORD process = firstProcess + static_cast<DWORD>(i / ClientTable::MaximumClientsPerProcess);
            if (table.add(process, user, lastRefusal) == nullptr) break;
            ++taken;
        }
        return taken;
    }

    ServerOptions options;
    ServerLog log;
    ServerContext context;
    OverlappedOperations operations;
    DumpScheduler scheduler;
    ClientTable table;
    std::string lastRefusal;
};

const std::wstring Alice = L"S-1-5-21-1111-2222-3333-1001";
const std::wstring Bob = L"S-1-5-21-1111-2222-3333-1002";
const std::wstring Carol = L"S-1-5-21-1111-2222-3333-1003";

TEST_F(ClientLimitsTest, ByDefaultAMultiProcessApplicationRegistersWhole) {
    // 400 processes of one user (a browser's, an editor's with its language
    // servers) all register, and another user still finds room.
    EXPECT_EQ(addClients(Alice, 1000, 400), 400u) << lastRefusal;
    EXPECT_EQ(addClients(Bob, 5000, 400), 400u) << lastRefusal;
    // The default share of one user ends at 512.
    EXPECT_EQ(addClients(Alice, 2000, 200), 112u);
    EXPECT_NE(lastRefusal.find("too many registered clients of its user (512)"), std::string::npos) << lastRefusal;
    EXPECT_EQ(table.size(), 912u);
}

struct ShareCase {
    uint32_t maxClients;
    uint32_t maxClientsPerUser;
    size_t ofOneUser;  // what one user alone may hold
    const char* refusal;
};

TEST_F(ClientLimitsTest, OneUserNeverTakesThePlacesKeptForOthers) {
    const ShareCase cases[] = {
        // The per-user limit leaves room: it is the share.
        {100, 10, 10, "too many registered clients of its user (10) user="},
        // A per-user limit as large as the table still leaves a quarter.
        {16, 16, 12, "too many registered clients of its user (12; 4 of the 16 places are kept for other users)"},
        {2048, 65536, 1536, "(1536; 512 of the 2048 places are kept for other users)"},
        // The smallest table: one place each.
        {2, 5, 1, "(1; 1 of the 2 places are kept for other users)"},
    };
    for (const ShareCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.maxClients) + " in all, " + std::to_string(c.maxClientsPerUser) + " per user");
        table.forgetAll();
        options.maxClients = c.maxClients;
        options.maxClientsPerUser = c.maxClientsPerUser;
        EXPECT_EQ(ClientTable::placesOfOneUser(options), c.ofOneUser);
        EXPECT_EQ(addClients(Alice, 1000, c.maxClients), c.ofOneUser);
        EXPECT_NE(lastRefusal.find(c.refusal), std::string::npos) << lastRefusal;
        // Another user takes what is left, up to its own share.
        const size_t left = c.maxClients - c.ofOneUser;
        const size_t forBob = left < c.ofOneUser ? left : c.ofOneUser;
        EXPECT_EQ(addClients(Bob, 50000, c.maxClients), forBob) << lastRefusal;
    }
}

TEST_F(ClientLimitsTest, AFullTableRefusesEveryUserWithItsSize) {
    options.maxClients = 16;
    options.maxClientsPerUser = 8;
    EXPECT_EQ(addClients(Alice, 1000, 16), 8u);
    EXPECT_EQ(addClients(Bob, 2000, 16), 8u);
    EXPECT_EQ(addClients(Carol, 3000, 1), 0u);
    EXPECT_NE(lastRefusal.find("too many registered clients (16)"), std::string::npos) << lastRefusal;
    // A place that frees is anyone's again.
    table.forget(table.find(1)->id(), nullptr);
    EXPECT_EQ(addClients(Carol, 3000, 1), 1u) << lastRefusal;
}

}  // namespace
