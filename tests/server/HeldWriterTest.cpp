// A writer whose server died before the writer's code ran: it ends within a
// bound, and its temporary dump file goes with it.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

using namespace zefr_test;
using velmor::lumo::osdep::UniqueHandle;

namespace {

// From the server's death to the writer's end; without the job the writer
// stays suspended for good.
constexpr DWORD WriterEndBound = 10000;

std::wstring besideThisProgram(const wchar_t* name) {
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring text(path, length);
    return text.substr(0, text.find_last_of(L'\\') + 1) + name;
}

TEST(HeldWriter, EndsWithItsServerAndLeavesNoTemporaryFile) {
    TemporaryDirectory dumps;
    ChildProcess server(besideThisProgram(L"zefr_held_writer_host.exe"),
                        std::vector<std::wstring>{dumps.path(), besideThisProgram(L"zefrCrashServer.exe")});
    ASSERT_TRUE(server.started());
    const std::string line = server.waitForOutputLine("writer=", 30000);
    ASSERT_FALSE(line.empty()) << "awaited: the writer's process id\n" << server.errors();
    const DWORD writerId = static_cast<DWORD>(std::strtoul(line.c_str() + 7, nullptr, 10));
    UniqueHandle writer(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, writerId));
    ASSERT_TRUE(writer) << "writer " << writerId << ": " << GetLastError();
    ASSERT_EQ(GetFileAttributesW((dumps / L"held.tmp").c_str()) & FILE_ATTRIBUTE_HIDDEN,
              static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN));

    // Only the stand-in server: ChildProcess::kill would end its writer too.
    ASSERT_TRUE(TerminateProcess(server.process(), 9));
    ASSERT_EQ(WaitForSingleObject(writer.get(), WriterEndBound), static_cast<DWORD>(WAIT_OBJECT_0))
        << "the held writer still runs " << WriterEndBound << " ms after its server died";
    const ULONGLONG gone = GetTickCount64() + 5000;
    while (GetFileAttributesW((dumps / L"held.tmp").c_str()) != INVALID_FILE_ATTRIBUTES && GetTickCount64() < gone)
        Sleep(10);
    EXPECT_EQ(GetFileAttributesW((dumps / L"held.tmp").c_str()), INVALID_FILE_ATTRIBUTES)
        << "awaited: held.tmp gone with the writer's handle";
}

}  // namespace
