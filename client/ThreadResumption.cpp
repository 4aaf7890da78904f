#include "client/ThreadResumption.h"

#include <cstring>

namespace ZEFR {

using velmor::lumo::osdep::UniqueHandle;

namespace {

constexpr ULONG SystemProcessInformation = 5;
constexpr LONG InfoLengthMismatch = static_cast<LONG>(0xC0000004);

// The system's process list, in the x64 layout: one entry per process, its
// threads right after its header.
static_assert(sizeof(void*) == 8, "the process list is read in its 64-bit layout");
constexpr size_t EntryNextOffset = 0x00;      // ULONG, bytes to the next entry, 0 for the last
constexpr size_t EntryThreadCount = 0x04;     // ULONG
constexpr size_t EntryProcessId = 0x50;       // HANDLE
constexpr size_t EntryHeaderSize = 0x100;     // the threads follow
constexpr size_t ThreadEntrySize = 0x50;      // one thread
constexpr size_t ThreadEntryThreadId = 0x30;  // HANDLE, the second half of its client id

// Address space for one list: far more than a machine's process list needs;
// only what a list has needed so far is committed.
constexpr size_t RegionSize = 64u << 20;
constexpr size_t FirstCommit = 1u << 20;

template <class Value>
Value readAt(const unsigned char* bytes, size_t offset) noexcept {
    Value value;
    std::memcpy(&value, bytes + offset, sizeof(value));
    return value;
}

}  // namespace

bool ThreadList::prepare() noexcept {
    // Looked up now: a list made later must look up nothing.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    query_ = ntdll ? reinterpret_cast<QuerySystemInformation>(
                         reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQuerySystemInformation")))
                   : nullptr;
    if (!query_) return false;
    region_.reset(VirtualAlloc(nullptr, RegionSize, MEM_RESERVE, PAGE_NOACCESS));
    if (!region_ || !VirtualAlloc(region_.get(), FirstCommit, MEM_COMMIT, PAGE_READWRITE)) return false;
    committed_ = FirstCommit;
    return true;
}

bool ThreadList::listOwnThreads(const unsigned char*& threads, ULONG& count) noexcept {
    if (!region_ || !query_) return false;
    auto* base = static_cast<unsigned char*>(region_.get());
    ULONG written = 0;
    for (int attempt = 0;; ++attempt) {
        LONG status = query_(SystemProcessInformation, base, static_cast<ULONG>(committed_), &written);
        if (status >= 0) break;
        if (status != InfoLengthMismatch || attempt == 3) return false;
        // Processes come and go between two calls: ask for some room more.
        size_t wanted = (static_cast<size_t>(written) + static_cast<size_t>(written) / 4 + 0xFFFF) & ~size_t(0xFFFF);
        if (wanted <= committed_) wanted = committed_ * 2;
        if (wanted > RegionSize || !VirtualAlloc(base, wanted, MEM_COMMIT, PAGE_READWRITE)) return false;
        committed_ = wanted;
    }
    const uint64_t self = GetCurrentProcessId();
    for (size_t at = 0; at + EntryHeaderSize <= written;) {
        const unsigned char* entry = base + at;
        const ULONG entryThreads = readAt<ULONG>(entry, EntryThreadCount);
        if (readAt<uint64_t>(entry, EntryProcessId) == self) {
            if (entryThreads > (written - at - EntryHeaderSize) / ThreadEntrySize) return false;
            threads = entry + EntryHeaderSize;
            count = entryThreads;
            return true;
        }
        const ULONG next = readAt<ULONG>(entry, EntryNextOffset);
        if (next == 0) break;
        at += next;
    }
    return false;
}

DWORD ThreadList::threadIdAt(const unsigned char* threads, ULONG index) noexcept {
    return static_cast<DWORD>(readAt<uint64_t>(threads + index * ThreadEntrySize, ThreadEntryThreadId));
}

bool DirectoryFingerprint::prepare(const wchar_t* directory) noexcept {
    if (directory == nullptr || directory[0] == L'\0') return false;
    directory_.reset(CreateFileW(directory, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!directory_) return false;
    buffer_.reset(VirtualAlloc(nullptr, BufferSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    return prepared();
}

// Runs on the watcher while the rest of the process may be suspended: the
// listing goes into the buffer committed by prepare.
bool DirectoryFingerprint::read(uint64_t& fingerprint) noexcept {
    if (!prepared()) return false;
    uint64_t sum = 0;
    bool restart = true;
    // Bounded: a directory that keeps changing must not keep the watcher.
    for (int call = 0; call < MaximumListingCalls; ++call) {
        if (!GetFileInformationByHandleEx(directory_.get(),
                                          restart ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo,
                                          buffer_.get(), static_cast<DWORD>(BufferSize))) {
            if (GetLastError() == ERROR_NO_MORE_FILES) {
                fingerprint = sum;
                return true;
            }
            return false;
        }
        restart = false;
        const auto* bytes = static_cast<const unsigned char*>(buffer_.get());
        for (size_t at = 0;;) {
            const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes + at);
            // Mixed so that a file that grows while another shrinks still
            // changes the sum.
            sum = sum * 1099511628211ull + static_cast<uint64_t>(entry->EndOfFile.QuadPart);
            sum = sum * 1099511628211ull + static_cast<uint64_t>(entry->LastWriteTime.QuadPart);
            if (entry->NextEntryOffset == 0) break;
            at += entry->NextEntryOffset;
            if (at >= BufferSize) break;
        }
    }
    return false;
}

bool ThreadResumption::prepare() noexcept {
    resumed_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    return resumed_ && requestList_.prepare() && watcherList_.prepare();
}

// Runs on the requesting thread, perhaps a crashing one: no heap, no locks.
void ThreadResumption::beginRequest() noexcept {
    heldSize_ = 0;
    const DWORD self = GetCurrentThreadId();
    // A thread's suspend count can only be read by changing it: each thread
    // is held for the moment of one suspend and resume.
    requestList_.forEach([&](DWORD threadId) {
        if (threadId == self || heldSize_ == HeldCapacity) return;
        UniqueHandle thread(OpenThread(THREAD_SUSPEND_RESUME, FALSE, threadId));
        if (!thread) return;
        const DWORD previous = SuspendThread(thread.get());
        if (previous == static_cast<DWORD>(-1)) return;
        ResumeThread(thread.get());
        if (previous > 0) held_[heldSize_++] = Held{threadId, previous};
    });
    ResetEvent(resumed_.get());
    InterlockedExchange(&heldTooLong_, 0);
    InterlockedIncrement(&request_);
    InterlockedExchange(&state_, Outstanding);
}

bool ThreadResumption::endRequest() noexcept {
    if (InterlockedCompareExchange(&state_, Idle, Outstanding) == Outstanding) return false;
    // The server died, or held the process too long, and the watcher is
    // resuming the process, this thread first among them.
    WaitForSingleObject(resumed_.get(), ResumptionBound);
    InterlockedExchange(&state_, Idle);
    return InterlockedCompareExchange(&heldTooLong_, 0, 0) != 0;
}

void ThreadResumption::watchDumpDirectory(const wchar_t* directory) noexcept { dumpDirectory_.prepare(directory); }

// Runs on the watcher while the rest of the process may be suspended.
bool ThreadResumption::onWatch(ULONGLONG now) noexcept {
    if (InterlockedCompareExchange(&state_, Outstanding, Outstanding) != Outstanding) return false;
    uint64_t fingerprint = 0;
    const bool listed = dumpDirectory_.read(fingerprint);
    const LONG request = InterlockedCompareExchange(&request_, 0, 0);
    if (request != watchedRequest_) {
        // A request not seen before: its bound starts now.
        watchedRequest_ = request;
        lastFingerprint_ = fingerprint;
        lastProgress_ = now;
        return false;
    }
    if (listed && fingerprint != lastFingerprint_) {
        lastFingerprint_ = fingerprint;
        lastProgress_ = now;
        return false;
    }
    if (now - lastProgress_ < HeldWithoutProgressBound) return false;
    if (InterlockedCompareExchange(&state_, Resuming, Outstanding) != Outstanding) return false;
    InterlockedExchange(&heldTooLong_, 1);
    resumeOthers();
    return true;
}

DWORD ThreadResumption::heldCount(DWORD threadId) const noexcept {
    for (size_t i = 0; i < heldSize_; ++i)
        if (held_[i].threadId == threadId) return held_[i].count;
    return 0;
}

// Runs on the watcher while the rest of the process may be suspended.
void ThreadResumption::onServerEnded() noexcept {
    if (InterlockedCompareExchange(&state_, Resuming, Outstanding) != Outstanding) return;
    resumeOthers();
}

void ThreadResumption::resumeOthers() noexcept {
    const DWORD self = GetCurrentThreadId();
    watcherList_.forEach([&](DWORD threadId) {
        if (threadId == self) return;
        UniqueHandle thread(OpenThread(THREAD_SUSPEND_RESUME, FALSE, threadId));
        if (!thread) return;
        const DWORD count = SuspendThread(thread.get());
        if (count == static_cast<DWORD>(-1)) return;
        ResumeThread(thread.get());
        // What the dead server left on the thread; the host's own stays.
        for (DWORD left = count; left > heldCount(threadId); --left) ResumeThread(thread.get());
    });
    InterlockedExchange(&state_, Resumed);
    SetEvent(resumed_.get());
}

}  // namespace ZEFR
