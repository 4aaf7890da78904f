/*
 * Starts a thread that its own user gets no right to suspend, and lifts one suspension from the
 * other threads of the process. The first function puts the SID from the process token into access
 * list text and converts that to the descriptor for CreateThread. The second takes a snapshot of
 * the system's processes, finds this process's record and works through the threads listed in it.
 * The two share no state.
 */
#include "client/ProcessThreads.h"

#include <sddl.h>
#include <winternl.h>

#include <cwchar>

namespace ZEFR {

using velmor::lumo::osdep::UniqueHandle;
using velmor::lumo::osdep::UniqueLocalMemory;
using velmor::lumo::osdep::UniqueVirtualMemory;

namespace {

// Every thread right but THREAD_SUSPEND_RESUME (0x0002).
constexpr DWORD ThreadRightsButSuspension = THREAD_ALL_ACCESS & ~static_cast<DWORD>(THREAD_SUSPEND_RESUME);
static_assert(ThreadRightsButSuspension == 0x1FFFFD, "thread rights");

// The thread records follow their process's record.
static_assert(sizeof(SYSTEM_PROCESS_INFORMATION) == 0x100, "process information layout");
// The walk below steps through raw bytes with these sizes, so a different layout would yield wrong
// thread ids.
static_assert(sizeof(SYSTEM_THREAD_INFORMATION) == 0x50, "thread information layout");

constexpr LONG InfoLengthMismatch = static_cast<LONG>(0xC0000004);
constexpr ULONG SystemProcessInformationClass = 5;

using QuerySystemInformation = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);

}  // namespace

UniqueHandle startUnsuspendableThread(LPTHREAD_START_ROUTINE routine, void* parameter) noexcept {
    UniqueLocalMemory descriptor;
    HANDLE rawToken = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &rawToken)) {
        UniqueHandle token(rawToken);
        // The SID is written behind TOKEN_USER in the same buffer and User.Sid points to it, so
        // the union adds room for the longest SID.
        union {
            TOKEN_USER user;
            unsigned char bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
        } user;
        DWORD size = 0;
        LPWSTR userText = nullptr;
        if (GetTokenInformation(token.get(), TokenUser, &user, sizeof(user), &size) &&
            ConvertSidToStringSidW(user.user.User.Sid, &userText)) {
            UniqueLocalMemory userTextOwner(userText);
            // Built once per registration, outside any crash.
            wchar_t sddl[256];
            // P keeps inherited entries out. The rights print as 0x1ffffd in both entries, the
            // user's and LocalSystem's (SY). Text that does not fit gives a negative result and
            // leaves the descriptor empty.
            if (swprintf(sddl, 256, L"D:P(A;;0x%lx;;;%ls)(A;;0x%lx;;;SY)",
                         static_cast<unsigned long>(ThreadRightsButSuspension), userText,
                         static_cast<unsigned long>(ThreadRightsButSuspension)) > 0) {
                PSECURITY_DESCRIPTOR made = nullptr;
                if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &made, nullptr))
                    descriptor.reset(made);
            }
        }
    }
    SECURITY_ATTRIBUTES attributes = {sizeof(attributes), descriptor.get(), FALSE};
    return UniqueHandle(CreateThread(descriptor ? &attributes : nullptr, 0, routine, parameter, 0, nullptr));
}

void resumeOtherThreads() noexcept {
    auto query = reinterpret_cast<QuerySystemInformation>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (!query) return;
    UniqueVirtualMemory buffer;
    ULONG size = 0;
    LONG status = InfoLengthMismatch;
    // Tries 1, 4, 16 and 64 MiB, and only a length mismatch leads to the next size. A mismatch at
    // 64 MiB is still negative, so the check below returns.
    for (ULONG tried = 1 << 20; tried <= (64u << 20) && status == InfoLengthMismatch; tried *= 4) {
        buffer.reset(VirtualAlloc(nullptr, tried, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        if (!buffer) return;
        size = tried;
        status = query(SystemProcessInformationClass, buffer.get(), size, nullptr);
    }
    if (status < 0) return;
    const DWORD self = GetCurrentProcessId();
    const DWORD current = GetCurrentThreadId();
    const auto* bytes = static_cast<const unsigned char*>(buffer.get());
    for (ULONG offset = 0;;) {
        const auto* process = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(bytes + offset);
        if (static_cast<DWORD>(reinterpret_cast<uintptr_t>(process->UniqueProcessId)) == self) {
            const auto* threads = reinterpret_cast<const SYSTEM_THREAD_INFORMATION*>(process + 1);
            for (ULONG i = 0; i < process->NumberOfThreads; ++i) {
                DWORD id = static_cast<DWORD>(reinterpret_cast<uintptr_t>(threads[i].ClientId.UniqueThread));
                // The calling thread is evidently running and needs no resumption.
                if (id == current) continue;
                UniqueHandle thread(OpenThread(THREAD_SUSPEND_RESUME, FALSE, id));
                // Lowers the suspend count by one: a thread suspended twice stays suspended, and a
                // running one is unaffected.
                if (thread) ResumeThread(thread.get());
            }
            return;
        }
        // An offset of zero marks the last record.
        if (process->NextEntryOffset == 0 || offset + process->NextEntryOffset >= size) return;
        offset += process->NextEntryOffset;
    }
}

}  // namespace ZEFR
