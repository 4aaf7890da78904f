// The crash server's rules, without a running server: its command line and
// commands, what a registration request must hold, where dumps may go, and
// the writer's arguments.
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstring>

#include "placement/CheckedDirectory.h"
#include "placement/DumpPlace.h"
#include "placement/DumpPlacement.h"
#include "server/RegistrationRules.h"
#include "server/RollingLogFile.h"
#include "server/ServerCommand.h"
#include "server/ServerOptions.h"
#include "server/WriterProcess.h"
#include "tests/support/TemporaryDirectory.h"

using zefr_test::countEntries;
using zefr_test::fileExists;
using zefr_test::readFileBytes;
using zefr_test::TemporaryDirectory;

using namespace ZEFR;
using namespace ZEFR::server;
using namespace ZEFR::placement;

namespace {

// Makes a path printable in a trace: each UTF-16 unit from 0x80 up becomes one question mark, so
// the length stays the same.
std::string narrowForTrace(const std::wstring& text) {
    std::string narrow;
    for (wchar_t c : text) narrow += c < 0x80 ? static_cast<char>(c) : '?';
    return narrow;
}

// One command line and the options it must give. The members after ok are compared only when ok is
// true; the refused rows fill them with zeros.
struct OptionsCase {
    std::vector<std::wstring> arguments;
    bool ok;
    int32_t level;
    bool session, global;
    size_t roots;
};

TEST(ServerOptions, CommandLines) {
    const OptionsCase cases[] = {
        {{}, true, 8, true, true, 0},
        {{L"--level", L"3"}, true, 3, true, true, 0},
        {{L"--level", L"6", L"--session-only"}, true, 6, true, false, 0},
        {{L"--level", L"8"}, true, 8, true, true, 0},
        {{L"--global-only", L"--quiet"}, true, 8, false, true, 0},
        {{L"--dump-root", L"C:\\dumps", L"--dump-root", L"D:/other/"}, true, 8, true, true, 2},
        {{L"--level"}, false, 0, false, false, 0},
        {{L"--level", L"0"}, false, 0, false, false, 0},
        {{L"--level", L"9"}, false, 0, false, false, 0},
        {{L"--level", L"x"}, false, 0, false, false, 0},
        {{L"--global-only", L"--session-only"}, false, 0, false, false, 0},
        {{L"--dump-root", L"relative\\dir"}, false, 0, false, false, 0},
        {{L"--dump-root"}, false, 0, false, false, 0},
        {{L"--unknown"}, false, 0, false, false, 0},
    };
    for (const OptionsCase& c : cases) {
        std::wstring joined;
        for (const std::wstring& a : c.arguments) joined += a + L" ";
        SCOPED_TRACE(std::string(joined.begin(), joined.end()));
        ParsedOptions parsed = parseServerOptions(c.arguments);
        EXPECT_EQ(parsed.ok, c.ok);
        if (!c.ok) {
            EXPECT_FALSE(parsed.error.empty());
            continue;
        }
        EXPECT_EQ(parsed.options.level, c.level);
        EXPECT_EQ(parsed.options.listenSession, c.session);
        EXPECT_EQ(parsed.options.listenGlobal, c.global);
        EXPECT_EQ(parsed.options.dumpRoots.size(), c.roots);
    }
    ParsedOptions roots = parseServerOptions({L"--dump-root", L"D:/other/"});
    ASSERT_TRUE(roots.ok);
    EXPECT_EQ(roots.options.dumpRoots[0], L"D:\\other");
    EXPECT_NE(std::string(serverUsageText()).find("Exit codes"), std::string::npos);
}

TEST(ServerCommand, Lines) {
    // A blank line is a kind of its own, not an error. Blanks around a word are ignored, and quit
    // and stop give the same kind.
    EXPECT_EQ(parseServerCommand("").kind, ServerCommand::Empty);
    EXPECT_EQ(parseServerCommand("  list ").kind, ServerCommand::List);
    EXPECT_EQ(parseServerCommand("quit").kind, ServerCommand::Quit);
    EXPECT_EQ(parseServerCommand("stop").kind, ServerCommand::Quit);
    EXPECT_EQ(parseServerCommand("status").kind, ServerCommand::Status);
    ServerCommand dump = parseServerCommand("dump 4242");
    ASSERT_EQ(dump.kind, ServerCommand::Dump);
    EXPECT_EQ(dump.processId, 4242u);
    // The payload is 40 hexadecimal digits for 20 bytes. The pairs here run from 00 to 13
    // hexadecimal, so byte i must hold the value i, which would show swapped or shifted bytes.
    ServerCommand send = parseServerCommand("send 1234 000102030405060708090a0b0c0d0e0f10111213");
    ASSERT_EQ(send.kind, ServerCommand::Send);
    EXPECT_EQ(send.processId, 1234u);
    for (size_t i = 0; i < 20; ++i) EXPECT_EQ(send.payload[i], i);
    // Upper-case digits count as well; the last byte is checked so that the whole payload is known
    // to be read.
    ServerCommand upper = parseServerCommand("send 7 FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
    ASSERT_EQ(upper.kind, ServerCommand::Send);
    EXPECT_EQ(upper.payload[19], 0xff);
    // Each line breaks one rule: a missing or surplus word, a process id that is no number, is 0
    // or does not fit 32 bits (99999999999 is above 4294967295), or a payload that is too short or
    // has a character that is no hexadecimal digit. Commands without arguments refuse extra words
    // too.
    for (const char* bad : {"send", "send 12", "send x 000102030405060708090a0b0c0d0e0f10111213",
                            "send 0 000102030405060708090a0b0c0d0e0f10111213",
                            "send 99999999999 000102030405060708090a0b0c0d0e0f10111213", "send 5 0001",
                            "send 5 zz0102030405060708090a0b0c0d0e0f10111213", "list all", "dump", "dump 0", "dump x",
                            "dump 5 6", "status now"}) {
        SCOPED_TRACE(bad);
        ServerCommand command = parseServerCommand(bad);
        EXPECT_EQ(command.kind, ServerCommand::Invalid);
        EXPECT_FALSE(command.error.empty());
    }
}

// A directory text, the verdict on it and the normalized form, which is empty for every refused
// text.
struct DirectoryCase {
    const wchar_t* text;
    DirectoryProblem problem;
    const wchar_t* normalized;
};

TEST(DumpPlacement, DirectoryTexts) {
    const DirectoryCase cases[] = {
        {L"C:\\dumps\\app", DirectoryProblem::None, L"C:\\dumps\\app"},
        {L"c:/dumps//app/", DirectoryProblem::None, L"c:\\dumps\\app"},
        {L"C:\\", DirectoryProblem::None, L"C:\\"},
        {L"\\\\server\\share\\dumps", DirectoryProblem::None, L"\\\\server\\share\\dumps"},
        {L"", DirectoryProblem::Empty, L""},
        {L"dumps\\app", DirectoryProblem::NotAbsolute, L""},
        {L"C:dumps", DirectoryProblem::NotAbsolute, L""},
        {L"\\dumps", DirectoryProblem::NotAbsolute, L""},
        {L"\\\\server", DirectoryProblem::NotAbsolute, L""},
        {L"\\\\?\\C:\\dumps", DirectoryProblem::DevicePath, L""},
        {L"\\\\.\\pipe\\x", DirectoryProblem::DevicePath, L""},
        {L"C:\\dumps\\..\\Windows", DirectoryProblem::BadComponent, L""},
        {L"C:\\dumps\\.\\app", DirectoryProblem::BadComponent, L""},
        {L"C:\\dumps\\app.", DirectoryProblem::BadComponent, L""},
        {L"C:\\dumps\\app \\x", DirectoryProblem::BadComponent, L""},
        {L"C:\\dumps\\file:stream", DirectoryProblem::BadComponent, L""},
        {L"C:\\dumps\\a*b", DirectoryProblem::BadComponent, L""},
        {L"C:\\dumps\\a\x01", DirectoryProblem::BadComponent, L""},
        {L"C:\\dumps\\NUL", DirectoryProblem::DeviceName, L""},
        {L"C:\\con\\app", DirectoryProblem::DeviceName, L""},
        {L"C:\\dumps\\COM1", DirectoryProblem::DeviceName, L""},
        {L"C:\\dumps\\nul.txt", DirectoryProblem::DeviceName, L""},
        {L"C:\\dumps\\Lpt9 .log\\x", DirectoryProblem::DeviceName, L""},
        {L"C:\\dumps\\conout$", DirectoryProblem::DeviceName, L""},
        {L"C:\\dumps\\com\u00b2", DirectoryProblem::DeviceName, L""},
        {L"C:\\dumps\\console\\nulx\\COM10\\LPT0\\aux-files", DirectoryProblem::None,
         L"C:\\dumps\\console\\nulx\\COM10\\LPT0\\aux-files"},
    };
    for (const DirectoryCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::string(c.text, c.text + wcslen(c.text)));
        // A fresh string for each case, so an expected empty result cannot be confused with one
        // left by the row before.
        std::wstring normalized;
        EXPECT_EQ(checkDirectoryText(c.text, normalized), c.problem);
        EXPECT_EQ(normalized, c.normalized);
    }
    std::wstring longest = L"C:\\" + std::wstring(MaximumDumpDirectoryLength - 3, L'a');
    std::wstring normalized;
    EXPECT_EQ(checkDirectoryText(longest, normalized), DirectoryProblem::None);
    EXPECT_EQ(checkDirectoryText(longest + L"a", normalized), DirectoryProblem::TooLong);
}

TEST(DumpPlacement, FieldMustHoldItsTerminator) {
    wchar_t field[8];
    // C:\abcde has exactly 8 characters, so it fills the field and leaves no room for a
    // terminator. Replacing the last one with a terminator makes the same field valid and gives
    // C:\abcd.
    wmemcpy(field, L"C:\\abcde", 8);
    std::wstring normalized;
    EXPECT_EQ(checkDirectoryField(field, 8, normalized), DirectoryProblem::Unterminated);
    field[7] = L'\0';
    EXPECT_EQ(checkDirectoryField(field, 8, normalized), DirectoryProblem::None);
    EXPECT_EQ(normalized, L"C:\\abcd");
}

// Where each client's dumps go by its user: the server's own user anywhere
// it names; another user never on a network share or a device, in its own
// folder ROOT\<SID> under a dump root, and elsewhere by its own rights (the
// place then says so: its token and no links).
TEST(DumpPlace, EachUserByItsRules) {
    const std::vector<std::wstring> roots = {L"C:\\dumps", L"D:\\"};
    const std::wstring sid = L"S-1-5-21-1-2-3-1001";
    struct Case {
        const wchar_t* text;
        bool sameUser;
        DirectoryProblem expected;
        const wchar_t* directory;  // where the dumps go
        const wchar_t* root;       // the root whose user folder holds it, or empty
        const wchar_t* below;      // below ROOT\<SID>
        uint32_t replyWord;
    };
    // clang-format off
    const Case cases[] = {
        {L"C:\\Windows\\System32", true, DirectoryProblem::None, L"C:\\Windows\\System32", L"", L"", 0},
        {L"\\\\server\\share\\dumps", true, DirectoryProblem::None, L"\\\\server\\share\\dumps", L"", L"", 0},
        {L"C:\\dumps\\app", true, DirectoryProblem::None, L"C:\\dumps\\app", L"", L"", 0},
        {L"\\\\server\\share\\dumps", false, DirectoryProblem::NetworkPath, L"", L"", L"", 0},
        {L"//server/share", false, DirectoryProblem::NetworkPath, L"", L"", L"", 0},
        {L"\\\\?\\C:\\dumps", false, DirectoryProblem::DevicePath, L"", L"", L"", 0},
        {L"\\\\.\\C:\\dumps", false, DirectoryProblem::DevicePath, L"", L"", L"", 0},
        {L"\\\\?\\UNC\\server\\share", false, DirectoryProblem::DevicePath, L"", L"", L"", 0},
        {L"C:\\dumps\\app\\x", false, DirectoryProblem::None,
         L"C:\\dumps\\S-1-5-21-1-2-3-1001\\app\\x", L"C:\\dumps", L"app\\x", DumpsInUserFolder | 1},
        {L"C:\\DUMPS\\app", false, DirectoryProblem::None,
         L"C:\\dumps\\S-1-5-21-1-2-3-1001\\app", L"C:\\dumps", L"app", DumpsInUserFolder | 1},
        {L"C:\\dumps", false, DirectoryProblem::None, L"C:\\dumps\\S-1-5-21-1-2-3-1001", L"C:\\dumps", L"",
         DumpsInUserFolder | 1},
        // Its own folder already: kept, and nothing for the client to add.
        {L"C:\\dumps\\S-1-5-21-1-2-3-1001\\app", false, DirectoryProblem::None,
         L"C:\\dumps\\S-1-5-21-1-2-3-1001\\app", L"C:\\dumps", L"app", 0},
        {L"C:\\dumps\\s-1-5-21-1-2-3-1001", false, DirectoryProblem::None, L"C:\\dumps\\s-1-5-21-1-2-3-1001",
         L"C:\\dumps", L"", 0},
        // Another user's folder is only a name inside its own.
        {L"C:\\dumps\\S-1-5-21-9-9-9-1002\\app", false, DirectoryProblem::None,
         L"C:\\dumps\\S-1-5-21-1-2-3-1001\\S-1-5-21-9-9-9-1002\\app", L"C:\\dumps", L"S-1-5-21-9-9-9-1002\\app",
         DumpsInUserFolder | 1},
        {L"D:\\anything", false, DirectoryProblem::None, L"D:\\S-1-5-21-1-2-3-1001\\anything", L"D:\\",
         L"anything", DumpsInUserFolder | 0},
        {L"C:\\dumps2\\app", false, DirectoryProblem::None, L"C:\\dumps2\\app", L"", L"", 0},
        {L"C:\\Windows\\System32", false, DirectoryProblem::None, L"C:\\Windows\\System32", L"", L"", 0},
        {L"C:\\dumps\\..\\Windows", false, DirectoryProblem::BadComponent, L"", L"", L"", 0},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << narrowForTrace(c.text) << " same " << c.sameUser);
        std::wstring normalized;
        DirectoryProblem problem = checkDirectoryText(c.text, normalized);
        DumpPlace place;
        if (problem == DirectoryProblem::None) problem = placeDumpDirectory(normalized, c.sameUser, sid, roots, place);
        EXPECT_EQ(problem, c.expected);
        if (problem != DirectoryProblem::None) continue;
        EXPECT_EQ(place.directory, c.directory);
        EXPECT_EQ(place.otherUser, !c.sameUser);
        EXPECT_EQ(place.root, c.root);
        EXPECT_EQ(place.userSid, place.root.empty() ? L"" : sid);
        EXPECT_EQ(place.belowUserFolder, c.below);
        EXPECT_EQ(place.replyWord(), c.replyWord);
    }
    DumpPlace place;
    EXPECT_EQ(placeDumpDirectory(L"C:\\dumps\\app", false, L"", roots, place), DirectoryProblem::NoUser);
    // The SID must still leave room for a dump id and its name.
    const std::wstring longest = L"C:\\dumps\\" + std::wstring(MaximumDumpDirectoryLength - 9, L'a');
    EXPECT_EQ(placeDumpDirectory(longest, true, sid, roots, place), DirectoryProblem::None);
    EXPECT_EQ(placeDumpDirectory(longest, false, sid, roots, place), DirectoryProblem::TooLong);
}

