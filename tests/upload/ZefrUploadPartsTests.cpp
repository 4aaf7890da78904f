// zefr-upload.exe sends a dump's own form parts as the crash server does:
// those the server recorded in the dump's upload state, else the process id
// that the dump itself records; either way they stay in the state.
#include <gtest/gtest.h>

#include <windows.h>

#include <dbghelp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Receiver.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/MinidumpBuilder.h"
#include "tests/support/TemporaryDirectory.h"
#include "upload/UploadState.h"
#include "upload/Utf8.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

using uploadtest::Receiver;

namespace {

using velmor::lumo::osdep::UniqueHandle;
using velmor::lumo::osdep::UniqueModule;

// A dump of this process as the system's writer makes it.
bool writeDumpOfThisProcess(const std::wstring& path) {
    using Writer = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                 PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);
    const UniqueModule dbghelp(LoadLibraryW(L"dbghelp.dll"));
    if (!dbghelp) return false;
    const auto write =
        reinterpret_cast<Writer>(reinterpret_cast<void*>(GetProcAddress(dbghelp.get(), "MiniDumpWriteDump")));
    const UniqueHandle file(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    return write != nullptr && file &&
           write(GetCurrentProcess(), GetCurrentProcessId(), file.get(), MiniDumpNormal, nullptr, nullptr, nullptr);
}

// A dump of a made-up process 4242: the header, the directory and a misc-info
// stream that records the process id.
void writeSmallDump(const std::wstring& path) {
    zefr_test::MinidumpBuilder dump;
    const uint32_t kMiscInfoStream = 15, kProcessIdValid = 1;
    dump.addStream(kMiscInfoStream, zefr_test::Record().u32(24).u32(kProcessIdValid).u32(4242).zeros(12).bytes());
    zefr_test::writeFileBytes(path, dump.build());
}

enum class Beside { Nothing, DamagedState, ServerState };

struct PartsCase {
    const char* name;
    bool realDump;  // by the system's writer, of this process; else writeSmallDump's
    Beside beside;
    const char* processId;  // empty: this process's, as the dump records it
    const char* product;    // empty: no product part
    const char* release;    // sentry[release], empty: none
};

class ZefrUploadParts : public ::testing::TestWithParam<PartsCase> {};

TEST_P(ZefrUploadParts, AreTheOnesTheServerSends) {
    const PartsCase c = GetParam();
    Receiver receiver;
    zefr_test::TemporaryDirectory folder;
    const std::wstring dump = folder.file(L"0123abcd-0000-4000-8000-0123456789ab.dmp");
    if (c.realDump) {
        ASSERT_TRUE(writeDumpOfThisProcess(dump));
    } else {
        writeSmallDump(dump);
    }
    if (c.beside == Beside::DamagedState) {
        zefr_test::writeFileBytes(ZEFR::uploadStatePath(dump), std::vector<uint8_t>());
    } else if (c.beside == Beside::ServerState) {
        // What the server's queue writes for a client's dump.
        ZEFR::UploadState queued;
        queued.parts = {{"product", "Demo"},
                        {"version", "2.1"},
                        {"app_text2600", "extra"},
                        {"request_kind", "5"},
                        {"request_code", "0x0000002A"},
                        {"process_id", "77"}};
        ASSERT_TRUE(ZEFR::writeUploadState(dump, queued));
    }
    const std::string token = Receiver::newToken();
    const auto result =
        zefr_test::runChildWithArgumentText(zefr_test::programBesideThisOne(L"zefr-upload.exe"),
                                            L"--state-folder \"" + folder.file(L"state") + L"\" --url " +
                                                receiver.url(token, "200") + L" \"" + dump + L"\"",
                                            120000);
    ASSERT_FALSE(result.timedOut) << result.describe();
    EXPECT_EQ(result.exitCode, 0u) << result.describe();

    const auto received = receiver.accepted(token);
    ASSERT_EQ(received.size(), 1u);
    const auto& fields = received[0].fields;
    const std::string processId = *c.processId ? c.processId : std::to_string(GetCurrentProcessId());
    EXPECT_EQ(fields.count("process_id") ? fields.at("process_id") : "(none)", processId);
    EXPECT_EQ(fields.count("product") ? fields.at("product") : "", c.product);
    EXPECT_EQ(fields.count("sentry[release]") ? fields.at("sentry[release]") : "", c.release);
    EXPECT_EQ(fields.at("sentry[event_id]"), "0123abcd0000400080000123456789ab");

    // A later attempt sends the same.
    const auto state = ZEFR::readUploadState(dump);
    ASSERT_TRUE(state.has_value());
    bool kept = false;
    for (const auto& part : state->parts) kept = kept || (part.name == "process_id" && part.value == processId);
    EXPECT_TRUE(kept);
}

INSTANTIATE_TEST_SUITE_P(Dumps, ZefrUploadParts,
                         ::testing::Values(PartsCase{"WithNothingBeside", true, Beside::Nothing, "", "", ""},
                                           PartsCase{"WithADamagedState", false, Beside::DamagedState, "4242", "", ""},
                                           PartsCase{"QueuedByTheServer", false, Beside::ServerState, "77", "Demo",
                                                     "Demo@2.1"}),
                         [](const ::testing::TestParamInfo<PartsCase>& info) { return info.param.name; });

}  // namespace
