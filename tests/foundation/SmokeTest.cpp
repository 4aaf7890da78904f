/*
 * Checks that the test program links, starts and can call Windows.
 */
#include <gtest/gtest.h>
#include <windows.h>
int velmorLumoPlaceholder();
TEST(Smoke, RunsUnderWindows) { EXPECT_EQ(1, velmorLumoPlaceholder()); EXPECT_NE(0u, GetCurrentProcessId()); }
