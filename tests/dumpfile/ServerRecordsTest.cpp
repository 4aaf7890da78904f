// Records that the host hands in, out of range, beside the real crash
// server: the library checks them before the server reads them.
#include <gtest/gtest.h>

#include "DumpFileHostRun.h"
#include "tests/support/ServerProcess.h"

using namespace zefr_test;

TEST(HostRecordsBesideTheServer, OutOfRangeFieldsAreClampedOrRefused) {
    ServerProcess server;
    ASSERT_TRUE(server.started());
    ASSERT_FALSE(server.waitForLog("ready pid=").empty()) << server.log();
    TemporaryDirectory dumps;
    checkRecordCases(dumps.path(), true);
    EXPECT_TRUE(server.running()) << server.log();
}
