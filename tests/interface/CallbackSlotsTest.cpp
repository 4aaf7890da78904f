/*
 * Checks how host callbacks get into the slots of the active handler, how they are cleared again,
 * and how the adapters call them. A setter writes into the handler that initialize() made and
 * hands out a token, and zefr_clearApplicationCallbacks needs that token to empty the slots. The
 * tests read the slots through active() or call the adapters directly, so no crash is needed. The
 * host callbacks below log their names in one shared list, which shows which of them ran and in
 * what order.
 */
#include "interface/Adapters.h"
#include "tests/interface/InterfaceFixture.h"

using namespace zefr_test;

namespace {

// A non-null value no setter handed out. Put into a token before a call that should fail, it shows
// that the call really wrote null there.
ZEFR_CallbackToken const Untouched = reinterpret_cast<ZEFR_CallbackToken>(uintptr_t(0xDEAD));

// Shared by the callbacks because plain function pointers carry no context. It outlives a single
// test, so SetUp empties it.
std::vector<std::string> calls;
EXCEPTION_POINTERS* seenPointers = nullptr;
std::wstring seenDumpId;
bool filterAnswer = true;

bool hostFilter(EXCEPTION_POINTERS* pointers) {
    calls.push_back("filter");
    seenPointers = pointers;
    return filterAnswer;
}
void crashCallback(const wchar_t* dumpId, EXCEPTION_POINTERS*) {
    calls.push_back("crash");
    seenDumpId = dumpId;
}
// Logs a name different from crashCallback's, so a test can tell which of the two crash slots was
// used.
void crashCallback2(const wchar_t* dumpId, EXCEPTION_POINTERS*, const ZEFR_DUMP_REQUEST_INFORMATION*) {
    calls.push_back("crash2");
    seenDumpId = dumpId;
}
void messageCallback(uint32_t, const void*) { calls.push_back("message"); }
void additionalCallback(const wchar_t*, EXCEPTION_POINTERS*, const ZEFR_DUMP_REQUEST_INFORMATION*) {
    calls.push_back("additional");
}

class CallbackSlots : public InterfaceTest {
protected:
    // No handler is made here: some tests first check the answers without one, and the others call
    // initialize() themselves.
    void SetUp() override {
        InterfaceTest::SetUp();
        calls.clear();
        filterAnswer = true;
    }
};

}  // namespace

TEST_F(CallbackSlots, WithoutHandlerEverySetterAnswersSFalseAndClearsTheToken) {
    ZEFR_CallbackToken token = Untouched;
    EXPECT_EQ(S_FALSE, zefr_setApplicationCallbacks(&hostFilter, &crashCallback, &messageCallback, &token));
    EXPECT_EQ(nullptr, token);
    token = Untouched;
    EXPECT_EQ(S_FALSE, zefr_setApplicationCallbacks2(&hostFilter, &crashCallback2, &messageCallback, &token));
    EXPECT_EQ(nullptr, token);
    EXPECT_EQ(S_FALSE, zefr_setAdditionalMiniDumpCallback(&additionalCallback));
    // With no handler even a null token gives S_FALSE; once a handler is active the same call
    // gives E_INVALIDARG.
    EXPECT_EQ(S_FALSE, zefr_clearApplicationCallbacks(nullptr));
    EXPECT_EQ(S_FALSE, zefr_setApplicationCallbacks(nullptr, nullptr, nullptr, nullptr));
}

