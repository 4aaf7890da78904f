// What a host's process loads with the library: loading it brings no COM and
// no user-interface module, and the strings' task memory, once needed, comes
// from the COM API set's module (combase.dll) before ole32.dll.
#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>

#include <string>

#include "tests/support/HostRun.h"
#include "velmor/lumo/String.h"
#include "velmor/lumo/osdep/TaskMemory.h"

using namespace zefr_test;

namespace {

// The modules a host loads with the library and nothing else: the bench
// host imports only kernel32 and the C runtime, and loads the library from
// beside itself.
std::string modulesAfterLoad() {
    HostRun run = runProgram(programBesideThisOne(L"zefr_bench_host.exe"), {L"load"});
    const HostLine* modules = run.first("modules");
    EXPECT_EQ(run.exitCode, 0u) << run.describe();
    if (modules == nullptr) {
        ADD_FAILURE() << "no modules line\n" << run.describe();
        return std::string();
    }
    std::string names = (*modules)["names"];
    for (char& c : names) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return "," + names + ",";
}

TEST(LoadedModules, LoadingTheLibraryBringsNoComNorUserInterface) {
    const std::string names = modulesAfterLoad();
    ASSERT_NE(names.find(",zefrinterface.dll,"), std::string::npos) << names;
    const char* notYet[] = {"ole32.dll",  "combase.dll", "user32.dll",  "gdi32.dll",
                            "rpcrt4.dll", "dbghelp.dll", "shell32.dll", "oleaut32.dll"};
    for (const char* module : notYet)
        EXPECT_EQ(names.find(std::string(",") + module + ","), std::string::npos)
            << module << " is loaded with the library: " << names;
}

TEST(TaskMemory, ComesFromTheComApiSetsModuleAndIsComTaskMemory) {
    velmor::lumo::String text(L"task memory");
    HMODULE module = velmor::lumo::osdep::taskMemoryModule();
    ASSERT_NE(module, nullptr) << "a string was made, so the functions were looked up";
    // Where the API set exists (Windows 8 and later, Wine) it leads to combase.
    HMODULE viaApiSet = GetModuleHandleW(L"api-ms-win-core-com-l1-1-0.dll");
    HMODULE combase = GetModuleHandleW(L"combase.dll");
    ASSERT_NE(combase, nullptr);
    EXPECT_TRUE(module == combase || (viaApiSet != nullptr && module == viaApiSet)) << "not the API set's module";
    EXPECT_NE(module, GetModuleHandleW(L"ole32.dll"));

    // A block from it is COM task memory: the COM allocator knows it.
    IMalloc* allocator = nullptr;
    ASSERT_EQ(CoGetMalloc(1, &allocator), S_OK);
    void* block = velmor::lumo::osdep::allocateTaskMemory(100);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(allocator->GetSize(block), 100u);
    void* grown = velmor::lumo::osdep::reallocateTaskMemory(block, 5000);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(allocator->GetSize(grown), 5000u);
    velmor::lumo::osdep::freeTaskMemory(grown);
    velmor::lumo::osdep::freeTaskMemory(nullptr);
    allocator->Release();
}

}  // namespace