TEST(DumpPlacement, DumpIdsAreFreshIdentifierTexts) {
    std::wstring first = newDumpId(), second = newDumpId();
    EXPECT_NE(first, second);
    // 32 hexadecimal digits and 4 hyphens make 36 characters, in groups of 8, 4, 4, 4 and 12, so
    // the hyphens stand at 8, 13, 18 and 23. Letters must be lower case.
    ASSERT_EQ(first.size(), 36u);
    for (size_t i = 0; i < first.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(first[i], L'-');
        else
            EXPECT_TRUE(iswxdigit(first[i]) && !iswupper(first[i])) << i;
    }
}

// The server's own user: its directory and the missing parts of it are
// created, never over a file.
TEST(DumpPlace, CreatesMissingDirectoriesButNotOverFiles) {
    TemporaryDirectory temporary;
    DumpPlace place;
    place.directory = temporary.path() + L"\\a\\b\\c";
    CheckedDirectory directory;
    EXPECT_EQ(openDumpDirectory(place, directory), 0u);
    EXPECT_NE(GetFileAttributesW(place.directory.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_EQ(directory.path(), place.directory);
    EXPECT_EQ(openDumpDirectory(place, directory), 0u);  // again: nothing to do
    EXPECT_EQ(directory.createdParts(), 0u);
    std::wstring file = temporary.path() + L"\\file";
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    CloseHandle(handle);
    place.directory = file + L"\\below";
    EXPECT_EQ(openDumpDirectory(place, directory), static_cast<DWORD>(ERROR_DIRECTORY));
}

// The try at registration leaves the place as it was, whether it succeeds
// or not.
TEST(DumpPlace, TryingADirectoryLeavesNothingBehind) {
    TemporaryDirectory temporary;
    std::wstring file = temporary / L"file";
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    CloseHandle(handle);
    wchar_t missingDrive[] = L"?:\\dumps";
    for (wchar_t letter = L'Z'; letter >= L'D' && missingDrive[0] == L'?'; --letter)
        if ((GetLogicalDrives() & (1u << (letter - L'A'))) == 0) missingDrive[0] = letter;
    ASSERT_NE(missingDrive[0], L'?');
    struct Case {
        std::wstring directory;
        bool writable;
    };
    const Case cases[] = {
        {temporary.path(), true},  {temporary / L"a\\b\\c", true}, {file + L"\\below", false},
        {file + L"\\a\\b", false}, {missingDrive, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(narrowForTrace(c.directory));
        DumpPlace place;
        place.directory = c.directory;
        DWORD error = tryDumpDirectory(place);
        EXPECT_EQ(error == 0, c.writable) << error;
        // Only the file the test made is left.
        EXPECT_EQ(countEntries(temporary.path()), 1);
    }
    DumpPlace place;
    place.directory = file + L"\\x";
    EXPECT_EQ(tryDumpDirectory(place), static_cast<DWORD>(ERROR_DIRECTORY));
    // Another user's place is not tried without that user's token.
    place.directory = temporary / L"other";
    place.otherUser = true;
    EXPECT_EQ(tryDumpDirectory(place), static_cast<DWORD>(ERROR_NO_TOKEN));
    EXPECT_EQ(countEntries(temporary.path()), 1);
}

// A client's pipe must be a single, non-empty name right below the local ZEFRCrashServices
// directory, compared without regard to case. Names that begin with MasterPipe64 are refused even
// with a suffix, so no client can pass off a master pipe as its own message pipe.
TEST(RegistrationRules, MessagePipeNames) {
    struct Case {
        const wchar_t* name;
        bool accepted;
    } cases[] = {
        {L"\\\\.\\pipe\\ZEFRCrashServices\\0123abcd-4567-89ef-0123-456789abcdef", true},
        {L"\\\\.\\pipe\\zefrcrashservices\\client_1", true},
        {L"\\\\.\\pipe\\ZEFRCrashServices\\", false},
        {L"\\\\.\\pipe\\ZEFRCrashServices\\MasterPipe64", false},
        {L"\\\\.\\pipe\\ZEFRCrashServices\\MasterPipe64_1", false},
        {L"\\\\.\\pipe\\ZEFRCrashServices\\a\\b", false},
        {L"\\\\.\\pipe\\other", false},
        {L"\\\\server\\pipe\\ZEFRCrashServices\\x", false},
        {L"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::string(c.name, c.name + wcslen(c.name)));
        wchar_t field[RegistrationTextCapacity] = {};
        wcsncpy(field, c.name, RegistrationTextCapacity - 1);
        std::wstring name;
        EXPECT_EQ(isAcceptableMessagePipeName(field, RegistrationTextCapacity, name), c.accepted);
    }
    wchar_t full[RegistrationTextCapacity];
    // The field is filled to its last character and the right prefix is laid over it without a
    // terminator, so the prefix cannot be what the refusal is about.
    wmemset(full, L'a', RegistrationTextCapacity);
    wmemcpy(full, PipeDirectory, wcslen(PipeDirectory));
    std::wstring name;
    EXPECT_FALSE(isAcceptableMessagePipeName(full, RegistrationTextCapacity, name)) << "unterminated";
}

// A request that passes every check, as the base for the tests below: RefusedRequests spoils one
// field at a time, so a refusal can be traced to that field.
RegistrationMessage validRequest() {
    // Zeroing ends both texts and leaves the dump type at 0, which is accepted.
    RegistrationMessage request = {};
    request.tag = RegistrationRequestTag;
    request.protocolLevel = 3;
    request.processId = 4242;
    request.threadIdAddress = 0x10000;
    request.exceptionPointersAddress = 0x10008;
    request.assertionInformationAddress = 0x10010;
    wcscpy(request.dumpDirectory, L"C:\\dumps\\app\\0123abcd-4567-89ef-0123-456789abcdef");
    wcscpy(request.messagePipeName, L"\\\\.\\pipe\\ZEFRCrashServices\\0123abcd-4567-89ef-0123-456789abcdef");
    return request;
}

TEST(RegistrationRules, ValidRequestIsAccepted) {
    RegistrationMessage request = validRequest();
    // The last argument is the process id that the pipe's client is known by; the request must
    // name the same one.
    RequestCheck check = checkRegistrationRequest(&request, sizeof(request), 4242);
    EXPECT_TRUE(check.accepted) << check.reason;
    EXPECT_EQ(check.dumpDirectory, L"C:\\dumps\\app\\0123abcd-4567-89ef-0123-456789abcdef");
    EXPECT_EQ(check.messagePipeName, L"\\\\.\\pipe\\ZEFRCrashServices\\0123abcd-4567-89ef-0123-456789abcdef");
}

// The reason is a part of the message that the refusal must contain. Without it a row could pass
// because some other rule refused the request.
TEST(RegistrationRules, RefusedRequests) {
    struct Case {
        const char* what;
        // The lambdas capture nothing, so they convert to this plain function pointer. Where one
        // copies a shorter text with wcscpy, the tail of the old text stays behind the new
        // terminator, and the checks must stop at that terminator.
        void (*spoil)(RegistrationMessage&);
        const char* reason;
    } cases[] = {
        {"reply tag", [](RegistrationMessage& r) { r.tag = RegistrationReplyTag; }, "tag"},
        {"another process id", [](RegistrationMessage& r) { r.processId = 4243; }, "not the pipe's client"},
        {"process id 0", [](RegistrationMessage& r) { r.processId = 0; }, "not the pipe's client"},
        {"thread id address 0", [](RegistrationMessage& r) { r.threadIdAddress = 0; }, "address"},
        {"kernel address", [](RegistrationMessage& r) { r.assertionInformationAddress = 0xffff800000000000ull; },
         "address"},
        {"unknown dump type", [](RegistrationMessage& r) { r.dumpType = 0x80000000u; }, "dump type"},
        {"relative directory", [](RegistrationMessage& r) { wcscpy(r.dumpDirectory, L"dumps"); }, "not absolute"},
        {"unterminated directory", [](RegistrationMessage& r) { wmemset(r.dumpDirectory, L'a', 256); },
         "not terminated"},
        {"directory with ..", [](RegistrationMessage& r) { wcscpy(r.dumpDirectory, L"C:\\d\\..\\x"); }, "relative"},
        {"pipe outside", [](RegistrationMessage& r) { wcscpy(r.messagePipeName, L"\\\\.\\pipe\\evil"); },
         "message pipe"},
        {"master pipe", [](RegistrationMessage& r) { wcscpy(r.messagePipeName, GlobalMasterPipeName); },
         "message pipe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each row, or the faults of earlier rows would add up.
        RegistrationMessage request = validRequest();
        c.spoil(request);
        RequestCheck check = checkRegistrationRequest(&request, sizeof(request), 4242);
        EXPECT_FALSE(check.accepted);
        EXPECT_NE(check.reason.find(c.reason), std::string::npos) << check.reason;
    }
    // The size must be right as well: even one byte less than the whole structure is refused,
    // although its content is valid.
    RegistrationMessage request = validRequest();
    EXPECT_FALSE(checkRegistrationRequest(&request, 100, 4242).accepted);
    EXPECT_FALSE(checkRegistrationRequest(&request, sizeof(request) - 1, 4242).accepted);
}

TEST(RegistrationRules, Acknowledgement) {
    // The tag and the size decide: all other fields are zero and the message is still accepted. A
    // part of it or another tag is not.
    RegistrationMessage acknowledgement = {};
    acknowledgement.tag = RegistrationAcknowledgementTag;
    EXPECT_TRUE(isRegistrationAcknowledgement(&acknowledgement, sizeof(acknowledgement)));
    EXPECT_FALSE(isRegistrationAcknowledgement(&acknowledgement, 8));
    acknowledgement.tag = RegistrationRequestTag;
    EXPECT_FALSE(isRegistrationAcknowledgement(&acknowledgement, sizeof(acknowledgement)));
}

TEST(WriterProcess, ArgumentsTravelWhole) {
    WriterJob job;
    job.server = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x44));
    job.serverJob = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x4c8));
    job.process = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x1234));
    job.file = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x88));
    job.directory = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x9c));
    job.processId = 77;
    job.requestingThreadId = 99;
    job.exceptionPointers = 0x00007ff612345678ull;
    job.dumpType = 7;
    job.takenFromOutside = true;
    job.hasAssertion = true;
    wcscpy(job.assertion.expression, L"x != 0");
    job.assertion.line = 12;
    job.assertion.type = 2;
    job.finalName = L"0123 of mine.dmp";
    // Split as the writer's own command line is.
    std::wstring text = writerArguments(job);
    int count = 0;
    LPWSTR* split = CommandLineToArgvW(text.c_str(), &count);
    ASSERT_NE(split, nullptr);
    std::vector<std::wstring> words(split, split + count);
    LocalFree(split);
    ASSERT_EQ(words[0], WriterArgument);
    WriterJob parsed;
    ASSERT_TRUE(parseWriterArguments(std::vector<std::wstring>(words.begin() + 1, words.end()), parsed));
    EXPECT_EQ(parsed.server, job.server);
    EXPECT_EQ(parsed.serverJob, job.serverJob);
    EXPECT_EQ(parsed.process, job.process);
    EXPECT_EQ(parsed.file, job.file);
    EXPECT_EQ(parsed.directory, job.directory);
    EXPECT_EQ(parsed.processId, 77u);
    EXPECT_EQ(parsed.requestingThreadId, 99u);
    EXPECT_EQ(parsed.exceptionPointers, job.exceptionPointers);
    EXPECT_EQ(parsed.dumpType, 7u);
    EXPECT_TRUE(parsed.takenFromOutside);
    ASSERT_TRUE(parsed.hasAssertion);
    EXPECT_EQ(memcmp(&parsed.assertion, &job.assertion, sizeof(job.assertion)), 0);
    EXPECT_EQ(parsed.finalName, job.finalName);

    words[11] = L"-";
    ASSERT_TRUE(parseWriterArguments(std::vector<std::wstring>(words.begin() + 1, words.end()), parsed));
    EXPECT_FALSE(parsed.hasAssertion);
    const std::wstring dump = L"x.dmp";
    EXPECT_TRUE(
        parseWriterArguments({L"21", L"22", L"1", L"2", L"3", L"4", L"5", L"6", L"7", L"0", L"-", dump}, parsed));
    EXPECT_FALSE(
        parseWriterArguments({L"21", L"22", L"1", L"2", L"3", L"0", L"5", L"6", L"7", L"0", L"-", dump}, parsed))
        << "process id 0";
    EXPECT_FALSE(
        parseWriterArguments({L"21", L"22", L"1", L"2", L"0", L"4", L"5", L"6", L"7", L"0", L"-", dump}, parsed))
        << "no directory";
    EXPECT_FALSE(
        parseWriterArguments({L"0", L"22", L"1", L"2", L"3", L"4", L"5", L"6", L"7", L"0", L"-", dump}, parsed))
        << "no server";
    EXPECT_FALSE(
        parseWriterArguments({L"21", L"0", L"1", L"2", L"3", L"4", L"5", L"6", L"7", L"0", L"-", dump}, parsed))
        << "no job";
    EXPECT_FALSE(
        parseWriterArguments({L"21", L"22", L"1", L"2", L"3", L"4", L"5", L"6", L"7", L"0", L"abc", dump}, parsed));
    EXPECT_FALSE(
        parseWriterArguments({L"21", L"22", L"1", L"2", L"3", L"4", L"5", L"6", L"7", L"2", L"-", dump}, parsed))
        << "flag 2";
    // A single name in the checked directory, nothing that reaches out of it.
    for (const wchar_t* name :
         {L"x.tmp", L"C:\\d\\x.dmp", L"..\\x.dmp", L"sub\\x.dmp", L"a:b.dmp", L"nul.dmp", L".dmp", L"x.dmp "}) {
        SCOPED_TRACE(narrowForTrace(name));
        EXPECT_FALSE(
            parseWriterArguments({L"21", L"22", L"1", L"2", L"3", L"4", L"5", L"6", L"7", L"0", L"-", name}, parsed));
    }
    EXPECT_FALSE(parseWriterArguments({L"21", L"22", L"1", L"2", L"3", L"4", L"5", L"6", L"7", L"0", L"-"}, parsed))
        << "no final name";
    EXPECT_FALSE(parseWriterArguments({L"1", L"2", L"3"}, parsed));
}

}  // namespace