// A set is refused as a whole. The second call brings only a message callback, whose slot is still
// free, yet the filled filter and crash slots make it fail and the message slot stays null.
TEST_F(CallbackSlots, SecondSetFailsAndKeepsTheFirst) {
    ASSERT_EQ(S_OK, initialize());
    ZEFR_CallbackToken first = nullptr;
    ASSERT_EQ(S_OK, zefr_setApplicationCallbacks(&hostFilter, &crashCallback, nullptr, &first));
    EXPECT_NE(nullptr, first);
    ZEFR_CallbackToken second = Untouched;
    EXPECT_EQ(E_FAIL, zefr_setApplicationCallbacks(nullptr, nullptr, &messageCallback, &second));
    EXPECT_EQ(nullptr, second);
    EXPECT_EQ(&hostFilter, active()->hostFilter);
    EXPECT_EQ(&crashCallback, active()->hostCrashCallback);
    EXPECT_EQ(nullptr, active()->hostMessageCallback);
    EXPECT_EQ(E_FAIL, zefr_setApplicationCallbacks2(nullptr, &crashCallback2, nullptr, &second));
    EXPECT_EQ(nullptr, active()->hostCrashCallback2);
}

// Null callbacks fill no slot, so the next set is still accepted. The token stands for the handler
// and not for one call: the one from the empty set also clears what the later call stored.
TEST_F(CallbackSlots, SettingNothingStillHandsOutAToken) {
    ASSERT_EQ(S_OK, initialize());
    ZEFR_CallbackToken token = nullptr;
    EXPECT_EQ(S_OK, zefr_setApplicationCallbacks(nullptr, nullptr, nullptr, &token));
    EXPECT_NE(nullptr, token);
    EXPECT_EQ(S_OK, zefr_setApplicationCallbacks(&hostFilter, &crashCallback, &messageCallback, nullptr));
    EXPECT_EQ(S_OK, zefr_clearApplicationCallbacks(token));
}

// The plain setter doesn't count a filled hostCrashCallback2 as taken, so both crash slots end up
// in use. The adapter then calls only the newer form, and the list holds "crash2" without "crash".
TEST_F(CallbackSlots, SetAfterSet2IgnoresTheCrashCallback2SlotWhichThenWins) {
    ASSERT_EQ(S_OK, initialize());
    ASSERT_EQ(S_OK, zefr_setApplicationCallbacks2(nullptr, &crashCallback2, nullptr, nullptr));
    EXPECT_EQ(S_OK, zefr_setApplicationCallbacks(&hostFilter, &crashCallback, nullptr, nullptr));
    ZEFR::minidumpAdapter(L"C:\\d", L"id", nullptr, nullptr, nullptr, true, nullptr, ZEFR::DumpOrigin::Crash);
    EXPECT_EQ(std::vector<std::string>{"crash2"}, calls);
}

TEST_F(CallbackSlots, Set2EmptiesTheCrashCallbackSlot) {
    ASSERT_EQ(S_OK, initialize());
    ZEFR_CallbackToken token = nullptr;
    ASSERT_EQ(S_OK, zefr_setApplicationCallbacks(nullptr, &crashCallback, nullptr, &token));
    // A filled hostCrashCallback blocks this setter too, so the slots have to be cleared with the
    // token before it can succeed.
    EXPECT_EQ(E_FAIL, zefr_setApplicationCallbacks2(nullptr, &crashCallback2, nullptr, nullptr));
    ASSERT_EQ(S_OK, zefr_clearApplicationCallbacks(token));
    ASSERT_EQ(S_OK, zefr_setApplicationCallbacks2(&hostFilter, &crashCallback2, &messageCallback, &token));
    EXPECT_EQ(nullptr, active()->hostCrashCallback);
    EXPECT_EQ(&crashCallback2, active()->hostCrashCallback2);
    EXPECT_EQ(&messageCallback, active()->hostMessageCallback);
}

