// Starting zefr_test_host.exe as a child process and reading what it did:
// its exit code (seen from this Windows process), the lines it printed and
// what it wrote to its standard error stream.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

// One output line of the host: an event name and key=value fields.
struct HostLine {
    std::string event;
    std::map<std::string, std::string> fields;

    // The field's value; an empty text when the line has no such field.
    const std::string& operator[](const std::string& key) const;
    bool has(const std::string& key) const { return fields.count(key) != 0; }
    unsigned long long number(const std::string& key) const;
};

struct HostRun {
    DWORD exitCode = 0;
    bool started = false;
    bool timedOut = false;
    std::string output;
    std::string errors;
    std::vector<HostLine> lines;

    std::vector<std::string> eventNames() const;
    std::vector<const HostLine*> all(const std::string& event) const;
    // The first line of that event; null when there is none.
    const HostLine* first(const std::string& event) const;
    size_t count(const std::string& event) const { return all(event).size(); }
    // A readable account of the run for failure messages.
    std::string describe() const;
};

struct HostRunOptions {
    // A host that runs longer is killed and the run reports timedOut. A dump
    // takes seconds, and many times that when many tests write dumps at once
    // on a busy machine; a hang is caught all the same.
    DWORD timeoutMilliseconds = 180000;
    // Run the host under this process as its debugger.
    bool underDebugger = false;
};

HostRun runTestHost(const std::vector<std::wstring>& arguments, const HostRunOptions& options = HostRunOptions());
// The same for any program, given by its full path.
HostRun runProgram(const std::wstring& program, const std::vector<std::wstring>& arguments,
                   const HostRunOptions& options = HostRunOptions());

// Splits the host's output into lines (exposed for the tests of the format).
std::vector<HostLine> parseHostOutput(const std::string& output);

// The full path of a program in the directory of the running executable.
std::wstring programBesideThisOne(const wchar_t* fileName);

std::string narrowText(const std::wstring& text);
std::wstring wideText(const std::string& text);
