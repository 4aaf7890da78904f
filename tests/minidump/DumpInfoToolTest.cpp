// zefr-dumpinfo.exe run as a child process: its reports of real and built
// dumps, its JSON, and its exit codes and messages for bad input.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>

#include "DumpTestSupport.h"
#include "tools/minidump/MinidumpFile.h"

using namespace minidumptest;

namespace {

// A file that cannot be opened or read (1) is kept apart from one that was read but is no valid
// dump (3): an empty file opens without trouble and so counts as 3.
constexpr DWORD ExitPrinted = 0, ExitCannotRead = 1, ExitUsage = 2, ExitInvalidDump = 3;

std::wstring quote(const std::wstring& path) { return L"\"" + path + L"\""; }

// Formats a value the way the JSON report writes 64-bit values: lower case and padded to 16
// digits, so 0x4000 becomes 0x0000000000004000. The 18 characters and the terminator fit the
// 24-byte buffer.
std::string hex64(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(value));
    return text;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Builds a dump with a module list and an assertion stream and nothing else. The tests rely on
// what it lacks: no exception, no threads and no thread ids.
std::vector<uint8_t> dumpWithModuleNamed(const std::u16string& name, const std::u16string& expression) {
    MinidumpBuilder builder;
    // The name goes in before the module record, because the record stores the name's position in
    // the file.
    uint32_t nameRva = builder.appendString(name);
    Record modules;
    // A count of 1, then one MINIDUMP_MODULE of 108 bytes: base, size, checksum, time stamp and
    // name position take 24 bytes; the zeros stand for the version info (52), the CodeView and
    // misc locations (8 each) and the reserved fields (16).
    modules.u32(1).u64(0x180000000).u32(0x4000).u32(0).u32(0).u32(nameRva).zeros(52 + 8 + 8 + 16);
    builder.addStream(minidump::ModuleListStreamType, modules.bytes());
    Record assertion;
    // Only the expression matters to the tests; the other two texts and the two numbers fill the
    // fixed layout.
    assertion.text(expression, 128).text(u"f", 128).text(u"g", 128).u32(1).u32(2);
    builder.addStream(minidump::AssertionStreamType, assertion.bytes());
    return builder.build();
}

}  // namespace

