/*
 * Exercises the list of restore callbacks that the exports change and preDumpAdapter() runs. Each
 * callback appends its mark to one shared string, so a single comparison shows which ones ran, how
 * often and in what order. A test first makes a handler active, since registering is refused
 * without one, and then calls preDumpAdapter() directly instead of causing a dump. The list is not
 * tied to one handler: it outlives cleanup and replacement.
 */
#include <stdexcept>

#include "interface/Adapters.h"
#include "interface/RestoreCallbackList.h"
#include "tests/interface/InterfaceFixture.h"

using namespace zefr_test;

namespace {

std::string ran;

// This and the next two read a character through the context, so they must be registered with a
// valid pointer and not with null.
void restoreA(void* context) { ran += *static_cast<const char*>(context); }
void restoreB(void* context) { ran += *static_cast<const char*>(context); }
void restoreC(void* context) { ran += *static_cast<const char*>(context); }
void restoreThrowing(void*) {
    // The mark is added before the throw, to prove that the callback was reached.
    ran += "!";
    throw std::runtime_error("restore failed");
}
void restoreD(void*) { ran += "D"; }
// Try to change the list while it is being run; "=" when refused.
void restoreRemovingB(void*) {
    // "R" alone would mean that the removal was not refused with the expected code.
    ran += "R";
    if (zefr_unregisterApplicationRestoreCallback(&restoreB) == ZEFR_E_INSIDE_CALLBACK) ran += "=";
}
void restoreAddingD(void*) {
    ran += "+";
    if (zefr_registerApplicationRestoreCallback(&restoreD, nullptr) == ZEFR_E_INSIDE_CALLBACK) ran += "=";
}

// The list hands these addresses out long after registration, so they need to live as long as the
// program.
char letterA = 'A', letterB = 'B', letterC = 'C', letterX = 'X';

class RestoreCallbacks : public InterfaceTest {
protected:
    void SetUp() override {
        InterfaceTest::SetUp();
        // The string is global and would otherwise still hold the marks of the test before.
        ran.clear();
    }
};

}  // namespace

TEST_F(RestoreCallbacks, ArgumentsAndResults) {
    // Null is refused as an invalid argument even without a handler; a valid callback gets S_FALSE
    // in the same state.
    EXPECT_EQ(E_INVALIDARG, zefr_registerApplicationRestoreCallback(nullptr, nullptr));
    EXPECT_EQ(E_INVALIDARG, zefr_unregisterApplicationRestoreCallback(nullptr));
    EXPECT_EQ(S_FALSE, zefr_registerApplicationRestoreCallback(&restoreA, &letterA));
    EXPECT_EQ(S_FALSE, zefr_unregisterApplicationRestoreCallback(&restoreA));
    ASSERT_EQ(S_OK, initialize());
    // Also shows that the registration answered with S_FALSE above left nothing in the list.
    EXPECT_EQ(E_FAIL, zefr_unregisterApplicationRestoreCallback(&restoreA));
    EXPECT_EQ(S_OK, registerRestore(&restoreA, &letterA));
    EXPECT_EQ(E_FAIL, registerRestore(&restoreA, &letterX));  // the context is not compared
    EXPECT_EQ(S_OK, zefr_unregisterApplicationRestoreCallback(&restoreA));
    EXPECT_EQ(E_FAIL, zefr_unregisterApplicationRestoreCallback(&restoreA));
}

TEST_F(RestoreCallbacks, RunInListOrderWithoutTheUnregisteredOne) {
    ASSERT_EQ(S_OK, initialize());
    ASSERT_EQ(S_OK, registerRestore(&restoreA, &letterA));
    ASSERT_EQ(S_OK, registerRestore(&restoreB, &letterB));
    ASSERT_EQ(S_OK, registerRestore(&restoreC, &letterC));
    // Taken from the middle, so that both neighbours must survive in their order.
    ASSERT_EQ(S_OK, zefr_unregisterApplicationRestoreCallback(&restoreB));
    ZEFR::preDumpAdapter();
    EXPECT_EQ("AC", ran);
}

