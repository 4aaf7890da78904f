// Prunes a directory of N empty handler directories to 10 entries and times
// it against a bare loop of the same system calls (find-first/next, attribute
// read, sort, listing and removal of each directory) over an identical one. Prints "RATIO prune_N <x>" per size,
// pruning time over bare-loop time (the best round of each); details go to
// the error stream. Filling the directories takes most of the run: Wine looks
// up every new name by reading the whole directory.

#include "storage/pruneDumpDirectory.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Serves as the limit for both loops and as the count that measure expects to find afterwards, so
// each directory must start with more entries than this.
constexpr uint32_t kKept = 10;

// GetLastError is read while the arguments are evaluated, before fprintf can change it, so call
// this directly after the failing call.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s failed: %lu\n", what, GetLastError());
    std::exit(2);
}

double seconds() {
    // Queried on the first call only; the counter's frequency is fixed while the system runs.
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

std::wstring makeRoot() {
    wchar_t temp[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    // On success the length excludes the terminator; a value above MAX_PATH is the size a larger
    // buffer would need, with no path stored.
    if (length == 0 || length > MAX_PATH) fail("GetTempPathW");
    // The temporary path already ends in a backslash, so the name follows directly; the process id
    // keeps simultaneous runs apart.
    std::wstring root = std::wstring(temp, length) + L"zefr-bench-prune-" + std::to_wstring(GetCurrentProcessId());
    if (!CreateDirectoryW(root.c_str(), nullptr)) fail("CreateDirectoryW");
    return root;
}

// N handler directories, last written at distinct times in shuffled order.
void fillDirectory(const std::wstring& directory, uint32_t count, uint32_t seed) {
    if (!CreateDirectoryW(directory.c_str(), nullptr)) fail("CreateDirectoryW");
    std::vector<uint32_t> order(count);
    for (uint32_t i = 0; i < count; ++i) order[i] = i;
    std::mt19937 random(seed);
    std::shuffle(order.begin(), order.end(), random);
    const uint64_t base = 133485408000000000ull;  // 2024-01-01
    for (uint32_t i = 0; i < count; ++i) {
        wchar_t name[64];
        // The name after the backslash has 36 characters, the length bareLoop filters on. The
        // product wraps at 32 bits, which scatters the leading digits: i = 1 gives
        // 9e3779b1-0000-4000-8000-000000000001. The last field holds i itself and keeps names
        // unique.
        swprintf(name, 64, L"\\%08x-0000-4000-8000-%012x", i * 2654435761u, i);
        const std::wstring path = directory + name;
        if (!CreateDirectoryW(path.c_str(), nullptr)) fail("CreateDirectoryW");
        // A directory can only be opened as a handle with FILE_FLAG_BACKUP_SEMANTICS;
        // FILE_WRITE_ATTRIBUTES is the access SetFileTime needs.
        HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (file == INVALID_HANDLE_VALUE) fail("CreateFileW");
        // FILETIME counts units of 100 ns, so entries lie one second apart: order 3 is written as
        // base plus 30000000. No two times tie.
        const uint64_t ticks = base + static_cast<uint64_t>(order[i]) * 10000000ull;
        FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
        if (!SetFileTime(file, nullptr, nullptr, &time)) fail("SetFileTime");
        CloseHandle(file);
    }
}

uint32_t countEntries(const std::wstring& directory) {
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW((directory + L"\\*").c_str(), &data);
    if (search == INVALID_HANDLE_VALUE) fail("FindFirstFileW");
    uint32_t count = 0;
    do {
        if (wcscmp(data.cFileName, L".") != 0 && wcscmp(data.cFileName, L"..") != 0) ++count;
    } while (FindNextFileW(search, &data));
    FindClose(search);
    return count;
}

// Goes one level deep, which is enough because fillDirectory creates only empty directories;
// RemoveDirectoryW refuses one that still has content.
void removeDirectoryAndFiles(const std::wstring& directory) {
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW((directory + L"\\*").c_str(), &data);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if (wcscmp(data.cFileName, L".") != 0 && wcscmp(data.cFileName, L"..") != 0)
                RemoveDirectoryW((directory + L"\\" + data.cFileName).c_str());
        } while (FindNextFileW(search, &data));
        FindClose(search);
    }
    RemoveDirectoryW(directory.c_str());
}

struct BareEntry {
    std::wstring path;
    uint64_t lastWritten;
};

