/*
 * Checks how WinError turns a Windows error code into a message and into the library's own error
 * code. Known messages are compared with what systemText() gets from FormatMessageA, so no system
 * wording is written into the tests. The default constructor is tested apart because it reads the
 * thread's last error, which has to survive from the failing call to the construction. The mapping
 * is a table of code pairs.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>

#include "velmor/lumo/osdep/UniqueHandle.h"
#include "velmor/lumo/osdep/WinError.h"

using velmor::lumo::osdep::UniqueLocalMemory;
using velmor::lumo::osdep::WinError;

namespace {

// The system's own text for a code, as FormatMessageA gives it; empty when
// it has none.
std::string systemText(uint32_t code) {
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function allocates the text through LocalAlloc and
    // stores its address through the buffer argument, hence the pointer to a pointer cast to LPSTR
    // and the local-memory owner. FORMAT_MESSAGE_IGNORE_INSERTS leaves placeholders such as %1
    // alone, since no arguments are supplied.
    UniqueLocalMemory buffer;
    DWORD length =
        ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
                         nullptr, code, 0, reinterpret_cast<LPSTR>(buffer.put()), 0, nullptr);
    if (length == 0) {
        return std::string();
    }
    return std::string(static_cast<const char*>(buffer.get()), length);
}

}  // namespace

TEST(WinErrorText, KnownCodesLoseTheFullStopAndLineBreak) {
    const uint32_t codes[] = {0, 2, 5, 6, 87, 80};
    for (uint32_t code : codes) {
        SCOPED_TRACE(code);
        std::string raw = systemText(code);
        ASSERT_FALSE(raw.empty()) << "the system has no text for this code";
        size_t carriageReturn = raw.find('\r');
        ASSERT_NE(std::string::npos, carriageReturn) << raw;
        // The cut below drops the character before the carriage return too, so the return must
        // stand at 2 or later for any text to remain.
        ASSERT_GE(carriageReturn, 2u);
        std::string expected = raw.substr(0, carriageReturn - 1);

        WinError e(code);
        EXPECT_EQ(expected, e.what());
        EXPECT_EQ(nullptr, std::strchr(e.what(), '\r'));
        EXPECT_EQ(nullptr, std::strchr(e.what(), '\n'));
        EXPECT_EQ(code, e.GetOSErrorCode());
    }
}

TEST(WinErrorText, UnknownCodeReadsUnknownError) {
    const uint32_t unknown = 0x2000BEEF;  // a customer-range code no system defines
    ASSERT_TRUE(systemText(unknown).empty());
    WinError e(unknown);
    EXPECT_STREQ("Unknown error", e.what());
    EXPECT_EQ(unknown, e.GetOSErrorCode());
    // The same 42 that the mapping table below expects for codes it does not list.
    EXPECT_EQ(42, e.GetErrorCode());
}

TEST(WinErrorText, KeptLengthRules) {
    struct Case {
        const char* text;
        uint32_t kept;
    };
    // The kept length is the position of the first \r less one, or the full length without a \r.
    // In "File not found.\r\n" it stands at 15, so 14 remain; in "ab\r" it stands at 2, so the b
    // goes although it is no full stop. At position 1 or 0 nothing is kept, and the subtraction
    // must not wrap below zero.
    const Case cases[] = {
        {"File not found.\r\n", 14},
        {"a.\r\nsecond line.\r\n", 1},  // only the first line counts
        {"ab\r", 1},
        {"no line break", 13},
        {"x\r\n", 0},  // would be empty
        {"\r\n", 0},   // would end before its start
        {"\r", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.kept, WinError::keptMessageLength(c.text, static_cast<uint32_t>(std::strlen(c.text))));
    }
}

TEST(WinErrorText, DefaultConstructorTakesTheLastError) {
    ::SetLastError(ERROR_SHARING_VIOLATION);
    // Must follow SetLastError directly, as another system call in between could replace the
    // value.
    WinError e;
    EXPECT_EQ(static_cast<uint32_t>(ERROR_SHARING_VIOLATION), e.GetOSErrorCode());
    EXPECT_EQ(8, e.GetErrorCode());
}

TEST(WinErrorText, DefaultConstructorAfterAFailingCall) {
    // No open handle has this value, so the last error comes from a real failing call and is not
    // planted by the test.
    BOOL closed = ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x12345678)));
    ASSERT_FALSE(closed);
    WinError e;
    EXPECT_EQ(static_cast<uint32_t>(ERROR_INVALID_HANDLE), e.GetOSErrorCode());
    EXPECT_EQ(1, e.GetErrorCode());
}

TEST(WinErrorMapping, ErrorCodeTable) {
    struct Case {
        uint32_t osCode;
        int32_t errorCode;
    };
    // Several system codes share a library code: three for something not found give 7, for
    // instance. GetOSErrorCode() must therefore keep the original, which cannot be worked out
    // backwards. The 1 and 7 on the left near the end are system codes, unrelated to the 1 and 7
    // on the right. 0x80070005 needs the cast because it lies above the int32_t maximum.
    const Case cases[] = {
        {ERROR_SUCCESS, 0},
        {ERROR_FILE_NOT_FOUND, 7},
        {ERROR_PATH_NOT_FOUND, 7},
        {ERROR_INVALID_DRIVE, 7},
        {ERROR_TOO_MANY_OPEN_FILES, 11},
        {ERROR_ACCESS_DENIED, static_cast<int32_t>(0x80070005u)},
        {ERROR_INVALID_HANDLE, 1},
        {ERROR_INVALID_PARAMETER, 1},
        {ERROR_NOT_ENOUGH_MEMORY, 2},
        {ERROR_OUTOFMEMORY, 2},
        {ERROR_BAD_FORMAT, 23},
        {ERROR_CURRENT_DIRECTORY, 8},
        {ERROR_WRITE_PROTECT, 8},
        {ERROR_SHARING_VIOLATION, 8},
        {ERROR_LOCK_VIOLATION, 8},
        {ERROR_BAD_UNIT, 37},
        {ERROR_CRC, -508},
        {ERROR_HANDLE_EOF, 4},
        {ERROR_HANDLE_DISK_FULL, 9},
        {ERROR_FILE_EXISTS, -98},
        // Codes outside the table give the OSException value.
        {1, 42},
        {7, 42},
        {ERROR_ALREADY_EXISTS, 42},
        {1234, 42},
        {0xFFFFFFFFu, 42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.osCode);
        WinError e(c.osCode);
        EXPECT_EQ(c.errorCode, e.GetErrorCode());
        EXPECT_EQ(c.osCode, e.GetOSErrorCode());
    }
}