TEST_F(RestoreCallbacks, OneThatThrowsDoesNotStopTheOthers) {
    ASSERT_EQ(S_OK, initialize());
    ASSERT_EQ(S_OK, registerRestore(&restoreA, &letterA));
    // Placed between two others, so the final "C" proves that the run went on after the exception.
    ASSERT_EQ(S_OK, registerRestore(&restoreThrowing, nullptr));
    ASSERT_EQ(S_OK, registerRestore(&restoreC, &letterC));
    ZEFR::preDumpAdapter();
    EXPECT_EQ("A!C", ran);
}

TEST_F(RestoreCallbacks, NothingRunsWithoutAnActiveHandler) {
    ASSERT_EQ(S_OK, initialize());
    ASSERT_EQ(S_OK, registerRestore(&restoreA, &letterA));
    // The entry stays in the list, as the next test shows; it is the absent handler that keeps it
    // from running.
    zefr_cleanup();
    ZEFR::preDumpAdapter();
    EXPECT_EQ("", ran);
}

TEST_F(RestoreCallbacks, ListSurvivesCleanupAndReplacement) {
    ASSERT_EQ(S_OK, initialize(0x7, 1));
    ASSERT_EQ(S_OK, registerRestore(&restoreA, &letterA));
    zefr_cleanup();
    ASSERT_EQ(S_OK, initialize(0x7, 1));
    // A lower level replaces the active handler. The single "A" then shows that the entry was
    // neither lost nor added twice.
    ASSERT_EQ(S_OK, initialize(0x7, 0));
    ZEFR::preDumpAdapter();
    EXPECT_EQ("A", ran);
}

// Inside a restore callback the list belongs to the run in progress (which
// may be a crash's, with the locks held elsewhere): changes are refused at
// once and the run goes on over the list as it was.
TEST_F(RestoreCallbacks, CallbackCannotChangeTheListWhileItRuns) {
    ASSERT_EQ(S_OK, initialize());
    ASSERT_EQ(S_OK, registerRestore(&restoreRemovingB, nullptr));
    ASSERT_EQ(S_OK, registerRestore(&restoreB, &letterB));
    ASSERT_EQ(S_OK, registerRestore(&restoreC, &letterC));
    ASSERT_EQ(S_OK, registerRestore(&restoreAddingD, nullptr));
    // restoreD is registered from inside a callback and not through registerRestore(), so it is
    // noted here by hand.
    registered_.push_back(&restoreD);
    ZEFR::preDumpAdapter();
    // "R=" is the refused removal, "BC" shows that B still ran, and "+=" is the refused addition,
    // with no "D" after it.
    EXPECT_EQ("R=BC+=", ran);
    EXPECT_EQ(4u, ZEFR::RestoreCallbackList::size());
    // Outside the run the same changes go through.
    ran.clear();
    EXPECT_EQ(S_OK, zefr_unregisterApplicationRestoreCallback(&restoreB));
    ZEFR::preDumpAdapter();
    // B is gone by now, yet its removal from inside the run still gives "=": being inside a
    // callback is checked before the list is searched.
    EXPECT_EQ("R=C+=", ran);
}

template <int N>
void restoreNumbered(void*) {
    // Gives one digit, so N has to stay between 0 and 9.
    ran += static_cast<char>('0' + N);
}

TEST_F(RestoreCallbacks, ManyEntriesKeepTheirOrder) {
    ASSERT_EQ(S_OK, initialize());
    // Enough to grow the list through several capacities.
    ZEFR_RestoreCallback const callbacks[] = {
        &restoreNumbered<0>, &restoreNumbered<1>, &restoreNumbered<2>, &restoreNumbered<3>,
        &restoreNumbered<4>, &restoreNumbered<5>, &restoreNumbered<6>, &restoreNumbered<7>,
    };
    for (ZEFR_RestoreCallback callback : callbacks) ASSERT_EQ(S_OK, registerRestore(callback, nullptr));
    // Removes the first entry and one further in; the other six must close up without changing
    // places.
    ASSERT_EQ(S_OK, zefr_unregisterApplicationRestoreCallback(callbacks[0]));
    ASSERT_EQ(S_OK, zefr_unregisterApplicationRestoreCallback(callbacks[5]));
    ZEFR::preDumpAdapter();
    EXPECT_EQ("123467", ran);
}
