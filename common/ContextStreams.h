// The report streams 0x47670004 to 0x47670006 (the layouts of
// zefrInterface.h) made from a context block (common/ContextBlock.h): by the
// library's in-process writer from the process's own block, and by the crash
// server's writer from copies of a client's block, which it trusts no more
// than the client. Every entry is taken whole or left out; every text is
// terminated inside its field; what the host did not allow to be sent (the
// user id, the breadcrumbs) is left out.
//
// Allocates nothing, takes no lock and calls nothing but interlocked
// operations: the in-process writer runs it at crash time, before the dump.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "common/ContextBlock.h"
#include "zefrInterface.h"

namespace ZEFR {

// The flags a reader takes; others are dropped.
constexpr uint32_t KnownContextFlags = ZEFR_CONTEXT_SEND_USER_ID | ZEFR_CONTEXT_SEND_BREADCRUMBS |
                                       ZEFR_CONTEXT_CONSENT_REQUIRED | ZEFR_CONTEXT_CONSENT_GIVEN |
                                       ZEFR_CONTEXT_CONSENT_REFUSED;

struct BreadcrumbsStreamRecord {
    ZEFR_BREADCRUMBS_STREAM header;
    ZEFR_BREADCRUMB entries[ZEFR_MAXIMUM_BREADCRUMBS];
    // The stream's bytes: the header and the entries in use.
    uint32_t streamSize() const noexcept {
        return static_cast<uint32_t>(sizeof(header) + header.count * sizeof(ZEFR_BREADCRUMB));
    }
};
static_assert(offsetof(BreadcrumbsStreamRecord, entries) == sizeof(ZEFR_BREADCRUMBS_STREAM), "stream layout");

struct AttachmentsStreamRecord {
    ZEFR_ATTACHMENTS_STREAM header;
    ZEFR_ATTACHMENT entries[ZEFR_MAXIMUM_ATTACHMENTS];
    uint32_t streamSize() const noexcept {
        return static_cast<uint32_t>(sizeof(header) + header.count * sizeof(ZEFR_ATTACHMENT));
    }
};
static_assert(offsetof(AttachmentsStreamRecord, entries) == sizeof(ZEFR_ATTACHMENTS_STREAM), "stream layout");

struct ContextStreamRecords {
    ZEFR_CONTEXT_STREAM context;
    BreadcrumbsStreamRecord breadcrumbs;
    AttachmentsStreamRecord attachments;
};

// Where a reader takes the entries from.
class ContextEntrySource {
public:
    // The block whose entry addresses say where each entry lies (offsets
    // from its start).
    virtual const ContextBlock& layout() const noexcept = 0;
    virtual bool headerIsKnown() const noexcept = 0;
    virtual uint32_t flags() const noexcept = 0;
    virtual uint64_t breadcrumbsAdded() const noexcept = 0;
    // Copies the entry of `size` bytes at `offset` of the block when it is
    // whole; false leaves `entry` undefined.
    virtual bool copyWholeEntry(size_t offset, void* entry, size_t size) const noexcept = 0;

protected:
    ~ContextEntrySource() = default;
};

// A block of this process that other threads may be writing: each entry's
// sequence is read before and after its copy, a few times over while a
// write is in progress, and an entry that no read finds whole (a thread that
// crashed in the middle of writing it) is left out.
class LiveContextEntries final : public ContextEntrySource {
public:
    explicit LiveContextEntries(const ContextBlock& block) noexcept : block_(block) {}
    const ContextBlock& layout() const noexcept override { return block_; }
    bool headerIsKnown() const noexcept override { return isKnownContextBlockHeader(block_); }
    uint32_t flags() const noexcept override;
    uint64_t breadcrumbsAdded() const noexcept override;
    bool copyWholeEntry(size_t offset, void* entry, size_t size) const noexcept override;

    static constexpr unsigned ReadAttempts = 256;

private:
    const ContextBlock& block_;
};

// Three copies of another process's block, made one after the other: an
// entry is taken from the middle one when the first and the last show it
// with the same even sequence, so no write touched it while it was copied.
// Where the flags of the first and the last differ (the host changed them
// meanwhile), the reader takes what both allow and what either requires.
class CopiedContextEntries final : public ContextEntrySource {
public:
    CopiedContextEntries(const ContextBlock& before, const ContextBlock& during, const ContextBlock& after) noexcept
        : before_(before), during_(during), after_(after) {}
    const ContextBlock& layout() const noexcept override { return during_; }
    bool headerIsKnown() const noexcept override;
    uint32_t flags() const noexcept override;
    uint64_t breadcrumbsAdded() const noexcept override;
    bool copyWholeEntry(size_t offset, void* entry, size_t size) const noexcept override;

private:
    const ContextBlock& before_;
    const ContextBlock& during_;
    const ContextBlock& after_;
};

// Fills the records from the block: tags in the order of their places,
// breadcrumbs oldest first, attachments in the order of their places with
// the names of their copies and ZEFR_ATTACHMENT_PENDING. False, with the
// records all zero, when the block's header is not one this build knows.
bool fillContextStreams(const ContextEntrySource& source, ContextStreamRecords& records) noexcept;

// The flags as a reader takes them: the known ones, and refused consent
// winning over given consent.
constexpr uint32_t takenContextFlags(uint32_t flags) noexcept {
    flags &= KnownContextFlags;
    if (flags & ZEFR_CONTEXT_CONSENT_REFUSED) flags &= ~ZEFR_CONTEXT_CONSENT_GIVEN;
    return flags;
}

}  // namespace ZEFR
