// Which owners of a master pipe the client registers with: the rule over a
// table of accounts, and the client against pipes made by this test with
// each owner that the platform lets it set.
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <string>
#include <vector>

#include "TestPeer.h"
#include "client/CrashServerClient.h"
#include "client/ServerIdentity.h"
#include "common/PipeProtocol.h"
#include "tests/support/Deadline.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/Text.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

using velmor::lumo::String;
using velmor::lumo::osdep::UniqueHandle;
using velmor::lumo::osdep::UniqueLocalMemory;
using ZEFR::CrashServerClient;

namespace {

// A SID from its text form (or null for an empty text).
struct SidFromText {
    explicit SidFromText(const std::wstring& text) {
        PSID converted = nullptr;
        if (!text.empty()) {
            EXPECT_TRUE(ConvertStringSidToSidW(text.c_str(), &converted)) << zefr_test::narrowText(text);
        }
        memory.reset(converted);
    }
    PSID get() const { return static_cast<PSID>(memory.get()); }
    UniqueLocalMemory memory;
};

// This process's user as SID text.
std::wstring ownUserText() {
    HANDLE rawToken = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &rawToken)) return L"";
    UniqueHandle token(rawToken);
    unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    if (!GetTokenInformation(token.get(), TokenUser, buffer, sizeof(buffer), &size)) return L"";
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) return L"";
    UniqueLocalMemory textOwner(text);
    return text;
}

const wchar_t OtherUser[] = L"S-1-5-21-1111111111-2222222222-3333333333-1001";
const wchar_t DefaultOwner[] = L"default";
const wchar_t NoDescriptor[] = L"none";

}  // namespace

TEST(ServerIdentity, OwnerRuleOverAccounts) {
    const wchar_t* const DomainUsers = L"S-1-5-21-1111111111-2222222222-3333333333-513";
    struct Case {
        const wchar_t* owner;  // empty: the pipe has no owner
        const wchar_t* ownUser;
        const wchar_t* ownDefaultOwner;
        bool trusted;
    };
    // clang-format off
    const Case cases[] = {
        {OtherUser,      OtherUser,   L"",         true},   // the client's own user
        {DomainUsers,    OtherUser,   DomainUsers, true},   // what its token gives new objects (Wine: a group)
        {L"S-1-5-18",    OtherUser,   L"",         true},   // LocalSystem
        {L"S-1-5-19",    OtherUser,   L"",         true},   // LocalService
        {L"S-1-5-32-544", OtherUser,  L"",         true},   // Administrators
        {L"",            OtherUser,   L"",         true},   // no owner kept (Wine, no descriptor)
        {DomainUsers,    OtherUser,   L"",         false},  // that group, for a token that does not give it
        {L"S-1-5-20",    OtherUser,   L"",         false},  // NetworkService
        {L"S-1-5-32-545", OtherUser,  L"",         false},  // Users
        {L"S-1-1-0",     OtherUser,   L"",         false},  // Everyone
        {L"S-1-5-11",    OtherUser,   L"",         false},  // Authenticated Users
        {L"S-1-5-21-1111111111-2222222222-3333333333-1002", OtherUser, DomainUsers, false},  // another user
        {OtherUser,      L"S-1-5-18", L"S-1-5-32-544", false},  // a user, for a client of LocalSystem
        {L"S-1-5-18",    L"",         L"",         true},   // no own accounts: the system's only
        {OtherUser,      L"",         L"",         false},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(zefr_test::narrowText(std::wstring(c.owner) + L" for " + c.ownUser + L"/" + c.ownDefaultOwner));
        SidFromText owner(c.owner);
        SidFromText ownUser(c.ownUser);
        SidFromText ownDefaultOwner(c.ownDefaultOwner);
        EXPECT_EQ(c.trusted, ZEFR::isTrustedServerOwner(owner.get(), {ownUser.get(), ownDefaultOwner.get()}));
    }
    // A SID that is not one.
    unsigned char broken[SECURITY_MAX_SID_SIZE] = {9, 99};
    SidFromText ownUser(OtherUser);
    EXPECT_FALSE(ZEFR::isTrustedServerOwner(broken, {ownUser.get(), nullptr}));
}

namespace {

// A one-instance master pipe made with the given owner, whose one thread
// takes a client, reads what it sends within a bound and hangs up.
class OwnedPipe {
public:
    // An owner of DefaultOwner leaves it to the token, NoDescriptor makes
    // the pipe without a security descriptor.
    OwnedPipe(const std::wstring& name, const std::wstring& owner) {
        std::wstring sddl = (owner == DefaultOwner ? L"" : L"O:" + owner) + L"D:(A;;GA;;;WD)";
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (owner != NoDescriptor) {
            EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                             nullptr));
        }
        UniqueLocalMemory descriptorOwner(descriptor);
        SECURITY_ATTRIBUTES attributes = {sizeof(attributes), descriptor, FALSE};
        pipe_.reset(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                     PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 4096, 0,
                                     descriptor ? &attributes : nullptr));
        createError_ = pipe_ ? 0 : GetLastError();
        if (pipe_) thread_.reset(CreateThread(nullptr, 0, &serveOnce, this, 0, nullptr));
    }
    ~OwnedPipe() {
        if (thread_) {
            EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread_.get(), 30000));
        }
    }
    OwnedPipe(const OwnedPipe&) = delete;
    OwnedPipe& operator=(const OwnedPipe&) = delete;

    DWORD createError() const { return createError_; }
    HANDLE handle() const { return pipe_.get(); }

    // Whether the pipe's owner reads back as the given SID text.
    bool ownerReadsAs(const std::wstring& expected) const {
        if (expected == DefaultOwner || expected == NoDescriptor) return true;
        PSID owner = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (GetSecurityInfo(pipe_.get(), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                            nullptr, &descriptor) != ERROR_SUCCESS)
            return false;
        UniqueLocalMemory descriptorOwner(descriptor);
        SidFromText wanted(expected);
        return owner && wanted.get() && EqualSid(owner, wanted.get());
    }

    // Bytes the client sent before it hung up (after the thread ended).
    DWORD received() const { return received_; }
    bool connected() const { return connected_; }
    void waitForThread() {
        if (thread_) {
            EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread_.get(), 30000));
        }
        thread_.reset();
    }

