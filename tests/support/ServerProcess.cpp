/*
 * Runs the crash server as a child whose closed standard input is the request to end. Commands and
 * waits pass through to the ChildProcess; endInput, waitForExit and the destructor add the rule
 * that a server which misses its bound is killed.
 */
#include "tests/support/ServerProcess.h"

namespace zefr_test {

namespace {

ChildOptions serverOptions(bool readLater) {
    ChildOptions options;
    options.writableInput = true;
    options.withoutConsole = true;
    options.readLater = readLater;
    return options;
}

}  // namespace

ServerProcess::ServerProcess(const std::vector<std::wstring>& arguments, bool readLater)
    : child_(programBesideThisOne(L"zefrCrashServer.exe"), arguments, serverOptions(readLater)) {}

ServerProcess::~ServerProcess() {
    if (child_.started() && child_.exitCode() == STILL_ACTIVE) {
        child_.closeInput();
        if (!child_.waitForExit(30000)) kill();
    }
}

std::string ServerProcess::waitForLog(const std::string& text, DWORD bound) {
    return child_.waitForErrorLine(text, bound);
}

std::string ServerProcess::waitForOutput(const std::string& text, DWORD bound) {
    return child_.waitForOutputLine(text, bound);
}

// The newline completes the command, so line should not bring its own.
bool ServerProcess::command(const std::string& line) { return child_.writeInput(line + "\n"); }

DWORD ServerProcess::endInput(DWORD bound) {
    child_.closeInput();
    return waitForExit(bound);
}

DWORD ServerProcess::waitForExit(DWORD bound) {
    if (!child_.started()) return STILL_ACTIVE;
    // A killed server yields STILL_ACTIVE and not the 99 that kill() sets, so a caller can tell a
    // forced end. One that never started yields the same.
    if (!child_.waitForExit(bound)) {
        kill();
        return STILL_ACTIVE;
    }
    return child_.exitCode();
}

}  // namespace zefr_test
