// Whether a pipe's client may have its dumps in a directory, checked with
// the client's own token taken on the pipe, as registration tries the place
// of a client of another user. Here every process is the same user: what can
// be shown is that the check follows the directory's security, not the
// checking process's rights, and that the trial leaves nothing behind.
#include <windows.h>
// After windows.h:
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>

#include "placement/DumpPlace.h"
#include "server/PipeSecurity.h"
#include "tests/support/TemporaryDirectory.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

using namespace ZEFR::server;
using velmor::lumo::osdep::UniqueHandle;
using velmor::lumo::osdep::UniqueLocalMemory;
using ZEFR::placement::DumpPlace;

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
    DWORD tokenError = 0;
    UniqueHandle token = pipeClientToken(pipe.server.get(), tokenError);
    ASSERT_TRUE(token) << tokenError;
    // The thread is itself again once the token is taken.
    HANDLE threadToken = nullptr;
    EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &threadToken));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
    if (threadToken != nullptr) CloseHandle(threadToken);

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
    DumpPlace place;
    place.otherUser = true;
    place.userToken = std::move(token);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.directory.begin(), c.directory.end()));
        place.directory = c.directory;
        EXPECT_EQ(ZEFR::placement::tryDumpDirectory(place), c.expected);
    }
    // The trial leaves nothing: not the parts it made, nor its probe.
    EXPECT_EQ(GetFileAttributesW((writable + L"\\app").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(zefr_test::countEntries(writable), 0);
    // Without a pipe client to act as, there is no token.
    EXPECT_FALSE(pipeClientToken(INVALID_HANDLE_VALUE, tokenError));
    EXPECT_NE(tokenError, 0u);
    // The clean-up may remove it again.
    setAccess(readOnly, L"D:(A;OICI;GA;;;WD)");
}

}  // namespace
