// A program started by a test as a child process. It runs in a job that
// kills it, and whatever it starts, when the object goes, so no child
// outlives its test. The launcher reads its standard output and standard
// error as they come; its standard input is either empty or a pipe the test
// writes to. Every wait has a bound, cut down to the running test's time.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/PipeIo.h"

namespace zefr_test {

struct ChildOptions {
    // The test writes to the child's standard input (else it reads NUL).
    bool writableInput = false;
    // This thread is the child's debugger (DEBUG_ONLY_THIS_PROCESS); the
    // child then runs only while runUntilExit's debug loop runs.
    bool underDebugger = false;
    // No console of its own nor the test's (CREATE_NO_WINDOW).
    bool withoutConsole = false;
    // Standard output and standard error stay unread until startReading():
    // a child whose pipes fill up because nobody reads them.
    bool readLater = false;
};

// What a child that has ended (or was ended) did.
struct ChildResult {
    bool started = false;
    bool timedOut = false;       // killed at the deadline
    DWORD exitCode = 0;          // as GetExitCodeProcess reads it
    std::string output;          // standard output
    std::string errors;          // standard error, or why the child did not start
    ULONGLONG milliseconds = 0;  // from the start to the end

    // A readable account for failure messages.
    std::string describe() const;
};

class ChildProcess {
public:
    // Starts the program (a full path) with the arguments, each quoted as
    // CommandLineToArgvW and the C runtime undo it.
    ChildProcess(const std::wstring& program, const std::vector<std::wstring>& arguments,
                 const ChildOptions& options = ChildOptions());
    // The same with the text after the program name as it is.
    ChildProcess(const std::wstring& program, const std::wstring& argumentText,
                 const ChildOptions& options = ChildOptions());
    // Kills the child (and what it started) if it still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return static_cast<bool>(process_); }
    DWORD processId() const { return processId_; }
    HANDLE process() const { return process_.get(); }

    // Starts reading standard output and standard error (once; at the start
    // unless readLater was asked for).
    void startReading();

    std::string output();
    std::string errors();
    // Waits until the stream holds the text in a whole line and returns that
    // line (without its line end); an empty text when none came within the
    // bound, and a note on the test's output says what was awaited.
    std::string waitForOutputLine(const std::string& text, DWORD bound);
    std::string waitForErrorLine(const std::string& text, DWORD bound);
    // How often the text occurs in the stream so far.
    size_t countInOutput(const std::string& text);
    size_t countInErrors(const std::string& text);

    // Writes to standard input within the bound; false when the child does
    // not take it (or its input is not writable).
    bool writeInput(const std::string& text, DWORD bound = 10000);
    // Ends standard input: the child reads its end.
    void closeInput();

    // Waits for the child's end; false when it still runs after the bound.
    bool waitForExit(DWORD bound);
    // STILL_ACTIVE while it runs.
    DWORD exitCode() const;
    // Ends the child and what it started now.
    void kill(UINT exitCode = 0xDEAD);

    // Waits at most the bound for the end (for a child under this thread's
    // debugger: runs the debug loop, passing every exception back except the
    // loader's first breakpoint), kills it when the bound passes, and waits
    // a little for the rest of its output.
    ChildResult runUntilExit(DWORD bound);

private:
    struct Stream {
        BoundedPipe pipe;
        std::string text;
        bool ended = false;  // the reader is done: no more text comes
        std::thread reader;
    };
    void start(const std::wstring& program, const std::wstring& commandLine, const ChildOptions& options);
    void readInto(Stream& stream);
    std::string waitForLine(Stream& stream, const char* streamName, const std::string& text, DWORD bound);
    size_t count(Stream& stream, const std::string& text);
    void debugUntilExit(ULONGLONG deadline, bool& timedOut);
    void stopReaders(DWORD bound);

    bool underDebugger_ = false;
    UniqueHandle job_;
    UniqueHandle process_;
    DWORD processId_ = 0;
    ULONGLONG startTick_ = 0;
    std::string startError_;
    BoundedPipe input_;
    UniqueHandle stopReading_;
    Stream output_, errors_;
    std::mutex lock_;
    std::condition_variable changed_;
};

// Starts the program, waits at most the bound for its end (killing it then)
// and returns what it did.
ChildResult runChild(const std::wstring& program, const std::vector<std::wstring>& arguments, DWORD bound = 180000,
                     const ChildOptions& options = ChildOptions());

// The same with the text after the program name as it is, for tests of how
// a program takes its command line.
ChildResult runChildWithArgumentText(const std::wstring& program, const std::wstring& argumentText,
                                     DWORD bound = 180000);

// The full path of a program in the folder of the running executable.
std::wstring programBesideThisOne(const wchar_t* fileName);
// That folder, without a trailing backslash.
std::wstring folderOfThisProgram();

// The command line text of the program and arguments.
std::wstring quoteCommandLine(const std::wstring& program, const std::vector<std::wstring>& arguments);

}  // namespace zefr_test
