/*
 * Gives the tests file, process, environment and HTTP helpers that take wide paths, with a Win32
 * or a POSIX body chosen by _WIN32. The HTTP server is written once for both, on a thin socket
 * layer and the same file helpers. Its constructor binds a port and starts serve() on a thread;
 * its destructor stops and joins that thread. While it runs, the state that changes under both
 * sides is the atomic stopping_ and requests_, which mutex_ guards.
 */
#include "SymbolTestSupport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"
#else
#include <filesystem>
#include <fstream>
#include <random>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

#include "tools/minidump/FileAccess.h"
#include "tools/minidump/MinidumpFile.h"

namespace symboltest {
namespace {

std::wstring fromDefinition(const char* text) { return minidump::fromUtf8(text); }

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket NoSocket = INVALID_SOCKET;
void closeSocket(Socket s) { closesocket(s); }
#else
using Socket = int;
constexpr Socket NoSocket = -1;
void closeSocket(Socket s) { close(s); }
#endif

// Waits up to `ms` for the socket to become readable.
bool readable(Socket s, int ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval wait{ms / 1000, (ms % 1000) * 1000};
    // select gives 0 on a timeout and a negative value on an error, and both count as not
    // readable. A peer that has closed counts as readable, and recv then returns 0.
    return select(static_cast<int>(s) + 1, &set, nullptr, nullptr, &wait) > 0;
}

void sendAll(Socket s, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const int sent = send(s, text.data() + done, static_cast<int>(text.size() - done), 0);
        if (sent <= 0) return;
        done += static_cast<size_t>(sent);
    }
}

}  // namespace

std::wstring fixture(const std::wstring& relative) { return fromDefinition(ZEFR_SYMBOL_FIXTURES) + L"/" + relative; }

std::wstring sourceFile(const std::wstring& relative) { return fromDefinition(ZEFR_SOURCE_DIR) + L"/" + relative; }

uint32_t lineHolding(const std::wstring& file, const std::string& text) {
    const std::vector<uint8_t> bytes = readBytes(file);
    const std::string content(bytes.begin(), bytes.end());
    const size_t at = content.find(text);
    if (at == std::string::npos) return 0;
    return static_cast<uint32_t>(1 +
                                 std::count(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

#ifdef _WIN32

// Win32 alone: the UCRT build's C++ library has no working locales, which
// streams and std::filesystem's narrow paths need.
std::vector<uint8_t> readBytes(const std::wstring& path) { return zefr_test::readFileBytes(path); }

void writeBytes(const std::wstring& path, const std::vector<uint8_t>& bytes) {
    // Starting at index 3 skips a drive root such as C:\. For C:\a\b.txt the separator at index 4
    // creates C:\a. Failures are ignored, since a folder that already exists is one.
    for (size_t at = 3; at < path.size(); ++at)
        if (path[at] == L'\\' || path[at] == L'/') CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
    zefr_test::writeFileBytes(path, bytes);
}

bool fileExists(const std::wstring& path) { return zefr_test::fileExists(path); }

ScratchTree::ScratchTree() : folder_(std::make_unique<zefr_test::TemporaryDirectory>(L"zefr-symbols")) {
    path_ = folder_->path();
}

// The header only forward-declares TemporaryDirectory, and unique_ptr needs the complete type to
// delete it, so the destructor is defined here.
ScratchTree::~ScratchTree() = default;

#else

std::vector<uint8_t> readBytes(const std::wstring& path) {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + minidump::toUtf8(path));
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const std::wstring& path, const std::vector<uint8_t>& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + minidump::toUtf8(path));
}

bool fileExists(const std::wstring& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(std::filesystem::path(path), error);
}

ScratchTree::ScratchTree() {
    std::random_device random;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path candidate = base / ("zefr-symbols-" + std::to_string(random()));
        // create_directory returns false when the name is taken, so checking and claiming it are
        // one step and two test processes cannot end up with the same folder. Other errors throw
        // at once.
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate.wstring();
            return;
        }
    }
    throw std::runtime_error("cannot make a scratch folder");
}

ScratchTree::~ScratchTree() {
    std::error_code error;
    std::filesystem::remove_all(std::filesystem::path(path_), error);
}

#endif

#ifdef _WIN32

std::wstring toolPath(const std::wstring& name) { return zefr_test::programBesideThisOne((name + L".exe").c_str()); }

ProgramRun runProgram(const std::wstring& program, const std::vector<std::wstring>& arguments, unsigned boundMs) {
    const zefr_test::ChildResult child = zefr_test::runChild(program, arguments, boundMs);
    ProgramRun run;
    run.finished = child.started && !child.timedOut;
    run.exitCode = static_cast<int>(child.exitCode);
    // Standard error follows all of standard output here, whereas the POSIX version collects both
    // in the order written, so a test cannot rely on how they interleave.
    run.output = child.output + child.errors;
    // Text mode wrote CR LF.
    for (size_t at = run.output.find("\r\n"); at != std::string::npos; at = run.output.find("\r\n", at))
        run.output.erase(at, 1);
    return run;
}

void setEnvironment(const char* name, const std::wstring* value) {
    const std::wstring wideName(name, name + std::strlen(name));
    SetEnvironmentVariableW(wideName.c_str(), value ? value->c_str() : nullptr);
}

#else

