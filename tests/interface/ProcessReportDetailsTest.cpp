/*
 * Checks how zefr_getProcessReportDetails splits the active handler's dump directory into the base
 * directory and the identifier, and adds the id of the next dump. One size applies to all the
 * buffers, so the tests also cover how each text is cut to it. The last test covers
 * zefr_sendMessageToServer, which answers 0 when there is no server.
 */
#include <cwchar>

#include "handler/Identifier.h"
#include "tests/interface/InterfaceFixture.h"

using namespace zefr_test;

namespace {

class ProcessReportDetails : public InterfaceTest {
protected:
    std::wstring identifier() const { return str(ZEFR::identifierText(active()->identifier())); }
};

}  // namespace

TEST_F(ProcessReportDetails, ArgumentsAreCheckedBeforeAnythingIsWritten) {
    ASSERT_EQ(S_OK, initialize());
    // The X filling makes any write visible: a refused call must leave all seven in place, while a
    // call without a handler clears the first.
    wchar_t directory[8] = L"XXXXXXX", report[8] = L"XXXXXXX", dumpId[8] = L"XXXXXXX";
    EXPECT_EQ(E_POINTER, zefr_getProcessReportDetails(nullptr, report, dumpId, 8));
    EXPECT_EQ(E_POINTER, zefr_getProcessReportDetails(directory, nullptr, dumpId, 8));
    EXPECT_EQ(E_INVALIDARG, zefr_getProcessReportDetails(directory, report, dumpId, 0));
    EXPECT_EQ(std::wstring(L"XXXXXXX"), std::wstring(directory));
    EXPECT_EQ(std::wstring(L"XXXXXXX"), std::wstring(report));
    EXPECT_EQ(std::wstring(L"XXXXXXX"), std::wstring(dumpId));
}

TEST_F(ProcessReportDetails, WithoutHandlerSFalseAndEmptyBuffers) {
    wchar_t directory[8] = L"XXXXXXX", report[8] = L"XXXXXXX", dumpId[8] = L"XXXXXXX";
    EXPECT_EQ(S_FALSE, zefr_getProcessReportDetails(directory, report, dumpId, 8));
    EXPECT_EQ(L'\0', directory[0]);
    EXPECT_EQ(L'\0', report[0]);
    EXPECT_EQ(L'\0', dumpId[0]);
}

TEST_F(ProcessReportDetails, SplitsTheHandlerDumpDirectoryWithOrWithoutTrailingBackslash) {
    for (const std::wstring& given : {directory_.path(), directory_.path() + L"\\"}) {
        ASSERT_EQ(S_OK, zefr_initializeApplication2(given.c_str(), record_.get(), 21568, 0, 7, false, 1));
        wchar_t directory[MAX_PATH], report[64], dumpId[64];
        ASSERT_EQ(S_OK, zefr_getProcessReportDetails(directory, report, dumpId, 64));
        EXPECT_EQ(identifier(), std::wstring(report));
        EXPECT_EQ(str(active()->nextDumpId()), std::wstring(dumpId));
        // The shared size of 64 may have cut the directory above, so it is asked for again with
        // MAX_PATH. This call also shows that the dump id buffer may be null, unlike the other
        // two.
        wchar_t wide[MAX_PATH];
        ASSERT_EQ(S_OK, zefr_getProcessReportDetails(wide, report, nullptr, MAX_PATH));
        EXPECT_EQ(directory_.path(), std::wstring(wide));
        // Ends the round's handler; otherwise the second directory would meet a level 1 handler
        // and get S_FALSE.
        zefr_cleanup();
    }
}

TEST_F(ProcessReportDetails, SharedSizeCutsEveryText) {
    ASSERT_EQ(S_OK, initialize());
    wchar_t directory[10], report[10], dumpId[10];
    ASSERT_EQ(S_OK, zefr_getProcessReportDetails(directory, report, dumpId, 10));
    // Size 10 gives nine characters and the terminating null, and the result is still S_OK, so the
    // caller is not told of the cut.
    EXPECT_EQ(directory_.path().substr(0, 9), std::wstring(directory));
    EXPECT_EQ(identifier().substr(0, 9), std::wstring(report));
    EXPECT_EQ(str(active()->nextDumpId()).substr(0, 9), std::wstring(dumpId));
    // Size 1 is the smallest accepted one and leaves room for the terminator alone.
    ASSERT_EQ(S_OK, zefr_getProcessReportDetails(directory, report, dumpId, 1));
    EXPECT_EQ(L'\0', directory[0]);
    EXPECT_EQ(L'\0', report[0]);
    EXPECT_EQ(L'\0', dumpId[0]);
}

TEST_F(ProcessReportDetails, SendMessageAnswersZeroWithoutAServer) {
    int payload[5] = {};
    EXPECT_EQ(0u, zefr_sendMessageToServer(1, payload));
    ASSERT_EQ(S_OK, initialize());
    EXPECT_EQ(0u, zefr_sendMessageToServer(1, payload));
    EXPECT_EQ(0u, zefr_sendMessageToServer(8, nullptr));
}
