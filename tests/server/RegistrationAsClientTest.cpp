// Whether a pipe's client may create files in a dump directory, checked with
// the client's own token taken on the pipe (as registration does for a
// client of another user). Here every process is the same user: what can
// be shown is that the check follows the directory's security, not the
// checking process's rights.
#include <windows.h>
// After windows.h:
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>

#include "server/PipeSecurity.h"
#include "tests/support/TemporaryDirectory.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

using namespace ZEFR::server;
using velmor::lumo::osdep::UniqueHandle;
using velmor::lumo::osdep::UniqueLocalMemory;

namespace {

// Both ends of a pipe; the client opened it at identification level, as the
// library does, and has sent a byte that the server end has read.
struct PipePair {
    UniqueHandle server, client;
    bool ready = false;

    PipePair() {
        const std::wstring name = L"\\\\.\\pipe\\zefr-registration-as-client-" + std::to_wstring(GetCurrentProcessId());
        server.reset(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1,
                                      4096, 4096, 0, nullptr));
        if (!server) return;
        client.reset(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
        if (!client) return;
        // The byte is in the pipe before the read: neither call waits.
        uint8_t byte = 1;
        DWORD moved = 0;
        ready = WriteFile(client.get(), &byte, 1, &moved, nullptr) && ReadFile(server.get(), &byte, 1, &moved, nullptr);
    }
};

// Sets the directory's access list from its text form.
bool setAccess(const std::wstring& directory, const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr))
        return false;
    UniqueLocalMemory owner(descriptor);
    return SetFileSecurityW(directory.c_str(), DACL_SECURITY_INFORMATION, descriptor) != FALSE;
}

TEST(RegistrationAsClient, DirectoryIsCheckedWithTheClientsToken) {
    zefr_test::TemporaryDirectory work;
    const std::wstring writable = work / L"writable";
    const std::wstring readOnly = work / L"read-only";
    const std::wstring file = work / L"a-file";
    ASSERT_TRUE(CreateDirectoryW(writable.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(readOnly.c_str(), nullptr));
    // Everyone may read and list it, nobody may add to it.
    ASSERT_TRUE(setAccess(readOnly, L"D:P(A;OICI;0x1200a9;;;WD)")) << GetLastError();
    UniqueHandle made(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    ASSERT_TRUE(made) << GetLastError();
    made.reset();

    PipePair pipe;
    ASSERT_TRUE(pipe.ready) << GetLastError();
    struct Case {
        std::wstring directory;
        DWORD expected;
    };
    const Case cases[] = {
        {writable, 0},
        {writable + L"\\app\\id", 0},  // created below a directory the user may add to
        {readOnly, ERROR_ACCESS_DENIED},
        {readOnly + L"\\app", ERROR_ACCESS_DENIED},
        {file + L"\\app", ERROR_DIRECTORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.directory.begin(), c.directory.end()));
        EXPECT_EQ(checkPipeClientMayCreateIn(pipe.server.get(), c.directory), c.expected);
    }
    // The check creates nothing, and the thread is itself again afterwards.
    EXPECT_EQ(GetFileAttributesW((writable + L"\\app").c_str()), INVALID_FILE_ATTRIBUTES);
    HANDLE token = nullptr;
    EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
    if (token != nullptr) CloseHandle(token);
    // Without a pipe client to act as, nothing is allowed.
    EXPECT_NE(checkPipeClientMayCreateIn(INVALID_HANDLE_VALUE, writable), 0u);
    // The clean-up may remove it again.
    setAccess(readOnly, L"D:(A;OICI;GA;;;WD)");
}

}  // namespace
