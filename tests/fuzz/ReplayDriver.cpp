// The main of a fuzz target built for Windows, where libFuzzer and the
// sanitizers' runtimes do not exist: it runs LLVMFuzzerTestOneInput on every
// file of the folders and files named, and then, for as long or as many
// runs as asked, on mutations of them. It takes libFuzzer's options of the
// same names (-runs, -max_total_time, -timeout, -artifact_prefix, -seed,
// -max_len, -close_fd_mask, -malloc_limit_mb, -rss_limit_mb; others are
// ignored), so that one command line drives both.
//
// A fault is an exception that reaches the unhandled-exception filter (an
// access violation, a trap of -fsanitize-trap), abort(), an exception that
// leaves the target, an input that runs longer than -timeout, one `new`
// larger than -malloc_limit_mb or a process grown past -rss_limit_mb: its
// input is written to the artifact prefix as crash-HASH, timeout-HASH or
// oom-HASH and the driver ends with 1. Each input lies at the end of its own allocation,
// right before a page that is not mapped, so that reading a byte past it
// faults at once.
//
// The mutations are not guided by coverage: they are the classic byte
// changes (bits, bytes, interesting values, runs inserted, erased or
// copied, and two inputs spliced) applied to the inputs given.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "velmor/lumo/osdep/UniqueHandle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using velmor::lumo::osdep::UniqueFindHandle;
using velmor::lumo::osdep::UniqueHandle;
using velmor::lumo::osdep::UniqueVirtualMemory;

struct Options {
    long long runs = -1;        // -1: as many as the time allows (or only the given inputs)
    unsigned long seconds = 0;  // -max_total_time
    unsigned long timeoutSeconds = 1200;
    unsigned long mallocLimitMb = 0;  // 0: as -rss_limit_mb
    unsigned long rssLimitMb = 2048;  // 0: none
    std::string artifactPrefix;
    unsigned long seed = 0;
    size_t maxLength = 0;  // 0: the longest input given, at least 4096
    int closeMask = 0;
    std::vector<std::string> inputs;
};

// The input being run, for the fault handlers: only read there.
std::vector<uint8_t> g_current;
std::string g_artifactPrefix;
std::atomic<ULONGLONG> g_runStartedMs{0};
std::atomic<bool> g_faultWritten{false};
// Bytes; 0 until main has read the options.
std::atomic<size_t> g_mallocLimit{0};
size_t g_rssLimit = 0;

unsigned long long hashOf(const std::vector<uint8_t>& bytes) {
    unsigned long long hash = 1469598103934665603ull;  // FNV-1a
    for (uint8_t byte : bytes) hash = (hash ^ byte) * 1099511628211ull;
    return hash;
}

// Writes the input being run as the artifact KIND-HASH and ends the process.
[[noreturn]] void fault(const char* kind, const char* what) {
    if (!g_faultWritten.exchange(true)) {
        char name[64];
        std::snprintf(name, sizeof name, "%s-%016llx", kind, hashOf(g_current));
        const std::string path = g_artifactPrefix + name;
        FILE* file = std::fopen(path.c_str(), "wb");
        if (file != nullptr) {
            std::fwrite(g_current.data(), 1, g_current.size(), file);
            std::fclose(file);
        }
        std::printf("==fault== %s: %s\ninput of %zu bytes written to %s\n", kind, what, g_current.size(),
                    file != nullptr ? path.c_str() : "(nowhere: the artifact prefix cannot be written)");
        std::fflush(stdout);
    }
    TerminateProcess(GetCurrentProcess(), 1);
    std::abort();
}

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* pointers) {
    char what[96];
    std::snprintf(what, sizeof what, "exception 0x%08lx at %p",
                  static_cast<unsigned long>(pointers->ExceptionRecord->ExceptionCode),
                  pointers->ExceptionRecord->ExceptionAddress);
    fault("crash", what);
}

void onAbort(int) { fault("crash", "abort()"); }

void onTerminate() { fault("crash", "an exception left the target, or std::terminate"); }

// Ends a run that takes longer than the time-out (none when it is 0), or a
// process grown past the memory limit; looks ten times a second, for as
// long as the process lives.
DWORD WINAPI watchRuns(void* parameter) {
    const ULONGLONG limitMs = *static_cast<const unsigned long*>(parameter) * 1000ull;
    for (;;) {
        Sleep(100);
        const ULONGLONG started = g_runStartedMs.load();
        if (limitMs != 0 && started != 0 && GetTickCount64() - started > limitMs)
            fault("timeout", "the input ran past -timeout");
        PROCESS_MEMORY_COUNTERS memory = {};
        if (g_rssLimit != 0 && GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory) &&
            memory.WorkingSetSize > g_rssLimit)
            fault("oom", "the process grew past -rss_limit_mb");
    }
}