std::wstring toolPath(const std::wstring& name) { return fromDefinition(ZEFR_TOOL_DIR) + L"/" + name; }

// Puts both output streams of the child on one pipe and reads until the pipe ends or boundMs runs
// out. finished stays false when the pipe or the spawn fails, or when time runs out.
ProgramRun runProgram(const std::wstring& program, const std::vector<std::wstring>& arguments, unsigned boundMs) {
    ProgramRun run;
    int pipes[2];
    if (pipe(pipes) != 0) return run;
    std::vector<std::string> texts = {minidump::toUtf8(program)};
    for (const std::wstring& argument : arguments) texts.push_back(minidump::toUtf8(argument));
    std::vector<char*> argv;
    // These pointers lead into the strings of texts, so texts must be complete before this loop:
    // growing it later could move them.
    for (std::string& text : texts) argv.push_back(&text[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipes[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipes[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipes[0]);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, texts[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end must go, or read would not see the end of the pipe after
    // the child exits and the loop would run until the bound.
    close(pipes[1]);
    if (spawned != 0) {
        close(pipes[0]);
        return run;
    }
    // A fixed deadline instead of a wait per read: a child that keeps printing cannot stretch the
    // bound.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd wait{pipes[0], POLLIN, 0};
        if (poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t got = read(pipes[0], buffer, sizeof buffer);
        if (got <= 0) {
            run.finished = true;  // the child closed its output
            break;
        }
        run.output.append(buffer, static_cast<size_t>(got));
    }
    close(pipes[0]);
    int status = 0;
    // Without the kill, waitpid would block on a child that is still running. waitpid is called in
    // both cases, so no zombie stays behind, and a child ended by a signal reports -1.
    if (!run.finished) kill(child, SIGKILL);
    waitpid(child, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

void setEnvironment(const char* name, const std::wstring* value) {
    if (value)
        setenv(name, minidump::toUtf8(*value).c_str(), 1);
    else
        unsetenv(name);
}

#endif

LoopbackHttpServer::LoopbackHttpServer(std::wstring folder, bool hanging)
    : folder_(std::move(folder)), hanging_(hanging) {
#ifdef _WIN32
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
#endif
    Socket listener = socket(AF_INET, SOCK_STREAM, 0);
    // This and the next early return leave port_ at 0 and no thread, so listening() is false. The
    // object still counts as constructed, so its destructor runs and balances WSAStartup.
    if (listener == NoSocket) return;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, and getsockname below reads back which one, so
    // servers running side by side do not clash.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 8) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        closeSocket(listener);
        return;
    }
    listener_ = static_cast<intptr_t>(listener);
    port_ = ntohs(address.sin_port);
    // Started last, because serve() reads listener_ without a lock.
    thread_ = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    // The order matters: the flag ends the loop, the join waits until serve() has left it, and
    // only then is the listener closed, so the thread never uses a closed or reused socket.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ != -1) closeSocket(static_cast<Socket>(listener_));
#ifdef _WIN32
    WSACleanup();
#endif
}

std::wstring LoopbackHttpServer::url() const { return L"http://127.0.0.1:" + std::to_wstring(port_); }

std::vector<std::string> LoopbackHttpServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void LoopbackHttpServer::serve() {
    const Socket listener = static_cast<Socket>(listener_);
    std::vector<Socket> held;  // the connections a hanging server keeps unanswered
    // The waits are short so that the server notices when it is to stop.
    while (!stopping_) {
        if (!readable(listener, 50)) continue;
        const Socket client = accept(listener, nullptr, nullptr);
        if (client == NoSocket) continue;
        std::string request;
        char buffer[2048];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536 && !stopping_) {
            if (!readable(client, 50)) continue;
            const int got = recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            request.append(buffer, static_cast<size_t>(got));
        }
        // In "GET /x.pdb HTTP/1.1" the spaces are at 3 and 10, so the path is the 6 characters
        // "/x.pdb". With fewer than two spaces it is empty, and is still recorded.
        const size_t first = request.find(' '), second = request.find(' ', first + 1);
        const std::string path = first == std::string::npos || second == std::string::npos
                                     ? std::string()
                                     : request.substr(first + 1, second - first - 1);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded before an answer goes out, so a client that has its reply finds its path in
            // requests().
            requests_.push_back(path);
        }
        if (hanging_) {
            // Left open, since closing it would tell the client that no answer is coming.
            held.push_back(client);
            continue;
        }
        std::wstring file = folder_;
        for (size_t i = 0; i < path.size(); ++i) {
            // The test's own files: %XX escapes are decoded, nothing else is.
            if (path[i] == '%' && i + 2 < path.size()) {
                // "%20" becomes one space; i += 2 and the loop's own ++i together pass its three
                // characters.
                file.push_back(static_cast<wchar_t>(std::stoi(path.substr(i + 1, 2), nullptr, 16)));
                i += 2;
            } else {
                file.push_back(static_cast<wchar_t>(static_cast<unsigned char>(path[i])));
            }
        }
        if (path.find("..") == std::string::npos && fileExists(file)) {
            const std::vector<uint8_t> body = readBytes(file);
            sendAll(client, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + std::string(body.begin(), body.end()));
        } else {
            sendAll(client, "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        }
        closeSocket(client);
    }
    for (Socket client : held) closeSocket(client);
}

}  // namespace symboltest