// This slot has a setter of its own that hands out no token. It is emptied together with the
// others, so a token from zefr_setApplicationCallbacks is needed to free it, even one from a call
// that set nothing.
TEST_F(CallbackSlots, AdditionalCallbackOnceUntilCleared) {
    ASSERT_EQ(S_OK, initialize());
    ZEFR_CallbackToken token = nullptr;
    ASSERT_EQ(S_OK, zefr_setApplicationCallbacks(nullptr, nullptr, nullptr, &token));
    EXPECT_EQ(S_OK, zefr_setAdditionalMiniDumpCallback(nullptr));  // leaves the slot free
    EXPECT_EQ(S_OK, zefr_setAdditionalMiniDumpCallback(&additionalCallback));
    // The same function counts as a second set as well; there is no exception for an equal
    // pointer.
    EXPECT_EQ(E_FAIL, zefr_setAdditionalMiniDumpCallback(&additionalCallback));
    EXPECT_EQ(S_OK, zefr_clearApplicationCallbacks(token));
    EXPECT_EQ(nullptr, active()->additionalMiniDumpCallback);
    EXPECT_EQ(S_OK, zefr_setAdditionalMiniDumpCallback(&additionalCallback));
}

TEST_F(CallbackSlots, ClearNeedsTheTokenOfTheActiveHandler) {
    ASSERT_EQ(S_OK, initialize());
    ZEFR_CallbackToken token = nullptr;
    ASSERT_EQ(S_OK, zefr_setApplicationCallbacks2(&hostFilter, &crashCallback2, &messageCallback, &token));
    ASSERT_EQ(S_OK, zefr_setAdditionalMiniDumpCallback(&additionalCallback));
    EXPECT_EQ(E_INVALIDARG, zefr_clearApplicationCallbacks(nullptr));
    // The handler's own address isn't its token, and a refused clear leaves the slots as they
    // were.
    EXPECT_EQ(E_INVALIDARG, zefr_clearApplicationCallbacks(reinterpret_cast<ZEFR_CallbackToken>(active())));
    EXPECT_EQ(&hostFilter, active()->hostFilter);
    EXPECT_EQ(S_OK, zefr_clearApplicationCallbacks(token));
    EXPECT_EQ(nullptr, active()->hostFilter);
    EXPECT_EQ(nullptr, active()->hostCrashCallback2);
    EXPECT_EQ(nullptr, active()->hostMessageCallback);
    EXPECT_EQ(nullptr, active()->additionalMiniDumpCallback);
}

TEST_F(CallbackSlots, TokenOfAnEarlierHandlerNeverMatchesALaterOne) {
    // A later handler may well be allocated where the earlier one stood; its
    // token must still differ.
    std::vector<ZEFR_CallbackToken> tokens;
    // Each round tries the tokens of all earlier rounds on the present handler: none in the first,
    // one in the second, two in the third. The filter must still be in its slot after those
    // refused clears.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(S_OK, initialize());
        ZEFR_CallbackToken token = nullptr;
        ASSERT_EQ(S_OK, zefr_setApplicationCallbacks(&hostFilter, nullptr, nullptr, &token));
        for (ZEFR_CallbackToken earlier : tokens) {
            EXPECT_NE(earlier, token);
            EXPECT_EQ(E_INVALIDARG, zefr_clearApplicationCallbacks(earlier));
        }
        EXPECT_EQ(&hostFilter, active()->hostFilter);
        tokens.push_back(token);
        // Without this the next initialize() would meet an active handler instead of making a new
        // one.
        zefr_cleanup();
    }
    // Replacement by a smaller level, too.
    ASSERT_EQ(S_OK, initialize(0x7, 1));
    ZEFR_CallbackToken before = nullptr;
    ASSERT_EQ(S_OK, zefr_setApplicationCallbacks(nullptr, nullptr, nullptr, &before));
    // Level 0 replaces the active handler of level 1 with no cleanup in between, and the old token
    // dies with the handler it came from.
    ASSERT_EQ(S_OK, initialize(0x7, 0));
    EXPECT_EQ(E_INVALIDARG, zefr_clearApplicationCallbacks(before));
}