// Runs one input placed right before a page that is not mapped.
void runOne(const std::vector<uint8_t>& input) {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    const size_t page = system.dwPageSize;
    const size_t dataPages = (input.size() + page - 1) / page;
    const size_t total = (dataPages + 1) * page;
    const UniqueVirtualMemory pages(VirtualAlloc(nullptr, total, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    auto* base = static_cast<uint8_t*>(pages.get());
    if (base == nullptr) {
        std::printf("cannot allocate %zu bytes for an input\n", total);
        std::exit(2);
    }
    DWORD old = 0;
    VirtualProtect(base + dataPages * page, page, PAGE_NOACCESS, &old);
    uint8_t* data = base + dataPages * page - input.size();
    if (!input.empty()) std::memcpy(data, input.data(), input.size());
    g_current = input;
    g_runStartedMs = GetTickCount64();
    LLVMFuzzerTestOneInput(data, input.size());
    g_runStartedMs = 0;
}

bool readFile(const std::string& path, std::vector<uint8_t>& bytes) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    bytes.clear();
    uint8_t buffer[65536];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        bytes.insert(bytes.end(), buffer, buffer + got);
    std::fclose(file);
    return true;
}

// The files of a folder (not its subfolders), or the file itself.
std::vector<std::string> filesOf(const std::string& path) {
    std::vector<std::string> files;
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return files;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        files.push_back(path);
        return files;
    }
    WIN32_FIND_DATAA found;
    const UniqueFindHandle find(FindFirstFileA((path + "\\*").c_str(), &found));
    if (!find) return files;
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) files.push_back(path + "\\" + found.cFileName);
    } while (FindNextFileA(find.get(), &found));
    return files;
}

class Mutator {
public:
    Mutator(unsigned long seed, size_t maxLength) : random_(seed), maxLength_(maxLength) {}

    std::vector<uint8_t> mutate(const std::vector<uint8_t>& base, const std::vector<uint8_t>& other) {
        std::vector<uint8_t> bytes = base;
        const unsigned steps = 1 + below(8);
        for (unsigned i = 0; i < steps; ++i) step(bytes, other);
        if (bytes.size() > maxLength_) bytes.resize(maxLength_);
        return bytes;
    }

private:
    size_t below(size_t bound) { return bound == 0 ? 0 : static_cast<size_t>(random_() % bound); }

    void step(std::vector<uint8_t>& bytes, const std::vector<uint8_t>& other) {
        static const int64_t interesting[] = {0,
                                              1,
                                              -1,
                                              0x7f,
                                              0x80,
                                              0xff,
                                              0x100,
                                              0x7fff,
                                              0x8000,
                                              0xffff,
                                              0x10000,
                                              0x7fffffff,
                                              INT64_C(0x80000000),
                                              INT64_C(0xffffffff),
                                              INT64_C(0x100000000),
                                              INT64_MAX,
                                              INT64_MIN};
        switch (below(bytes.empty() ? 1 : 9)) {
        case 0: {  // insert a run of one byte, or of random bytes
            const size_t at = below(bytes.size() + 1), count = 1 + below(bytes.size() < 16 ? 16 : bytes.size() / 4);
            const bool same = below(2) == 0;
            const uint8_t value = static_cast<uint8_t>(random_());
            std::vector<uint8_t> run(count);
            for (uint8_t& b : run) b = same ? value : static_cast<uint8_t>(random_());
            bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), run.begin(), run.end());
            break;
        }
        case 1: bytes[below(bytes.size())] ^= static_cast<uint8_t>(1u << below(8)); break;
        case 2: bytes[below(bytes.size())] = static_cast<uint8_t>(random_()); break;
        case 3: {  // an interesting value of 1, 2, 4 or 8 bytes
            const size_t width = size_t(1) << below(4);
            if (bytes.size() < width) break;
            const int64_t value = interesting[below(sizeof interesting / sizeof interesting[0])];
            std::memcpy(&bytes[below(bytes.size() - width + 1)], &value, width);
            break;
        }
        case 4: {  // add or subtract a little
            const size_t at = below(bytes.size());
            bytes[at] = static_cast<uint8_t>(bytes[at] + static_cast<uint8_t>(below(35)) - 17);
            break;
        }
        case 5: {  // erase a run
            const size_t at = below(bytes.size());
            const size_t count = 1 + below(std::min<size_t>(bytes.size() - at, 64));
            bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        bytes.begin() + static_cast<std::ptrdiff_t>(at + count));
            break;
        }
        case 6: {  // copy a run over another place
            const size_t from = below(bytes.size()), to = below(bytes.size());
            const size_t count = 1 + below(std::min(bytes.size() - from, bytes.size() - to));
            std::memmove(&bytes[to], &bytes[from], count);
            break;
        }
        case 7: {  // splice: this input's start, the other's end
            if (other.empty()) break;
            const size_t keep = below(bytes.size() + 1), from = below(other.size());
            bytes.resize(keep);
            bytes.insert(bytes.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
            break;
        }
        default:  // cut the end
            bytes.resize(below(bytes.size() + 1));
            break;
        }
    }

    std::mt19937_64 random_;
    size_t maxLength_;
};

bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.size() < 2 || argument[0] != '-') {
            options.inputs.push_back(argument);
            continue;
        }
        const size_t equals = argument.find('=');
        if (equals == std::string::npos) {
            std::printf("unknown option %s (options are -name=value)\n", argument.c_str());
            return false;
        }
        const std::string name = argument.substr(1, equals - 1), value = argument.substr(equals + 1);
        if (name == "runs") {
            options.runs = std::strtoll(value.c_str(), nullptr, 10);
        } else if (name == "max_total_time") {
            options.seconds = std::strtoul(value.c_str(), nullptr, 10);
        } else if (name == "timeout") {
            options.timeoutSeconds = std::strtoul(value.c_str(), nullptr, 10);
        } else if (name == "artifact_prefix") {
            options.artifactPrefix = value;
        } else if (name == "seed") {
            options.seed = std::strtoul(value.c_str(), nullptr, 10);
        } else if (name == "max_len") {
            options.maxLength = std::strtoull(value.c_str(), nullptr, 10);
        } else if (name == "close_fd_mask") {
            options.closeMask = std::atoi(value.c_str());
        } else if (name == "malloc_limit_mb") {
            options.mallocLimitMb = std::strtoul(value.c_str(), nullptr, 10);
        } else if (name == "rss_limit_mb") {
            options.rssLimitMb = std::strtoul(value.c_str(), nullptr, 10);
        }
        // libFuzzer's other options mean nothing here.
    }
    return true;
}

}  // namespace

// One allocation beyond the limit is a fault, as libFuzzer's
// -malloc_limit_mb makes it: a parser that believes a length it read. The
// process heap serves every `new` of the program and its `delete`.
void* operator new(size_t size) {
    const size_t limit = g_mallocLimit.load(std::memory_order_relaxed);
    if (limit != 0 && size > limit) fault("oom", "one allocation larger than -malloc_limit_mb");
    if (void* memory = HeapAlloc(GetProcessHeap(), 0, size != 0 ? size : 1)) return memory;
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* memory) noexcept {
    if (memory != nullptr) HeapFree(GetProcessHeap(), 0, memory);
}
void operator delete[](void* memory) noexcept { operator delete(memory); }
void operator delete(void* memory, size_t) noexcept { operator delete(memory); }
void operator delete[](void* memory, size_t) noexcept { operator delete(memory); }

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) return 2;
    g_artifactPrefix = options.artifactPrefix;
    // No error dialogs and no debugger: the filter below reports the fault.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(onUnhandledException);
    std::signal(SIGABRT, onAbort);
    std::set_terminate(onTerminate);
    // The standard error handle stays set for the whole run: its owner lives
    // as long as main.
    UniqueHandle nullError;
    if ((options.closeMask & 2) != 0) {
        nullError.reset(
            CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
        SetStdHandle(STD_ERROR_HANDLE, nullError.get());
        std::freopen("NUL", "w", stderr);
    }
    g_rssLimit = static_cast<size_t>(options.rssLimitMb) << 20;
    g_mallocLimit = static_cast<size_t>(options.mallocLimitMb != 0 ? options.mallocLimitMb : options.rssLimitMb) << 20;
    const UniqueHandle watcher(CreateThread(nullptr, 0, watchRuns, &options.timeoutSeconds, 0, nullptr));

    std::vector<std::vector<uint8_t>> corpus;
    for (const std::string& path : options.inputs) {
        const std::vector<std::string> files = filesOf(path);
        if (files.empty() && GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
            std::printf("no such file or folder: %s\n", path.c_str());
            return 2;
        }
        for (const std::string& file : files) {
            std::vector<uint8_t> bytes;
            if (!readFile(file, bytes)) {
                std::printf("cannot read %s\n", file.c_str());
                return 2;
            }
            corpus.push_back(std::move(bytes));
        }
    }
    size_t maxLength = options.maxLength;
    if (maxLength == 0) {
        maxLength = 4096;
        for (const auto& input : corpus) maxLength = std::max(maxLength, input.size());
    }

    const ULONGLONG startedMs = GetTickCount64();
    long long executed = 0;
    for (const auto& input : corpus) {
        if (options.runs >= 0 && executed >= options.runs && options.runs != 0) break;
        runOne(input);
        ++executed;
    }
    std::printf("replayed %lld inputs\n", executed);
    if (corpus.empty()) corpus.push_back({});
    Mutator mutator(options.seed != 0 ? options.seed : static_cast<unsigned long>(GetTickCount64()), maxLength);
    const bool forTime = options.seconds > 0;
    const bool forRuns = options.runs > executed;
    if (forTime || forRuns) {
        std::mt19937 pick(options.seed + 1);
        for (;;) {
            if (forRuns && executed >= options.runs) break;
            if (forTime && GetTickCount64() - startedMs >= options.seconds * 1000ull) break;
            const auto& base = corpus[pick() % corpus.size()];
            const auto& other = corpus[pick() % corpus.size()];
            runOne(mutator.mutate(base, other));
            ++executed;
        }
    }
    const double seconds = static_cast<double>(GetTickCount64() - startedMs) / 1000.0;
    std::printf("Done %lld runs in %.0f second(s)\n", executed, seconds);
    std::printf("stat::number_of_executed_units: %lld\n", executed);
    std::printf("stat::average_exec_per_sec:     %.0f\n", seconds > 0 ? executed / seconds : 0.0);
    std::fflush(stdout);
    return 0;
}
