/*
 * Locates the small test file system, fills it to a chosen level and checks which dump files
 * survive there.
 */
#include "tests/support/SmallFileSystem.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <exception>
#include <vector>

#include "tests/support/Text.h"
#include "tools/minidump/MinidumpFile.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace zefr_test {

using velmor::lumo::osdep::UniqueHandle;

std::wstring smallFileSystem() {
    const char* value = std::getenv("ZEFR_SMALL_FS");
    if (!value || !*value) return std::wstring();
    std::wstring path = wideText(value);
    // Only an absolute Unix path is converted: "/mnt/small/" becomes "Z:\mnt\small\", and the loop
    // below drops the last backslash.
    if (path[0] == L'/') {
        for (wchar_t& c : path)
            if (c == L'/') c = L'\\';
        path = L"Z:" + path;
    }
    while (!path.empty() && path.back() == L'\\') path.pop_back();
    return path;
}

void fillLeaving(const std::wstring& fillerPath, uint64_t freeBytes) {
    UniqueHandle filler(
        CreateFileW(fillerPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(filler) << "cannot create the filler file, error " << GetLastError();
    std::vector<char> chunk(64 * 1024, 'f');
    // Writes of 64 KiB, then 16 KiB, then 4 KiB, each size repeated until a write fails or falls
    // short, so smaller writes use up what larger ones could not.
    for (DWORD chunkSize = 64 * 1024; chunkSize >= 4096; chunkSize /= 4) {
        DWORD written = 0;
        while (WriteFile(filler.get(), chunk.data(), chunkSize, &written, nullptr) && written == chunkSize) {}
    }
    if (freeBytes == 0) return;
    LARGE_INTEGER size = {};
    ASSERT_TRUE(GetFileSizeEx(filler.get(), &size));
    // The room is made by shortening the filler, so the filler has to be larger than freeBytes.
    ASSERT_GT(static_cast<uint64_t>(size.QuadPart), freeBytes) << "the file system is smaller than the room to leave";
    LARGE_INTEGER end;
    end.QuadPart = size.QuadPart - static_cast<LONGLONG>(freeBytes);
    ASSERT_TRUE(SetFilePointerEx(filler.get(), end, nullptr, FILE_BEGIN) && SetEndOfFile(filler.get()))
        << "error " << GetLastError();
}

void expectOnlyWholeDumps(const std::vector<std::wstring>& files) {
    for (const std::wstring& file : files) {
        // The path must have at least four characters, or the start position wraps around and
        // substr throws.
        EXPECT_EQ(file.substr(file.size() - 4), L".dmp") << narrowText(file);
        try {
            minidump::readMinidumpFile(file);
        } catch (const std::exception& error) {
            // A non-fatal failure, so the remaining files are still checked.
            ADD_FAILURE() << narrowText(file) << ": " << error.what();
        }
    }
}

}  // namespace zefr_test
