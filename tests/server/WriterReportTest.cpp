// The writer's report without a running server: the arguments that carry it,
// the record and the context it reads (here out of this very process, as out
// of a client), the attachments it copies with the client's token into a
// folder it makes new beside the dump, and which dumps go first as crashes.
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "common/ContextBlock.h"
#include "common/ContextStreams.h"
#include "common/TextCopy.h"
#include "server/DumpScheduler.h"
#include "server/WriterProcess.h"
#include "tests/support/MinidumpBuilder.h"
#include "tests/support/TemporaryDirectory.h"
#include "tools/dumpinfo/ReportStreams.h"
#include "tools/minidump/MinidumpFile.h"

using namespace ZEFR;
using namespace ZEFR::server;
using namespace zefr_test;
using velmor::lumo::osdep::UniqueHandle;

namespace {

// Splits a command line by Windows' own rules, with the program's name as the first word.
// CommandLineToArgvW returns the pointers and the strings in one block, so the words are copied
// out before a single LocalFree releases it. A failed split gives an empty list, which the
// callers' size checks catch.
std::vector<std::wstring> splitCommandLine(const std::wstring& text) {
    int count = 0;
    LPWSTR* split = CommandLineToArgvW(text.c_str(), &count);
    if (!split) return {};
    std::vector<std::wstring> words(split, split + count);
    LocalFree(split);
    return words;
}

// Sends a job through writerArguments and parseWriterArguments and compares what comes out. The
// handles are mere numbers that are never opened. The context address needs more than 32 bits: cut
// to 32 it would come back as 0x12340000 and fail the comparison.
TEST(WriterReport, TheArgumentsCarryTheContextAndTheRecordsSection) {
    WriterJob job;
    job.server = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x8));
    job.serverJob = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0xc));
    job.process = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x10));
    job.file = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x20));
    job.directory = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x30));
    job.processId = 5;
    job.finalName = L"abc.dmp";
    job.contextAddress = 0x7ff612340000ull;
    job.contextSize = ContextBlockSize;
    job.applicationRecord = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x44));
    std::vector<std::wstring> words = splitCommandLine(writerArguments(job));
    // The program's name, the twelve arguments of every writer, and three for the report: the
    // context's address, its size and the record's section.
    ASSERT_EQ(words.size(), 16u);
    // The parser takes the arguments without the program's name, so the first word is dropped.
    std::vector<std::wstring> arguments(words.begin() + 1, words.end());
    WriterJob parsed;
    ASSERT_TRUE(parseWriterArguments(arguments, parsed));
    EXPECT_EQ(parsed.contextAddress, job.contextAddress);
    EXPECT_EQ(parsed.contextSize, ContextBlockSize);
    EXPECT_EQ(parsed.applicationRecord, job.applicationRecord);
    EXPECT_EQ(parsed.finalName, L"abc.dmp");

    // A job without a report has the twelve arguments every writer gets.
    WriterJob plain = job;
    plain.contextAddress = 0;
    plain.contextSize = 0;
    plain.applicationRecord = nullptr;
    // The program's name and twelve arguments: with no report the last three are left out, not
    // passed as zeros.
    EXPECT_EQ(splitCommandLine(writerArguments(plain)).size(), 13u);

    struct Bad {
        const char* what;
        const wchar_t *address, *size, *record;
    } bad[] = {{"an address without a size", L"4096", L"0", L"0"},
               {"a size without an address", L"0", L"59088", L"0"},
               {"another size", L"4096", L"4096", L"0"},
               {"not a number", L"x", L"59088", L"0"}};
    for (const Bad& b : bad) {
        // Each case starts from a fresh copy of the good arguments, so only the replaced values
        // can cause the refusal. Places 12 to 14, counted from zero, are the three that follow the
        // twelve common ones.
        std::vector<std::wstring> spoilt = arguments;
        spoilt[12] = b.address;
        spoilt[13] = b.size;
        spoilt[14] = b.record;
        EXPECT_FALSE(parseWriterArguments(spoilt, parsed)) << b.what;
    }
    // Fourteen arguments are neither the twelve of a plain job nor the fifteen of one with a
    // report.
    std::vector<std::wstring> oneMissing(arguments.begin(), arguments.end() - 1);
    EXPECT_FALSE(parseWriterArguments(oneMissing, parsed));
}