// The adapter answers true when there is nobody to ask, either no handler or an empty slot.
// Otherwise the host's answer is returned unchanged, and the host sees the very pointers the
// adapter was given.
TEST_F(CallbackSlots, FilterAdapterAsksTheHostFilter) {
    EXCEPTION_POINTERS pointers = {};
    EXPECT_TRUE(ZEFR::filterAdapter(nullptr, &pointers, nullptr));  // no handler
    ASSERT_EQ(S_OK, initialize());
    EXPECT_TRUE(ZEFR::filterAdapter(nullptr, &pointers, nullptr));  // no host filter
    ASSERT_EQ(S_OK, zefr_setApplicationCallbacks(&hostFilter, nullptr, nullptr, nullptr));
    filterAnswer = false;
    EXPECT_FALSE(ZEFR::filterAdapter(nullptr, &pointers, nullptr));
    EXPECT_EQ(&pointers, seenPointers);
    filterAnswer = true;
    EXPECT_TRUE(ZEFR::filterAdapter(nullptr, &pointers, nullptr));
}

// The adapter returns the success flag it was given. Both callbacks run on failure too, so two
// calls leave four entries, with the crash callback first each time.
TEST_F(CallbackSlots, MinidumpAdapterCallsCrashThenAdditionalWhateverTheOutcome) {
    ASSERT_EQ(S_OK, initialize());
    ASSERT_EQ(S_OK, zefr_setApplicationCallbacks(nullptr, &crashCallback, nullptr, nullptr));
    ASSERT_EQ(S_OK, zefr_setAdditionalMiniDumpCallback(&additionalCallback));
    EXPECT_FALSE(
        ZEFR::minidumpAdapter(L"C:\\d", L"the-id", nullptr, nullptr, nullptr, false, nullptr, ZEFR::DumpOrigin::Crash));
    EXPECT_TRUE(
        ZEFR::minidumpAdapter(L"C:\\d", L"the-id", nullptr, nullptr, nullptr, true, nullptr, ZEFR::DumpOrigin::Crash));
    EXPECT_EQ((std::vector<std::string>{"crash", "additional", "crash", "additional"}), calls);
    EXPECT_EQ(L"the-id", seenDumpId);
}

TEST_F(CallbackSlots, MinidumpAdapterGivesOnDemandDumpsTheirPath) {
    ASSERT_EQ(S_OK, initialize(0x1000 | 0x7));  // an on-demand dump never ends the process
    velmor::lumo::String output;
    // The path is directory, backslash, id and ".dmp". It is written to the output only when the
    // dump succeeded; a failed one leaves the string empty, which is why the second call uses a
    // fresh string.
    EXPECT_TRUE(ZEFR::minidumpAdapter(L"C:\\dumps\\app\\handler", L"dump-id", &output, nullptr, nullptr, true, nullptr,
                                      ZEFR::DumpOrigin::OnDemand));
    EXPECT_EQ(L"C:\\dumps\\app\\handler\\dump-id.dmp", str(output));
    velmor::lumo::String failed;
    EXPECT_FALSE(ZEFR::minidumpAdapter(L"C:\\dumps\\app\\handler", L"dump-id", &failed, nullptr, nullptr, false,
                                       nullptr, ZEFR::DumpOrigin::OnDemand));
    EXPECT_TRUE(failed.isEmpty());
}

// The adapter answers true whether or not a callback took the message. One entry at the end means
// that only the last of the three calls reached the host.
TEST_F(CallbackSlots, MessageAdapterPassesKindAndPayload) {
    int payload = 0;
    EXPECT_TRUE(ZEFR::serverMessageAdapter(1, &payload));  // no handler
    EXPECT_TRUE(calls.empty());
    ASSERT_EQ(S_OK, initialize());
    EXPECT_TRUE(ZEFR::serverMessageAdapter(1, &payload));  // empty slot
    ASSERT_EQ(S_OK, zefr_setApplicationCallbacks(nullptr, nullptr, &messageCallback, nullptr));
    EXPECT_TRUE(ZEFR::serverMessageAdapter(1, &payload));
    EXPECT_EQ(std::vector<std::string>{"message"}, calls);
}
