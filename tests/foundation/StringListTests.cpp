/*
 * Checks the list's growth, element access, copying and moving. Capacity is tested by exact
 * numbers, so a change of growth policy shows up here, and the other tests make sure that elements
 * stay intact when the storage is replaced or handed over.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "velmor/lumo/String.h"
#include "velmor/lumo/StringList.h"

using velmor::lumo::String;
using velmor::lumo::StringList;

TEST(StringList, GrowsToTwicePlusOne) {
    StringList list;
    EXPECT_EQ(0u, list.capacity());
    // A full list grows to 2 * capacity + 1: 0, 1, 3, 7, 15. The eighth append finds 7 places
    // taken and gets 15.
    const uint32_t expected[] = {1, 3, 3, 7, 7, 7, 7, 15};
    for (uint32_t i = 0; i < 8; ++i) {
        list.append(String(L"x"));
        EXPECT_EQ(i + 1, list.size());
        EXPECT_EQ(expected[i], list.capacity()) << "after " << i + 1;
    }
}

TEST(StringList, ReserveGivesExactlyWhatIsAsked) {
    StringList list;
    list.reserve(5);
    EXPECT_EQ(5u, list.capacity());
    // A smaller request leaves the capacity at 5.
    list.reserve(2);
    EXPECT_EQ(5u, list.capacity());
    for (int i = 0; i < 6; ++i) {
        list.append(String(L"y"));
    }
    // The sixth append finds 5 places taken, so the capacity becomes 2 * 5 + 1 = 11.
    EXPECT_EQ(11u, list.capacity());
}

TEST(StringList, ElementsSurviveGrowth) {
    StringList list;
    // Forty appends take the capacity through 1, 3, 7, 15, 31 and 63, so early elements pass
    // through several reallocations.
    for (int i = 0; i < 40; ++i) {
        list.append(String(std::to_wstring(i).c_str()));
    }
    ASSERT_EQ(40u, list.size());
    for (uint32_t i = 0; i < 40; ++i) {
        EXPECT_EQ(std::to_wstring(i), list[i].text());
    }
    uint32_t visited = 0;
    for (const String& s : list) {
        EXPECT_FALSE(s.isEmpty());
        ++visited;
    }
    EXPECT_EQ(40u, visited);
}

TEST(StringList, AppendingItsOwnElementWhileFull) {
    StringList list;
    list.append(String(L"first"));
    ASSERT_EQ(list.size(), list.capacity());
    // The list is full, so this append must replace the storage while its argument still refers to
    // an element in it.
    list.append(list[0]);
    list.append(std::move(list[1]));
    ASSERT_EQ(3u, list.size());
    EXPECT_STREQ(L"first", list[0].text());
    EXPECT_STREQ(L"first", list[2].text());
}

TEST(StringList, CopyAndMove) {
    StringList list;
    list.append(String(L"a"));
    list.append(String(L"b"));
    StringList copy(list);
    ASSERT_EQ(2u, copy.size());
    // Different addresses show that the copy's strings have their own storage.
    EXPECT_NE(list[0].text(), copy[0].text());
    EXPECT_STREQ(L"b", copy[1].text());
    StringList moved(std::move(list));
    EXPECT_EQ(0u, list.size());
    EXPECT_EQ(2u, moved.size());
    // The emptied list can be assigned to again.
    list = copy;
    EXPECT_STREQ(L"a", list[0].text());
    copy.clear();
    EXPECT_TRUE(copy.isEmpty());
    EXPECT_STREQ(L"a", list[0].text());
}
