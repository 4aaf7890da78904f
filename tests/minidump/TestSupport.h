// Helpers shared by the minidump tests: a scratch folder, dumps of this very
// process, a builder of hand-made dumps, a child-process runner and a small
// JSON reader for the tool's output.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "velmor/lumo/osdep/UniqueHandle.h"

namespace minidumptest {

using velmor::lumo::osdep::UniqueHandle;

// A fresh folder under the Windows temp folder, removed with its files.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::wstring& path() const { return path_; }
    std::wstring file(const std::wstring& name) const { return path_ + L"\\" + name; }

private:
    std::wstring path_;
};

std::vector<uint8_t> readFileBytes(const std::wstring& path);
void writeFileBytes(const std::wstring& path, const std::vector<uint8_t>& bytes);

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

// Hand-made minidumps for edge cases no real writer produces on demand.
class MinidumpBuilder {
public:
    MinidumpBuilder();

    // Appends raw bytes to the file and returns their RVA.
    uint32_t append(const std::vector<uint8_t>& bytes);
    // Appends a MINIDUMP_STRING (byte length, UTF-16 units, terminator).
    uint32_t appendString(const std::u16string& text);
    // Appends the content and a directory entry for it.
    void addStream(uint32_t type, const std::vector<uint8_t>& content);
    void setTimeDateStamp(uint32_t secondsSince1970) { timeDateStamp_ = secondsSince1970; }
    // The file: header, contents, directory at the end.
    std::vector<uint8_t> build() const;

private:
    uint32_t timeDateStamp_ = 0x5F000000;
    struct Entry {
        uint32_t type, size, rva;
    };
    std::vector<uint8_t> bytes_;
    std::vector<Entry> entries_;
};

// Little-endian record assembly for the builder.
class Record {
public:
    Record& u16(uint16_t value);
    Record& u32(uint32_t value);
    Record& u64(uint64_t value);
    Record& zeros(size_t count);
    Record& text(const std::u16string& text, size_t fieldUnits);  // fixed field, zero-filled
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

struct ChildResult {
    DWORD exitCode = 0;
    std::string out;
    std::string err;
};

// Runs a program with the given command line; captures both output streams.
ChildResult runChild(const std::wstring& program, const std::wstring& arguments);

// The folder of the running test executable (where the tools are built too).
std::wstring executableFolder();

// zefr-dumpinfo.exe from that folder with the given arguments; its output's
// CR LF pairs (text mode) become LF, a stray CR stays.
ChildResult runDumpInfo(const std::wstring& arguments);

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

std::string utf8(const std::wstring& text);

}  // namespace minidumptest
