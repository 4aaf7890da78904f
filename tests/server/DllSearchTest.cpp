// The server loads system DLLs from the system folder only: a dbghelp.dll
// planted beside the program (as in a folder that others may write to) is
// never loaded by the server or its writers, and the dump is written with
// the system's.
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>

#include "ServerFixture.h"
#include "tests/support/Text.h"

using namespace zefr_test;

namespace {

// Wine takes its own DLLs before a file of the same name unless told, per
// program, to take the file that the search finds first; Windows always
// takes that file and ignores this key. Set for the program's name while the
// object lives.
class NativeFirstUnderWine {
public:
    NativeFirstUnderWine(const std::wstring& programName, const wchar_t* dll)
        : key_(L"Software\\Wine\\AppDefaults\\" + programName) {
        velmor::lumo::osdep::UniqueRegKey overrides;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, (key_ + L"\\DllOverrides").c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                            nullptr, overrides.put(), nullptr) != ERROR_SUCCESS)
            return;
        const wchar_t value[] = L"native,builtin";
        set_ = RegSetValueExW(overrides.get(), dll, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), sizeof(value)) ==
               ERROR_SUCCESS;
    }
    ~NativeFirstUnderWine() { RegDeleteTreeW(HKEY_CURRENT_USER, key_.c_str()); }
    NativeFirstUnderWine(const NativeFirstUnderWine&) = delete;
    NativeFirstUnderWine& operator=(const NativeFirstUnderWine&) = delete;
    bool set() const { return set_; }

private:
    const std::wstring key_;
    bool set_ = false;
};

TEST_F(CrashServerTest, ADbghelpPlantedBesideTheServerIsNeverLoaded) {
    TemporaryDirectory folder(L"zefr-planted");
    // A name of its own, so that the override below reaches no other server.
    const std::wstring program = folder / L"zefrPlantedServer.exe";
    const std::wstring planted = folder / L"dbghelp.dll";
    ASSERT_TRUE(CopyFileW(programBesideThisOne(L"zefrCrashServer.exe").c_str(), program.c_str(), TRUE))
        << GetLastError();
    ASSERT_TRUE(CopyFileW(programBesideThisOne(L"zefr_planted_dll.dll").c_str(), planted.c_str(), TRUE))
        << GetLastError();
    NativeFirstUnderWine native(L"zefrPlantedServer.exe", L"dbghelp");
    ASSERT_TRUE(native.set());

    ChildOptions options;
    options.writableInput = true;
    options.withoutConsole = true;
    ChildProcess server(program, std::vector<std::wstring>{}, options);
    ASSERT_TRUE(server.started()) << server.errors();
    ASSERT_FALSE(server.waitForErrorLine("ready pid=", 60000).empty()) << server.errors();

    RawClient client;
    std::string why;
    ASSERT_TRUE(client.registerWith(registration(), why)) << why << server.errors();
    std::wstring directory, dumpId;
    EXPECT_EQ(client.requestDump(nullptr, nullptr, directory, dumpId), DumpOutcome::Done) << server.errors();
    EXPECT_FALSE(fileExists(planted + L".loaded")) << "the planted dbghelp.dll was loaded\n" << server.errors();
    server.closeInput();
    EXPECT_TRUE(server.waitForExit(60000)) << server.errors();
}

}  // namespace
