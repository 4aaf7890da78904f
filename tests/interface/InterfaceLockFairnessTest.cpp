// A thread that asks for dumps in a loop must not keep the other exports out:
// callers of the interface lock are served in the order they came.
#include <atomic>
#include <functional>

#include "tests/interface/InterfaceFixture.h"

using namespace zefr_test;

namespace {

struct Rival {
    const char* name;
    std::function<void(const wchar_t* directory, const ZEFR_APPLICATION_INFORMATION* record)> call;
};

void PrintTo(const Rival& rival, std::ostream* out) { *out << rival.name; }

class InterfaceLockFairness : public InterfaceTest, public ::testing::WithParamInterface<Rival> {};

DWORD WINAPI runThread(void* parameter) {
    (*static_cast<std::function<void()>*>(parameter))();
    return 0;
}

// Owns a thread running the function; joins it on destruction.
class Thread {
public:
    explicit Thread(std::function<void()> function) : function_(std::move(function)) {
        handle_ = CreateThread(nullptr, 0, &runThread, &function_, 0, nullptr);
    }
    ~Thread() {
        if (handle_) {
            WaitForSingleObject(handle_, INFINITE);
            CloseHandle(handle_);
        }
    }
    bool endsWithin(DWORD milliseconds) const {
        return handle_ && WaitForSingleObject(handle_, milliseconds) == WAIT_OBJECT_0;
    }
    bool started() const { return handle_ != nullptr; }

private:
    std::function<void()> function_;
    HANDLE handle_ = nullptr;
};

// Far beyond the few dumps that a fair lock lets go first, far below the
// minutes that an unfair one kept the other caller out.
constexpr DWORD RivalBound = 60000;
// The loop ends by itself at the latest after this, so nothing hangs.
constexpr DWORD LoopLimit = 150000;

TEST_P(InterfaceLockFairness, DumpsInALoopDoNotStarveAnotherCaller) {
    ASSERT_EQ(S_OK, initialize(0x11));
    std::atomic<bool> stop(false);
    std::atomic<int> dumps(0);
    Thread loop([&] {
        const DWORD start = GetTickCount();
        while (!stop && GetTickCount() - start < LoopLimit) {
            wchar_t path[MAX_PATH] = {};
            zefr_generateDumpFile(nullptr, nullptr, path, MAX_PATH);
            if (path[0]) ++dumps;
        }
    });
    ASSERT_TRUE(loop.started());
    // The rival comes once the loop is under way.
    while (dumps < 2 && !loop.endsWithin(10)) {}
    ASSERT_GE(dumps.load(), 2);

    const wchar_t* directory = dir();
    const ZEFR_APPLICATION_INFORMATION* record = record_.get();
    Thread rival([&] { GetParam().call(directory, record); });
    ASSERT_TRUE(rival.started());
    const bool served = rival.endsWithin(RivalBound);
    const int dumpsMeanwhile = dumps;
    stop = true;
    EXPECT_TRUE(served) << GetParam().name << " still waiting after " << RivalBound << " ms and " << dumpsMeanwhile
                        << " dumps";
}

INSTANTIATE_TEST_SUITE_P(
    Rivals, InterfaceLockFairness,
    ::testing::Values(Rival{"cleanup", [](const wchar_t*, const ZEFR_APPLICATION_INFORMATION*) { zefr_cleanup(); }},
                      Rival{"initialisation",
                            [](const wchar_t* directory, const ZEFR_APPLICATION_INFORMATION* record) {
                                zefr_initializeApplication2(directory, record, sizeof(*record), 0, 0x11, false, 1);
                            }}),
    [](const ::testing::TestParamInfo<Rival>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

TEST(InterfaceLock, IsReentrantForItsOwnerAndFreeOnceLeftAsOftenAsEntered) {
    ZEFR::InterfaceLock lock;
    lock.enter();
    lock.enter();
    EXPECT_TRUE(lock.isHeldByCurrentThread());
    std::atomic<bool> taken(false);
    Thread other([&] {
        ZEFR::InterfaceLock::Guard guard(lock);
        taken = true;
    });
    lock.leave();
    // Still held once: the other thread waits.
    EXPECT_FALSE(other.endsWithin(200));
    EXPECT_FALSE(taken);
    lock.leave();
    EXPECT_FALSE(lock.isHeldByCurrentThread());
    EXPECT_TRUE(other.endsWithin(60000));
    EXPECT_TRUE(taken);
}

}  // namespace
