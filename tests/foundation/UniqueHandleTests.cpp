/*
 * Checks the owning wrappers for Windows handles, registry keys, memory and modules, and the
 * critical section with its scoped lock. Ownership is observed from outside: a test keeps the raw
 * handle aside and asks the system through isOpenHandle() whether it is still open once the owner
 * has been reset, moved from or destroyed. The lock is probed from a second thread, since a
 * critical section lets its owner in again.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <utility>

#include "velmor/lumo/osdep/UniqueHandle.h"

using namespace velmor::lumo::osdep;

namespace {

// The call fails for a value that is no open handle; the flags are only an output it demands. Ask
// right after the close: Windows reuses handle values, so a handle opened in between could make an
// old value look open again.
bool isOpenHandle(HANDLE handle) {
    DWORD flags = 0;
    return ::GetHandleInformation(handle, &flags) != FALSE;
}

}  // namespace

TEST(UniqueHandle, ClosesOnResetAndDestruction) {
    HANDLE raw = nullptr;
    {
        UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        ASSERT_TRUE(event);
        raw = event.get();
        EXPECT_TRUE(isOpenHandle(raw));
    }
    EXPECT_FALSE(isOpenHandle(raw));

    UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    raw = event.get();
    event.reset();
    EXPECT_FALSE(event);
    EXPECT_FALSE(isOpenHandle(raw));
}

// UniqueHandle treats both null and INVALID_HANDLE_VALUE as empty, because Windows functions
// differ in which one they return on failure. After a reset the invalid value reads as null.
TEST(UniqueHandle, NullAndInvalidAreEmpty) {
    EXPECT_FALSE(UniqueHandle());
    EXPECT_FALSE(UniqueHandle(INVALID_HANDLE_VALUE));
    UniqueHandle invalid(INVALID_HANDLE_VALUE);
    invalid.reset();  // must not try to close it
    EXPECT_EQ(nullptr, invalid.get());
    // The search handle's empty value is INVALID_HANDLE_VALUE instead, which is what
    // FindFirstFileW returns when it fails.
    EXPECT_FALSE(UniqueFindHandle());
    EXPECT_EQ(INVALID_HANDLE_VALUE, UniqueFindHandle().get());
}

TEST(UniqueHandle, ReleaseAndMoveTransferOwnership) {
    UniqueHandle first(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE raw = first.get();
    UniqueHandle second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(raw, second.get());
    UniqueHandle third;
    third = std::move(second);
    EXPECT_EQ(raw, third.get());
    // release() gives the handle up without closing it, so from here on the test has to close it.
    HANDLE released = third.release();
    EXPECT_FALSE(third);
    EXPECT_TRUE(isOpenHandle(released));
    ::CloseHandle(released);
}

TEST(UniqueHandle, PutFillsAnOutputParameter) {
    UniqueRegKey key;
    // put() exposes the wrapper's storage as the output parameter, so the opened key belongs to
    // the wrapper as soon as the call succeeds.
    ASSERT_EQ(ERROR_SUCCESS, ::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, key.put()));
    EXPECT_TRUE(key);
    UniqueLocalMemory memory(::LocalAlloc(LMEM_FIXED, 16));
    EXPECT_TRUE(memory);
    UniqueTaskMemory task(::CoTaskMemAlloc(16));
    EXPECT_TRUE(task);
    UniqueModule module(::LoadLibraryW(L"kernel32.dll"));
    EXPECT_TRUE(module);
}

TEST(UniqueHandle, FindHandleClosesTheSearch) {
    WIN32_FIND_DATAW data;
    wchar_t pattern[MAX_PATH];
    // The size passed is 4 less than the array, which leaves room for the two characters wcscat_s
    // adds.
    ASSERT_NE(0u, ::GetSystemDirectoryW(pattern, MAX_PATH - 4));
    wcscat_s(pattern, L"\\*");
    UniqueFindHandle search(::FindFirstFileW(pattern, &data));
    ASSERT_TRUE(search);
    EXPECT_TRUE(::FindNextFileW(search.get(), &data));
}

namespace {

// Returns 1 if the section was free and 0 if it was taken. A successful tryEnter() needs the
// leave(), or the section would stay owned by a thread that has ended.
DWORD WINAPI tryEnterFromAnotherThread(void* parameter) {
    auto* section = static_cast<CriticalSection*>(parameter);
    if (!section->tryEnter()) {
        return 0;
    }
    section->leave();
    return 1;
}

// Uses a fresh thread because tryEnter() on the calling thread would succeed even while that
// thread holds the lock. The 10 second limit keeps a stuck thread from hanging the tests, and the
// initial 2 is neither of the thread's answers, so a failed fetch cannot pass for one.
DWORD runTryEnter(CriticalSection& section) {
    UniqueHandle thread(::CreateThread(nullptr, 0, &tryEnterFromAnotherThread, &section, 0, nullptr));
    EXPECT_TRUE(thread);
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(thread.get(), 10000));
    DWORD result = 2;
    ::GetExitCodeThread(thread.get(), &result);
    return result;
}

}  // namespace

TEST(CriticalSectionLock, HoldsTheSectionForItsScope) {
    CriticalSection section;
    {
        CriticalSectionLock lock(section);
        EXPECT_EQ(0u, runTryEnter(section));
        CriticalSectionLock again(section);  // re-entrant on the owning thread
    }
    // Both locks are gone, and each must have left once: with one entry still counted, the other
    // thread would be refused.
    EXPECT_EQ(1u, runTryEnter(section));
}

TEST(UniqueHandle, ResetToTheOwnedHandleKeepsItOpen) {
    UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE raw = event.get();
    // Closing the old value before storing the new one would leave the owner with a dead handle,
    // as the two are the same.
    event.reset(raw);
    EXPECT_EQ(raw, event.get());
    EXPECT_TRUE(isOpenHandle(raw));
}

TEST(UniqueHandle, ReleasingKeepsTheThreadsLastError) {
    // A handle that is no longer open makes the close fail with an error of
    // its own; the owner must not let that replace the caller's error.
    HANDLE stale = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(nullptr, stale);
    ::CloseHandle(stale);
    UniqueHandle owner(stale);
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    owner.reset();
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), ::GetLastError());

    // The same rule when the close succeeds.
    UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ::SetLastError(ERROR_ACCESS_DENIED);
    event.reset();
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), ::GetLastError());
}
