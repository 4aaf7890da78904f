/*
 * Runs a program as a child process and turns its standard output into events that a test can look
 * up. runChild fills the ChildResult part of the run first, then parseHostOutput splits the
 * captured text, so the lines are there only once the child has ended or been killed. The lookups
 * scan them in the order they were printed.
 */
#include "tests/support/HostRun.h"

#include <stdlib.h>

#include <sstream>

namespace zefr_test {

const std::string& HostLine::operator[](const std::string& key) const {
    // Static, because the reference returned for a missing field must outlive the call.
    static const std::string empty;
    auto found = fields.find(key);
    return found == fields.end() ? empty : found->second;
}

// Base 0 goes by the prefix: "0x1F" gives 31, "010" gives 8. A missing field gives 0, the same as
// a printed 0.
unsigned long long HostLine::number(const std::string& key) const { return strtoull((*this)[key].c_str(), nullptr, 0); }

std::vector<std::string> HostRun::eventNames() const {
    std::vector<std::string> names;
    for (const HostLine& line : lines) names.push_back(line.event);
    return names;
}

// The pointers lead into this run's own lines, so they dangle once the run is gone or its lines
// change.
std::vector<const HostLine*> HostRun::all(const std::string& event) const {
    std::vector<const HostLine*> found;
    for (const HostLine& line : lines)
        if (line.event == event) found.push_back(&line);
    return found;
}

const HostLine* HostRun::first(const std::string& event) const {
    for (const HostLine& line : lines)
        if (line.event == event) return &line;
    return nullptr;
}

std::vector<HostLine> parseHostOutput(const std::string& output) {
    std::vector<HostLine> lines;
    std::istringstream stream(output);
    std::string text;
    while (std::getline(stream, text)) {
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.empty()) continue;
        HostLine line;
        size_t start = 0;
        bool isEvent = true;
        // The <= lets a line that ends in a tab yield one last empty item; without a further tab,
        // start becomes size + 1 and the loop ends.
        while (start <= text.size()) {
            size_t tab = text.find('\t', start);
            if (tab == std::string::npos) tab = text.size();
            std::string item = text.substr(start, tab - start);
            if (isEvent) {
                line.event = item;
                isEvent = false;
            } else {
                // Only the first equals sign splits: "a=b=c" stores "b=c" under "a". A repeated
                // key keeps its last value.
                size_t equals = item.find('=');
                if (equals == std::string::npos)
                    line.fields[item] = "";
                else
                    line.fields[item.substr(0, equals)] = item.substr(equals + 1);
            }
            start = tab + 1;
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

HostRun runProgram(const std::wstring& program, const std::vector<std::wstring>& arguments,
                   const HostRunOptions& options) {
    ChildOptions childOptions;
    childOptions.underDebugger = options.underDebugger;
    HostRun run;
    static_cast<ChildResult&>(run) = runChild(program, arguments, options.timeoutMilliseconds, childOptions);
    run.lines = parseHostOutput(run.output);
    return run;
}

HostRun runTestHost(const std::vector<std::wstring>& arguments, const HostRunOptions& options) {
    return runProgram(programBesideThisOne(L"zefr_test_host.exe"), arguments, options);
}

}  // namespace zefr_test