namespace {

// The log file rolls over at its limit, keeps three old files, and never
// splits a line.
TEST(RollingLogFile, RollsOverAtItsLimitAndKeepsThreeOldFiles) {
    TemporaryDirectory temporary;
    const std::wstring path = temporary / L"server.log";
    {
        // The inner scope ends the log object before its files are read below.
        RollingLogFile log(path, 100);
        ASSERT_TRUE(log.open());
        for (int i = 0; i < 20; ++i) {
            char line[40];
            snprintf(line, sizeof(line), "zefrCrashServer: line %02d of the test\r\n", i);  // 38 bytes
            // Even numbers write one line of 38 bytes, odd ones two lines of 76 bytes in one call.
            // Two neighbouring writes come to 114 bytes, above the limit of 100, so no file can
            // hold both.
            log.write(i % 2 == 0 ? std::string(line) : std::string(line) + line);
        }
    }
    // The current file comes first and then the old ones, .1 being the newest of them.
    const std::wstring names[] = {path, path + L".1", path + L".2", path + L".3"};
    std::string newestFirst;
    for (const std::wstring& name : names) {
        ASSERT_TRUE(fileExists(name));
        std::vector<uint8_t> bytes = readFileBytes(name);
        EXPECT_LE(bytes.size(), 100u);
        ASSERT_FALSE(bytes.empty());
        // A file that ended in the middle of a line would not end in a line feed.
        EXPECT_EQ(bytes.back(), '\n');
        newestFirst += std::string(bytes.begin(), bytes.end());
    }
    EXPECT_FALSE(fileExists(path + L".4"));
    EXPECT_NE(newestFirst.find("line 19 of the test"), std::string::npos);
    // The 20 writes come to 1140 bytes and four files hold at most 400, so the oldest lines must
    // be gone while the last one is kept.
    EXPECT_EQ(newestFirst.find("line 00 of the test"), std::string::npos);
    // A reopened log goes on where the file stands.
    {
        RollingLogFile again(path, 100);
        ASSERT_TRUE(again.open());
        again.write("zefrCrashServer: after the restart\r\n");
    }
    // Only the current file is searched, so the line must be there whether or not this write made
    // the log roll over.
    std::vector<uint8_t> current = readFileBytes(path);
    EXPECT_NE(std::string(current.begin(), current.end()).find("after the restart"), std::string::npos);
}

}  // namespace
