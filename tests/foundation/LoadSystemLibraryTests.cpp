// System DLLs come from the system folder, or beside the executable where
// asked, never from wherever the search path would find a name.
#include <gtest/gtest.h>

#include <windows.h>

#include "velmor/lumo/osdep/LoadSystemLibrary.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

using velmor::lumo::osdep::LibrarySource;
using velmor::lumo::osdep::LoadSystemLibrary;
using velmor::lumo::osdep::UniqueModule;

namespace {

TEST(LoadSystemLibrary, TakesTheSystemsDllAndABesideTheExecutableOnlyWhereAsked) {
    UniqueModule rpc(LoadSystemLibrary(L"rpcrt4.dll", LibrarySource::SystemFolderOnly));
    ASSERT_TRUE(rpc) << "error " << GetLastError();
    EXPECT_NE(GetProcAddress(rpc.get(), "UuidCreate"), nullptr);

    // The library is built beside the test program, never in the system folder.
    EXPECT_EQ(GetModuleHandleW(L"zefrInterface.dll"), nullptr);
    UniqueModule systemOnly(LoadSystemLibrary(L"zefrInterface.dll", LibrarySource::SystemFolderOnly));
    EXPECT_FALSE(systemOnly);
    UniqueModule beside(LoadSystemLibrary(L"zefrInterface.dll", LibrarySource::ExecutableFolderThenSystem));
    EXPECT_TRUE(beside) << "error " << GetLastError();
}

}  // namespace
