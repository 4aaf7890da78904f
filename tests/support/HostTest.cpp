/*
 * Runs the test host against the fixture's dump directory and examines the dumps it leaves,
 * through the project's reader or through dbghelp. The run helpers and readDump record non-fatal
 * failures and still return a result, so a test goes on after them and must cope with a missing
 * event or an empty dump. UnderDebugger first makes a probe run to find out whether its tests can
 * work here.
 */
#include "tests/support/HostTest.h"

#include <dbghelp.h>

#include "tests/support/Text.h"

namespace zefr_test {

using velmor::lumo::osdep::UniqueHandle;

HostRun HostTest::runHost(std::initializer_list<std::wstring> arguments, HostRunOptions options) {
    return runHost(std::vector<std::wstring>(arguments), options);
}

HostRun HostTest::runHost(const std::vector<std::wstring>& arguments, HostRunOptions options) {
    std::vector<std::wstring> all{L"--dir", dumps_.path()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    HostRun run = runTestHost(all, options);
    EXPECT_TRUE(run.started) << run.describe();
    EXPECT_FALSE(run.timedOut) << "the host hung\n" << run.describe();
    EXPECT_EQ(run.first("usage"), nullptr) << run.describe();
    return run;
}

HostRun HostTest::runHostWithoutDirectory(const std::vector<std::wstring>& arguments) {
    HostRun run = runTestHost(arguments);
    EXPECT_TRUE(run.started) << run.describe();
    EXPECT_FALSE(run.timedOut) << "the host hung\n" << run.describe();
    return run;
}

minidump::MinidumpFile HostTest::readDump(const std::wstring& path) {
    try {
        return minidump::readMinidumpFile(path);
    } catch (const std::exception& error) {
        // ADD_FAILURE does not leave the function, so the caller still gets an empty dump to work
        // on.
        ADD_FAILURE() << "cannot read " << narrowText(path) << ": " << error.what();
        return minidump::MinidumpFile{};
    }
}

std::wstring dumpPathFromReport(const HostLine& report) {
    return wideText(report["dir"] + "\\" + report["report_id"] + "\\" + report["dump_id"] + ".dmp");
}

std::string fileStem(const std::wstring& path) {
    // Only a backslash separates folders, and only the last dot is cut: "C:\x\a.b.dmp" gives
    // "a.b".
    size_t slash = path.find_last_of(L'\\');
    std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    size_t dot = name.find_last_of(L'.');
    return narrowText(dot == std::wstring::npos ? name : name.substr(0, dot));
}

unsigned long threadOf(const HostLine* line) {
    // A null line gives 0, so the result of first() can be passed in unchecked; a line without the
    // field gives 0 too.
    return line == nullptr ? 0 : static_cast<unsigned long>(line->number("thread"));
}

HostRunOptions underDebugger() {
    HostRunOptions options;
    options.underDebugger = true;
    return options;
}

void UnderDebugger::SetUp() {
    HostRun probe = runHost({L"--debugger"}, underDebugger());
    const HostLine* debugger = probe.first("debugger");
    // ASSERT_NE leaves SetUp when the event is missing, so the dereference below never meets null.
    // After either this failure or the skip, GoogleTest does not run the test body.
    ASSERT_NE(debugger, nullptr) << probe.describe();
    if ((*debugger)["present"] != "1") GTEST_SKIP() << "the host does not see this process as its debugger";
}

namespace {

// A view of a file mapping, unmapped when it goes.
struct MappedViewTraits {
    using pointer = void*;
    static pointer empty() noexcept { return nullptr; }
    static bool isValid(pointer value) noexcept { return value != nullptr; }
    static void close(pointer value) noexcept { UnmapViewOfFile(value); }
};
using UniqueMappedView = velmor::lumo::osdep::UniqueResource<MappedViewTraits>;

}  // namespace

bool systemReaderFindsStream(const std::wstring& path, uint32_t streamType, uint32_t minimumSize) {
    // The three owners are destroyed in reverse order: the view is unmapped first, then the
    // mapping and the file are closed.
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) return false;
    // Size 0, 0 maps the file at its current length; this fails for an empty file, which therefore
    // counts as not having the stream.
    UniqueHandle mapping(CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (!mapping) return false;
    UniqueMappedView view(MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
    if (view.get() == nullptr) return false;
    PMINIDUMP_DIRECTORY directory = nullptr;
    void* stream = nullptr;
    ULONG size = 0;
    // The stream pointer leads into the view and dies with it, so only the verdict leaves this
    // function.
    return MiniDumpReadDumpStream(view.get(), streamType, &directory, &stream, &size) && stream != nullptr &&
           size >= minimumSize;
}

}  // namespace zefr_test
