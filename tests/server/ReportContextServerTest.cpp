// The reports' context with the crash server: a library host's server-written
// dump carries the record, the context, the breadcrumbs and the attachment
// (copied beside it), read out of the host; a server of an older level gets
// no type-9 message and writes none of the context; every bad type-9 payload
// is refused with a line and changes nothing; an abort goes first as a crash.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ServerFixture.h"
#include "common/ContextBlock.h"
#include "common/TextCopy.h"
#include "tests/context/ContextHostRun.h"
#include "tests/support/Text.h"
#include "zefrInterface.h"

using namespace ZEFR;
using velmor::lumo::osdep::UniqueHandle;
using namespace zefr_test;

namespace {

std::vector<std::string> logLines(const std::string& log, const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(start, end - start);
        if (line.find(text) != std::string::npos) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// The filter and the end of the process after the crash.
const wchar_t* const CrashAndEnd = L"0x1011";

class ReportContextServerTest : public CrashServerTest {
protected:
    std::vector<std::wstring> hostWithContext(const std::wstring& log, const wchar_t* crashMode) {
        return {L"--dir",   dumps.path(),  L"--options", CrashAndEnd, L"--require-server", L"--init",
                L"--env",   L"server-env", L"--tag",     L"build=42", L"--breadcrumb",     L"boot=started",
                L"--user",  L"ada",        L"--allow",   L"3",        L"--attach",         log,
                L"--crash", crashMode};
    }
    TemporaryDirectory files_;
};

TEST_F(ReportContextServerTest, AServerWrittenDumpCarriesTheRecordTheContextAndTheAttachment) {
    auto server = startServer({L"--level", L"8"});
    const std::wstring log = files_ / L"service.log";
    writeFileBytes(log, std::vector<uint8_t>(3000, 'z'));
    HostRun run = runContextHost(hostWithContext(log, L"access-violation"));
    ASSERT_EQ(run.exitCode, 0xC0000005u) << run.describe() << server->log();
    ASSERT_NE(run.first("init"), nullptr) << run.describe();
    ASSERT_EQ((*run.first("init"))["hr"], "0x0") << run.describe() << server->log();
    const std::string pid = (*run.first("start"))["pid"];
    EXPECT_FALSE(server->waitForLog("message pid=" + pid + " type=9 context=0x").empty()) << server->log();
    EXPECT_FALSE(server->waitForLog("dump pid=" + pid + " ").empty()) << server->log();

    ReadDump read = readTheOneDump(dumps.path());
    ASSERT_FALSE(read.path.empty()) << server->log();
    ASSERT_TRUE(read.dump.threadIds.has_value());
    EXPECT_NE(read.dump.threadIds->validity & ZEFR_THREAD_IDS_WRITTEN_OUT_OF_PROCESS, 0u);
    const dumpinfo::ReportStreams& streams = read.streams;
    ASSERT_TRUE(streams.application.has_value());
    EXPECT_EQ(streams.application->product, L"zefr_context_host");
    EXPECT_EQ(streams.application->version, L"7.8.9");
    ASSERT_TRUE(streams.context.has_value());
    EXPECT_EQ(streams.context->environment, L"server-env");
    EXPECT_EQ(streams.context->userId, L"ada");
    ASSERT_EQ(streams.context->tags.size(), 1u);
    EXPECT_EQ(streams.context->tags[0].key, L"build");
    EXPECT_EQ(streams.context->tags[0].value, L"42");
    ASSERT_TRUE(streams.breadcrumbs.has_value());
    ASSERT_EQ(streams.breadcrumbs->size(), 1u);
    EXPECT_EQ((*streams.breadcrumbs)[0].message, L"started");
    ASSERT_TRUE(streams.attachments.has_value());
    ASSERT_EQ(streams.attachments->size(), 1u);
    EXPECT_EQ((*streams.attachments)[0].outcome, ZEFR_ATTACHMENT_COPIED) << (*streams.attachments)[0].error;
    EXPECT_EQ((*streams.attachments)[0].size, 3000u);
    EXPECT_EQ(readFileBytes(copiesBeside(read.path) + L"\\1-service.log"), std::vector<uint8_t>(3000, 'z'));
}

// A source that cannot be opened is reported in the dump with its error and
// not copied, and the dump is whole all the same. (That the source is opened
// with the host's token and not the server's cannot be shown here: under
// Wine every process runs as one user; the checks to make on Windows list
// it. What stands for "cannot open" is a file held open without sharing.)
TEST_F(ReportContextServerTest, AnAttachmentThatCannotBeOpenedIsReportedAndNotCopied) {
    auto server = startServer({L"--level", L"8"});
    const std::wstring log = files_ / L"locked.log";
    writeFileBytes(log, std::vector<uint8_t>(10, 'q'));
    UniqueHandle locked(CreateFileW(log.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(locked);
    HostRun run = runContextHost(hostWithContext(log, L"access-violation"));
    ASSERT_EQ(run.exitCode, 0xC0000005u) << run.describe() << server->log();
    ReadDump read = readTheOneDump(dumps.path());
    ASSERT_TRUE(read.streams.attachments.has_value());
    ASSERT_EQ(read.streams.attachments->size(), 1u);
    EXPECT_EQ((*read.streams.attachments)[0].outcome, ZEFR_ATTACHMENT_FAILED);
    EXPECT_EQ((*read.streams.attachments)[0].error, static_cast<uint32_t>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(fileExists(copiesBeside(read.path) + L"\\1-locked.log"));
}

TEST_F(ReportContextServerTest, AServerOfLevel7GetsNoType9AndWritesOnlyTheRecord) {
    auto server = startServer({L"--level", L"7"});
    const std::wstring log = files_ / L"service.log";
    writeFileBytes(log, std::vector<uint8_t>(10, 'z'));
    HostRun run = runContextHost(hostWithContext(log, L"access-violation"));
    ASSERT_EQ(run.exitCode, 0xC0000005u) << run.describe() << server->log();
    const std::string pid = (*run.first("start"))["pid"];
    EXPECT_FALSE(server->waitForLog("dump pid=" + pid + " ").empty()) << server->log();
    EXPECT_EQ(server->countLog("type=9"), 0u) << server->log();
    EXPECT_EQ(server->countLog("refused-message"), 0u) << server->log();
    ReadDump read = readTheOneDump(dumps.path());
    ASSERT_FALSE(read.path.empty());
    ASSERT_TRUE(read.streams.application.has_value());
    EXPECT_EQ(read.streams.application->product, L"zefr_context_host");
    EXPECT_FALSE(read.dump.hasStream(ZEFR_STREAM_CONTEXT));
    EXPECT_FALSE(read.dump.hasStream(ZEFR_STREAM_BREADCRUMBS));
    EXPECT_FALSE(read.dump.hasStream(ZEFR_STREAM_ATTACHMENTS));
    EXPECT_FALSE(fileExists(copiesBeside(read.path) + L"\\1-service.log"));
}

// A block of this process's own, as the library makes it.
std::unique_ptr<ContextBlock> preparedBlock(const wchar_t* tagValue) {
    auto block = std::make_unique<ContextBlock>();
    std::memset(block.get(), 0, sizeof(*block));
    block->size = ContextBlockSize;
    block->version = ContextBlockVersion;
    block->magic = ContextBlockMagic;
    block->tagPlaces = ZEFR_MAXIMUM_TAGS;
    block->breadcrumbPlaces = ZEFR_MAXIMUM_BREADCRUMBS;
    block->attachmentPlaces = ZEFR_MAXIMUM_ATTACHMENTS;
    block->tags[0].sequence = 2;
    block->tags[0].inUse = 1;
    copyBoundedText(block->tags[0].tag.key, L"raw");
    copyBoundedText(block->tags[0].tag.value, tagValue);
    return block;
}

RegistrationExtensionPayload extensionFor(const void* block) {
    RegistrationExtensionPayload extension = {};
    extension.size = sizeof(extension);
    extension.version = RegistrationExtensionVersion;
    extension.contextAddress = reinterpret_cast<uintptr_t>(block);
    extension.contextSize = ContextBlockSize;
    extension.contextVersion = ContextBlockVersion;
    return extension;
}

TEST_F(ReportContextServerTest, BadType9PayloadsAreRefusedWithALineAndChangeNothing) {
    auto server = startServer({L"--level", L"8"});
    RawClient client;
    std::string why;
    ASSERT_TRUE(client.registerWith(registration(), why)) << why;
    const std::string pid = std::to_string(GetCurrentProcessId());

    auto good = preparedBlock(L"from the good block");
    auto wrongLayout = preparedBlock(L"x");
    wrongLayout->magic = 0;
    // Free address space, where nothing can be read (a region that is only
    // reserved reads as zeros under Wine).
    void* unreadable = nullptr;
    for (uintptr_t at = 0x7F0000000000ull; at < 0x7FFF00000000ull && !unreadable; at += 0x100000000ull) {
        MEMORY_BASIC_INFORMATION region = {};
        if (VirtualQuery(reinterpret_cast<void*>(at), &region, sizeof(region)) == sizeof(region) &&
            region.State == MEM_FREE && region.RegionSize >= 0x100000)
            unreadable = reinterpret_cast<void*>(at);
    }
    ASSERT_NE(unreadable, nullptr) << "no free address space found";
    auto hex = [](uint64_t value) {
        char text[32];
        snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
        return std::string(text);
    };
    const uint64_t goodAddress = reinterpret_cast<uintptr_t>(good.get());
    const uint64_t unreadableAddress = reinterpret_cast<uintptr_t>(unreadable);
    const uint64_t wrongAddress = reinterpret_cast<uintptr_t>(wrongLayout.get());
    struct Spoil {
        std::string reason;  // the refusal line's reason, whole
        std::function<void(RegistrationExtensionPayload&, std::vector<uint8_t>&)> spoil;
    };
    const Spoil spoils[] = {
        {"type 9 of 64 bytes, not 72", [](auto& e, auto&) { e.size = 64; }},
        {"type 9 of version 2, not 1", [](auto& e, auto&) { e.version = 2; }},
        {"type 9 with reserved bytes that are not zero", [](auto& e, auto&) { e.reserved[31] = 1; }},
        {"type 9 with bytes after its record", [](auto&, auto& payload) { payload[100] = 1; }},
        {"type 9 context block of 4096 bytes, not 59088", [](auto& e, auto&) { e.contextSize = 4096; }},
        {"type 9 context block at " + hex(goodAddress + 4) + ", outside the client's memory or unaligned",
         [](auto& e, auto&) { e.contextAddress += 4; }},
        {"type 9 context block at 0x7ffffffff000, outside the client's memory or unaligned",
         [](auto& e, auto&) { e.contextAddress = 0x7FFFFFFFF000ull; }},
        {"type 9 context block at 0x1000, outside the client's memory or unaligned",
         [](auto& e, auto&) { e.contextAddress = 0x1000; }},
        {"type 9 context block at " + hex(unreadableAddress) + " cannot be read",
         [&](auto& e, auto&) { e.contextAddress = unreadableAddress; }},
        {"type 9 context block at " + hex(wrongAddress) + " does not hold a context block",
         [&](auto& e, auto&) { e.contextAddress = wrongAddress; }},
        {"type 9 with a context size or version but no address", [](auto& e, auto&) { e.contextAddress = 0; }},
        {"type 9 watch block of 2097152 bytes at " + hex(goodAddress) + ", outside the client's memory",
         [&](auto& e, auto&) {
             e.watchAddress = goodAddress;
             e.watchSize = 2 * 1024 * 1024;
         }},
        {"type 9 with a watch size or version but no address", [](auto& e, auto&) { e.watchVersion = 1; }},
    };
    for (const Spoil& s : spoils) {
        RegistrationExtensionPayload extension = extensionFor(good.get());
        std::vector<uint8_t> payload(LargePayloadSize, 0);
        std::memcpy(payload.data(), &extension, sizeof(extension));
        s.spoil(extension, payload);
        std::memcpy(payload.data(), &extension, sizeof(extension));
        ASSERT_TRUE(client.sendMessage(RegistrationExtensionMessage, payload.data(), payload.size())) << s.reason;
        EXPECT_FALSE(server->waitForLog("refused-message pid=" + pid + " reason=" + s.reason, 30000).empty())
            << s.reason << "\n"
            << server->log();
    }
    EXPECT_EQ(server->countLog("refused-message pid=" + pid + " reason="), sizeof(spoils) / sizeof(spoils[0]))
        << server->log();
    EXPECT_EQ(server->countLog(" type=9 context="), 0u) << server->log();

    // Nothing was kept: a dump now carries no context.
    std::wstring directory, dumpId;
    ASSERT_EQ(client.requestDump(nullptr, nullptr, directory, dumpId), DumpOutcome::Done) << server->log();
    minidump::MinidumpFile before = minidump::readMinidumpFile(directory + L"\\" + dumpId + L".dmp");
    EXPECT_FALSE(before.hasStream(ZEFR_STREAM_CONTEXT));

    // The good one is taken, and read at the next dump; a second is refused.
    RegistrationExtensionPayload extension = extensionFor(good.get());
    ASSERT_TRUE(client.sendMessage(RegistrationExtensionMessage, &extension, sizeof(extension)));
    EXPECT_FALSE(server->waitForLog("message pid=" + pid + " type=9 context=0x").empty()) << server->log();
    ASSERT_TRUE(client.sendMessage(RegistrationExtensionMessage, &extension, sizeof(extension)));
    EXPECT_FALSE(server->waitForLog("a second type 9; the first one stays").empty()) << server->log();
    ASSERT_EQ(client.requestDump(nullptr, nullptr, directory, dumpId), DumpOutcome::Done) << server->log();
    minidump::MinidumpFile after = minidump::readMinidumpFile(directory + L"\\" + dumpId + L".dmp");
    dumpinfo::ReportStreams streams = dumpinfo::readReportStreams(after);
    ASSERT_TRUE(streams.context.has_value());
    ASSERT_EQ(streams.context->tags.size(), 1u);
    EXPECT_EQ(streams.context->tags[0].value, L"from the good block");
    EXPECT_FALSE(after.hasStream(ZEFR_STREAM_APPLICATION_INFORMATION));
}

TEST_F(ReportContextServerTest, AType9ToALevel7ServerIsUnknownThere) {
    auto server = startServer({L"--level", L"7"});
    RawClient client;
    std::string why;
    ASSERT_TRUE(client.registerWith(registration(), why)) << why;
    auto good = preparedBlock(L"v");
    RegistrationExtensionPayload extension = extensionFor(good.get());
    ASSERT_TRUE(client.sendMessage(RegistrationExtensionMessage, &extension, sizeof(extension)));
    EXPECT_FALSE(
        server->waitForLog("refused-message pid=" + std::to_string(GetCurrentProcessId()) + " reason=unknown type 9")
            .empty())
        << server->log();
}

// An abort (0x40000015, as the library makes it up) is a crash; kinds of
// on-demand dumps are not. Only one crash of a process goes first a minute,
// so the on-demand ones come first here.
TEST_F(ReportContextServerTest, AnAbortIsQueuedAsACrash) {
    auto server = startServer({L"--level", L"8"});
    RawClient client;
    std::string why;
    ASSERT_TRUE(client.registerWith(registration(), why)) << why;
    const std::string pid = std::to_string(GetCurrentProcessId());
    struct Case {
        uint32_t code;  // 0: no exception pointers
        const char* queued;
    } cases[] = {{0, "crash=no"}, {ZEFR_DUMP_KIND_CRASH, "crash=no"}, {0x40000015u, "crash=yes"}};
    for (const Case& c : cases) {
        EXCEPTION_RECORD record = {};
        record.ExceptionCode = c.code;
        CONTEXT context = {};
        RtlCaptureContext(&context);
        EXCEPTION_POINTERS pointers = {&record, &context};
        std::wstring directory, dumpId;
        ASSERT_EQ(client.requestDump(c.code ? &pointers : nullptr, nullptr, directory, dumpId), DumpOutcome::Done)
            << server->log();
        char code[16];
        snprintf(code, sizeof(code), "0x%08x", c.code);
        EXPECT_FALSE(server->waitForLog("dump-queued pid=" + pid + " " + c.queued + " code=" + code + " ").empty())
            << server->log();
    }
    EXPECT_EQ(logLines(server->log(), "dump-queued pid=" + pid + " ").size(), 3u) << server->log();
}

TEST_F(ReportContextServerTest, ALibraryHostsAbortGoesFirstAsACrash) {
    auto server = startServer({L"--level", L"8"});
    HostRun run = runContextHost(
        {L"--dir", dumps.path(), L"--options", CrashAndEnd, L"--require-server", L"--init", L"--crash", L"abort"});
    ASSERT_EQ(run.exitCode, 0x40000015u) << run.describe() << server->log();
    const std::string pid = (*run.first("start"))["pid"];
    std::string queued = server->waitForLog("dump-queued pid=" + pid + " ");
    EXPECT_NE(queued.find(" crash=yes code=0x40000015 "), std::string::npos) << queued << "\n" << server->log();
    ReadDump read = readTheOneDump(dumps.path());
    ASSERT_TRUE(read.dump.exception.has_value());
    EXPECT_EQ(read.dump.exception->code, 0x40000015u);
}

}  // namespace
