/*
 * Runs a child process for a test, feeds its input, collects its output and errors, and ends it
 * when a time bound passes. The constructor makes the pipes and a job, creates the child
 * suspended, puts it in the job and lets it run; two reader threads then append what arrives to
 * the streams' texts. lock_ guards those texts and their end marks, and changed_ wakes whoever
 * waits for a line or for the end. runUntilExit waits for the process first and the readers
 * second, so its result holds the output written up to the exit.
 */
#include "tests/support/ChildProcess.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>

#include "tests/support/Deadline.h"

namespace zefr_test {

namespace {

// How long the rest of a child's output may take once it has ended, and
// how long an ended child's process may take to be gone.
constexpr DWORD OutputAfterExitBound = 10000;
constexpr DWORD KillBound = 10000;

// The quoting that CommandLineToArgvW and the C runtime undo.
void appendQuoted(std::wstring& commandLine, const std::wstring& argument) {
    if (!commandLine.empty()) commandLine += L' ';
    // An empty argument must still be quoted, or it would vanish from the command line and shift
    // those after it.
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
        commandLine += argument;
        return;
    }
    commandLine += L'"';
    // Counts the backslashes not yet written, because their meaning depends on what follows.
    // Before a quote they are doubled and one more escapes the quote, so one backslash and a quote
    // become three backslashes and a quote. Before any other character they are written as they
    // are.
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            commandLine.append(backslashes * 2 + 1, L'\\');
        else
            commandLine.append(backslashes, L'\\');
        backslashes = 0;
        commandLine += c;
    }
    commandLine.append(backslashes * 2, L'\\');
    commandLine += L'"';
}

// The process id keeps test programs that run side by side apart, and the atomic counter does the
// same for pipes within one program.
std::wstring freshPipeName(const wchar_t* role) {
    static std::atomic<unsigned> serial{0};
    return L"\\\\.\\pipe\\zefr-test-child-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(serial++) + L"-" + role;
}

// One standard stream: our end for overlapped I/O, the child's end an
// ordinary inheritable handle. Named pipes rather than CreatePipe, whose
// ends cannot be used with a bound.
bool makeStreamPipe(const wchar_t* role, bool childWrites, BoundedPipe& ours, UniqueHandle& childs, std::string& why) {
    std::wstring name = freshPipeName(role);
    DWORD direction = childWrites ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND;
    // The direction is seen from our side: inbound when the child writes. The first-instance flag
    // makes the call fail if the name is already taken, instead of joining someone else's pipe.
    UniqueHandle server(CreateNamedPipeW(name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr));
    if (!server) {
        why = "CreateNamedPipeW failed with error " + std::to_string(GetLastError());
        return false;
    }
    // Only the child's end is marked inheritable. If the child also inherited our end, closing it
    // here would no longer end the stream.
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    childs.reset(CreateFileW(name.c_str(), childWrites ? GENERIC_WRITE : GENERIC_READ | FILE_WRITE_ATTRIBUTES, 0,
                             &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!childs) {
        why = "CreateFileW of the child's end failed with error " + std::to_string(GetLastError());
        return false;
    }
    ours = BoundedPipe(std::move(server));
    // The child's end has been opened just above, so there is no other party left to wait for.
    PipeResult connected = ours.connect(5000, "the child's end of a standard stream");
    if (!connected.ok()) {
        why = connected.describe();
        return false;
    }
    return true;
}

}  // namespace

std::string ChildResult::describe() const {
    std::ostringstream text;
    text << "started " << started << ", timed out " << timedOut << ", exit code 0x" << std::hex << exitCode << std::dec
         << ", " << milliseconds << " ms\n--- output ---\n"
         << output << "--- errors ---\n"
         << errors;
    return text.str();
}

// The program's own path comes first because a C program expects its name as argument zero.
std::wstring quoteCommandLine(const std::wstring& program, const std::vector<std::wstring>& arguments) {
    std::wstring commandLine;
    appendQuoted(commandLine, program);
    for (const std::wstring& argument : arguments) appendQuoted(commandLine, argument);
    return commandLine;
}

std::wstring folderOfThisProgram() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
        // When the buffer is too small, the call fills it and returns its full size, so only a
        // smaller value proves that the whole path fitted. Otherwise the buffer doubles, from 260
        // to 520 and so on.
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    return path.substr(0, path.find_last_of(L"\\/"));
}

std::wstring programBesideThisOne(const wchar_t* fileName) { return folderOfThisProgram() + L"\\" + fileName; }

