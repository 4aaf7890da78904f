/*
 * Checks what the initialising exports accept, which handler is active afterwards and what is put
 * back once it is gone. The process's entry points are compared with the values the fixture saved
 * in SetUp, before any handler of the test existed. The level settles who may replace whom: a
 * level 1 handler gives way to a level 0 initialisation, and a level 0 handler stays until
 * cleanup. S_FALSE stands for a call that left the active handler in place.
 */
#include <thread>

#include "handler/Identifier.h"
#include "tests/interface/InterfaceFixture.h"

using namespace zefr_test;

namespace {

// One call that must be refused. Each row expects an error, since the loop also demands that no
// handler is active and that the process filter is unchanged.
struct ArgumentCase {
    const char* what;
    const wchar_t* directory;  // null: none; empty: the test directory
    bool withRecord;
    size_t size;
    uint32_t level;
    HRESULT expected;
};

}  // namespace

TEST_F(InterfaceTest, InitialisingArgumentsAndResults) {
    // A directory with fewer than two backslashes is E_INVALIDARG: "C:\dumps" has one, "dumps"
    // none. "dumps\app\x" has two, so it passes that check and fails later with E_ACCESSDENIED,
    // like a directory that does not exist. A missing record is E_POINTER with either valid size.
    const ArgumentCase cases[] = {
        {"no directory", nullptr, true, 21568, 1, E_POINTER},
        {"no record", L"", false, 21568, 1, E_POINTER},
        {"no record, size valid", L"", false, 2120, 1, E_POINTER},
        {"one backslash", L"C:\\dumps", true, 21568, 1, E_INVALIDARG},
        {"no backslash", L"dumps", true, 21568, 1, E_INVALIDARG},
        {"size 2121", L"", true, 2121, 1, E_INVALIDARG},
        {"size 0", L"", true, 0, 1, E_INVALIDARG},
        {"level 2", L"", true, 21568, 2, E_INVALIDARG},
        {"relative directory", L"dumps\\app\\x", true, 21568, 1, E_ACCESSDENIED},
        {"missing directory", L"C:\\zefr-no-such-dir\\app", true, 21568, 1, E_ACCESSDENIED},
        {"UNC path that is no directory", L"\\\\zefr-no-server\\share", true, 21568, 1, E_ACCESSDENIED},
    };
    auto shortRecord = std::unique_ptr<ZEFR_APPLICATION_INFORMATION_SHORT>(new ZEFR_APPLICATION_INFORMATION_SHORT{});
    for (const ArgumentCase& c : cases) {
        // The test directory is known only at run time, so an empty string in the table stands for
        // it; null is passed on as null.
        const wchar_t* directory = c.directory && !*c.directory ? dir() : c.directory;
        const void* record = nullptr;
        // The record is chosen to be at least as large as the size claims, so a size of 2121 goes
        // with the full record and not with the short one.
        if (c.withRecord) record = c.size == 2120 ? static_cast<const void*>(shortRecord.get()) : record_.get();
        EXPECT_EQ(c.expected, zefr_initializeApplication2(directory, record, c.size, 0, 7, false, c.level)) << c.what;
        EXPECT_EQ(nullptr, active()) << c.what;
        EXPECT_EQ(filter_, processFilter()) << c.what;
    }
}

TEST_F(InterfaceTest, BothRecordSizesAreAccepted) {
    auto shortRecord = std::unique_ptr<ZEFR_APPLICATION_INFORMATION_SHORT>(new ZEFR_APPLICATION_INFORMATION_SHORT{});
    EXPECT_EQ(S_OK, zefr_initializeApplication2(dir(), shortRecord.get(), 2120, 0, 7, false, 1));
    ASSERT_NE(nullptr, active());
    // Without this cleanup the next call would meet a level 1 handler and answer S_FALSE.
    zefr_cleanup();
    EXPECT_EQ(S_OK, zefr_initializeApplication(dir(), record_.get(), 21568, 0, 7, false));
    ASSERT_NE(nullptr, active());
    // zefr_initializeApplication has no level argument; its handlers get level 1.
    EXPECT_EQ(1u, active()->level);
}