TEST(DumpInfoTool, ReportsARealDumpAsTextAndAsJson) {
    TemporaryDirectory folder;
    std::wstring path = folder.file(L"crash.dmp");
    // Asks for all three optional parts: the exception, the thread ids and the assertion.
    SelfDumpResult written = writeSelfDump(path, {true, true, true});
    // The reader library parses the same file in this process, and its lists are the expected
    // values below. Those comparisons therefore check what the tool prints, while the values in
    // written and the Test constants check the content independently of the reader.
    minidump::MinidumpFile dump = minidump::readMinidumpFile(path);

    ToolResult text = runDumpInfo(L"--ranges all " + quote(path));
    EXPECT_EQ(text.exitCode, ExitPrinted) << text.err;
    EXPECT_TRUE(text.err.empty()) << text.err;
    for (const char* part :
         {"Header", "Stream directory", "ThreadListStream", "ZefrAssertionStream", "Exception", "0xe0471234",
          "Threads (", "Modules (", "minidump_tests.exe", "Memory ranges (", "\"count <= limit\"", "\"Queue::push\"",
          "\"C:\\src\\queue\\Queue.cpp\"", "line               77"})
        EXPECT_TRUE(contains(text.out, part)) << "missing " << part;
    EXPECT_TRUE(contains(text.out, "writer thread      " + std::to_string(written.dumpingThreadId)));
    EXPECT_TRUE(contains(text.out, "requesting thread  " + std::to_string(TestRequestingThreadId)));

    // A real dump has a range per thread stack at least; --ranges cuts the list.
    ASSERT_GT(dump.memory.size(), 2u);
    // With 30 ranges the closing line would read "  ... 28 more". The assertion above keeps the
    // unsigned subtraction from reaching 0 or wrapping.
    ToolResult limited = runDumpInfo(L"--ranges 2 " + quote(path));
    EXPECT_EQ(limited.exitCode, ExitPrinted) << limited.err;
    EXPECT_TRUE(contains(limited.out, "  ... " + std::to_string(dump.memory.size() - 2) + " more"));
    // The full report must lack the mark, or finding it in the limited one would prove nothing.
    EXPECT_FALSE(contains(text.out, "  ... "));
    // Cutting the range list must not cost the report its other sections.
    EXPECT_TRUE(contains(limited.out, "requesting thread  " + std::to_string(TestRequestingThreadId)));

    ToolResult json = runDumpInfo(L"--json " + quote(path));
    // An assertion, because everything below reads the parsed output and parseJson throws on text
    // that is not JSON.
    ASSERT_EQ(json.exitCode, ExitPrinted) << json.err;
    JsonValue report = parseJson(json.out);
    EXPECT_EQ(report["file"].text, narrowText(path));
    // JsonValue keeps numbers as double, so the 64-bit size is converted before the comparison.
    EXPECT_EQ(report["fileSize"].number, static_cast<double>(dump.fileSize));
    EXPECT_EQ(report["header"]["signature"].number, static_cast<double>(minidump::Signature));
    EXPECT_EQ(report["header"]["streamCount"].number, static_cast<double>(dump.streamCount));
    // Flags and addresses are strings of hex digits in the JSON: a double holds whole numbers
    // exactly only up to 2^53, which a 64-bit value may exceed.
    EXPECT_EQ(report["header"]["flags"].text, hex64(dump.flags));

    // The counts are asserted before each loop, so that an index never runs past the shorter list.
    ASSERT_EQ(report["streams"].items.size(), dump.streams.size());
    for (size_t i = 0; i < dump.streams.size(); ++i) {
        const JsonValue& stream = report["streams"][i];
        EXPECT_EQ(stream["type"].number, dump.streams[i].type);
        EXPECT_EQ(stream["size"].number, dump.streams[i].size);
        EXPECT_EQ(stream["rva"].number, dump.streams[i].rva);
        // Null for a type without a known name, which the JSON must show as null. The branch also
        // keeps a null pointer out of the string comparison.
        const char* name = minidump::streamTypeName(dump.streams[i].type);
        if (name) {
            EXPECT_EQ(stream["name"].text, name);
        } else {
            EXPECT_TRUE(stream["name"].isNull());
        }
    }

    const JsonValue& exception = report["exception"];
    EXPECT_EQ(exception["threadId"].number, written.dumpingThreadId);
    // A plain number here, 3762754100, where the text report has hex.
    EXPECT_EQ(exception["code"].number, TestExceptionCode);
    EXPECT_EQ(exception["address"].text, hex64(written.exceptionAddress));
    ASSERT_EQ(exception["parameters"].items.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(exception["parameters"][i].text, hex64(TestExceptionParameters[i]));

    ASSERT_EQ(report["threads"].items.size(), dump.threads.size());
    for (size_t i = 0; i < dump.threads.size(); ++i) {
        EXPECT_EQ(report["threads"][i]["threadId"].number, dump.threads[i].threadId);
        EXPECT_EQ(report["threads"][i]["stackStart"].text, hex64(dump.threads[i].stackStart));
        EXPECT_EQ(report["threads"][i]["stackSize"].number, dump.threads[i].stackSize);
    }
    ASSERT_EQ(report["modules"].items.size(), dump.modules.size());
    for (size_t i = 0; i < dump.modules.size(); ++i) {
        EXPECT_EQ(report["modules"][i]["name"].text, narrowText(dump.modules[i].name));
        EXPECT_EQ(report["modules"][i]["base"].text, hex64(dump.modules[i].base));
        EXPECT_EQ(report["modules"][i]["size"].number, dump.modules[i].size);
    }
    ASSERT_EQ(report["memory"].items.size(), dump.memory.size());
    for (size_t i = 0; i < dump.memory.size(); ++i) {
        EXPECT_EQ(report["memory"][i]["start"].text, hex64(dump.memory[i].start));
        // A range's size is hex text, unlike the stack and module sizes above, which are numbers.
        EXPECT_EQ(report["memory"][i]["size"].text, hex64(dump.memory[i].size));
    }

    EXPECT_EQ(report["threadIds"]["validity"].number, 3);
    // The thread that wrote the dump is also the one that raised the exception, so the same id is
    // expected here and in the exception.
    EXPECT_EQ(report["threadIds"]["writerThreadId"].number, written.dumpingThreadId);
    EXPECT_EQ(report["threadIds"]["requestingThreadId"].number, TestRequestingThreadId);
    EXPECT_EQ(report["assertion"]["expression"].text, "count <= limit");
    EXPECT_EQ(report["assertion"]["function"].text, "Queue::push");
    EXPECT_EQ(report["assertion"]["file"].text, "C:\\src\\queue\\Queue.cpp");
    EXPECT_EQ(report["assertion"]["line"].number, 77);
    EXPECT_EQ(report["assertion"]["type"].number, 1);
}

TEST(DumpInfoTool, JsonEscapesEveryTextAndKeepsUnicode) {
    TemporaryDirectory folder;
    // The accented letter in the file name also tests the way from the command line to the
    // report's "file" value.
    std::wstring path = folder.file(L"odd names \u00e9.dmp");
    // The name only has to exist in the dump, so it may hold characters that no file name can. It
    // has a quote, a tab, a line feed, the first and last control characters after zero (0x01 and
    // 0x1f), a two-byte UTF-8 letter and U+1F600, which takes two UTF-16 units.
    std::u16string name = u"C:\\a \"quoted\"\tname\n\x01\x1f\u00e9\U0001F600.dll";
    writeFileBytes(path, dumpWithModuleNamed(name, u"a < \"b\" \\ c"));

    ToolResult json = runDumpInfo(L"--json " + quote(path));
    ASSERT_EQ(json.exitCode, ExitPrinted) << json.err;
    JsonValue report = parseJson(json.out);
    EXPECT_EQ(report["file"].text, narrowText(path));
    ASSERT_EQ(report["modules"].items.size(), 1u);
    // The surrogate pair must come out as one four-byte sequence, f0 9f 98 80, and not as two
    // three-byte ones; U+00E9 becomes c3 a9.
    EXPECT_EQ(report["modules"][0]["name"].text, "C:\\a \"quoted\"\tname\n\x01\x1f\xc3\xa9\xf0\x9f\x98\x80.dll");
    EXPECT_EQ(report["assertion"]["expression"].text, "a < \"b\" \\ c");
    // Single records that the dump lacks are null; the missing thread list has no items.
    EXPECT_TRUE(report["exception"].isNull());
    EXPECT_TRUE(report["threadIds"].isNull());
    EXPECT_TRUE(report["threads"].items.empty());
    // No raw control character reaches the output.
    for (char c : json.out)
        EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 && c != '\n') << "raw control character " << int(c);

    ToolResult text = runDumpInfo(quote(path));
    EXPECT_EQ(text.exitCode, ExitPrinted) << text.err;
    // In the text report quotes stay as they are and control characters become \x and two digits.
    // The line feed turns into \x0a, so the name cannot break its line, and the real line end
    // follows directly after ".dll".
    EXPECT_TRUE(contains(text.out, "\\a \"quoted\"\\x09name\\x0a\\x01\\x1f\xc3\xa9\xf0\x9f\x98\x80.dll\n")) << text.out;
    EXPECT_TRUE(contains(text.out, "Exception\n  (none)"));
}

