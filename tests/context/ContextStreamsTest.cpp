// The streams made from blocks made up here: entries in the middle of a
// write are left out, in this process's block and in the three copies the
// crash server reads of a client's; a client's block is trusted no further
// than its layout.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/ContextStreams.h"
#include "common/TextCopy.h"

namespace {

using ZEFR::ContextBlock;
using ZEFR::ContextStreamRecords;

// Builds context blocks by hand, in states that are hard to catch in a running process, and checks
// which entries fillContextStreams takes from them. Tests start from a block whose header matches
// the layout, add entries with putTag and putBreadcrumb, and pass it on through fromLive as this
// process's own block, or through fromCopies as three successive copies. Each entry has a sequence
// number that is odd while a write is under way and even when it is whole; between copies, a
// changed number tells of a write.
std::unique_ptr<ContextBlock> preparedBlock() {
    auto block = std::make_unique<ContextBlock>();
    // Zero is the empty state: each sequence is even, no place is in use and no breadcrumb has
    // been added.
    std::memset(block.get(), 0, sizeof(*block));
    // These six header fields must all match, or fillContextStreams refuses the block;
    // ABlockOfAnotherLayoutGivesNoStreams spoils them one at a time.
    block->size = ZEFR::ContextBlockSize;
    block->version = ZEFR::ContextBlockVersion;
    block->magic = ZEFR::ContextBlockMagic;
    block->tagPlaces = ZEFR_MAXIMUM_TAGS;
    block->breadcrumbPlaces = ZEFR_MAXIMUM_BREADCRUMBS;
    block->attachmentPlaces = ZEFR_MAXIMUM_ATTACHMENTS;
    return block;
}

// The default sequence 2 stands for one finished write; an odd one makes the entry look half
// written. The place is chosen by the caller, so tests can leave gaps.
void putTag(ContextBlock& block, size_t place, const wchar_t* key, const wchar_t* value, LONG sequence = 2) {
    block.tags[place].sequence = sequence;
    block.tags[place].inUse = 1;
    ZEFR::copyBoundedText(block.tags[place].tag.key, key);
    ZEFR::copyBoundedText(block.tags[place].tag.value, value);
}

// Numbers start at 1, and number n goes to place (n - 1) % ZEFR_MAXIMUM_BREADCRUMBS, so number 1
// has place 0 and later ones wrap round. Number 0 must not be passed, as the subtraction would
// wrap.
void putBreadcrumb(ContextBlock& block, uint64_t number, const wchar_t* message, LONG sequence = 2) {
    ZEFR::ContextBreadcrumbEntry& entry = block.breadcrumbs[(number - 1) % ZEFR_MAXIMUM_BREADCRUMBS];
    entry.sequence = sequence;
    entry.number = number;
    ZEFR::copyBoundedText(entry.breadcrumb.message, message);
    // The count only rises, so breadcrumbs can be put in any order.
    if (number > static_cast<uint64_t>(block.breadcrumbsAdded)) block.breadcrumbsAdded = static_cast<LONG64>(number);
}

// The records are returned even when the block is refused, so that a caller can check that they
// stayed empty. expectKnown is the answer wanted from fillContextStreams.
std::unique_ptr<ContextStreamRecords> fromLive(const ContextBlock& block, bool expectKnown = true) {
    auto records = std::make_unique<ContextStreamRecords>();
    EXPECT_EQ(ZEFR::fillContextStreams(ZEFR::LiveContextEntries(block), *records), expectKnown);
    return records;
}

// The arguments stand in the order in which the copies would be made; swapping them changes which
// entries count as untouched.
std::unique_ptr<ContextStreamRecords> fromCopies(const ContextBlock& before, const ContextBlock& during,
                                                 const ContextBlock& after, bool expectKnown = true) {
    auto records = std::make_unique<ContextStreamRecords>();
    EXPECT_EQ(ZEFR::fillContextStreams(ZEFR::CopiedContextEntries(before, during, after), *records), expectKnown);
    return records;
}

// Entries left out leave no gap: the tag in place 2 becomes tags[1], and of breadcrumbs 1, 2 and 3
// the first and third become entries 0 and 1.
TEST(ContextStreams, AnEntryInTheMiddleOfAWriteIsLeftOutOfTheLiveBlock) {
    auto block = preparedBlock();
    block->flags = ZEFR_CONTEXT_SEND_BREADCRUMBS;
    putTag(*block, 0, L"whole", L"yes");
    putTag(*block, 1, L"torn", L"half", 3);
    putTag(*block, 2, L"after", L"yes");
    putBreadcrumb(*block, 1, L"first");
    putBreadcrumb(*block, 2, L"second", 5);
    putBreadcrumb(*block, 3, L"third");
    // Single texts follow the same rule as list entries: with the odd sequence 1 the release comes
    // out empty, not half written.
    block->release.sequence = 1;
    ZEFR::copyBoundedText(block->release.text, L"being written");
    auto records = fromLive(*block);
    ASSERT_EQ(records->context.tagCount, 2u);
    EXPECT_EQ(std::wstring(records->context.tags[0].key), L"whole");
    EXPECT_EQ(std::wstring(records->context.tags[1].key), L"after");
    ASSERT_EQ(records->breadcrumbs.header.count, 2u);
    EXPECT_EQ(std::wstring(records->breadcrumbs.entries[0].message), L"first");
    EXPECT_EQ(std::wstring(records->breadcrumbs.entries[1].message), L"third");
    EXPECT_EQ(std::wstring(records->context.release), L"");
}

TEST(ContextStreams, CopiesTakeAnEntryOnlyWhenNoWriteTouchedItBetweenTheFirstAndTheLast) {
    auto before = preparedBlock();
    putTag(*before, 0, L"steady", L"old");
    putTag(*before, 1, L"changed", L"old");
    // Its sequence is 7 in all three copies. Being unchanged is not enough: an odd number means
    // that the write was never finished.
    putTag(*before, 2, L"odd", L"old", 7);
    auto during = std::make_unique<ContextBlock>(*before);
    auto after = std::make_unique<ContextBlock>(*before);
    // A write to the second tag began after the first copy; the middle copy
    // caught it half done.
    during->tags[1].sequence = 3;
    ZEFR::copyBoundedText(during->tags[1].tag.value, L"ne");
    // The last copy is even again, so by itself it looks whole; only the change from 2 to 4 shows
    // that a write passed between the copies.
    after->tags[1].sequence = 4;
    ZEFR::copyBoundedText(after->tags[1].tag.value, L"new");
    // The middle copy of the steady tag is what is taken, not the first.
    ZEFR::copyBoundedText(during->tags[0].tag.value, L"middle");
    // The sequence stays 2 in all three copies, so the entry counts as untouched although its text
    // differs.
    ZEFR::copyBoundedText(after->tags[0].tag.value, L"middle");
    auto records = fromCopies(*before, *during, *after);
    ASSERT_EQ(records->context.tagCount, 1u);
    EXPECT_EQ(std::wstring(records->context.tags[0].key), L"steady");
    EXPECT_EQ(std::wstring(records->context.tags[0].value), L"middle");
}

// Permissions and given consent survive only if both copies have them, while required or refused
// consent counts if either has it. In the second case consent is given first and required last, so
// only the requirement remains.
TEST(ContextStreams, FlagsThatChangedBetweenTheCopiesAllowWhatBothAllowAndRequireWhatEitherRequires) {
    struct Case {
        // The flags of the first and last copies, and those that must reach the stream.
        uint32_t first, last, expected;
    } cases[] = {
        {ZEFR_CONTEXT_SEND_USER_ID | ZEFR_CONTEXT_SEND_BREADCRUMBS, ZEFR_CONTEXT_SEND_USER_ID,
         ZEFR_CONTEXT_SEND_USER_ID},
        {ZEFR_CONTEXT_CONSENT_GIVEN, ZEFR_CONTEXT_CONSENT_REQUIRED, ZEFR_CONTEXT_CONSENT_REQUIRED},
        {ZEFR_CONTEXT_CONSENT_REQUIRED | ZEFR_CONTEXT_CONSENT_GIVEN,
         ZEFR_CONTEXT_CONSENT_REQUIRED | ZEFR_CONTEXT_CONSENT_REFUSED,
         ZEFR_CONTEXT_CONSENT_REQUIRED | ZEFR_CONTEXT_CONSENT_REFUSED},
        {ZEFR_CONTEXT_SEND_BREADCRUMBS, ZEFR_CONTEXT_SEND_BREADCRUMBS, ZEFR_CONTEXT_SEND_BREADCRUMBS},
        // Bits no build knows are dropped, and refused consent wins.
        {0x80000000u | ZEFR_CONTEXT_CONSENT_GIVEN | ZEFR_CONTEXT_CONSENT_REFUSED,
         0x80000000u | ZEFR_CONTEXT_CONSENT_GIVEN | ZEFR_CONTEXT_CONSENT_REFUSED, ZEFR_CONTEXT_CONSENT_REFUSED},
    };
    for (const Case& c : cases) {
        auto before = preparedBlock();
        before->flags = static_cast<LONG>(c.first);
        // The middle copy keeps the first flags; only the last copy gets the others.
        auto during = std::make_unique<ContextBlock>(*before);
        auto after = std::make_unique<ContextBlock>(*before);
        after->flags = static_cast<LONG>(c.last);
        EXPECT_EQ(fromCopies(*before, *during, *after)->context.flags, c.expected)
            << std::hex << c.first << " " << c.last;
    }
}

TEST(ContextStreams, AClientsBlockIsTakenNoFurtherThanItsLayout) {
    auto block = preparedBlock();
    // The user id must be allowed here, or its text would be dropped and the cut at the field's
    // end could not be seen.
    block->flags = static_cast<LONG>(ZEFR_CONTEXT_SEND_BREADCRUMBS | ZEFR_CONTEXT_SEND_USER_ID);
    // Unterminated texts are cut at their fields.
    for (wchar_t& c : block->userId.text) c = L'u';
    block->userId.sequence = 2;
    // putTag marks the place as whole and in use; the loops then fill both fields to the last
    // character, over the terminators.
    putTag(*block, 0, L"k", L"v");
    for (wchar_t& c : block->tags[0].tag.key) c = L'k';
    for (wchar_t& c : block->tags[0].tag.value) c = L'v';
    // A place marked neither free nor in use, and one without a key.
    putTag(*block, 1, L"two", L"x");
    // Only the value 1 means in use, so the tag is left out although its key, value and sequence
    // are good.
    block->tags[1].inUse = 2;
    putTag(*block, 2, L"", L"keyless");
    // Paths that the library would not have taken.
    const wchar_t* const paths[] = {L"C:\\good.log", L"\\\\server\\share\\a.log", L"C:\\a.log:stream", L"relative.log",
                                    L"C:\\logs\\..\\secret"};
    // Only the first path may pass; the others are a network share, a named stream, a relative
    // path and one that climbs with "..".
    for (size_t i = 0; i < 5; ++i) {
        block->attachments[i].sequence = 2;
        block->attachments[i].inUse = 1;
        ZEFR::copyBoundedText(block->attachments[i].path, paths[i]);
    }
    block->attachments[5].sequence = 2;
    block->attachments[5].inUse = 1;
    // Fills the whole field, so the path has no terminator and no drive either.
    for (wchar_t& c : block->attachments[5].path) c = L'a';
    // A breadcrumb count at the end of its range, with a breadcrumb whose
    // number fits its place and one whose number does not.
    block->breadcrumbsAdded = static_cast<LONG64>(~0ull >> 1);
    const uint64_t newest = static_cast<uint64_t>(block->breadcrumbsAdded);
    // The number equals the count, so putBreadcrumb leaves breadcrumbsAdded as it is.
    putBreadcrumb(*block, newest, L"newest");
    block->breadcrumbs[0].sequence = 2;
    block->breadcrumbs[0].number = 12345;

    // The same block serves as all three copies, so no sequence differs and only the checks on the
    // contents can drop an entry.
    auto records = fromCopies(*block, *block, *block);
    // One character less than the field, which leaves room for the terminator.
    EXPECT_EQ(std::wstring(records->context.userId), std::wstring(ZEFR_USER_ID_CHARACTERS - 1, L'u'));
    ASSERT_EQ(records->context.tagCount, 1u);
    EXPECT_EQ(std::wstring(records->context.tags[0].key), std::wstring(ZEFR_TAG_KEY_CHARACTERS - 1, L'k'));
    EXPECT_EQ(std::wstring(records->context.tags[0].value), std::wstring(ZEFR_TAG_VALUE_CHARACTERS - 1, L'v'));
    ASSERT_EQ(records->attachments.header.count, 1u);
    EXPECT_EQ(std::wstring(records->attachments.entries[0].source), L"C:\\good.log");
    EXPECT_EQ(std::wstring(records->attachments.entries[0].name), L"1-good.log");
    ASSERT_EQ(records->breadcrumbs.header.count, 1u);
    EXPECT_EQ(std::wstring(records->breadcrumbs.entries[0].message), L"newest");
}

// Each case changes a single header field of a block that holds one good tag, so a tag in the
// result would show that the field went unchecked.
TEST(ContextStreams, ABlockOfAnotherLayoutGivesNoStreams) {
    struct Spoil {
        const char* what;
        void (*spoil)(ContextBlock&);
    } spoils[] = {
        {"size", [](ContextBlock& b) { b.size = ZEFR::ContextBlockSize + 8; }},
        {"version", [](ContextBlock& b) { b.version = 2; }},
        {"magic", [](ContextBlock& b) { b.magic = 0; }},
        {"tag places", [](ContextBlock& b) { b.tagPlaces = 64; }},
        {"breadcrumb places", [](ContextBlock& b) { b.breadcrumbPlaces = 1; }},
        {"attachment places", [](ContextBlock& b) { b.attachmentPlaces = 9; }},
    };
    for (const Spoil& s : spoils) {
        auto good = preparedBlock();
        putTag(*good, 0, L"k", L"v");
        auto spoilt = std::make_unique<ContextBlock>(*good);
        s.spoil(*spoilt);
        EXPECT_EQ(fromLive(*spoilt, false)->context.tagCount, 0u) << s.what;
        // Any of the three copies spoilt is enough.
        EXPECT_EQ(fromCopies(*good, *good, *spoilt, false)->context.size, 0u) << s.what;
        // A context.size of 0 shows that not even the record's own header was filled in.
        EXPECT_EQ(fromCopies(*spoilt, *good, *good, false)->context.size, 0u) << s.what;
        // The counter-check: the unspoilt block gives its tag, so the zeros above come from the
        // spoilt field.
        EXPECT_EQ(fromLive(*good)->context.tagCount, 1u) << s.what;
    }
}

}  // namespace