private:
    static DWORD WINAPI serveOnce(void* parameter) {
        auto& self = *static_cast<OwnedPipe*>(parameter);
        UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        OVERLAPPED overlapped = {};
        overlapped.hEvent = event.get();
        DWORD bytes = 0;
        BOOL done = ConnectNamedPipe(self.pipe_.get(), &overlapped);
        DWORD error = done ? ERROR_PIPE_CONNECTED : GetLastError();
        if (error == ERROR_IO_PENDING) {
            if (WaitForSingleObject(event.get(), 10000) != WAIT_OBJECT_0) {
                CancelIoEx(self.pipe_.get(), &overlapped);
                GetOverlappedResult(self.pipe_.get(), &overlapped, &bytes, TRUE);
                return 0;
            }
            error = GetOverlappedResult(self.pipe_.get(), &overlapped, &bytes, FALSE) ? ERROR_PIPE_CONNECTED
                                                                                      : GetLastError();
        }
        // A client that came and hung up before this thread listened.
        if (error == ERROR_NO_DATA) self.connected_ = true;
        if (error != ERROR_PIPE_CONNECTED) return 0;
        self.connected_ = true;
        // A client that refuses the pipe hangs up without a word: the read
        // then ends with a broken pipe and no bytes.
        ZEFR::RegistrationMessage request = {};
        ResetEvent(event.get());
        overlapped = {};
        overlapped.hEvent = event.get();
        BOOL read = ReadFile(self.pipe_.get(), &request, sizeof(request), nullptr, &overlapped);
        if (read || GetLastError() == ERROR_IO_PENDING || GetLastError() == ERROR_MORE_DATA) {
            if (WaitForSingleObject(event.get(), 10000) != WAIT_OBJECT_0) CancelIoEx(self.pipe_.get(), &overlapped);
            GetOverlappedResult(self.pipe_.get(), &overlapped, &bytes, TRUE);
        }
        self.received_ = bytes;
        DisconnectNamedPipe(self.pipe_.get());
        return 0;
    }

    UniqueHandle pipe_;
    UniqueHandle thread_;
    DWORD createError_ = 0;
    volatile DWORD received_ = 0;
    volatile bool connected_ = false;
};

}  // namespace

// The registration request goes out only to a pipe of a trusted owner; a
// pipe that another user owns gets a connection and a hang-up, nothing else.
TEST(ServerIdentity, RequestGoesOnlyToAPipeOfATrustedOwner) {
    struct Case {
        std::wstring owner;
        bool requestSent;
    };
    const Case cases[] = {
        {ownUserText(), true}, {DefaultOwner, true}, {NoDescriptor, true}, {L"SY", true},
        {L"BA", true},         {OtherUser, false},   {L"BU", false},       {L"NS", false},
    };
    zefr_test::TemporaryDirectory dumps;
    std::vector<std::string> ownersNotSet;
    for (const Case& c : cases) {
        SCOPED_TRACE(zefr_test::narrowText(c.owner));
        ASSERT_FALSE(c.owner.empty());
        std::wstring name = privatePipeName(L"owned");
        OwnedPipe pipe(name, c.owner);
        if (pipe.createError() != 0 || !pipe.ownerReadsAs(c.owner)) {
            EXPECT_NE(ownUserText(), c.owner) << "a pipe of this process's user must be possible";
            // The platform refused the owner or put another one in its place.
            ownersNotSet.push_back(zefr_test::narrowText(c.owner) + " (error " + std::to_string(pipe.createError()) +
                                   ")");
            if (pipe.handle()) {
                // Let the pipe's thread end: take its client slot and leave.
                UniqueHandle client(
                    CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
            }
            continue;
        }
        UUID id = {};
        CrashServerClient client(String(name.c_str()), String(L""), 0, id, String(dumps.path().c_str()), nullptr);
        EXPECT_FALSE(client.connectAndRegister(nullptr));  // the pipe hangs up either way
        pipe.waitForThread();
        EXPECT_TRUE(pipe.connected());
        EXPECT_EQ(c.requestSent ? sizeof(ZEFR::RegistrationMessage) : 0u, pipe.received());
    }
    if (!ownersNotSet.empty()) {
        std::string list;
        for (const std::string& owner : ownersNotSet) list += " " + owner;
        std::printf("[ skipped  ] owners the platform did not set on a pipe:%s\n", list.c_str());
    }
}
