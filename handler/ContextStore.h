// The process's report context: one ContextBlock (common/ContextBlock.h) in
// the module's own zero-filled data, written by the context exports and read
// by every dump, in this process or by the crash server.
//
// Writers take turns through one word of their own, for a few microseconds
// each and never longer than WriteWaitMilliseconds; no reader takes it. Each
// write copies the caller's texts to its stack first and only then takes
// its turn, so nothing inside the turn can fault. Every entry it changes is
// made odd first and even last, so a dump that reads meanwhile skips it.
// Nothing here allocates.
//
// Threads: any, at any time, crash callbacks included.
#pragma once

#include <windows.h>

#include <cstdint>

#include "common/ContextBlock.h"

namespace ZEFR {

class ContextStore {
public:
    enum class Outcome { Done, NothingToDo, NoPlaceLeft, Busy };

    // The store of this process, its block made ready.
    static ContextStore& process() noexcept;

    // How long a writer waits for another's turn to end.
    static constexpr DWORD WriteWaitMilliseconds = ZEFR_CONTEXT_WRITE_WAIT_MILLISECONDS;

    const ContextBlock& block() const noexcept { return block_; }
    uint32_t flags() const noexcept {
        return static_cast<uint32_t>(InterlockedCompareExchange(const_cast<LONG*>(&block_.flags), 0, 0));
    }

    // key: 1 to ZEFR_TAG_KEY_CHARACTERS - 1 characters (checked by the
    // caller); the value is cut to its field.
    Outcome setTag(const wchar_t* key, const wchar_t* value) noexcept;
    Outcome removeTag(const wchar_t* key) noexcept;
    // Null clears. Cut to the field.
    Outcome setEnvironment(const wchar_t* text) noexcept;
    Outcome setRelease(const wchar_t* text) noexcept;
    Outcome setUserId(const wchar_t* text) noexcept;
    // time: a FILETIME as a number.
    Outcome addBreadcrumb(const wchar_t* category, uint32_t level, const wchar_t* message, uint64_t time) noexcept;
    // A path that the caller checked (common/AttachmentPaths.h).
    Outcome addAttachment(const wchar_t* path) noexcept;
    Outcome removeAttachment(const wchar_t* path) noexcept;
    // The flags under the mask become those of `bits`.
    Outcome changeFlags(uint32_t mask, uint32_t bits) noexcept;

    // Back to the state of a new process: for tests, which share one store.
    void clearForTests() noexcept;

    // A writer's turn, taken for the scope (false when the wait ran out).
    // Every write holds one; a test holds one to stand for a writer that
    // was suspended inside its turn.
    class WriterTurn {
    public:
        explicit WriterTurn(ContextStore& store) noexcept;
        ~WriterTurn();
        WriterTurn(const WriterTurn&) = delete;
        WriterTurn& operator=(const WriterTurn&) = delete;
        explicit operator bool() const noexcept { return held_; }

    private:
        ContextStore& store_;
        bool held_ = false;
    };

private:
    void prepare() noexcept;

    // Zero-filled with the module: no constructor runs.
    ContextBlock block_;
    LONG writer_;
    LONG prepared_;
};

}  // namespace ZEFR