// The codes lie on both sides of the border. Those with the top bit set count as crashes, and
// 0x7FFFFFFF, the largest without it, does not. Below that border 0x40000015 alone is a crash
// here; its neighbours 0x40000014 and 0x40000016 show that the match is exact and not a range.
TEST(WriterReport, AbortsAndRealExceptionsAreCrashesAndKindsAreNot) {
    struct Case {
        uint32_t code;
        bool crash;
    } cases[] = {{0xC0000005u, true},  {0x80000003u, true},  {0xE06D7363u, true}, {0x40000015u, true},
                 {0, false},           {3, false},           {4, false},          {0x40000016u, false},
                 {0x4001000Au, false}, {0x40000014u, false}, {0x7FFFFFFFu, false}};
    for (const Case& c : cases) EXPECT_EQ(countsAsCrash(c.code), c.crash) << std::hex << c.code;
}

// A block of this process's own, as the library makes it.
std::unique_ptr<ContextBlock> blockWith(const std::wstring& attachment) {
    // Fills the first tag place and the first attachment place and leaves the others zeroed, so a
    // reader should find exactly one of each. The tests hand out the block's bare address, so the
    // returned pointer must stay alive until the report has been read.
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
    copyBoundedText(block->tags[0].tag.key, L"from");
    copyBoundedText(block->tags[0].tag.value, L"this process");
    block->attachments[0].sequence = 2;
    block->attachments[0].inUse = 1;
    copyBoundedText(block->attachments[0].path, attachment.c_str());
    return block;
}

// The writer's job for a "client" that is this process.
class WriterReportFiles : public ::testing::Test {
protected:
    // Builds the part of the job that the tests share; each test adds its own context address,
    // size and record.
    void SetUp() override {
        HANDLE self = nullptr;
        // GetCurrentProcess gives a pseudo handle that means "the caller" wherever it is used.
        // Duplicating it makes a real handle, limited to the rights named here because the options
        // are 0 and not DUPLICATE_SAME_ACCESS.
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self,
                                    PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_DUP_HANDLE, FALSE, 0));
        process_.reset(self);
        // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS. Sharing everything
        // lets the tests create and open files in the folder while this handle is held.
        directory_.reset(CreateFileW(dumps_.path().c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | READ_CONTROL,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        ASSERT_TRUE(directory_);
        // The job holds bare handles; process_ and directory_ own them and must outlive its use.
        job_.process = process_.get();
        job_.directory = directory_.get();
        job_.finalName = L"0a1b2c3d-0000-1111-2222-333344445555.dmp";
    }

    // A dump file of the given streams, open for the writer's rewrite.
    UniqueHandle dumpWith(const AttachmentsStreamRecord& attachments) {
        // Writes a dump whose one added stream is the attachments record, cut to streamSize() and
        // not the whole structure. The file is then opened with no sharing, so the caller must
        // close the handle before the dump can be read back by its path.
        MinidumpBuilder builder;
        const auto* bytes = reinterpret_cast<const uint8_t*>(&attachments);
        builder.addStream(ZEFR_STREAM_ATTACHMENTS, std::vector<uint8_t>(bytes, bytes + attachments.streamSize()));
        writeFileBytes(dumps_ / job_.finalName, builder.build());
        return UniqueHandle(CreateFileW((dumps_ / job_.finalName).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                        OPEN_EXISTING, 0, nullptr));
    }

    // Members are destroyed in reverse order, so the handles are closed before the temporary
    // directories go; an open directory handle could hold up the removal.
    TemporaryDirectory dumps_;
    TemporaryDirectory files_;
    UniqueHandle process_;
    UniqueHandle directory_;
    WriterJob job_;
};

TEST_F(WriterReportFiles, TheRecordComesFromItsSectionAndTheContextOutOfTheClient) {
    // The file a.log is never created in this test: reading the report takes only its path from
    // the block, and copying is a separate step.
    auto block = blockWith(files_ / L"a.log");
    ZEFR_APPLICATION_INFORMATION record = {};
    std::wcscpy(record.text32, L"from the section");
    // INVALID_HANDLE_VALUE asks for a section backed by the paging file, with no file of its own
    // on disk.
    UniqueHandle section(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(record), nullptr));
    ASSERT_TRUE(section);
    void* view = MapViewOfFile(section.get(), FILE_MAP_WRITE, 0, 0, sizeof(record));
    ASSERT_NE(view, nullptr);
    std::memcpy(view, &record, sizeof(record));
    // The contents outlive the view, because the section's handle stays open until the test ends.
    UnmapViewOfFile(view);
    job_.applicationRecord = section.get();
    job_.contextAddress = reinterpret_cast<uintptr_t>(block.get());
    job_.contextSize = ContextBlockSize;

    std::unique_ptr<WriterReport> report = readWriterReport(job_);
    ASSERT_TRUE(report->record);
    EXPECT_EQ(std::wstring(report->record->text32), L"from the section");
    ASSERT_TRUE(report->context);
    ASSERT_EQ(report->context->context.tagCount, 1u);
    EXPECT_EQ(std::wstring(report->context->context.tags[0].value), L"this process");
    ASSERT_EQ(report->context->attachments.header.count, 1u);
    // The name for the copy is a number, a dash and the source's file name without its folder.
    EXPECT_EQ(std::wstring(report->context->attachments.entries[0].name), L"1-a.log");

    // A block that moved away or was never there: no context, the rest stays.
    job_.contextAddress = 0x10000;
    report = readWriterReport(job_);
    EXPECT_TRUE(report->record);
    EXPECT_FALSE(report->context);
}