TEST(DumpInfoTool, BadArgumentsAndBadFilesGiveAMessageAndTheirExitCode) {
    TemporaryDirectory folder;
    std::vector<uint8_t> good = dumpWithModuleNamed(u"C:\\m.dll", u"e");
    std::wstring goodPath = folder.file(L"good.dmp");
    writeFileBytes(goodPath, good);
    std::wstring truncatedPath = folder.file(L"truncated.dmp");
    // One byte short is enough: the reader has to notice that some content lies beyond the end of
    // the file.
    writeFileBytes(truncatedPath, std::vector<uint8_t>(good.begin(), good.end() - 1));
    std::wstring emptyPath = folder.file(L"empty.dmp");
    writeFileBytes(emptyPath, {});
    std::wstring textPath = folder.file(L"notes.txt");
    // At 39 bytes the text is longer than the 32-byte header, so it passes the length check and
    // fails on the signature instead.
    std::string notes = "these are not the bytes of a minidump\r\n";
    writeFileBytes(textPath, std::vector<uint8_t>(notes.begin(), notes.end()));

    // One run of the tool. The arguments are the raw command line, so paths in them are already
    // quoted.
    struct Case {
        const char* name;
        std::wstring arguments;
        DWORD exitCode;
        const char* inError;  // nullptr: stderr stays empty
        // nullptr: no text is looked for. With inError set, stdout must be empty anyway.
        const char* inOutput;
    };
    // Option errors come first, then files that cannot be read, then files with bad content, then
    // good runs. The folder row asks only for "cannot" and leaves the rest of the wording open. In
    // the last row "--" ends the options and the file after it is still taken.
    const Case cases[] = {
        {"no arguments", L"", ExitUsage,
         "usage: zefr-dumpinfo [--json] [--ranges N|all] [--threads all|crashing] [--modules DIR]... [--symbols "
         "DIR]...\n                     [--symbol-path PATH] [--recorded-paths-as-they-stand] FILE",
         nullptr},
        {"--threads without a choice", L"--threads", ExitUsage, "--threads needs all or crashing", nullptr},
        {"--threads with another word", L"--threads some " + quote(goodPath), ExitUsage, "--threads needs all",
         nullptr},
        {"--modules without a folder", L"--modules", ExitUsage, "--modules needs a folder", nullptr},
        {"--symbols without a folder", L"--symbols", ExitUsage, "--symbols needs a folder", nullptr},
        {"--ranges without a count", L"--ranges", ExitUsage, "--ranges needs a count", nullptr},
        {"--ranges with a word", L"--ranges many " + quote(goodPath), ExitUsage, "--ranges needs a count", nullptr},
        {"only --json", L"--json", ExitUsage, "usage:", nullptr},
        {"unknown option", L"--xml " + quote(goodPath), ExitUsage, "unknown option --xml", nullptr},
        {"two files", quote(goodPath) + L" " + quote(goodPath), ExitUsage, "more than one file", nullptr},
        {"help", L"--help", ExitPrinted, nullptr, "usage: zefr-dumpinfo"},
        {"missing file", quote(folder.file(L"absent.dmp")), ExitCannotRead, "cannot open", nullptr},
        {"folder instead of a file", quote(folder.path()), ExitCannotRead, "cannot", nullptr},
        {"truncated file", quote(truncatedPath), ExitInvalidDump, "corrupt or truncated minidump", nullptr},
        {"truncated file as JSON", L"--json " + quote(truncatedPath), ExitInvalidDump, "beyond the end", nullptr},
        {"empty file", quote(emptyPath), ExitInvalidDump, "fewer than the 32-byte header", nullptr},
        {"text file", quote(textPath), ExitInvalidDump, "bad signature", nullptr},
        {"good file", quote(goodPath), ExitPrinted, nullptr, "Modules (1)"},
        {"file after --", L"-- " + quote(goodPath), ExitPrinted, nullptr, "Modules (1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ToolResult result = runDumpInfo(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        if (c.inError) {
            EXPECT_TRUE(contains(result.err, c.inError)) << result.err;
            // A failed run must not leave part of a report on stdout, with --json or without.
            EXPECT_TRUE(result.out.empty()) << result.out;
        } else {
            EXPECT_TRUE(result.err.empty()) << result.err;
        }
        if (c.inOutput) {
            EXPECT_TRUE(contains(result.out, c.inOutput)) << result.out;
        }
    }
}

