// The context exports in this process: their results and refusal lines, and
// what the streams of a dump written now would hold.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/context/ContextTestSupport.h"
#include "tests/interface/DebugOutputCapture.h"
#include "zefrInterface.h"

using namespace zefr_test;

namespace {

std::wstring repeated(wchar_t c, size_t count) { return std::wstring(count, c); }

// One row of the table of refusals. The call is kept as a function so that it runs inside the
// loop, after the captured output has been cleared, and not while the table is being built.
struct ExportCase {
    const char* name;
    std::function<HRESULT()> call;
    HRESULT expected;
    const wchar_t* lineHolds;  // a refusal line holds this; null: no line
};

// The rows run in order against one store, so their order matters: the second spelling of
// C:\logs\app.log gives S_FALSE only because the row before it added that file. A new row that
// adds or sets something can change the result of the rows below it.
TEST_F(ContextTest, EachExportRefusesWhatBreaksItsRuleWithALine) {
    // The two keys sit on either side of the limit: 31 characters are taken, 32 are refused. The
    // lambdas hold them by reference, so they have to outlive the table.
    const std::wstring key31 = repeated(L'k', 31), key32 = repeated(L'k', 32);
    const ExportCase cases[] = {
        {"tag without key", [] { return zefr_setTag(nullptr, L"v"); }, E_POINTER, L"zefr_setTag returned E_POINTER"},
        {"tag without value", [] { return zefr_setTag(L"k", nullptr); }, E_POINTER, L"needs a key and a value"},
        {"empty key", [] { return zefr_setTag(L"", L"v"); }, E_INVALIDARG, L"1 to 31 characters"},
        {"key of 31", [&] { return zefr_setTag(key31.c_str(), L"v"); }, S_OK, nullptr},
        {"key of 32", [&] { return zefr_setTag(key32.c_str(), L"v"); }, E_INVALIDARG, L"key = \"kkkk"},
        {"empty value", [] { return zefr_setTag(L"empty", L""); }, S_OK, nullptr},
        {"remove unknown", [] { return zefr_removeTag(L"nobody"); }, S_FALSE, L"no tag has this key"},
        {"remove null", [] { return zefr_removeTag(nullptr); }, E_POINTER, L"zefr_removeTag returned E_POINTER"},
        {"breadcrumb without message", [] { return zefr_addBreadcrumb(L"c", 1, nullptr); }, E_POINTER,
         L"needs a message"},
        {"breadcrumb level 5", [] { return zefr_addBreadcrumb(L"c", 5, L"m"); }, E_INVALIDARG, L"level = 5"},
        {"breadcrumb without category", [] { return zefr_addBreadcrumb(nullptr, 4, L"m"); }, S_OK, nullptr},
        {"relative attachment", [] { return zefr_addAttachment(L"logs\\app.log"); }, E_INVALIDARG,
         L"path = \"logs\\app.log\""},
        {"network attachment", [] { return zefr_addAttachment(L"\\\\server\\share\\a.log"); }, E_INVALIDARG,
         L"no relative, network"},
        {"stream attachment", [] { return zefr_addAttachment(L"C:\\a.log:hidden"); }, E_INVALIDARG, L"no stream name"},
        {"device attachment", [] { return zefr_addAttachment(L"C:\\logs\\con"); }, E_INVALIDARG, L"device name"},
        {"slash attachment", [] { return zefr_addAttachment(L"C:/logs/a.log"); }, E_INVALIDARG, L"'/' is not taken"},
        {"null attachment", [] { return zefr_addAttachment(nullptr); }, E_POINTER, L"is required"},
        {"attachment", [] { return zefr_addAttachment(L"C:\\logs\\app.log"); }, S_OK, nullptr},
        {"same attachment, other case", [] { return zefr_addAttachment(L"c:\\LOGS\\App.log"); }, S_FALSE,
         L"named already"},
        {"remove unnamed attachment", [] { return zefr_removeAttachment(L"C:\\other.log"); }, S_FALSE, L"is not named"},
        {"sending another bit", [] { return zefr_setSendingAllowed(0x4); }, E_INVALIDARG, L"allowed = 0x4"},
        {"sending both", [] { return zefr_setSendingAllowed(3); }, S_OK, nullptr},
        {"consent both", [] { return zefr_setConsent(0x60); }, E_INVALIDARG, L"consent = 0x60"},
        {"consent given", [] { return zefr_setConsent(ZEFR_CONTEXT_CONSENT_GIVEN); }, S_OK, nullptr},
        {"environment null", [] { return zefr_setEnvironment(nullptr); }, S_OK, nullptr},
    };
    DebugOutputCapture capture;
    ASSERT_TRUE(capture.installed());
    for (const ExportCase& c : cases) {
        // Without this, a line from the previous row would count towards this one.
        capture.clear();
        EXPECT_EQ(c.call(), c.expected) << c.name;
        // Success alone does not decide this: the S_FALSE rows expect a line too, although nothing
        // failed. A null here asserts complete silence.
        if (!c.lineHolds) {
            EXPECT_TRUE(capture.lines().empty()) << c.name;
            continue;
        }
        // Exactly one line per refusal. The assertion also guards the index below, which would
        // read past an empty list.
        ASSERT_EQ(capture.lines().size(), 1u) << c.name;
        EXPECT_NE(capture.lines()[0].find(c.lineHolds), std::wstring::npos)
            << c.name << ": " << capture.lines()[0].c_str();
    }
}

TEST_F(ContextTest, TagsTakeTheirPlacesUntilAllAreTaken) {
    for (unsigned i = 0; i < ZEFR_MAXIMUM_TAGS; ++i) {
        const std::wstring key = L"key" + std::to_wstring(i);
        ASSERT_EQ(zefr_setTag(key.c_str(), (L"value" + std::to_wstring(i)).c_str()), S_OK) << i;
    }
    // With all places taken, a new key fails, while the next call shows that an existing key can
    // still be given a new value.
    EXPECT_EQ(zefr_setTag(L"one too many", L"x"), E_FAIL);
    // A key that is set gets its new value in its own place.
    EXPECT_EQ(zefr_setTag(L"key7", L"seven"), S_OK);
    auto records = streamsNow();
    // The key that failed has not been counted, and the second value for key7 has not taken
    // another place.
    ASSERT_EQ(records->context.tagCount, ZEFR_MAXIMUM_TAGS);
    EXPECT_EQ(textOf(records->context.tags[7].key), L"key7");
    EXPECT_EQ(textOf(records->context.tags[7].value), L"seven");
    // Removing frees the place for a new key.
    EXPECT_EQ(zefr_removeTag(L"key3"), S_OK);
    EXPECT_EQ(zefr_removeTag(L"key3"), S_FALSE);
    EXPECT_EQ(zefr_setTag(L"newcomer", L"n"), S_OK);
    // The streams are fetched again, since the earlier ones were taken before the removal.
    records = streamsNow();
    ASSERT_EQ(records->context.tagCount, ZEFR_MAXIMUM_TAGS);
    // The new key stands in the place key3 had, and the tags around it have not moved.
    EXPECT_EQ(textOf(records->context.tags[3].key), L"newcomer");
    // Keys are compared exactly.
    EXPECT_EQ(zefr_removeTag(L"KEY7"), S_FALSE);
}

TEST_F(ContextTest, TextsAreCutAtTheirFieldsAndLeaveNothingOfALongerOneBehind) {
    // Longer than each of the three fields it is put into. A text that is too long is cut and
    // still gives S_OK; one character of each field is left for the terminator.
    const std::wstring longText = repeated(L'e', 300);
    ASSERT_EQ(zefr_setEnvironment(longText.c_str()), S_OK);
    ASSERT_EQ(zefr_setRelease(longText.c_str()), S_OK);
    ASSERT_EQ(zefr_setTag(L"t", longText.c_str()), S_OK);
    auto records = streamsNow();
    EXPECT_EQ(textOf(records->context.environment), repeated(L'e', ZEFR_ENVIRONMENT_CHARACTERS - 1));
    EXPECT_EQ(textOf(records->context.release), repeated(L'e', ZEFR_RELEASE_CHARACTERS - 1));
    EXPECT_EQ(textOf(records->context.tags[0].value), repeated(L'e', ZEFR_TAG_VALUE_CHARACTERS - 1));

    ASSERT_EQ(zefr_setRelease(L"short"), S_OK);
    // The store's own block is read here, because the check concerns the characters behind the
    // terminator.
    const ZEFR::ContextBlock& block = ZEFR::ContextStore::process().block();
    EXPECT_EQ(textOf(block.release.text), L"short");
    // Starts at 5, the length of "short", so it covers the terminator and the whole rest of the
    // field, where the letters of the 300-character text stood before.
    for (size_t i = 5; i < ZEFR_RELEASE_CHARACTERS; ++i) ASSERT_EQ(block.release.text[i], L'\0') << i;
    EXPECT_EQ(block.release.length, 5u);
    ASSERT_EQ(zefr_setEnvironment(nullptr), S_OK);
    EXPECT_EQ(textOf(streamsNow()->context.environment), L"");
}

// Both values are stored once, before anything is allowed, and only the permission changes between
// the rows. They are missing in the first row and appear in later ones, so the permission is
// applied when the streams are made and does not discard what is stored.
TEST_F(ContextTest, UserIdAndBreadcrumbsGoIntoDumpsOnlyWhenAllowed) {
    ASSERT_EQ(zefr_setUserId(L"user-42@example.com"), S_OK);
    ASSERT_EQ(zefr_addBreadcrumb(L"ui", ZEFR_BREADCRUMB_INFO, L"clicked"), S_OK);
    struct Case {
        uint32_t allowed;
        bool userId;
        bool breadcrumbs;
    } cases[] = {{0, false, false},
                 {ZEFR_CONTEXT_SEND_USER_ID, true, false},
                 {ZEFR_CONTEXT_SEND_BREADCRUMBS, false, true},
                 {ZEFR_CONTEXT_SEND_USER_ID | ZEFR_CONTEXT_SEND_BREADCRUMBS, true, true}};
    for (const Case& c : cases) {
        ASSERT_EQ(zefr_setSendingAllowed(c.allowed), S_OK);
        auto records = streamsNow();
        // The mask keeps the two sending bits and leaves the consent bits out of the comparison.
        EXPECT_EQ(records->context.flags & 3u, c.allowed);
        EXPECT_EQ(textOf(records->context.userId), c.userId ? L"user-42@example.com" : L"") << c.allowed;
        EXPECT_EQ(records->breadcrumbs.header.count, c.breadcrumbs ? 1u : 0u) << c.allowed;
        // A stream without entries is its 16-byte header; one breadcrumb adds 592 bytes, which
        // gives 608.
        EXPECT_EQ(records->breadcrumbs.streamSize(), 16u + (c.breadcrumbs ? 592u : 0u));
    }
}

TEST_F(ContextTest, TheRingKeepsTheNewestBreadcrumbsOldestFirst) {
    ASSERT_EQ(zefr_setSendingAllowed(ZEFR_CONTEXT_SEND_BREADCRUMBS), S_OK);
    // Two full rounds and 7 more, so the newest ones have to push out more breadcrumbs than are
    // kept.
    const unsigned added = 2 * ZEFR_MAXIMUM_BREADCRUMBS + 7;
    // The remainder runs through the levels 0 to 4, which are all accepted; 5 would be refused.
    for (unsigned i = 1; i <= added; ++i)
        ASSERT_EQ(zefr_addBreadcrumb(L"step", i % 5, (L"crumb " + std::to_wstring(i)).c_str()), S_OK);
    auto records = streamsNow();
    ASSERT_EQ(records->breadcrumbs.header.count, ZEFR_MAXIMUM_BREADCRUMBS);
    EXPECT_EQ(records->breadcrumbs.header.entrySize, sizeof(ZEFR_BREADCRUMB));
    uint64_t previousTime = 0;
    for (unsigned i = 0; i < ZEFR_MAXIMUM_BREADCRUMBS; ++i) {
        // The number of the breadcrumb expected at place i. With a maximum of M, 2M + 7 were
        // added, so place 0 holds number M + 8 and the last place holds number 2M + 7.
        const unsigned number = added - ZEFR_MAXIMUM_BREADCRUMBS + 1 + i;
        const ZEFR_BREADCRUMB& breadcrumb = records->breadcrumbs.entries[i];
        EXPECT_EQ(textOf(breadcrumb.message), L"crumb " + std::to_wstring(number));
        EXPECT_EQ(breadcrumb.level, number % 5);
        EXPECT_EQ(textOf(breadcrumb.category), L"step");
        // Equal times are allowed, as breadcrumbs added in quick succession can fall into the same
        // clock tick.
        EXPECT_GE(breadcrumb.time, previousTime);
        previousTime = breadcrumb.time;
    }
    // A FILETIME of today, not some other clock.
    FILETIME now = {};
    GetSystemTimeAsFileTime(&now);
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    const uint64_t nowTime = static_cast<uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime;
    EXPECT_LE(previousTime, nowTime);
    // After the loop previousTime is that of the newest breadcrumb. FILETIME counts units of 100
    // nanoseconds, 10,000,000 to the second, so this allows ten minutes.
    EXPECT_GT(previousTime, nowTime - 600ull * 10000000ull);
}

TEST_F(ContextTest, AttachmentsAreListedWithTheNamesOfTheirCopies) {
    const wchar_t* const paths[] = {L"C:\\logs\\app.log", L"D:\\data\\app.log", L"C:\\x"};
    for (const wchar_t* path : paths) ASSERT_EQ(zefr_addAttachment(path), S_OK);
    // Starts at 3 because the three paths above have taken the first places; the loop fills the
    // rest.
    for (unsigned i = 3; i < ZEFR_MAXIMUM_ATTACHMENTS; ++i)
        ASSERT_EQ(zefr_addAttachment((L"C:\\more\\" + std::to_wstring(i) + L".txt").c_str()), S_OK);
    EXPECT_EQ(zefr_addAttachment(L"C:\\more\\ninth.txt"), E_FAIL);
    // Added as C:\x and removed as C:\X: paths are compared without regard to case, unlike tag
    // keys.
    EXPECT_EQ(zefr_removeAttachment(L"C:\\X"), S_OK);
    auto records = streamsNow();
    ASSERT_EQ(records->attachments.header.count, ZEFR_MAXIMUM_ATTACHMENTS - 1);
    // A copy's name is the entry's place in the list, counted from 1, and the file's own name.
    EXPECT_EQ(textOf(records->attachments.entries[0].name), L"1-app.log");
    EXPECT_EQ(textOf(records->attachments.entries[0].source), L"C:\\logs\\app.log");
    // Two files of one name get copies of two names.
    EXPECT_EQ(textOf(records->attachments.entries[1].name), L"2-app.log");
    // The number follows the list as it is now: 3.txt was added fourth and moved up to third when
    // C:\x was removed.
    EXPECT_EQ(textOf(records->attachments.entries[2].name), L"3-3.txt");
    for (uint32_t i = 0; i < records->attachments.header.count; ++i)
        EXPECT_EQ(records->attachments.entries[i].outcome, ZEFR_ATTACHMENT_PENDING);
}

TEST_F(ContextTest, ConsentAndWhatMayBeSentAreOneWordOfFlags) {
    // Needs a store in which no earlier test of this process has left a flag.
    EXPECT_EQ(streamsNow()->context.flags, 0u);
    ASSERT_EQ(zefr_requireConsent(true), S_OK);
    ASSERT_EQ(zefr_setConsent(ZEFR_CONTEXT_CONSENT_REFUSED), S_OK);
    ASSERT_EQ(zefr_setSendingAllowed(ZEFR_CONTEXT_SEND_USER_ID), S_OK);
    EXPECT_EQ(streamsNow()->context.flags,
              ZEFR_CONTEXT_CONSENT_REQUIRED | ZEFR_CONTEXT_CONSENT_REFUSED | ZEFR_CONTEXT_SEND_USER_ID);
    // Giving consent replaces the refusal. The exact comparison below would fail if both answers
    // stayed set, or if the requirement or the sending bit were lost.
    ASSERT_EQ(zefr_setConsent(ZEFR_CONTEXT_CONSENT_GIVEN), S_OK);
    EXPECT_EQ(streamsNow()->context.flags,
              ZEFR_CONTEXT_CONSENT_REQUIRED | ZEFR_CONTEXT_CONSENT_GIVEN | ZEFR_CONTEXT_SEND_USER_ID);
    // Zero takes the answer back, so that neither given nor refused remains. What may be sent is
    // kept through this and the next call.
    ASSERT_EQ(zefr_setConsent(0), S_OK);
    ASSERT_EQ(zefr_requireConsent(false), S_OK);
    EXPECT_EQ(streamsNow()->context.flags, ZEFR_CONTEXT_SEND_USER_ID);
}

// A writer whose turn another thread holds gives up within its bound and
// changes nothing.
TEST_F(ContextTest, AWriteThatFindsAnotherUnfinishedGivesUpWithinItsBound) {
    ASSERT_EQ(zefr_setTag(L"held", L"before"), S_OK);
    HRESULT result = S_OK;
    ULONGLONG waited = 0;
    {
        // Held by this thread until the end of the inner block, so the other thread's whole
        // attempt happens while the turn is taken. The last write of the test needs it released.
        ZEFR::ContextStore::WriterTurn held(ZEFR::ContextStore::process());
        ASSERT_TRUE(held);
        std::thread writer([&] {
            const ULONGLONG start = GetTickCount64();
            result = zefr_setTag(L"held", L"after");
            waited = GetTickCount64() - start;
        });
        // Joining inside the block keeps the turn held until the writer has given up, and makes
        // result and waited ready to be read here.
        writer.join();
    }
    EXPECT_EQ(result, ZEFR_E_CONTEXT_BUSY);
    // The 20 milliseconds allow for the coarse steps of GetTickCount64, which can make a full wait
    // look slightly shorter than it was.
    EXPECT_GE(waited + 20, ZEFR_CONTEXT_WRITE_WAIT_MILLISECONDS);
    EXPECT_EQ(textOf(streamsNow()->context.tags[0].value), L"before");
    // The same write succeeds once the turn is free, so the attempt that gave up has left nothing
    // locked.
    EXPECT_EQ(zefr_setTag(L"held", L"after"), S_OK);
    EXPECT_EQ(textOf(streamsNow()->context.tags[0].value), L"after");
}

}  // namespace