// A failed start does not throw: the reason is kept in startError_, and runUntilExit hands it out
// as the result's errors.
ChildProcess::ChildProcess(const std::wstring& program, const std::vector<std::wstring>& arguments,
                           const ChildOptions& options) {
    start(program, quoteCommandLine(program, arguments), options);
}

// The argument text is appended as it stands, without quoting, so a test can pass a command line
// that quoteCommandLine would not produce.
ChildProcess::ChildProcess(const std::wstring& program, const std::wstring& argumentText, const ChildOptions& options) {
    std::wstring commandLine = quoteCommandLine(program, {});
    if (!argumentText.empty()) commandLine += L" " + argumentText;
    start(program, commandLine, options);
}

void ChildProcess::start(const std::wstring& program, const std::wstring& commandLine, const ChildOptions& options) {
    underDebugger_ = options.underDebugger;
    // A manual-reset event stays set, so one signal stops both reader threads.
    stopReading_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    job_.reset(CreateJobObjectW(nullptr, nullptr));
    if (!stopReading_ || !job_) {
        startError_ = "cannot make the event or the job, error " + std::to_string(GetLastError());
        return;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    // Closing the job's last handle ends every process still in it, so descendants of the child do
    // not outlive this object.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits));

    // These locals close when start returns, after the child has inherited its copies. If this
    // process kept them open, the output pipes would still have a writer after the child's exit
    // and the readers would see no end.
    UniqueHandle childOutput, childErrors, childInput;
    if (!makeStreamPipe(L"out", true, output_.pipe, childOutput, startError_) ||
        !makeStreamPipe(L"err", true, errors_.pipe, childErrors, startError_))
        return;
    if (options.writableInput) {
        if (!makeStreamPipe(L"in", false, input_, childInput, startError_)) return;
    } else {
        // Reading from NUL reports the end of input at once, so a child that reads its standard
        // input does not hang.
        SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
        childInput.reset(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                     OPEN_EXISTING, 0, nullptr));
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childInput.get();
    startup.hStdOutput = childOutput.get();
    startup.hStdError = childErrors.get();
    DWORD flags = CREATE_SUSPENDED;
    if (options.underDebugger) flags |= DEBUG_ONLY_THIS_PROCESS;
    if (options.withoutConsole) flags |= CREATE_NO_WINDOW;
    // CreateProcessW may write into the command line it is given, so it gets a copy of its own.
    std::wstring line = commandLine;
    PROCESS_INFORMATION information{};
    if (!CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, TRUE, flags, nullptr, nullptr, &startup,
                        &information)) {
        startError_ = "CreateProcessW failed with error " + std::to_string(GetLastError());
        return;
    }
    UniqueHandle thread(information.hThread);
    process_.reset(information.hProcess);
    processId_ = information.dwProcessId;
    // In the job before it runs, so that nothing it starts escapes it.
    if (!AssignProcessToJobObject(job_.get(), process_.get())) job_.reset();
    // Taken while the child is still suspended, so the measured time covers all of its run.
    startTick_ = GetTickCount64();
    ResumeThread(thread.get());
    // With readLater nothing empties the pipes until startReading is called, and a child that
    // writes more than they hold blocks.
    if (!options.readLater) startReading();
}

void ChildProcess::startReading() {
    // A second call does nothing; assigning to a thread that is still joinable would end the whole
    // program.
    if (!process_ || output_.reader.joinable()) return;
    output_.reader = std::thread([this] { readInto(output_); });
    errors_.reader = std::thread([this] { readInto(errors_); });
}

// The order matters: end the child, close its input, then stop the readers. They use the pipes,
// the lock and the texts of this object and must be joined before those members go.
ChildProcess::~ChildProcess() {
    if (process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) kill();
    input_.reset();
    stopReaders(0);
}

// Runs on a reader thread. The lock is not held during the read, which may last as long as the
// child, but only while the text grows.
void ChildProcess::readInto(Stream& stream) {
    char buffer[4096];
    for (;;) {
        PipeResult got = stream.pipe.read(buffer, sizeof(buffer), INFINITE, "the child's output", stopReading_.get());
        // ERROR_MORE_DATA still delivers bytes, so it counts as data. Any other failure, including
        // the stop event, ends the stream.
        if (!got.ok() && got.error != ERROR_MORE_DATA) break;
        std::lock_guard<std::mutex> hold(lock_);
        stream.text.append(buffer, got.bytes);
        changed_.notify_all();
    }
    std::lock_guard<std::mutex> hold(lock_);
    stream.ended = true;
    changed_.notify_all();
}

