// The main of every test program: GoogleTest, with a deadline for each test
// that ends its waits a minute before CTest would end the program.
#include <gtest/gtest.h>

#include "tests/support/Deadline.h"

#ifndef ZEFR_TEST_TIMEOUT_SECONDS
#define ZEFR_TEST_TIMEOUT_SECONDS 300
#endif

namespace {

// Leaves the test this long after its waits have given up, to end its
// children and report.
constexpr DWORD ReportingMarginMilliseconds = 60000;

class DeadlinePerTest : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        zefr_test::startTestDeadline(ZEFR_TEST_TIMEOUT_SECONDS * 1000 - ReportingMarginMilliseconds);
    }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new DeadlinePerTest);
    return RUN_ALL_TESTS();
}