TEST(DumpInfoTool, NamesTheValidityBitsOfTheThreadIdsStream) {
    struct Case {
        uint32_t validity;
        bool writtenOutOfProcess, takenFromOutside;
        // Each text runs to the line end, so the 0x3 row also proves that no note follows a value
        // with neither bit.
        const char* shown;  // the validity line
    };
    // Bit 0x4 means written by another process and bit 0x8 taken from outside; the two low bits
    // add no note. So 0x6 (4 + 2) gives the first note, 0x8 the second, and 0xc (8 + 4) both,
    // joined by a semicolon.
    const Case cases[] = {
        {0x3, false, false, "  validity           0x3\n"},
        {0x6, true, false,
         "  validity           0x6 (written by another process: the writer is no thread of this one)\n"},
        {0xc, true, true,
         "  validity           0xc (written by another process: the writer is no thread of this one; taken from "
         "outside: the crash server's operator asked for it, no thread of this process did)\n"},
        {0x8, false, true,
         "  validity           0x8 (taken from outside: the crash server's operator asked for it, no thread of this "
         "process did)\n"},
    };
    TemporaryDirectory folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        MinidumpBuilder builder;
        Record threadIds;
        // Both ids stay 0; the notes must follow from the validity value alone.
        threadIds.u32(c.validity).u32(0).u32(0);
        builder.addStream(minidump::ThreadIdsStreamType, threadIds.bytes());
        const std::wstring path = folder.file(std::to_wstring(c.validity) + L".dmp");
        writeFileBytes(path, builder.build());

        ToolResult text = runDumpInfo(quote(path));
        EXPECT_EQ(text.exitCode, ExitPrinted) << text.err;
        EXPECT_TRUE(contains(text.out, c.shown)) << text.out;

        ToolResult json = runDumpInfo(L"--json " + quote(path));
        ASSERT_EQ(json.exitCode, ExitPrinted) << json.err;
        JsonValue report = parseJson(json.out);
        EXPECT_EQ(report["threadIds"]["validity"].number, c.validity);
        const JsonValue& ids = report["threadIds"];
        // Checked first because operator[] throws on a missing key; the assertion fails with the
        // whole JSON as its message instead.
        ASSERT_TRUE(ids.has("writtenOutOfProcess") && ids.has("takenFromOutside")) << json.out;
        // The kind is compared too, since boolean is false by default and a null or a number would
        // otherwise pass for false.
        EXPECT_EQ(ids["writtenOutOfProcess"].kind, JsonValue::Kind::Bool);
        EXPECT_EQ(ids["writtenOutOfProcess"].boolean, c.writtenOutOfProcess) << json.out;
        EXPECT_EQ(ids["takenFromOutside"].kind, JsonValue::Kind::Bool);
        EXPECT_EQ(ids["takenFromOutside"].boolean, c.takenFromOutside) << json.out;
    }
}

