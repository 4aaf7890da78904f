// The C++ layer's context wrappers: the guard of an attachment names it for
// its life and no longer, leaves one that another part named, and the
// wrappers pass their arguments on as the C exports take them.
#include <gtest/gtest.h>

#include <utility>

#include "tests/context/ContextTestSupport.h"
#include "zefrInterface.hpp"

using namespace zefr_test;

namespace {

TEST_F(ContextTest, AnAttachmentGuardNamesItsFileForItsLifeOnly) {
    {
        zefr::Attachment log(L"C:\\logs\\guarded.log");
        ASSERT_TRUE(log);
        EXPECT_EQ(streamsNow()->attachments.header.count, 1u);
        // Moved, it is named once and removed once.
        zefr::Attachment moved(std::move(log));
        EXPECT_FALSE(log);
        EXPECT_TRUE(moved);
        EXPECT_EQ(streamsNow()->attachments.header.count, 1u);
    }
    EXPECT_EQ(streamsNow()->attachments.header.count, 0u);

    // Named already by another part of the process: the guard leaves it.
    ASSERT_EQ(zefr_addAttachment(L"C:\\logs\\shared.log"), S_OK);
    {
        zefr::Attachment again(L"C:\\logs\\shared.log");
        EXPECT_EQ(again.result(), S_FALSE);
    }
    EXPECT_EQ(streamsNow()->attachments.header.count, 1u);
    EXPECT_EQ(zefr::Attachment(L"relative.log").result(), E_INVALIDARG);
}

TEST_F(ContextTest, TheWrappersSetWhatTheExportsSet) {
    EXPECT_EQ(zefr::setEnvironment(L"qa"), S_OK);
    EXPECT_EQ(zefr::setRelease(L"app@9"), S_OK);
    EXPECT_EQ(zefr::setUserId(L"u"), S_OK);
    EXPECT_EQ(zefr::setTag(L"k", L"v"), S_OK);
    EXPECT_EQ(zefr::addBreadcrumb(L"c", L"m", zefr::BreadcrumbLevel::Error), S_OK);
    EXPECT_EQ(zefr::allowSending(zefr::Sending::UserIdAndBreadcrumbs), S_OK);
    EXPECT_EQ(zefr::requireConsent(), S_OK);
    EXPECT_EQ(zefr::setConsent(zefr::Consent::Given), S_OK);
    auto records = streamsNow();
    EXPECT_EQ(textOf(records->context.environment), L"qa");
    EXPECT_EQ(textOf(records->context.release), L"app@9");
    EXPECT_EQ(textOf(records->context.userId), L"u");
    EXPECT_EQ(records->context.flags, ZEFR_CONTEXT_SEND_USER_ID | ZEFR_CONTEXT_SEND_BREADCRUMBS |
                                          ZEFR_CONTEXT_CONSENT_REQUIRED | ZEFR_CONTEXT_CONSENT_GIVEN);
    ASSERT_EQ(records->breadcrumbs.header.count, 1u);
    EXPECT_EQ(records->breadcrumbs.entries[0].level, ZEFR_BREADCRUMB_ERROR);
    EXPECT_EQ(zefr::removeTag(L"k"), S_OK);
    EXPECT_STREQ(zefr::resultName(ZEFR_E_CONTEXT_BUSY), L"ZEFR_E_CONTEXT_BUSY");
}

}  // namespace
