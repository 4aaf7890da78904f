// The client table shares its room out by user: one user's processes fill
// their own share only, and the table as a whole keeps its cap.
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

class FairShareTest : public ::testing::Test {
protected:
    FairShareTest()
        : log(true),
          context(options, log),
          operations(nullptr),
          scheduler(context, table),
          table(context, operations, scheduler) {}

    // Adds clients of one user, MaximumClientsPerProcess per process, from
    // process ids upward of firstProcess; returns how many were taken.
    size_t addClients(const std::wstring& user, DWORD firstProcess, size_t count) {
        size_t taken = 0;
        for (size_t i = 0; i < count; ++i) {
            const DWORD process = firstProcess + static_cast<DWORD>(i / ClientTable::MaximumClientsPerProcess);
            std::string refusal;
            if (table.add(process, user, refusal) != nullptr) ++taken;
        }
        return taken;
    }

    ServerOptions options;
    ServerLog log;
    ServerContext context;
    OverlappedOperations operations;
    DumpScheduler scheduler;
    ClientTable table;
};

const std::wstring Alice = L"S-1-5-21-1111-2222-3333-1001";
const std::wstring Bob = L"S-1-5-21-1111-2222-3333-1002";

static_assert(ClientTable::MaximumClientsPerUser < ClientTable::MaximumClients, "one user never fills the table");

TEST_F(FairShareTest, OneUsersProcessesLeaveRoomForAnother) {
    // Far more processes of one user than its share.
    EXPECT_EQ(addClients(Alice, 1000, ClientTable::MaximumClients), ClientTable::MaximumClientsPerUser);
    std::string refusal;
    EXPECT_EQ(table.add(9000, Alice, refusal), nullptr);
    EXPECT_NE(refusal.find("of its user"), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("S-1-5-21-1111-2222-3333-1001"), std::string::npos) << refusal;
    // Another user registers as though the first were not there.
    ClientConnection* bob = table.add(9001, Bob, refusal);
    ASSERT_NE(bob, nullptr) << refusal;
    EXPECT_TRUE(refusal.empty()) << refusal;
    EXPECT_EQ(bob->registration.userSid, Bob);
    // A place the first user frees is the first user's again.
    ClientConnection* first = table.find(1);
    ASSERT_NE(first, nullptr);
    table.forget(first->id(), nullptr);
    EXPECT_NE(table.add(9000, Alice, refusal), nullptr) << refusal;
}

TEST_F(FairShareTest, TableAndProcessKeepTheirCaps) {
    const size_t users = ClientTable::MaximumClients / ClientTable::MaximumClientsPerUser;
    for (size_t u = 0; u < users; ++u)
        EXPECT_EQ(addClients(L"S-1-5-21-9-" + std::to_wstring(u), static_cast<DWORD>(1000 + 100 * u),
                             ClientTable::MaximumClientsPerUser),
                  ClientTable::MaximumClientsPerUser);
    EXPECT_EQ(table.size(), ClientTable::MaximumClients);
    std::string refusal;
    EXPECT_EQ(table.add(50000, L"S-1-5-21-9-new", refusal), nullptr);
    EXPECT_NE(refusal.find("too many registered clients (" + std::to_string(ClientTable::MaximumClients) + ")"),
              std::string::npos)
        << refusal;

    // One process still has its own cap below its user's.
    table.forgetAll();
    EXPECT_EQ(addClients(Bob, 7, ClientTable::MaximumClientsPerProcess), ClientTable::MaximumClientsPerProcess);
    EXPECT_EQ(table.add(7, Bob, refusal), nullptr);
    EXPECT_NE(refusal.find("of its process"), std::string::npos) << refusal;
}

}  // namespace
