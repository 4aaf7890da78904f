/*
 * Checks that a scope object keeps invalid CRT parameters away from the process-wide handler on
 * its own thread, while the call still fails with EINVAL. The fixture installs a handler that
 * counts, copyFromNull() provokes it, and the tests compare the count during, after and beside a
 * scope.
 */
#include "velmor/lumo/osdep/QuietInvalidParameterScope.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>
#include <thread>

using velmor::lumo::osdep::QuietInvalidParameterScope;

namespace {

int processHandlerCalls = 0;

// Returning lets the failing CRT call go on to its error result; the default handler would end the
// process.
void __cdecl countProcessHandlerCall(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int, uintptr_t) {
    ++processHandlerCalls;
}

// A CRT call with an invalid parameter; it reports EINVAL once a handler returns.
errno_t copyFromNull() {
    wchar_t buffer[2];
    return wcscpy_s(buffer, 2, nullptr);
}

class QuietInvalidParameterScopeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The counter is a global shared by the tests, so each starts from zero.
        processHandlerCalls = 0;
        previous_ = _set_invalid_parameter_handler(&countProcessHandlerCall);
    }
    void TearDown() override { _set_invalid_parameter_handler(previous_); }

private:
    _invalid_parameter_handler previous_ = nullptr;
};

}  // namespace

TEST_F(QuietInvalidParameterScopeTest, CallsFailWithoutTheProcessHandler) {
    {
        QuietInvalidParameterScope quiet;
        EXPECT_EQ(EINVAL, copyFromNull());
    }
    EXPECT_EQ(0, processHandlerCalls);
}

TEST_F(QuietInvalidParameterScopeTest, ProcessHandlerIsBackAfterwards) {
    { QuietInvalidParameterScope quiet; }
    EXPECT_EQ(EINVAL, copyFromNull());
    EXPECT_EQ(1, processHandlerCalls);
}

TEST_F(QuietInvalidParameterScopeTest, NestedScopesUnwindInOrder) {
    {
        QuietInvalidParameterScope outer;
        { QuietInvalidParameterScope inner; }
        copyFromNull();
        EXPECT_EQ(0, processHandlerCalls) << "the outer scope still holds";
    }
    copyFromNull();
    EXPECT_EQ(1, processHandlerCalls);
}

TEST_F(QuietInvalidParameterScopeTest, OtherThreadsKeepTheProcessHandler) {
    QuietInvalidParameterScope quiet;
    // This thread has no scope of its own, so its call is counted; join() puts the increment
    // before the read.
    std::thread other([] { copyFromNull(); });
    other.join();
    EXPECT_EQ(1, processHandlerCalls);
}
