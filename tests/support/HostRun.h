// A test program that prints one line per event, "event<TAB>key=value...",
// run as a child process: the test host (zefr_test_host.exe), the callback
// host and the crash server's test client all print that way.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/Text.h"

namespace zefr_test {

// One output line: an event name and key=value fields.
struct HostLine {
    std::string event;
    std::map<std::string, std::string> fields;

    // The field's value; an empty text when the line has no such field.
    const std::string& operator[](const std::string& key) const;
    bool has(const std::string& key) const { return fields.count(key) != 0; }
    unsigned long long number(const std::string& key) const;
};

struct HostRun : ChildResult {
    std::vector<HostLine> lines;

    std::vector<std::string> eventNames() const;
    std::vector<const HostLine*> all(const std::string& event) const;
    // The first line of that event; null when there is none.
    const HostLine* first(const std::string& event) const;
    size_t count(const std::string& event) const { return all(event).size(); }
};

struct HostRunOptions {
    // A host that runs longer is killed and the run reports timedOut. A dump
    // takes seconds, and many times that when many tests write dumps at once
    // on a busy machine; a hang is caught all the same. The running test's
    // deadline cuts it down.
    DWORD timeoutMilliseconds = 180000;
    // Run the host under this thread as its debugger.
    bool underDebugger = false;
};

// Runs the program (a full path) to its end and splits its output.
HostRun runProgram(const std::wstring& program, const std::vector<std::wstring>& arguments,
                   const HostRunOptions& options = HostRunOptions());
// The same for zefr_test_host.exe beside this program.
HostRun runTestHost(const std::vector<std::wstring>& arguments, const HostRunOptions& options = HostRunOptions());

// Splits output into lines (exposed for the tests of the format).
std::vector<HostLine> parseHostOutput(const std::string& output);

}  // namespace zefr_test
