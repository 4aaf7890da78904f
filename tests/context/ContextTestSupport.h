// What the report context tests share: the process's store back to a new
// process's state around each case, and the streams a dump would carry now.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/ContextStreams.h"
#include "handler/ContextStore.h"

namespace zefr_test {

class ContextTest : public ::testing::Test {
protected:
    void SetUp() override { ZEFR::ContextStore::process().clearForTests(); }
    void TearDown() override { ZEFR::ContextStore::process().clearForTests(); }

    // The streams an in-process dump would carry now.
    static std::unique_ptr<ZEFR::ContextStreamRecords> streamsNow() {
        auto records = std::make_unique<ZEFR::ContextStreamRecords>();
        EXPECT_TRUE(
            ZEFR::fillContextStreams(ZEFR::LiveContextEntries(ZEFR::ContextStore::process().block()), *records));
        return records;
    }
};

inline std::wstring textOf(const wchar_t* field) { return std::wstring(field); }

}  // namespace zefr_test