// The same work with nothing around the system calls.
void bareLoop(const std::wstring& directory, uint32_t maximumCount) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW((directory + L"\\*.*").c_str(), &data);
    if (search == INVALID_HANDLE_VALUE) fail("FindFirstFileW");
    do {
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) != 0 ||
            (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || wcslen(data.cFileName) != 36)
            continue;
        names.push_back(directory + L"\\" + data.cFileName);
    } while (FindNextFileW(search, &data));
    FindClose(search);
    // Also keeps the unsigned subtraction below from wrapping.
    if (names.size() <= maximumCount) return;

    std::vector<BareEntry> entries;
    entries.reserve(names.size());
    for (std::wstring& name : names) {
        WIN32_FILE_ATTRIBUTE_DATA attributes;
        // Stays 0 when the attributes can't be read, which sorts that entry as the oldest and so
        // among the first to go.
        uint64_t ticks = 0;
        if (GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &attributes))
            ticks = (static_cast<uint64_t>(attributes.ftLastWriteTime.dwHighDateTime) << 32) |
                    attributes.ftLastWriteTime.dwLowDateTime;
        entries.push_back(BareEntry{std::move(name), ticks});
    }
    // Oldest first, with equal times ordered by path regardless of case, so the entries to keep
    // end up at the back.
    std::sort(entries.begin(), entries.end(), [](const BareEntry& a, const BareEntry& b) {
        if (a.lastWritten != b.lastWritten) return a.lastWritten < b.lastWritten;
        return _wcsicmp(a.path.c_str(), b.path.c_str()) < 0;
    });
    // The test decrements i before the body runs: with 1000 entries and 10 to keep, i goes from
    // 989 down to 0, and the newest ten at 990 to 999 are untouched.
    for (size_t i = entries.size() - maximumCount; i-- > 0;) {
        // The listing is read to its end only for its cost. Its handle is closed before the
        // removal, since an open search can keep the directory from going away.
        HANDLE inner = FindFirstFileW((entries[i].path + L"\\*").c_str(), &data);
        if (inner != INVALID_HANDLE_VALUE) {
            while (FindNextFileW(inner, &data)) {}
            FindClose(inner);
        }
        if (!RemoveDirectoryW(entries[i].path.c_str())) fail("RemoveDirectoryW");
    }
}

// Each round builds two fresh directories, times one side on each, checks the result and deletes
// both. Only the two calls are timed; filling, counting and clean-up stay outside. Returns the
// ratio of the best times, so a value below 1 means pruning was faster than the bare loop.
double measure(uint32_t count, const wchar_t* label, int repetitions, const std::wstring& root) {
    double bestPrune = 1e30;
    double bestBare = 1e30;
    for (int round = 0; round < repetitions; ++round) {
        const std::wstring pruned = root + L"\\pruned-" + label + L"-" + std::to_wstring(round);
        const std::wstring bare = root + L"\\bare-" + label + L"-" + std::to_wstring(round);
        // The same seed gives both directories the same names and times, while the next round gets
        // another shuffle.
        fillDirectory(pruned, count, 7u + round);
        fillDirectory(bare, count, 7u + round);

        auto timePrune = [&] {
            double start = seconds();
            try {
                ZEFR::pruneDumpDirectory(pruned.c_str(), kKept);
            } catch (const std::exception& error) {
                std::fprintf(stderr, "pruning failed: %s\n", error.what());
                std::exit(2);
            }
            return seconds() - start;
        };
        auto timeBare = [&] {
            double start = seconds();
            bareLoop(bare, kKept);
            return seconds() - start;
        };
        // Alternate the order so that neither side always meets a warm cache.
        double pruneTime;
        double bareTime;
        if (round % 2 == 0) {
            pruneTime = timePrune();
            bareTime = timeBare();
        } else {
            bareTime = timeBare();
            pruneTime = timePrune();
        }
        // A side that removed too few or too many entries would give a meaningless time, so the
        // run ends instead of reporting it.
        if (countEntries(pruned) != kKept || countEntries(bare) != kKept) {
            std::fprintf(stderr, "wrong number of entries left\n");
            std::exit(2);
        }
        std::fprintf(stderr, "prune_%u round %d: pruning %.4f s, bare loop %.4f s\n", count, round, pruneTime,
                     bareTime);
        // The minimum is kept because interference from the rest of the system mostly adds time.
        bestPrune = std::min(bestPrune, pruneTime);
        bestBare = std::min(bestBare, bareTime);
        removeDirectoryAndFiles(pruned);
        removeDirectoryAndFiles(bare);
    }
    // Divides by all entries, not just the removed ones: 0.05 s for 1000 entries shows as 50 us.
    std::fprintf(stderr, "prune_%u: best pruning %.4f s (%.2f us per file), best bare loop %.4f s\n", count, bestPrune,
                 bestPrune * 1e6 / count, bestBare);
    return bestPrune / bestBare;
}

}  // namespace

int main() {
    const std::wstring root = makeRoot();
    const double small = measure(1000, L"1000", 5, root);
    // Two rounds are enough to have each side go first once.
    const double large = measure(10000, L"10000", 2, root);
    // Succeeds only on an empty directory, which is why measure removes both of its directories
    // after every round.
    RemoveDirectoryW(root.c_str());
    std::printf("RATIO prune_1000 %.3f\n", small);
    std::printf("RATIO prune_10000 %.3f\n", large);
    return 0;
}