TEST(DumpInfoTool, TimeStampIsShownAsUtcDate) {
    struct Case {
        uint32_t stamp;
        const char* shown;
    };
    // The start of the epoch; the leap day of 2000, a century year that has one because 400
    // divides it; the last second of a leap day; and the largest 32-bit value, which gives 2106
    // only when the stamp is taken as unsigned.
    const Case cases[] = {
        {0, "time stamp      0 (1970-01-01 00:00:00 UTC)"},
        {951782400, "time stamp      951782400 (2000-02-29 00:00:00 UTC)"},
        {1709251199, "time stamp      1709251199 (2024-02-29 23:59:59 UTC)"},
        {4294967295u, "time stamp      4294967295 (2106-02-07 06:28:15 UTC)"},
    };
    TemporaryDirectory folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        MinidumpBuilder builder;
        // The dump has a header and no streams, and must still be reported as valid.
        builder.setTimeDateStamp(c.stamp);
        std::wstring path = folder.file(std::to_wstring(c.stamp) + L".dmp");
        writeFileBytes(path, builder.build());
        ToolResult result = runDumpInfo(quote(path));
        EXPECT_EQ(result.exitCode, ExitPrinted) << result.err;
        EXPECT_TRUE(contains(result.out, c.shown)) << result.out;
        ToolResult json = runDumpInfo(L"--json " + quote(path));
        // The JSON carries the raw seconds, not the date.
        EXPECT_EQ(parseJson(json.out)["header"]["timeDateStamp"].number, c.stamp);
    }
}
