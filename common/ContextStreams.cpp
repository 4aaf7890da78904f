#include "common/ContextStreams.h"

#include <cstring>

#include "common/AttachmentPaths.h"
#include "common/TextCopy.h"

namespace ZEFR {

namespace {

const unsigned char* bytesOf(const ContextBlock& block) noexcept {
    return reinterpret_cast<const unsigned char*>(&block);
}

LONG sequenceAt(const ContextBlock& block, size_t offset) noexcept {
    LONG sequence = 0;
    std::memcpy(&sequence, bytesOf(block) + offset, sizeof(sequence));
    return sequence;
}

// The entry of the layout block, copied whole, or false.
template <class Entry>
bool readEntry(const ContextEntrySource& source, const Entry& inLayout, Entry& copy) noexcept {
    const size_t offset =
        static_cast<size_t>(reinterpret_cast<const unsigned char*>(&inLayout) - bytesOf(source.layout()));
    return source.copyWholeEntry(offset, &copy, sizeof(copy));
}

template <size_t Characters, size_t Capacity>
void takeText(const ContextEntrySource& source, const ContextTextEntry<Characters>& entry,
              wchar_t (&field)[Capacity]) noexcept {
    static_assert(Capacity == Characters, "a text goes into a field of its own size");
    ContextTextEntry<Characters> copy;
    if (readEntry(source, entry, copy)) copyBoundedText(field, copy.text, Characters);
}

bool entryFits(size_t offset, size_t size) noexcept {
    return offset <= sizeof(ContextBlock) && size <= sizeof(ContextBlock) - offset && size >= sizeof(LONG);
}

}  // namespace

uint32_t LiveContextEntries::flags() const noexcept {
    return static_cast<uint32_t>(InterlockedCompareExchange(const_cast<LONG*>(&block_.flags), 0, 0));
}

uint64_t LiveContextEntries::breadcrumbsAdded() const noexcept {
    return static_cast<uint64_t>(InterlockedCompareExchange64(const_cast<LONG64*>(&block_.breadcrumbsAdded), 0, 0));
}

// A writer holds an entry odd for a few stores; the attempts outlast that
// many times over, and a writer that died holding it costs only this entry.
bool LiveContextEntries::copyWholeEntry(size_t offset, void* entry, size_t size) const noexcept {
    if (!entryFits(offset, size)) return false;
    const unsigned char* start = bytesOf(block_) + offset;
    const LONG& sequence = *reinterpret_cast<const LONG*>(start);
    for (unsigned attempt = 0; attempt < ReadAttempts; ++attempt) {
        const LONG before = currentSequence(sequence);
        if (!isWholeSequence(before)) {
            YieldProcessor();
            continue;
        }
        // The interlocked reads around the copy keep it between them.
        std::memcpy(entry, start, size);
        if (currentSequence(sequence) == before) return true;
    }
    return false;
}

bool CopiedContextEntries::headerIsKnown() const noexcept {
    return isKnownContextBlockHeader(before_) && isKnownContextBlockHeader(during_) &&
           isKnownContextBlockHeader(after_);
}

uint32_t CopiedContextEntries::flags() const noexcept {
    const uint32_t first = static_cast<uint32_t>(before_.flags);
    const uint32_t last = static_cast<uint32_t>(after_.flags);
    if (first == last) return first;
    constexpr uint32_t allowing =
        ZEFR_CONTEXT_SEND_USER_ID | ZEFR_CONTEXT_SEND_BREADCRUMBS | ZEFR_CONTEXT_CONSENT_GIVEN;
    return ((first & last) & allowing) | ((first | last) & ~allowing);
}

uint64_t CopiedContextEntries::breadcrumbsAdded() const noexcept {
    return static_cast<uint64_t>(during_.breadcrumbsAdded);
}

bool CopiedContextEntries::copyWholeEntry(size_t offset, void* entry, size_t size) const noexcept {
    if (!entryFits(offset, size)) return false;
    const LONG first = sequenceAt(before_, offset);
    if (!isWholeSequence(first) || sequenceAt(after_, offset) != first) return false;
    std::memcpy(entry, bytesOf(during_) + offset, size);
    return true;
}

bool fillContextStreams(const ContextEntrySource& source, ContextStreamRecords& records) noexcept {
    std::memset(&records, 0, sizeof(records));
    if (!source.headerIsKnown()) return false;
    const ContextBlock& layout = source.layout();
    const uint32_t flags = takenContextFlags(source.flags());

    ZEFR_CONTEXT_STREAM& context = records.context;
    context.size = sizeof(context);
    context.version = ZEFR_CONTEXT_STREAM_VERSION;
    context.flags = flags;
    takeText(source, layout.environment, context.environment);
    takeText(source, layout.release, context.release);
    if (flags & ZEFR_CONTEXT_SEND_USER_ID) takeText(source, layout.userId, context.userId);
    uint32_t tags = 0;
    for (const ContextTagEntry& place : layout.tags) {
        ContextTagEntry copy;
        if (!readEntry(source, place, copy) || copy.inUse != 1 || copy.tag.key[0] == L'\0') continue;
        ZEFR_TAG& tag = context.tags[tags++];
        copyBoundedText(tag.key, copy.tag.key, ZEFR_TAG_KEY_CHARACTERS);
        copyBoundedText(tag.value, copy.tag.value, ZEFR_TAG_VALUE_CHARACTERS);
    }
    context.tagCount = tags;

    BreadcrumbsStreamRecord& breadcrumbs = records.breadcrumbs;
    breadcrumbs.header.size = sizeof(breadcrumbs.header);
    breadcrumbs.header.version = ZEFR_CONTEXT_STREAM_VERSION;
    breadcrumbs.header.entrySize = sizeof(ZEFR_BREADCRUMB);
    if (flags & ZEFR_CONTEXT_SEND_BREADCRUMBS) {
        // The newest has the number `added`; the ones before it lie in the
        // places before its own. A place that holds another number was
        // taken by a later one meanwhile, or never used.
        const uint64_t added = source.breadcrumbsAdded();
        const uint64_t span = added < ZEFR_MAXIMUM_BREADCRUMBS ? added : ZEFR_MAXIMUM_BREADCRUMBS;
        uint32_t listed = 0;
        for (uint64_t i = 0; i < span; ++i) {
            const uint64_t number = added - span + 1 + i;
            const ContextBreadcrumbEntry& place = layout.breadcrumbs[(number - 1) % ZEFR_MAXIMUM_BREADCRUMBS];
            ContextBreadcrumbEntry copy;
            if (!readEntry(source, place, copy) || copy.number != number) continue;
            ZEFR_BREADCRUMB& breadcrumb = breadcrumbs.entries[listed++];
            breadcrumb.time = copy.breadcrumb.time;
            breadcrumb.level = copy.breadcrumb.level;
            copyBoundedText(breadcrumb.category, copy.breadcrumb.category, ZEFR_BREADCRUMB_CATEGORY_CHARACTERS);
            copyBoundedText(breadcrumb.message, copy.breadcrumb.message, ZEFR_BREADCRUMB_MESSAGE_CHARACTERS);
        }
        breadcrumbs.header.count = listed;
    }

    AttachmentsStreamRecord& attachments = records.attachments;
    attachments.header.size = sizeof(attachments.header);
    attachments.header.version = ZEFR_CONTEXT_STREAM_VERSION;
    attachments.header.entrySize = sizeof(ZEFR_ATTACHMENT);
    uint32_t listed = 0;
    for (const ContextAttachmentEntry& place : layout.attachments) {
        ContextAttachmentEntry copy;
        if (!readEntry(source, place, copy) || copy.inUse != 1) continue;
        // A path that a client could not have named through the library is
        // not copied, and not listed.
        ZEFR_ATTACHMENT entry = {};
        copyBoundedText(entry.source, copy.path, AttachmentPathCharacters);
        if (!attachmentCopyName(listed + 1, entry.source, entry.name)) continue;
        entry.outcome = ZEFR_ATTACHMENT_PENDING;
        attachments.entries[listed++] = entry;
    }
    attachments.header.count = listed;
    return true;
}

}  // namespace ZEFR