// Waits for both streams to end by themselves, for at most two seconds at first. If they do not,
// the job is terminated and the wait goes on for the full bound: with 10000, that is 2 seconds and
// then up to 10 more. With 0 both waits return at once.
void ChildProcess::stopReaders(DWORD bound) {
    if (!output_.reader.joinable() && !errors_.reader.joinable()) return;
    {
        std::unique_lock<std::mutex> hold(lock_);
        auto ended = [this] { return output_.ended && errors_.ended; };
        // What the child started may still hold its output open: that ends
        // with the job.
        if (!changed_.wait_for(hold, std::chrono::milliseconds(bound < 2000 ? bound : 2000), ended) && job_) {
            hold.unlock();
            TerminateJobObject(job_.get(), 0xDEAD);
            hold.lock();
        }
        changed_.wait_for(hold, std::chrono::milliseconds(bound), ended);
    }
    // Releases a read that is still pending, so that the joins below do not wait for a pipe
    // someone keeps open.
    SetEvent(stopReading_.get());
    if (output_.reader.joinable()) output_.reader.join();
    if (errors_.reader.joinable()) errors_.reader.join();
}

// Returns a copy made under the lock, as a reader may still be appending. Later output does not
// show in it.
std::string ChildProcess::output() {
    std::lock_guard<std::mutex> hold(lock_);
    return output_.text;
}

std::string ChildProcess::errors() {
    std::lock_guard<std::mutex> hold(lock_);
    return errors_.text;
}

// Searches the text from its beginning, so a line that arrived before the call is found as well,
// and the same search made twice gives the same line.
std::string ChildProcess::waitForLine(Stream& stream, const char* streamName, const std::string& text, DWORD bound) {
    DWORD within = boundWithinTest(bound);
    std::unique_lock<std::mutex> hold(lock_);
    std::string line;
    auto found = [&] {
        for (size_t at = stream.text.find(text); at != std::string::npos; at = stream.text.find(text, at + 1)) {
            // Widens the match to its whole line. In "ab\r\nready 5\r\n" a search for ready gives
            // begin 4 and end 12; the carriage return is then cut off and "ready 5" remains.
            size_t begin = stream.text.rfind('\n', at);
            begin = begin == std::string::npos ? 0 : begin + 1;
            size_t end = stream.text.find('\n', at);
            if (end == std::string::npos) {
                // The rest of the line may still be on its way, so the wait goes on. Once the
                // stream has ended, a last line without a newline counts as whole.
                if (!stream.ended) return false;  // not whole yet
                end = stream.text.size();
            }
            line = stream.text.substr(begin, end - begin);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
        // An ended stream stops the wait early, with the line left empty, instead of using up the
        // bound.
        return stream.ended;
    };
    changed_.wait_for(hold, std::chrono::milliseconds(within), found);
    if (line.empty())
        std::printf("[ waited   ] %lu ms for a line with \"%s\" on the child's %s: %s\n",
                    static_cast<unsigned long>(within), text.c_str(), streamName,
                    stream.ended ? "it ended without one" : "none came");
    return line;
}

std::string ChildProcess::waitForOutputLine(const std::string& text, DWORD bound) {
    return waitForLine(output_, "standard output", text, bound);
}

std::string ChildProcess::waitForErrorLine(const std::string& text, DWORD bound) {
    return waitForLine(errors_, "standard error", text, bound);
}

size_t ChildProcess::count(Stream& stream, const std::string& text) {
    std::lock_guard<std::mutex> hold(lock_);
    size_t count = 0;
    // Moves on by one character after a match, so overlapping matches count too: aa occurs twice
    // in aaa.
    for (size_t at = stream.text.find(text); at != std::string::npos; at = stream.text.find(text, at + 1)) ++count;
    return count;
}

size_t ChildProcess::countInOutput(const std::string& text) { return count(output_, text); }
size_t ChildProcess::countInErrors(const std::string& text) { return count(errors_, text); }

// True only when the whole text was written; a partial write counts as failure. Needs a child
// started with writableInput, since otherwise there is no pipe to write to.
bool ChildProcess::writeInput(const std::string& text, DWORD bound) {
    PipeResult written =
        input_.write(text.data(), static_cast<DWORD>(text.size()), bound, "the child's standard input");
    if (!written.ok()) std::printf("[ waited   ] %s\n", written.describe().c_str());
    return written.ok() && written.bytes == text.size();
}

// The child then reads the end of its input, which many programs wait for before they finish.
void ChildProcess::closeInput() { input_.reset(); }

bool ChildProcess::waitForExit(DWORD bound) {
    return process_ && WaitForSingleObject(process_.get(), boundWithinTest(bound)) == WAIT_OBJECT_0;
}

DWORD ChildProcess::exitCode() const {
    // A child that is still running, or was not started, gives STILL_ACTIVE, so call this after
    // the exit.
    DWORD code = STILL_ACTIVE;
    if (process_) GetExitCodeProcess(process_.get(), &code);
    return code;
}

void ChildProcess::kill(UINT exitCode) {
    if (!process_) return;
    // start gives the job up if the child could not be put in it. Then only the child itself can
    // be ended, not what it has started.
    if (job_)
        TerminateJobObject(job_.get(), exitCode);
    else
        TerminateProcess(process_.get(), exitCode);
    // A debugged child ends only once its debug loop takes the exit event.
    if (!underDebugger_) WaitForSingleObject(process_.get(), KillBound);
}

// Exceptions are passed back to the child, except the loader's first
// breakpoint.
void ChildProcess::debugUntilExit(ULONGLONG deadline, bool& timedOut) {
    bool sawLoaderBreakpoint = false;
    for (;;) {
        DEBUG_EVENT event{};
        // Waits in steps of 100 ms so that the deadline is checked even when the child raises no
        // events.
        if (!WaitForDebugEvent(&event, 100)) {
            if (GetTickCount64() > deadline && !timedOut) {
                timedOut = true;
                kill();
            }
            // A way out for a process that is gone without its exit event having arrived: five
            // seconds after the deadline the loop gives up on it.
            if (WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0 && GetTickCount64() > deadline + 5000) return;
            continue;
        }
        DWORD status = DBG_CONTINUE;
        switch (event.dwDebugEventCode) {
        // The debugger owns the file handle that comes with this event and with each loaded DLL.
        // Left open, these handles would pile up and keep the files in use.
        case CREATE_PROCESS_DEBUG_EVENT: UniqueHandle(event.u.CreateProcessInfo.hFile).reset(); break;
        case LOAD_DLL_DEBUG_EVENT: UniqueHandle(event.u.LoadDll.hFile).reset(); break;
        case EXCEPTION_DEBUG_EVENT:
            // The system raises one breakpoint when a debugged process starts, and the child has
            // no handler for it. A later breakpoint is the child's own and goes back to it
            // unhandled.
            if (!sawLoaderBreakpoint && event.u.Exception.ExceptionRecord.ExceptionCode == EXCEPTION_BREAKPOINT)
                sawLoaderBreakpoint = true;
            else
                status = DBG_EXCEPTION_NOT_HANDLED;
            break;
        default: break;
        }
        // The child's threads stand still until this call. It also comes before the return on the
        // exit event, since the process cannot finish ending without it.
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
        if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) return;
        if (GetTickCount64() > deadline && !timedOut) {
            // Set before the kill so that it happens once; the loop then runs on until the exit
            // event is taken.
            timedOut = true;
            kill();
        }
    }
}