TEST_F(InterfaceTest, InitialisationInstallsTheRequestedEntryPoints) {
    ASSERT_EQ(S_OK, initialize(0x7));
    EXPECT_EQ(zefr_getUnhandledExceptionHandler(), processFilter());
    EXPECT_EQ(zefr_getInvalidParameterHandler(), _get_invalid_parameter_handler());
    EXPECT_EQ(zefr_getPurecallHandler(), _get_purecall_handler());
    EXPECT_EQ(0u, zefr_getServerProcessID());
    zefr_cleanup();
    // Cleanup must bring back the entry points found before initialisation, not null, because the
    // host may have set its own.
    EXPECT_EQ(filter_, processFilter());
    EXPECT_EQ(invalidParameter_, _get_invalid_parameter_handler());
    EXPECT_EQ(pureCall_, _get_purecall_handler());
}

TEST_F(InterfaceTest, TrailingBackslashIsDroppedForTheHandler) {
    std::wstring withBackslash = directory_.path() + L"\\";
    ASSERT_EQ(S_OK, zefr_initializeApplication2(withBackslash.c_str(), record_.get(), 21568, 0, 7, false, 1));
    ASSERT_NE(nullptr, active());
    std::wstring identifier = str(ZEFR::identifierText(active()->identifier()));
    // The expected path has exactly one backslash before the identifier; keeping the given one as
    // well would double it.
    EXPECT_EQ(directory_.path() + L"\\" + identifier, str(active()->handlerDumpDirectory()));
}

TEST_F(InterfaceTest, OptionsAreReportedAsGiven) {
    EXPECT_EQ(0u, zefr_getActiveHandlerOptions());
    ASSERT_EQ(S_OK, initialize(0x1000 | 0x100 | 0x8 | 0x1));
    uint32_t options = zefr_getActiveHandlerOptions();
    // Bit 0x20 may come from the machine's full-dump setting.
    EXPECT_EQ(0x1109u, options & ~0x20u);
    // The handler types are only a part of the options: of 0x1109 just 0x1 remains here, without
    // 0x8, 0x100 and 0x1000.
    EXPECT_EQ(1u, active()->handlerTypes());
    zefr_cleanup();
    EXPECT_EQ(0u, zefr_getActiveHandlerOptions());
}

TEST_F(InterfaceTest, FullDumpOptionSelectsDumpTypeSeven) {
    ASSERT_EQ(S_OK, initialize(0x20 | 0x1));
    EXPECT_EQ(7u, active()->dumpType());
}

TEST_F(InterfaceTest, LevelOneHandlerStaysForLevelOneAndGivesWayToLevelZero) {
    ASSERT_EQ(S_OK, initialize(0x7, 1));
    ExceptionHandlerWrapper* first = active();
    // Copied now, so that the comparison after the replacement does not have to touch the old
    // handler.
    uintptr_t firstSerial = first->serialNumber;
    // The refused call changes nothing: the same object stays active and its options remain 0x7,
    // not 0x3.
    EXPECT_EQ(S_FALSE, initialize(0x3, 1));
    EXPECT_EQ(first, active());
    EXPECT_EQ(0x7u, zefr_getActiveHandlerOptions() & ~0x20u);
    EXPECT_EQ(S_FALSE, zefr_initializeApplication(dir(), record_.get(), 21568, 0, 0x3, false));
    EXPECT_EQ(S_FALSE, zefr_initializeIfNeeded(dir(), 0, 0x3));

    // Level 0 outranks the active level 1 handler, so the same options that were refused above now
    // take effect in a new handler.
    EXPECT_EQ(S_OK, initialize(0x3, 0));
    ASSERT_NE(nullptr, active());
    EXPECT_NE(firstSerial, active()->serialNumber);
    EXPECT_EQ(0u, active()->level);
    EXPECT_EQ(0x3u, zefr_getActiveHandlerOptions() & ~0x20u);
}

TEST_F(InterfaceTest, LevelZeroHandlerIsNeverReplaced) {
    ASSERT_EQ(S_OK, initialize(0x7, 0));
    ExceptionHandlerWrapper* first = active();
    EXPECT_EQ(S_FALSE, initialize(0x1, 0));
    EXPECT_EQ(S_FALSE, initialize(0x1, 1));
    // With no handler active this directory would give E_ACCESSDENIED. S_FALSE shows that the
    // active level 0 handler settles the call before the directory matters.
    EXPECT_EQ(S_FALSE, zefr_initializeApplication2(L"C:\\zefr-no-such-dir\\app", record_.get(), 21568, 0, 1, false, 0));
    EXPECT_EQ(S_FALSE, zefr_initializeIfNeeded(L"C:\\zefr-no-such-dir\\app", 0, 1));
    EXPECT_EQ(first, active());
}

