// The block in which a process keeps the context of its reports (tags,
// environment, release, user id, breadcrumbs, attachments, what may be sent
// and the user's consent) for its dumps: the library writes it while the
// host runs, its own dump writer reads it at dump time, and the crash server
// reads it out of the process (the type-9 message tells it where). Layout
// version 1, little-endian, no gaps but those the checks below name:
//
//   offset  size   field
//   0       4      size: of the whole block, 59088
//   4       4      version: 1
//   8       4      magic: ContextBlockMagic
//   12      4      flags: ZEFR_CONTEXT_* bits, one word written at once
//   16      4      tag places: ZEFR_MAXIMUM_TAGS
//   20      4      breadcrumb places: ZEFR_MAXIMUM_BREADCRUMBS
//   24      4      attachment places: ZEFR_MAXIMUM_ATTACHMENTS
//   28      4      zero
//   32      8      breadcrumbs added: the number of the newest breadcrumb
//   40      136    environment entry (a text entry of 64 characters)
//   176     408    release entry (200 characters)
//   584     264    user id entry (128 characters)
//   848     15104  32 tag entries of 472 bytes
//   15952   38912  64 breadcrumb entries of 608 bytes
//   54864   4224   8 attachment entries of 528 bytes
//
// Every entry starts with its sequence: even while the entry is whole, odd
// while a write changes it. A writer makes it odd, writes the fields, and
// makes it even again (two more than before). A reader takes an entry only
// when it saw the same even sequence before and after it copied the fields,
// so a crash or a dump in the middle of a write sees that entry as it was
// before the write or not at all, never torn. Writers of one block take
// turns (the library's ContextStore); readers take no lock at all.
//
// Entries, after the sequence (4 bytes):
//   text entry        4 length (characters before the terminator), then the
//                     text field, terminated inside it
//   tag entry         4 in use (1) or free (0), then a ZEFR_TAG
//   breadcrumb entry  4 zero, 8 its number (1 for the first one added, 0
//                     for a place never used), then a ZEFR_BREADCRUMB; the
//                     breadcrumb numbered n lives in place (n - 1) % 64
//   attachment entry  4 in use (1) or free (0), then the path the host
//                     named, 260 characters
//
// Nothing here allocates, takes a lock or calls anything but interlocked
// operations, so the crash paths use it.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "zefrInterface.h"

namespace ZEFR {

constexpr uint32_t ContextBlockVersion = 1;
constexpr uint32_t ContextBlockMagic = 0x7874435au;  // "ZCtx"
constexpr size_t AttachmentPathCharacters = 260;

static_assert(sizeof(LONG) == 4, "a sequence is one 32-bit word");

template <size_t Characters>
struct ContextTextEntry {
    LONG sequence;
    uint32_t length;
    wchar_t text[Characters];
};

struct ContextTagEntry {
    LONG sequence;
    uint32_t inUse;
    ZEFR_TAG tag;
};

struct ContextBreadcrumbEntry {
    LONG sequence;
    uint32_t zero;
    uint64_t number;
    ZEFR_BREADCRUMB breadcrumb;
};

struct ContextAttachmentEntry {
    LONG sequence;
    uint32_t inUse;
    wchar_t path[AttachmentPathCharacters];
};

struct ContextBlock {
    uint32_t size;
    uint32_t version;
    uint32_t magic;
    LONG flags;
    uint32_t tagPlaces;
    uint32_t breadcrumbPlaces;
    uint32_t attachmentPlaces;
    uint32_t zero;
    LONG64 breadcrumbsAdded;
    ContextTextEntry<ZEFR_ENVIRONMENT_CHARACTERS> environment;
    ContextTextEntry<ZEFR_RELEASE_CHARACTERS> release;
    ContextTextEntry<ZEFR_USER_ID_CHARACTERS> userId;
    ContextTagEntry tags[ZEFR_MAXIMUM_TAGS];
    ContextBreadcrumbEntry breadcrumbs[ZEFR_MAXIMUM_BREADCRUMBS];
    ContextAttachmentEntry attachments[ZEFR_MAXIMUM_ATTACHMENTS];
};

constexpr uint32_t ContextBlockSize = 59088;
static_assert(sizeof(ContextTextEntry<ZEFR_ENVIRONMENT_CHARACTERS>) == 136, "context block layout");
static_assert(sizeof(ContextTextEntry<ZEFR_RELEASE_CHARACTERS>) == 408, "context block layout");
static_assert(sizeof(ContextTextEntry<ZEFR_USER_ID_CHARACTERS>) == 264, "context block layout");
static_assert(sizeof(ContextTagEntry) == 472, "context block layout");
static_assert(sizeof(ContextBreadcrumbEntry) == 608, "context block layout");
static_assert(offsetof(ContextBreadcrumbEntry, breadcrumb) == 16, "context block layout");
static_assert(sizeof(ContextAttachmentEntry) == 528, "context block layout");
static_assert(offsetof(ContextBlock, flags) == 12, "context block layout");
static_assert(offsetof(ContextBlock, breadcrumbsAdded) == 32, "context block layout");
static_assert(offsetof(ContextBlock, environment) == 40, "context block layout");
static_assert(offsetof(ContextBlock, release) == 176, "context block layout");
static_assert(offsetof(ContextBlock, userId) == 584, "context block layout");
static_assert(offsetof(ContextBlock, tags) == 848, "context block layout");
static_assert(offsetof(ContextBlock, breadcrumbs) == 15952, "context block layout");
static_assert(offsetof(ContextBlock, attachments) == 54864, "context block layout");
static_assert(sizeof(ContextBlock) == ContextBlockSize, "context block layout");

// Whether a block's header is the one this build writes: what a reader
// checks before it looks at any entry.
inline bool isKnownContextBlockHeader(const ContextBlock& block) noexcept {
    return block.size == ContextBlockSize && block.version == ContextBlockVersion && block.magic == ContextBlockMagic &&
           block.tagPlaces == ZEFR_MAXIMUM_TAGS && block.breadcrumbPlaces == ZEFR_MAXIMUM_BREADCRUMBS &&
           block.attachmentPlaces == ZEFR_MAXIMUM_ATTACHMENTS;
}

// The writer's side of an entry's sequence. One writer at a time per block.
inline void beginEntryChange(LONG& sequence) noexcept { InterlockedIncrement(&sequence); }
inline void endEntryChange(LONG& sequence) noexcept { InterlockedIncrement(&sequence); }

// A sequence read at once, ordered with the reads around it.
inline LONG currentSequence(const LONG& sequence) noexcept {
    return InterlockedCompareExchange(const_cast<LONG*>(&sequence), 0, 0);
}
inline bool isWholeSequence(LONG sequence) noexcept { return (sequence & 1) == 0; }

}  // namespace ZEFR