ChildResult ChildProcess::runUntilExit(DWORD bound) {
    ChildResult result;
    result.started = started();
    if (!result.started) {
        result.errors = startError_;
        return result;
    }
    if (underDebugger_) {
        debugUntilExit(GetTickCount64() + boundWithinTest(bound), result.timedOut);
    } else if (!waitForExit(bound)) {
        result.timedOut = true;
        kill();
    }
    // Under the debugger neither the exit event nor kill waits until the process is really gone.
    // Without this wait the exit code could still read STILL_ACTIVE.
    WaitForSingleObject(process_.get(), KillBound);
    result.milliseconds = GetTickCount64() - startTick_;
    result.exitCode = exitCode();
    // Comes before the texts are copied, so that output still in the pipes when the child ended is
    // included. The time was taken earlier and leaves this wait out.
    stopReaders(OutputAfterExitBound);
    std::lock_guard<std::mutex> hold(lock_);
    result.output = output_.text;
    result.errors = errors_.text;
    return result;
}

ChildResult runChild(const std::wstring& program, const std::vector<std::wstring>& arguments, DWORD bound,
                     const ChildOptions& options) {
    // The child lives as long as this call: its destructor closes the job and so ends whatever the
    // child left running.
    ChildProcess child(program, arguments, options);
    return child.runUntilExit(bound);
}

ChildResult runChildWithArgumentText(const std::wstring& program, const std::wstring& argumentText, DWORD bound) {
    ChildProcess child(program, argumentText);
    return child.runUntilExit(bound);
}

}  // namespace zefr_test
