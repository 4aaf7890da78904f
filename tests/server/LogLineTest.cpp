// A running server's log lines hold a client's texts without letting them
// end a field: a quote in an application's name, or in a control command,
// stays inside its field.
#include <gtest/gtest.h>

#include "ServerFixture.h"
#include "tests/support/PipeIo.h"
#include "tests/support/Text.h"

using namespace zefr_test;

namespace {

// The value of the first key="..." of the line, as a reader splits it.
std::string firstField(const std::string& line, const std::string& key) {
    const size_t start = line.find(" " + key + "=\"");
    if (start == std::string::npos) return "(no field)";
    const size_t from = start + key.size() + 3;
    const size_t end = line.find('"', from);
    return end == std::string::npos ? "(unterminated)" : line.substr(from, end - from);
}

TEST_F(CrashServerTest, AQuoteInAClientsApplicationNameStaysInItsField) {
    auto server = startServer();
    Registration forging = registration();
    forging.applicationName = L"app\" dump-directory=\"C:\\forged\\";
    RawClient client;
    std::string why;
    ASSERT_TRUE(client.registerWith(forging, why)) << why << server->log();
    const std::string line = server->waitForLog("registered " + pidText(GetCurrentProcessId()));
    ASSERT_FALSE(line.empty()) << server->log();
    EXPECT_EQ(firstField(line, "application"), "app%22 dump-directory=%22C:\\forged%5C") << line;
    EXPECT_EQ(firstField(line, "dump-directory"), narrowText(forging.dumpDirectory)) << line;
    EXPECT_EQ(line.find("C:\\forged\""), std::string::npos) << line;
}

TEST_F(CrashServerTest, AQuoteInAControlCommandStaysInItsField) {
    auto server = startServer();
    DWORD error = 0;
    BoundedPipe pipe = openMessagePipe(sessionMasterPipe() + L"_Control", 10000, error);
    ASSERT_TRUE(pipe) << "control pipe: error " << error << server->log();
    const std::string command = "status\" forged=\"1";
    ASSERT_TRUE(pipe.write(command.data(), static_cast<DWORD>(command.size()), 10000, "the command").ok());
    const std::string line = server->waitForLog("control pid=");
    ASSERT_FALSE(line.empty()) << server->log();
    EXPECT_EQ(firstField(line, "command"), "status%22 forged=%221") << line;
    EXPECT_EQ(line.find(" forged=\""), std::string::npos) << line;
}

}  // namespace