TEST_F(InterfaceTest, InitializeIfNeeded) {
    // The directory gets the same answers as in zefr_initializeApplication2: null, too few
    // backslashes, and a relative path that passes the backslash check.
    EXPECT_EQ(E_POINTER, zefr_initializeIfNeeded(nullptr, 0, 7));
    EXPECT_EQ(E_INVALIDARG, zefr_initializeIfNeeded(L"C:\\dumps", 0, 7));
    EXPECT_EQ(E_ACCESSDENIED, zefr_initializeIfNeeded(L"dumps\\app\\x", 0, 7));
    EXPECT_EQ(nullptr, active());
    EXPECT_EQ(S_OK, zefr_initializeIfNeeded(dir(), 0, 0x15));
    ASSERT_NE(nullptr, active());
    // Level 1, so a later level 0 initialisation can still replace this handler.
    EXPECT_EQ(1u, active()->level);
    EXPECT_EQ(0x15u, zefr_getActiveHandlerOptions() & ~0x20u);
}

TEST_F(InterfaceTest, RequiredServerThatIsMissingLeavesNoHandler) {
    // The true asks for a server that must be there. As none is, the call has to undo all it did,
    // including the three entry points checked below.
    EXPECT_EQ(E_NOINTERFACE, zefr_initializeApplication2(dir(), record_.get(), 21568, 0, 7, true, 1));
    EXPECT_EQ(nullptr, active());
    EXPECT_EQ(0u, zefr_getServerProcessID());
    EXPECT_EQ(filter_, processFilter());
    EXPECT_EQ(invalidParameter_, _get_invalid_parameter_handler());
    EXPECT_EQ(pureCall_, _get_purecall_handler());
}

TEST_F(InterfaceTest, RequiredServerThatIsMissingAlsoRemovesTheReplacedHandler) {
    ASSERT_EQ(S_OK, initialize(0x7, 1));
    // The level 0 call displaces the level 1 handler although it then fails itself. The old
    // handler is not brought back, so a caller that gets this error has no handler at all.
    EXPECT_EQ(E_NOINTERFACE, zefr_initializeApplication2(dir(), record_.get(), 21568, 0, 7, true, 0));
    EXPECT_EQ(nullptr, active());
    EXPECT_EQ(filter_, processFilter());
}

TEST_F(InterfaceTest, MaximumCountZeroLeavesTheDirectoryAlone) {
    for (const wchar_t* name : {L"\\a.dmp", L"\\b.dmp", L"\\c.dmp"}) {
        HANDLE file = CreateFileW((directory_.path() + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, file);
        CloseHandle(file);
    }
    CreateDirectoryW((directory_.path() + L"\\old-handler").c_str(), nullptr);
    ASSERT_EQ(S_OK, zefr_initializeApplication2(dir(), record_.get(), 21568, 0, 7, false, 1));
    // Three files and one directory make 4. A deleted entry would give fewer, and a subdirectory
    // made for the new handler would give more.
    EXPECT_EQ(4, countEntries(directory_.path()));
}

TEST_F(InterfaceTest, CleanupIsHarmlessWithoutHandlerTwiceAndOnAnotherThread) {
    zefr_cleanup();
    EXPECT_EQ(0u, zefr_getServerProcessID());
    ASSERT_EQ(S_OK, initialize());
    std::thread other([] { zefr_cleanup(); });
    // Cleanup is not tied to the thread that initialised; the join makes sure it has finished
    // before active() is read.
    other.join();
    EXPECT_EQ(nullptr, active());
    zefr_cleanup();
    EXPECT_EQ(0u, zefr_getServerProcessID());
    EXPECT_EQ(filter_, processFilter());
}

TEST_F(InterfaceTest, GettersNeedNoHandler) {
    EXPECT_NE(nullptr, zefr_getUnhandledExceptionHandler());
    EXPECT_NE(nullptr, zefr_getInvalidParameterHandler());
    EXPECT_NE(nullptr, zefr_getPurecallHandler());
    // The exported filter with no handler passes the exception on.
    EXCEPTION_RECORD record = {};
    record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
    EXCEPTION_POINTERS pointers = {&record, nullptr};
    EXPECT_EQ(EXCEPTION_CONTINUE_SEARCH, zefr_getUnhandledExceptionHandler()(&pointers));
}
