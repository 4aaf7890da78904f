// zefr-upload.exe --signature sends the dump's crash signature: to Sentry as
// the event's fingerprint, to the other services as crash_signature; a dump
// without one goes without it, and without --signature nothing is added.
#include <gtest/gtest.h>

#include <windows.h>

#include <dbghelp.h>

#include <string>

#include "Receiver.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tools/minidump/CrashSignature.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

using uploadtest::Receiver;

namespace {

using velmor::lumo::osdep::UniqueHandle;
using velmor::lumo::osdep::UniqueModule;

// The raiser and the handler share this code, so the handler can tell the test's own exception
// from any other that passes through the process.
constexpr DWORD kTestCode = 0xE0475347;

// A vectored handler is given nothing but the exception, so the path goes in and the outcome comes
// back through these two globals. The pointer is borrowed from the string that the caller of
// writeDumpWithAnException holds.
const wchar_t* dumpToWrite = nullptr;
bool dumpWritten = false;

// Writes a dump of this process with the exception that reaches it, then
// goes on past it.
LONG CALLBACK writeDumpOfTheException(EXCEPTION_POINTERS* pointers) {
    // Vectored handlers see the exceptions of the whole process before frame-based handlers do, so
    // one with another code is passed on untouched.
    if (pointers->ExceptionRecord->ExceptionCode != kTestCode) return EXCEPTION_CONTINUE_SEARCH;
    using Writer = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                 PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);
    const UniqueModule dbghelp(LoadLibraryW(L"dbghelp.dll"));
    const auto write =
        dbghelp ? reinterpret_cast<Writer>(reinterpret_cast<void*>(GetProcAddress(dbghelp.get(), "MiniDumpWriteDump")))
                : nullptr;
    // Share mode 0 keeps other openers out while the handle lives; it closes when the handler
    // returns, before the child process is started on the dump.
    const UniqueHandle file(
        CreateFileW(dumpToWrite, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    // FALSE says that the exception pointers are addresses in the calling process, which here is
    // also the process being dumped.
    MINIDUMP_EXCEPTION_INFORMATION exception = {GetCurrentThreadId(), pointers, FALSE};
    dumpWritten =
        write && file &&
        write(GetCurrentProcess(), GetCurrentProcessId(), file.get(), MiniDumpNormal, &exception, nullptr, nullptr);
    // Resuming works because the exception is raised without the noncontinuable flag:
    // RaiseException returns to writeDumpWithAnException and the test goes on.
    return EXCEPTION_CONTINUE_EXECUTION;
}

// Gives the dump a real exception context by raising an exception and letting the handler write
// the file in the middle of it. The result is true only if the handler ran and the writer reported
// success.
bool writeDumpWithAnException(const std::wstring& path) {
    dumpToWrite = path.c_str();
    dumpWritten = false;
    PVOID handler = AddVectoredExceptionHandler(1, &writeDumpOfTheException);
    if (!handler) return false;
    RaiseException(kTestCode, 0, 0, nullptr);
    // Taken off at once, so that a later exception with this code cannot reach the handler when
    // dumpToWrite points at a string that is gone.
    RemoveVectoredExceptionHandler(handler);
    return dumpWritten;
}

struct SignatureCase {
    const char* name;
    const char* tail;       // the service's path
    const wchar_t* option;  // --signature or nothing
    const char* part;       // the part that carries it; empty: none
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in messages
// instead of the bytes of the struct.
void PrintTo(const SignatureCase& signatureCase, std::ostream* out) { *out << signatureCase.name; }

class ZefrUploadSignature : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(ZefrUploadSignature, GoesAsTheServicesGroupingPart) {
    const SignatureCase c = GetParam();
    Receiver receiver;
    zefr_test::TemporaryDirectory folder;
    const std::wstring dump = folder.file(L"0123abcd-0000-4000-8000-0123456789ab.dmp");
    ASSERT_TRUE(writeDumpWithAnException(dump));
    // What the reader gives for it with this program's folder for images.
    std::string problem;
    const minidump::CrashSignature expected = minidump::crashSignatureOfFile(
        dump, minidump::ImageSearch{{zefr_test::folderOfThisProgram()}, true, {}}, &problem);
    // An empty signature would leave nothing to look for in the upload, so the test stops here and
    // shows the reader's reason.
    ASSERT_FALSE(expected.empty()) << problem;

    const std::string token = Receiver::newToken();
    // The child gets the same folder through --modules as the reader above, so both signatures
    // come from the same images and can be compared as text. The quotes keep paths with spaces in
    // one argument.
    const auto result = zefr_test::runChildWithArgumentText(
        zefr_test::programBesideThisOne(L"zefr-upload.exe"),
        std::wstring(c.option) + L" --modules \"" + zefr_test::folderOfThisProgram() + L"\" --state-folder \"" +
            folder.file(L"state") + L"\" --url " + receiver.url(token, "200", 0, c.tail) + L" \"" + dump + L"\"",
        120000);
    ASSERT_FALSE(result.timedOut) << result.describe();
    EXPECT_EQ(result.exitCode, 0u) << result.describe();
    const auto received = receiver.accepted(token);
    ASSERT_EQ(received.size(), 1u);
    const auto& fields = received[0].fields;
    for (const char* part : {"sentry[fingerprint][0]", "crash_signature"}) {
        // Both parts are checked in each case, so a signature in the wrong one fails too. For
        // ToAnother, crash_signature must hold the text and the Sentry part must be absent; an
        // empty part, as in NotAsked, expects both absent.
        const bool carries = *c.part != 0 && std::string(part) == c.part;
        EXPECT_EQ(fields.count(part) ? fields.at(part) : "(none)", carries ? expected.text() : "(none)")
            << part << "\n"
            << result.describe();
    }
}

INSTANTIATE_TEST_SUITE_P(Services, ZefrUploadSignature,
                         ::testing::Values(SignatureCase{"ToSentry", "api/1/minidump/", L"--signature",
                                                         "sentry[fingerprint][0]"},
                                           SignatureCase{"ToAnother", "upload", L"--signature", "crash_signature"},
                                           SignatureCase{"NotAsked", "api/1/minidump/", L"", ""}),
                         [](const ::testing::TestParamInfo<SignatureCase>& info) { return info.param.name; });

TEST(ZefrUploadSignatureOfNone, DumpWithoutASignatureIsSentWithoutOneAndSaysWhy) {
    Receiver receiver;
    zefr_test::TemporaryDirectory folder;
    const std::wstring dump = folder.file(L"0123abcd-0000-4000-8000-0123456789ac.dmp");
    // A dump of this process without an exception.
    using Writer = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                 PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);
    const UniqueModule dbghelp(LoadLibraryW(L"dbghelp.dll"));
    ASSERT_TRUE(dbghelp);
    const auto write =
        reinterpret_cast<Writer>(reinterpret_cast<void*>(GetProcAddress(dbghelp.get(), "MiniDumpWriteDump")));
    {
        // The scope closes the handle before the child starts; with share mode 0 the child could
        // not open the dump otherwise.
        const UniqueHandle file(
            CreateFileW(dump.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(
            write && file &&
            write(GetCurrentProcess(), GetCurrentProcessId(), file.get(), MiniDumpNormal, nullptr, nullptr, nullptr));
    }
    const std::string token = Receiver::newToken();
    const auto result =
        zefr_test::runChildWithArgumentText(zefr_test::programBesideThisOne(L"zefr-upload.exe"),
                                            L"--signature --state-folder \"" + folder.file(L"state") + L"\" --url " +
                                                receiver.url(token, "200") + L" \"" + dump + L"\"",
                                            120000);
    ASSERT_FALSE(result.timedOut) << result.describe();
    EXPECT_EQ(result.exitCode, 0u) << result.describe();
    // The upload still succeeds with exit code 0, so the missing signature shows only in the error
    // output and in the absent field.
    EXPECT_NE(result.errors.find("sent without a signature: the dump records no exception's context"),
              std::string::npos)
        << result.describe();
    const auto received = receiver.accepted(token);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].fields.count("sentry[fingerprint][0]"), 0u);
}

}  // namespace
