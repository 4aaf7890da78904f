// Dumps of this test process written by the system's MiniDumpWriteDump, read
// back: every value the writer was given must come out again.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cwctype>

#include "DumpTestSupport.h"
#include "include/zefrInterface.h"
#include "tools/minidump/MinidumpFile.h"

using namespace minidumptest;

namespace {

// Has this process dump itself, reads the dump back through the minidump reader and compares the
// result with what writeSelfDump reported. SelfDumpResult carries the values that differ from run
// to run (thread id, raise address, stack address), while the fixed ones come from constants and
// literals. One test asks for the exception and both user streams, a second for none of them, and
// a third reads a path where no file was written. The helpers match modules by file name, since
// their folders depend on the machine.
std::wstring lowerCase(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

// The suffix must be passed in lower case, because only the module's name is lowered. Starting it
// with a backslash makes it match a whole file name. The size check comes first, as the unsigned
// subtraction would wrap for a name shorter than the suffix.
bool hasModuleEndingWith(const minidump::MinidumpFile& dump, const std::wstring& suffix) {
    for (const minidump::ModuleEntry& module : dump.modules) {
        std::wstring name = lowerCase(module.name);
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            return true;
    }
    return false;
}

}  // namespace

TEST(RealDump, ReadsBackExceptionThreadsModulesMemoryAndUserStreams) {
    TemporaryDirectory folder;
    std::wstring path = folder.file(L"full.dmp");
    // The flags follow the member order of SelfDumpRequest: exception, thread ids, assertion.
    SelfDumpResult written = writeSelfDump(path, {true, true, true});

    minidump::MinidumpFile dump = minidump::readMinidumpFile(path);

    EXPECT_EQ(dump.signature, minidump::Signature);
    // Only the low word is the format's version number; the high word is specific to the writer's
    // implementation, so it is masked off.
    EXPECT_EQ(dump.version & 0xFFFF, 0xA793u);
    EXPECT_EQ(dump.streamCount, dump.streams.size());
    // Six is the five types in the loop below plus one memory list, which may be of either kind.
    EXPECT_GE(dump.streams.size(), 6u);
    EXPECT_EQ(dump.fileSize, readFileBytes(path).size());
    for (uint32_t type : {minidump::ThreadListStreamType, minidump::ModuleListStreamType, minidump::ExceptionStreamType,
                          minidump::ThreadIdsStreamType, minidump::AssertionStreamType})
        EXPECT_TRUE(dump.hasStream(type)) << "stream type " << type;
    EXPECT_TRUE(dump.hasStream(minidump::MemoryListStreamType) || dump.hasStream(minidump::Memory64ListStreamType));
    EXPECT_FALSE(dump.hasStream(0x47670003));

    // ASSERT rather than EXPECT, because the lines after it dereference the optional; the size
    // check further down guards the indexing in the same way.
    ASSERT_TRUE(dump.exception.has_value());
    EXPECT_EQ(dump.exception->threadId, written.dumpingThreadId);
    EXPECT_EQ(dump.exception->code, TestExceptionCode);
    EXPECT_EQ(dump.exception->address, written.exceptionAddress);
    ASSERT_EQ(dump.exception->parameters.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(dump.exception->parameters[i], TestExceptionParameters[i]) << "parameter " << i;

    auto dumpingThread = std::find_if(dump.threads.begin(), dump.threads.end(), [&](const minidump::ThreadEntry& t) {
        return t.threadId == written.dumpingThreadId;
    });
    ASSERT_NE(dumpingThread, dump.threads.end());
    EXPECT_GT(dumpingThread->stackSize, 0u);

    EXPECT_TRUE(hasModuleEndingWith(dump, L"\\minidump_tests.exe"));
    EXPECT_TRUE(hasModuleEndingWith(dump, L"\\kernel32.dll"));
    EXPECT_TRUE(hasModuleEndingWith(dump, L"\\ntdll.dll"));
    for (const minidump::ModuleEntry& module : dump.modules) {
        EXPECT_NE(module.base, 0u);
        EXPECT_GT(module.size, 0u);
    }

    EXPECT_FALSE(dump.memory.empty());
    // The stack address must lie in a captured range, and address 0 shows that coversAddress can
    // also answer no.
    EXPECT_TRUE(dump.coversAddress(written.stackAddress));
    EXPECT_FALSE(dump.coversAddress(0));

    ASSERT_TRUE(dump.threadIds.has_value());
    EXPECT_EQ(dump.threadIds->validity, 3u);
    EXPECT_EQ(dump.threadIds->writerThreadId, written.dumpingThreadId);
    EXPECT_EQ(dump.threadIds->requestingThreadId, TestRequestingThreadId);

    ASSERT_TRUE(dump.assertion.has_value());
    EXPECT_EQ(dump.assertion->expression, L"count <= limit");
    EXPECT_EQ(dump.assertion->function, L"Queue::push");
    EXPECT_EQ(dump.assertion->file, L"C:\\src\\queue\\Queue.cpp");
    EXPECT_EQ(dump.assertion->line, 77u);
    EXPECT_EQ(dump.assertion->type, ZEFR_ASSERTION_INVALID_PARAMETER);
}

TEST(RealDump, WithoutExceptionOrUserStreamsHasNone) {
    TemporaryDirectory folder;
    std::wstring path = folder.file(L"plain.dmp");
    SelfDumpResult written = writeSelfDump(path, {false, false, false});

    // Parses from a buffer, so this test covers parseMinidump directly where the first one goes
    // through the path.
    std::vector<uint8_t> bytes = readFileBytes(path);
    minidump::MinidumpFile dump = minidump::parseMinidump(bytes.data(), bytes.size());

    EXPECT_FALSE(dump.hasStream(minidump::ExceptionStreamType));
    EXPECT_FALSE(dump.exception.has_value());
    EXPECT_FALSE(dump.threadIds.has_value());
    EXPECT_FALSE(dump.assertion.has_value());
    EXPECT_FALSE(dump.hasStream(minidump::ThreadIdsStreamType));
    EXPECT_FALSE(dump.hasStream(minidump::AssertionStreamType));
    // The rest of the dump is there all the same.
    EXPECT_TRUE(std::any_of(dump.threads.begin(), dump.threads.end(),
                            [&](const minidump::ThreadEntry& t) { return t.threadId == written.dumpingThreadId; }));
    EXPECT_TRUE(hasModuleEndingWith(dump, L"\\minidump_tests.exe"));
    // Wine leaves the calling thread's stack out when no exception is given,
    // so only the other threads' stacks would be there; the list is still read.
    EXPECT_FALSE(dump.memory.empty());
}

TEST(RealDump, MissingFileIsNotAFormatError) {
    TemporaryDirectory folder;
    std::wstring path = folder.file(L"absent.dmp");
    try {
        minidump::readMinidumpFile(path);
        FAIL() << "reading a missing file succeeded";
    } catch (const minidump::FormatError& error) {
        // Handlers are tried in order, so FormatError has to stand before the more general
        // std::runtime_error to be told apart from it.
        FAIL() << "a missing file gave FormatError: " << error.what();
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("cannot open"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("absent.dmp"), std::string::npos) << error.what();
    }
}
