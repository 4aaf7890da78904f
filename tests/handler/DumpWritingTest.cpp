/*
 * Lets handlers write real minidumps into a temporary directory, then checks the file names, the
 * part played by filter and callback, the writing thread and the streams in the files. A Recorder,
 * passed as the context, notes what the filter and the minidump callback were told. nextDumpPath()
 * names the file of the coming dump, and a successful dump moves on to another name, so tests read
 * the path before they request the dump. Dumps run on the calling thread or on the handler's own,
 * and the recorded thread ids tell the two apart.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <cwchar>

#include "handler/HandlerStack.h"
#include "handler/Identifier.h"
#include "tests/handler/HandlerFixture.h"
#include "tools/minidump/MinidumpFile.h"

using namespace zefr_test;

namespace {

// The members outlive a handler held as a local of the test body, so its callbacks still have a
// Recorder to write to while it is being destroyed.
class DumpWriting : public ::testing::Test {
protected:
    TemporaryDirectory directory_;
    Recorder recorder_;
};

}  // namespace

TEST_F(DumpWriting, HandlerDumpDirectoryIsNamedAfterTheIdentifier) {
    auto handler = makeHandler(directory_.path(), recorder_, 0);
    std::wstring expected = directory_.path() + L"\\" + str(ZEFR::identifierText(handler->identifier()));
    EXPECT_EQ(expected, str(handler->handlerDumpDirectory()));
    EXPECT_EQ(expected, str(handler->dumpPath()));
    EXPECT_EQ(expected + L"\\" + str(handler->nextDumpId()) + L".dmp", str(handler->nextDumpPath()));
    EXPECT_EQ(36u, handler->nextDumpId().length());
    // The directory itself waits for the first dump.
    EXPECT_EQ(0, countEntries(directory_.path()));
}

TEST_F(DumpWriting, RenewDumpIdMakesANewName) {
    auto handler = makeHandler(directory_.path(), recorder_, 0);
    std::wstring first = str(handler->nextDumpId());
    handler->renewDumpId();
    std::wstring second = str(handler->nextDumpId());
    EXPECT_NE(first, second);
    EXPECT_EQ(str(handler->dumpPath()) + L"\\" + second + L".dmp", str(handler->nextDumpPath()));
    // The id given to reports follows the renewed name at once, without a dump in between.
    EXPECT_EQ(second, str(handler->dumpIdForReports()));
}

TEST_F(DumpWriting, TwoDumpsInARowGoToTwoFilesWithTheirStreams) {
    auto handler = makeHandler(directory_.path(), recorder_, 0);
    std::wstring firstId = str(handler->nextDumpId());
    std::wstring firstFile = str(handler->nextDumpPath());
    ZEFR::AssertionInformation assertion = {};
    wcscpy(assertion.expression, L"x != 0");
    wcscpy(assertion.function, L"divide");
    wcscpy(assertion.file, L"math.cpp");
    assertion.line = 42;
    assertion.type = 1;
    // 1234 is a made-up requesting thread. It keeps the requester's id in the file apart from the
    // writer's, which is the current thread.
    ASSERT_TRUE(handler->writeDumpOnThisThread(dumpRequest(1234, nullptr, &assertion, nullptr)));
    EXPECT_EQ(1, recorder_.minidumpCalls);
    EXPECT_TRUE(recorder_.lastSucceeded);
    EXPECT_EQ(str(handler->dumpPath()), recorder_.lastDumpDirectory);
    EXPECT_EQ(firstId, recorder_.lastDumpId);
    EXPECT_EQ(GetCurrentThreadId(), recorder_.minidumpThread);

    // The first dump has used up its name. Without a new one the second dump would meet the first
    // file on disk and fail, as the test of an existing file shows.
    std::wstring secondFile = str(handler->nextDumpPath());
    EXPECT_NE(firstFile, secondFile);
    ASSERT_TRUE(handler->writeDumpOnThisThread(dumpRequest(GetCurrentThreadId(), nullptr, nullptr, nullptr)));
    EXPECT_EQ(2, countEntries(str(handler->dumpPath())));

    minidump::MinidumpFile first = minidump::readMinidumpFile(firstFile);
    ASSERT_TRUE(first.threadIds.has_value());
    EXPECT_EQ(3u, first.threadIds->validity);
    EXPECT_EQ(GetCurrentThreadId(), first.threadIds->writerThreadId);
    EXPECT_EQ(1234u, first.threadIds->requestingThreadId);
    ASSERT_TRUE(first.assertion.has_value());
    EXPECT_EQ(L"x != 0", first.assertion->expression);
    EXPECT_EQ(L"divide", first.assertion->function);
    EXPECT_EQ(L"math.cpp", first.assertion->file);
    EXPECT_EQ(42u, first.assertion->line);
    EXPECT_EQ(1u, first.assertion->type);
    EXPECT_FALSE(first.exception.has_value());
    EXPECT_FALSE(first.threads.empty());
    EXPECT_FALSE(first.modules.empty());

    minidump::MinidumpFile second = minidump::readMinidumpFile(secondFile);
    ASSERT_TRUE(second.threadIds.has_value());
    EXPECT_EQ(GetCurrentThreadId(), second.threadIds->requestingThreadId);
    // No assertion was given to this request, so the stream has to be absent altogether, not
    // present with empty fields.
    EXPECT_FALSE(second.hasStream(minidump::AssertionStreamType));
}

TEST_F(DumpWriting, AnExistingFileOfTheNextNameIsNeverOverwritten) {
    auto handler = makeHandler(directory_.path(), recorder_, 0);
    // The handler does not make its directory before the first dump, so the test makes it in order
    // to plant a file there.
    CreateDirectoryW(str(handler->dumpPath()).c_str(), nullptr);
    std::wstring taken = str(handler->nextDumpPath());
    HANDLE file = CreateFileW(taken.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    CloseHandle(file);
    std::wstring id = str(handler->nextDumpId());

    EXPECT_FALSE(handler->writeDumpOnThisThread(dumpRequest(GetCurrentThreadId(), nullptr, nullptr, nullptr)));
    // The callback runs for a failed dump too and is told that it failed.
    EXPECT_EQ(1, recorder_.minidumpCalls);
    EXPECT_FALSE(recorder_.lastSucceeded);
    // No file was created, so the name stays.
    EXPECT_EQ(id, str(handler->nextDumpId()));
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    ASSERT_TRUE(GetFileAttributesExW(taken.c_str(), GetFileExInfoStandard, &data));
    // Still the empty file planted above; a writer that opened it for replacement would have left
    // data in it.
    EXPECT_EQ(0u, data.nFileSizeLow);
}

TEST_F(DumpWriting, RefusingFilterWritesNothing) {
    auto handler = makeHandler(directory_.path(), recorder_, 0);
    recorder_.filterAnswer = false;
    std::wstring id = str(handler->nextDumpId());
    // The filter has to be asked before anything touches the disk: after a refusal not even the
    // handler's own directory exists, and the unused name is kept for the next request.
    EXPECT_FALSE(handler->writeDumpOnThisThread(dumpRequest(GetCurrentThreadId(), nullptr, nullptr, nullptr)));
    EXPECT_EQ(1, recorder_.filterCalls);
    EXPECT_EQ(0, recorder_.minidumpCalls);
    EXPECT_EQ(id, str(handler->nextDumpId()));
    EXPECT_EQ(0, countEntries(directory_.path()));
}

TEST_F(DumpWriting, GivenContextReplacesTheHandlersForOneDump) {
    Recorder other;
    auto handler = makeHandler(directory_.path(), recorder_, 0);
    // The request brings a Recorder of its own. Filter and callback must both get that one, and
    // the callback must not reach the Recorder given at construction.
    ASSERT_TRUE(handler->writeDumpOnThisThread(dumpRequest(0, nullptr, nullptr, &other)));
    EXPECT_EQ(1, other.filterCalls);
    EXPECT_EQ(1, other.minidumpCalls);
    EXPECT_EQ(0, recorder_.minidumpCalls);
}

TEST_F(DumpWriting, HandlerThreadWritesTheDump) {
    auto handler = makeHandler(directory_.path(), recorder_, 0);
    ASSERT_TRUE(handler->hasHandlerThread());
    std::wstring file = str(handler->nextDumpPath());
    ZEFR::AssertionInformation assertion = {};
    assertion.type = 2;
    // No context is passed this time, so the Recorder given at construction is the one that gets
    // called.
    ASSERT_TRUE(handler->writeDumpOnHandlerThread(dumpRequest(0, nullptr, &assertion)));
    EXPECT_NE(GetCurrentThreadId(), recorder_.minidumpThread);
    EXPECT_NE(GetCurrentThreadId(), recorder_.filterThread);
    // The callback receives the caller's own structure and no copy. It is still alive then,
    // because the requesting thread does not return before the dump is done.
    EXPECT_EQ(&assertion, recorder_.lastAssertion);
    minidump::MinidumpFile dump = minidump::readMinidumpFile(file);
    ASSERT_TRUE(dump.threadIds.has_value());
    EXPECT_EQ(recorder_.minidumpThread, dump.threadIds->writerThreadId);
    // The request carried 0 as its thread id, and the file names the thread that made the request.
    EXPECT_EQ(GetCurrentThreadId(), dump.threadIds->requestingThreadId);
    ASSERT_TRUE(dump.assertion.has_value());
    EXPECT_EQ(2u, dump.assertion->type);
}

TEST_F(DumpWriting, PathTooLongForThePlainFormIsWrittenWhole) {
    // Deep enough that the dump file's path passes 259 characters.
    std::wstring deep = directory_.path();
    while (deep.length() < 240) deep += L"\\abcdefghijklmnopqrstuvwxyz";
    auto handler = makeHandler(deep, recorder_, 0);
    std::wstring file = str(handler->nextDumpPath());
    // Guards the premise of the test: at least 240 characters, a 36 character id and ".dmp" make
    // 280 even before the separators and the identifier are counted.
    ASSERT_GT(file.length(), 259u);
    ASSERT_TRUE(handler->writeDumpOnThisThread(dumpRequest(0, nullptr, nullptr, nullptr)));
    EXPECT_TRUE(recorder_.lastSucceeded);
    // Without this prefix Windows functions may refuse a path of MAX_PATH (260) characters or
    // more, terminator included, and the test could miss a file that is there. The directory
    // reported to the callback keeps the plain form.
    EXPECT_TRUE(fileExists(L"\\\\?\\" + file));
    EXPECT_EQ(deep + L"\\" + str(ZEFR::identifierText(handler->identifier())), recorder_.lastDumpDirectory);
}

TEST_F(DumpWriting, DestroyingReturnsWithoutWaitingForTheThread) {
    // Counts are taken relative to this value, so handlers alive elsewhere in the process do not
    // matter.
    int32_t before = ZEFR::HandlerStack::instanceCount();
    auto handler = makeHandler(directory_.path(), recorder_, 0);
    EXPECT_EQ(before + 1, ZEFR::HandlerStack::instanceCount());
    handler.reset();
    EXPECT_EQ(before, ZEFR::HandlerStack::instanceCount());
}

namespace {
// Ends the handler thread in the middle of a request, as a thread killed
// inside the writer would.
bool endThread(void*, EXCEPTION_POINTERS*, const ZEFR::AssertionInformation*) { ExitThread(0); }
}  // namespace

TEST_F(DumpWriting, HandlerThreadThatDiesFailsTheDumpInsteadOfHanging) {
    // Built directly, so that endThread() can be given as the filter, which the handler thread
    // calls before it writes.
    auto handler = std::make_unique<ZEFR::ExceptionHandlerEx>(velmor::lumo::String(directory_.path().c_str()),
                                                              &endThread, &recordMinidump, nullptr, nullptr, &recorder_,
                                                              0, ZEFR::NormalDumpType, nullptr);
    ASSERT_TRUE(handler->hasHandlerThread());
    // The handler thread ends inside the filter and never reports a result. The requester must
    // therefore watch for the end of the thread as well as for the answer; waiting for the answer
    // alone would never return.
    EXPECT_FALSE(handler->writeDumpOnHandlerThread(dumpRequest(0, nullptr, nullptr)));
    EXPECT_EQ(0, recorder_.minidumpCalls);
    // From now on every request fails at once.
    EXPECT_FALSE(handler->hasHandlerThread());
    EXPECT_FALSE(handler->writeDumpOnHandlerThread(dumpRequest(0, nullptr, nullptr)));
    EXPECT_EQ(0, countEntries(directory_.path()));
}
