/*
 * Keeps the process-wide store that a dump reads for its tags, texts, breadcrumbs, attachments and
 * flags. A write copies the caller's text into a stack buffer of the field's size, takes the
 * single writer turn, picks a place and changes it inside an EntryChange. The turn keeps writers
 * apart, while the sequence numbers are for readers, who take no turn. The block has fixed places,
 * so a write can find none left, and one that gets no turn in time reports Busy and changes
 * nothing. process() is the way in, since it fills the block's header before handing the store
 * out.
 */
#include "handler/ContextStore.h"

#include <cstring>

#include "common/TextCopy.h"

namespace ZEFR {

namespace {

// The process's store, zero-filled with the module's data.
ContextStore processStore;

// Copies the text and zero-fills the rest of the field, so that nothing of a
// longer text the field held before stays behind its terminator.
template <size_t Capacity>
void putText(wchar_t (&field)[Capacity], const wchar_t* text) noexcept {
    // The length is at most Capacity - 1, as the copy is terminated, so the fill always covers the
    // terminator and at least one character.
    const size_t length = copyBoundedText(field, text);
    std::memset(field + length, 0, (Capacity - length) * sizeof(wchar_t));
}

// The text is read only as far as it matches the field, so it may be shorter than Capacity as long
// as it is terminated. A field without a terminator in its Capacity characters matches nothing.
template <size_t Capacity>
bool sameText(const wchar_t (&field)[Capacity], const wchar_t* text) noexcept {
    for (size_t i = 0; i < Capacity; ++i) {
        if (field[i] != text[i]) return false;
        if (field[i] == L'\0') return true;
    }
    return false;
}

// Ordinal and without regard to case, so C:\Logs\a.txt and c:\logs\A.TXT are one path. A failed
// comparison returns 0, which counts as different.
bool samePath(const wchar_t* one, const wchar_t* other) noexcept {
    return CompareStringOrdinal(one, -1, other, -1, TRUE) == CSTR_EQUAL;
}

// One entry's change: odd from the start of the scope to its end.
class EntryChange {
public:
    explicit EntryChange(LONG& sequence) noexcept : sequence_(sequence) { beginEntryChange(sequence_); }
    ~EntryChange() { endEntryChange(sequence_); }
    EntryChange(const EntryChange&) = delete;
    EntryChange& operator=(const EntryChange&) = delete;

private:
    LONG& sequence_;
};

}  // namespace

// A writer's turn: the store's word taken with an interlocked exchange. A
// writer that does not get it spins a little, then yields, and gives up
// after WriteWaitMilliseconds: the one holding it may be suspended (a dump
// suspends every other thread) or gone.
ContextStore::WriterTurn::WriterTurn(ContextStore& store) noexcept : store_(store) {
    // Zero means that no deadline is set yet. The clock is first read after the 64 spins, so the
    // wait is counted from there.
    ULONGLONG deadline = 0;
    for (unsigned attempt = 0;; ++attempt) {
        if (InterlockedCompareExchange(&store_.writer_, 1, 0) == 0) {
            held_ = true;
            return;
        }
        if (attempt < 64) {
            YieldProcessor();
            continue;
        }
        // Giving up leaves held_ false, so the destructor does not release a turn that belongs to
        // another writer.
        const ULONGLONG now = GetTickCount64();
        if (deadline == 0)
            deadline = now + WriteWaitMilliseconds;
        else if (now >= deadline)
            return;
        // Sleep(0) only yields the rest of the time slice. From attempt 1024 on, Sleep(1) really
        // pauses, which also lets a holder of lower priority run.
        Sleep(attempt < 1024 ? 0 : 1);
    }
}

ContextStore::WriterTurn::~WriterTurn() {
    if (held_) InterlockedExchange(&store_.writer_, 0);
}

ContextStore& ContextStore::process() noexcept {
    processStore.prepare();
    return processStore;
}

// The header holds only constants: the first caller writes them, and a
// reader that meets the block before that takes no entry of it.
void ContextStore::prepare() noexcept {
    // prepared_ goes from 0 to 2 while one caller fills the header, then to 1 for good. A caller
    // that meets 2 returns at once instead of waiting, so it cannot hang on a first caller that
    // was suspended halfway.
    if (InterlockedCompareExchange(&prepared_, 0, 0) == 1) return;
    if (InterlockedCompareExchange(&prepared_, 2, 0) != 0) return;
    block_.version = ContextBlockVersion;
    block_.magic = ContextBlockMagic;
    block_.tagPlaces = ZEFR_MAXIMUM_TAGS;
    block_.breadcrumbPlaces = ZEFR_MAXIMUM_BREADCRUMBS;
    block_.attachmentPlaces = ZEFR_MAXIMUM_ATTACHMENTS;
    // The size is written last, behind the barrier, so whoever sees it set also finds the other
    // header fields in place.
    MemoryBarrier();
    block_.size = ContextBlockSize;
    InterlockedExchange(&prepared_, 1);
}

ContextStore::Outcome ContextStore::setTag(const wchar_t* key, const wchar_t* value) noexcept {
    wchar_t keyCopy[ZEFR_TAG_KEY_CHARACTERS];
    wchar_t valueCopy[ZEFR_TAG_VALUE_CHARACTERS];
    copyBoundedText(keyCopy, key);
    copyBoundedText(valueCopy, value);
    WriterTurn turn(*this);
    if (!turn) return Outcome::Busy;
    ContextTagEntry* place = nullptr;
    // A free place does not end the search, because the key may still follow. With place 0 free
    // and the key in place 2, place 0 is noted first and then replaced by place 2; stopping early
    // would store the key twice.
    for (ContextTagEntry& entry : block_.tags) {
        if (entry.inUse && sameText(entry.tag.key, keyCopy)) {
            place = &entry;
            break;
        }
        if (!place && !entry.inUse) place = &entry;
    }
    // The loop stopped at the key's own place, or went on to the end and
    // kept the first free one.
    if (!place) return Outcome::NoPlaceLeft;
    // Declared after the turn and so destroyed before it: the entry's change is closed before
    // another writer can get in. The other writes rely on the same order.
    EntryChange change(place->sequence);
    putText(place->tag.key, keyCopy);
    putText(place->tag.value, valueCopy);
    place->inUse = 1;
    return Outcome::Done;
}

ContextStore::Outcome ContextStore::removeTag(const wchar_t* key) noexcept {
    wchar_t keyCopy[ZEFR_TAG_KEY_CHARACTERS];
    copyBoundedText(keyCopy, key);
    WriterTurn turn(*this);
    if (!turn) return Outcome::Busy;
    // The first match is enough, since setTag keeps each key in one place only.
    for (ContextTagEntry& entry : block_.tags) {
        if (!entry.inUse || !sameText(entry.tag.key, keyCopy)) continue;
        EntryChange change(entry.sequence);
        entry.inUse = 0;
        std::memset(&entry.tag, 0, sizeof(entry.tag));
        return Outcome::Done;
    }
    return Outcome::NothingToDo;
}

namespace {

// The caller must hold the writer turn. Text and length change within one EntryChange, so they
// belong together for a reader; the length leaves out the terminator.
template <size_t Characters>
void putTextEntry(ContextTextEntry<Characters>& entry, const wchar_t* text) noexcept {
    EntryChange change(entry.sequence);
    putText(entry.text, text);
    size_t length = 0;
    while (length < Characters && entry.text[length] != L'\0') ++length;
    entry.length = static_cast<uint32_t>(length);
}

}  // namespace

ContextStore::Outcome ContextStore::setEnvironment(const wchar_t* text) noexcept {
    wchar_t copy[ZEFR_ENVIRONMENT_CHARACTERS];
    copyBoundedText(copy, text);
    WriterTurn turn(*this);
    if (!turn) return Outcome::Busy;
    putTextEntry(block_.environment, copy);
    return Outcome::Done;
}

ContextStore::Outcome ContextStore::setRelease(const wchar_t* text) noexcept {
    wchar_t copy[ZEFR_RELEASE_CHARACTERS];
    copyBoundedText(copy, text);
    WriterTurn turn(*this);
    if (!turn) return Outcome::Busy;
    putTextEntry(block_.release, copy);
    return Outcome::Done;
}

ContextStore::Outcome ContextStore::setUserId(const wchar_t* text) noexcept {
    wchar_t copy[ZEFR_USER_ID_CHARACTERS];
    copyBoundedText(copy, text);
    WriterTurn turn(*this);
    if (!turn) return Outcome::Busy;
    putTextEntry(block_.userId, copy);
    return Outcome::Done;
}

ContextStore::Outcome ContextStore::addBreadcrumb(const wchar_t* category, uint32_t level, const wchar_t* message,
                                                  uint64_t time) noexcept {
    wchar_t categoryCopy[ZEFR_BREADCRUMB_CATEGORY_CHARACTERS];
    wchar_t messageCopy[ZEFR_BREADCRUMB_MESSAGE_CHARACTERS];
    copyBoundedText(categoryCopy, category);
    copyBoundedText(messageCopy, message);
    WriterTurn turn(*this);
    if (!turn) return Outcome::Busy;
    // The newest takes the oldest's place: number n lives in place (n - 1) % N.
    const LONG64 number = InterlockedIncrement64(&block_.breadcrumbsAdded);
    ContextBreadcrumbEntry& entry = block_.breadcrumbs[static_cast<uint64_t>(number - 1) % ZEFR_MAXIMUM_BREADCRUMBS];
    EntryChange change(entry.sequence);
    entry.number = static_cast<uint64_t>(number);
    entry.breadcrumb.time = time;
    entry.breadcrumb.level = level;
    entry.breadcrumb.reserved = 0;
    putText(entry.breadcrumb.category, categoryCopy);
    putText(entry.breadcrumb.message, messageCopy);
    return Outcome::Done;
}

ContextStore::Outcome ContextStore::addAttachment(const wchar_t* path) noexcept {
    wchar_t copy[AttachmentPathCharacters];
    copyBoundedText(copy, path);
    WriterTurn turn(*this);
    if (!turn) return Outcome::Busy;
    ContextAttachmentEntry* free = nullptr;
    // The whole table is searched for the path before a free place is used. A path already held
    // therefore gives NothingToDo even when the table is full.
    for (ContextAttachmentEntry& entry : block_.attachments) {
        if (entry.inUse && samePath(entry.path, copy)) return Outcome::NothingToDo;
        if (!free && !entry.inUse) free = &entry;
    }
    if (!free) return Outcome::NoPlaceLeft;
    EntryChange change(free->sequence);
    putText(free->path, copy);
    free->inUse = 1;
    return Outcome::Done;
}

ContextStore::Outcome ContextStore::removeAttachment(const wchar_t* path) noexcept {
    wchar_t copy[AttachmentPathCharacters];
    copyBoundedText(copy, path);
    WriterTurn turn(*this);
    if (!turn) return Outcome::Busy;
    for (ContextAttachmentEntry& entry : block_.attachments) {
        if (!entry.inUse || !samePath(entry.path, copy)) continue;
        EntryChange change(entry.sequence);
        entry.inUse = 0;
        std::memset(entry.path, 0, sizeof(entry.path));
        return Outcome::Done;
    }
    return Outcome::NothingToDo;
}

ContextStore::Outcome ContextStore::changeFlags(uint32_t mask, uint32_t bits) noexcept {
    WriterTurn turn(*this);
    if (!turn) return Outcome::Busy;
    // The turn keeps two changes from both starting at the same old value and losing one. With
    // flags 5, mask 6 and bits 2, 5 & ~6 leaves 1 and 2 & 6 gives 2, so the result is 3.
    const uint32_t before = flags();
    InterlockedExchange(&block_.flags, static_cast<LONG>((before & ~mask) | (bits & mask)));
    return Outcome::Done;
}

// Does nothing, and reports nothing, when the turn cannot be had in time.
void ContextStore::clearForTests() noexcept {
    WriterTurn turn(*this);
    if (!turn) return;
    InterlockedExchange(&block_.flags, 0);
    putTextEntry(block_.environment, L"");
    putTextEntry(block_.release, L"");
    putTextEntry(block_.userId, L"");
    for (ContextTagEntry& entry : block_.tags) {
        EntryChange change(entry.sequence);
        entry.inUse = 0;
        std::memset(&entry.tag, 0, sizeof(entry.tag));
    }
    for (ContextBreadcrumbEntry& entry : block_.breadcrumbs) {
        EntryChange change(entry.sequence);
        // Real breadcrumbs are numbered from 1, so 0 belongs to none of them.
        entry.number = 0;
        std::memset(&entry.breadcrumb, 0, sizeof(entry.breadcrumb));
    }
    for (ContextAttachmentEntry& entry : block_.attachments) {
        EntryChange change(entry.sequence);
        entry.inUse = 0;
        std::memset(entry.path, 0, sizeof(entry.path));
    }
}

}  // namespace ZEFR