TEST_F(WriterReportFiles, AttachmentsAreCopiedIntoANewFolderAndTheDumpSaysHow) {
    const std::wstring source = files_ / L"a.log";
    writeFileBytes(source, std::vector<uint8_t>(777, 'a'));
    auto block = blockWith(source);
    job_.contextAddress = reinterpret_cast<uintptr_t>(block.get());
    job_.contextSize = ContextBlockSize;
    std::unique_ptr<WriterReport> report = readWriterReport(job_);
    ASSERT_TRUE(report->context);
    // The dump first gets the attachments as they were read, before any copy;
    // copyClientAttachments then rewrites their outcome through this handle.
    UniqueHandle dump = dumpWith(report->context->attachments);
    ASSERT_TRUE(dump);

    copyClientAttachments(job_, *report, dump.get());
    // The handle shares nothing, so readMinidumpFile could not open the file while it is held.
    dump.reset();
    // The folder is named like the dump without its .dmp ending.
    const std::wstring folder = dumps_ / L"0a1b2c3d-0000-1111-2222-333344445555";
    EXPECT_EQ(readFileBytes(folder + L"\\1-a.log"), std::vector<uint8_t>(777, 'a'));
    dumpinfo::ReportStreams streams = dumpinfo::readReportStreams(minidump::readMinidumpFile(dumps_ / job_.finalName));
    ASSERT_TRUE(streams.attachments.has_value());
    ASSERT_EQ(streams.attachments->size(), 1u);
    EXPECT_EQ((*streams.attachments)[0].outcome, ZEFR_ATTACHMENT_COPIED);
    EXPECT_EQ((*streams.attachments)[0].size, 777u);
}

// A folder of that name made before the dump (by the client, say, as a link
// to somewhere it may not write) is never written into.
TEST_F(WriterReportFiles, AFolderThatIsThereAlreadyIsNotUsed) {
    const std::wstring source = files_ / L"a.log";
    writeFileBytes(source, std::vector<uint8_t>(5, 'a'));
    auto block = blockWith(source);
    job_.contextAddress = reinterpret_cast<uintptr_t>(block.get());
    job_.contextSize = ContextBlockSize;
    std::unique_ptr<WriterReport> report = readWriterReport(job_);
    ASSERT_TRUE(report->context);
    const std::wstring folder = dumps_ / L"0a1b2c3d-0000-1111-2222-333344445555";
    // Made before the copy runs, so the writer finds the name taken when it comes to make the
    // folder.
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    UniqueHandle dump = dumpWith(report->context->attachments);

    copyClientAttachments(job_, *report, dump.get());
    dump.reset();
    EXPECT_FALSE(fileExists(folder + L"\\1-a.log"));
    dumpinfo::ReportStreams streams = dumpinfo::readReportStreams(minidump::readMinidumpFile(dumps_ / job_.finalName));
    ASSERT_TRUE(streams.attachments.has_value());
    ASSERT_EQ(streams.attachments->size(), 1u);
    // The dump still lists the attachment, now as failed and with the reason, so a reader learns
    // that a file was meant to be there.
    EXPECT_EQ((*streams.attachments)[0].outcome, ZEFR_ATTACHMENT_FAILED);
    // Which code comes back depends on the call that makes the folder: CreateDirectoryW reports
    // ERROR_ALREADY_EXISTS, while creating a new file or folder through CreateFileW reports
    // ERROR_FILE_EXISTS.
    EXPECT_TRUE((*streams.attachments)[0].error == ERROR_ALREADY_EXISTS ||
                (*streams.attachments)[0].error == ERROR_FILE_EXISTS)
        << (*streams.attachments)[0].error;
}

}  // namespace
