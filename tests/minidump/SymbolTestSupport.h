// What the symbol and line tests share, in both builds (natively and under
// Wine): the fixture images that the build compiles, the lines of their
// sources, scratch folders, the tools as child processes, and a small HTTP
// server on the loopback that plays a symbol store.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
namespace zefr_test {
class TemporaryDirectory;
}
#endif

namespace symboltest {

// A file of the fixtures that the build made (ZEFR_SYMBOL_FIXTURES), or of
// the project's sources (ZEFR_SOURCE_DIR).
std::wstring fixture(const std::wstring& relative);
std::wstring sourceFile(const std::wstring& relative);
// The number of the first line of the file that holds the text; 0 when none does.
uint32_t lineHolding(const std::wstring& file, const std::string& text);

std::vector<uint8_t> readBytes(const std::wstring& path);
void writeBytes(const std::wstring& path, const std::vector<uint8_t>& bytes);
bool fileExists(const std::wstring& path);

// A fresh folder under the temporary folder, removed with everything in it.
class ScratchTree {
public:
    ScratchTree();
    ~ScratchTree();
    ScratchTree(const ScratchTree&) = delete;
    ScratchTree& operator=(const ScratchTree&) = delete;
    const std::wstring& path() const { return path_; }
    std::wstring file(const std::wstring& name) const { return path_ + L"/" + name; }

private:
    std::wstring path_;
#ifdef _WIN32
    std::unique_ptr<zefr_test::TemporaryDirectory> folder_;
#endif
};

struct ProgramRun {
    bool finished = false;  // ended by itself within the bound
    int exitCode = -1;
    std::string output;  // standard output and standard error
};
// A program of this build (zefr-symstore, zefr-dumpinfo), by its name without ".exe".
std::wstring toolPath(const std::wstring& name);
ProgramRun runProgram(const std::wstring& program, const std::vector<std::wstring>& arguments,
                      unsigned boundMs = 60000);

// Sets or clears a variable of this process's environment.
void setEnvironment(const char* name, const std::wstring* value);

// An HTTP/1.0 server on 127.0.0.1 that answers GET /PATH with the file
// PATH below its folder (404 when there is none), one request at a time.
// When hanging, it reads each request and answers nothing until it stops.
class LoopbackHttpServer {
public:
    explicit LoopbackHttpServer(std::wstring folder, bool hanging = false);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    bool listening() const { return port_ != 0; }
    // "http://127.0.0.1:PORT"
    std::wstring url() const;
    // The paths asked for so far, in order.
    std::vector<std::string> requests() const;

private:
    void serve();

    std::wstring folder_;
    bool hanging_;
    uint16_t port_ = 0;
    intptr_t listener_ = -1;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace symboltest
