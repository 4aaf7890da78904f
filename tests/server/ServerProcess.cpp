/*
 * Runs zefrCrashServer.exe as a child whose standard input, output and error are pipes held by the
 * test. The constructor starts it with one reader thread for each output pipe; both threads append
 * to texts under one lock, and the waits and counts look at those texts. Closing the input is the
 * request to end, and a server that outstays the bound is killed. If the start fails, no thread
 * runs and started() is false.
 */
#include "ServerProcess.h"

#include <chrono>

namespace ZEFR::servertest {

using velmor::lumo::osdep::UniqueHandle;

std::wstring programBeside(const wchar_t* fileName) {
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring directory(path, length);
    return directory.substr(0, directory.find_last_of(L'\\') + 1) + fileName;
}

namespace {

bool makePipe(UniqueHandle& readEnd, UniqueHandle& writeEnd, bool childReads) {
    // Both ends are created inheritable; the test's end loses that below. A child holding a write
    // end of its own input would never see that input end.
    SECURITY_ATTRIBUTES attributes = {sizeof(attributes), nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    if (!CreatePipe(&read, &write, &attributes, 0)) return false;
    readEnd.reset(read);
    writeEnd.reset(write);
    // Only the child's end is inherited.
    SetHandleInformation(childReads ? write : read, HANDLE_FLAG_INHERIT, 0);
    return true;
}

}  // namespace

ServerProcess::ServerProcess(const std::vector<std::wstring>& arguments) {
    // These are the child's ends. The test's copies close when the constructor returns, so the
    // readers see the end of a pipe once the child's copies are gone.
    UniqueHandle inputRead, errorWrite, outputWrite;
    if (!makePipe(inputRead, input_, true) || !makePipe(errors_.readEnd, errorWrite, false) ||
        !makePipe(output_.readEnd, outputWrite, false))
        return;
    std::wstring program = programBeside(L"zefrCrashServer.exe");
    std::wstring commandLine = L"\"" + program + L"\"";
    for (const std::wstring& argument : arguments) commandLine += L" \"" + argument + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inputRead.get();
    startup.hStdOutput = outputWrite.get();
    startup.hStdError = errorWrite.get();
    PROCESS_INFORMATION started = {};
    // CreateProcessW may write into the command line, hence the modifiable buffer.
    if (!CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &started))
        return;
    CloseHandle(started.hThread);
    process_.reset(started.hProcess);
    processId_ = started.dwProcessId;
    errors_.reader = std::thread([this] { readInto(errors_); });
    output_.reader = std::thread([this] { readInto(output_); });
}

ServerProcess::~ServerProcess() {
    // The readers use this object's lock and texts, so both are joined before any member goes; the
    // process must have ended first, or the joins could wait on open pipes.
    if (process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
        input_.reset();
        if (WaitForSingleObject(process_.get(), 30000) != WAIT_OBJECT_0) kill();
    }
    if (errors_.reader.joinable()) errors_.reader.join();
    if (output_.reader.joinable()) output_.reader.join();
}

void ServerProcess::readInto(Stream& stream) {
    char buffer[4096];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(stream.readEnd.get(), buffer, sizeof(buffer), &got, nullptr) || got == 0) break;
        std::lock_guard<std::mutex> hold(lock_);
        stream.text.append(buffer, got);
        changed_.notify_all();
    }
}

std::string ServerProcess::waitFor(Stream& stream, const std::string& text, DWORD bound) {
    std::unique_lock<std::mutex> hold(lock_);
    std::string line;
    // Looks at the first occurrence in all text so far, so a line that came before the call
    // matches at once. From "a\nready pid=5\r\n" the text "ready pid=" yields "ready pid=5".
    auto found = [&] {
        size_t at = stream.text.find(text);
        if (at == std::string::npos) return false;
        size_t begin = stream.text.rfind('\n', at);
        begin = begin == std::string::npos ? 0 : begin + 1;
        size_t end = stream.text.find('\n', at);
        if (end == std::string::npos) return false;  // not complete yet
        line = stream.text.substr(begin, end - begin);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
    };
    changed_.wait_for(hold, std::chrono::milliseconds(bound), found);
    return line;
}

std::string ServerProcess::waitForLog(const std::string& text, DWORD bound) { return waitFor(errors_, text, bound); }
std::string ServerProcess::waitForOutput(const std::string& text, DWORD bound) { return waitFor(output_, text, bound); }

// Unlike waitFor, this also counts a match in a last line that is not complete yet.
size_t ServerProcess::countLog(const std::string& text) {
    std::lock_guard<std::mutex> hold(lock_);
    size_t count = 0;
    for (size_t at = errors_.text.find(text); at != std::string::npos; at = errors_.text.find(text, at + 1)) ++count;
    return count;
}

std::string ServerProcess::log() {
    std::lock_guard<std::mutex> hold(lock_);
    return errors_.text;
}

void ServerProcess::command(const std::string& line) {
    std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(input_.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

DWORD ServerProcess::endInput(DWORD bound) {
    input_.reset();
    return waitForExit(bound);
}

DWORD ServerProcess::waitForExit(DWORD bound) {
    // STILL_ACTIVE also stands for a server that never started.
    if (!process_) return STILL_ACTIVE;
    if (WaitForSingleObject(process_.get(), bound) != WAIT_OBJECT_0) {
        kill();
        return STILL_ACTIVE;
    }
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(process_.get(), &code);
    return code;
}

void ServerProcess::kill() {
    if (process_) {
        TerminateProcess(process_.get(), 99);
        WaitForSingleObject(process_.get(), 10000);
    }
}

}  // namespace ZEFR::servertest
