// Helpers of the minidump tests: dumps of this very process, the dump tool as
// a child process and a small JSON reader for its output. The hand-made dumps
// and the scratch folders come from the test support library.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/MinidumpBuilder.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/Text.h"

namespace minidumptest {

using zefr_test::MinidumpBuilder;
using zefr_test::narrowText;
using zefr_test::readFileBytes;
using zefr_test::Record;
using zefr_test::TemporaryDirectory;
using zefr_test::writeFileBytes;

// What a dump of this process is given, and the values to expect back.
struct SelfDumpRequest {
    bool withException = false;  // raise and catch an exception, dump it
    bool withThreadIds = false;  // user stream 0x47670001
    bool withAssertion = false;  // user stream 0x47670002
};

constexpr uint32_t TestExceptionCode = 0xE0471234;
constexpr uint32_t TestRequestingThreadId = 4242;
extern const uint64_t TestExceptionParameters[3];

struct SelfDumpResult {
    uint32_t dumpingThreadId = 0;
    uint64_t exceptionAddress = 0;  // where the caught exception was raised
    uint64_t stackAddress = 0;      // an address on the dumping thread's stack
};

// Writes a minidump of the current process with MiniDumpWriteDump.
SelfDumpResult writeSelfDump(const std::wstring& path, const SelfDumpRequest& request);

// What zefr-dumpinfo.exe did.
struct ToolResult {
    DWORD exitCode = 0;
    std::string out;
    std::string err;
};

// zefr-dumpinfo.exe beside this program with the given arguments (as they
// are on its command line); its output's CR LF pairs (text mode) become LF,
// a stray CR stays. Throws std::runtime_error when it does not end in time.
ToolResult runDumpInfo(const std::wstring& arguments);

// A small JSON value tree; parseJson throws std::runtime_error on bad input.
struct JsonValue {
    enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    std::string text;  // UTF-8
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;

    bool isNull() const { return kind == Kind::Null; }
    const JsonValue& operator[](const std::string& key) const;  // throws when missing
    const JsonValue& operator[](size_t index) const;
    bool has(const std::string& key) const;
};
JsonValue parseJson(const std::string& text);

}  // namespace minidumptest
