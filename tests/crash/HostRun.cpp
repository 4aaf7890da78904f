/*
 * Starts a child process with its three standard streams redirected, waits for it alone or as its
 * debugger, and turns what it printed into searchable lines. runProgram quotes the arguments,
 * makes the pipes, starts the child and then one reader thread per pipe. Only after the child has
 * ended and the readers are finished are their texts copied into the run and parsed. The process
 * must be created and debugged on the same thread, because Windows delivers debug events only to
 * the thread that started the process.
 */
#include "HostRun.h"

#include "ScopedHandle.h"

#include <stdlib.h>

#include <sstream>

const std::string& HostLine::operator[](const std::string& key) const {
    // Static, so the returned reference stays valid after the call. The lookup uses find, because
    // the map's own operator[] would insert the missing key and cannot be used on a const map.
    static const std::string empty;
    auto found = fields.find(key);
    return found == fields.end() ? empty : found->second;
}

// Base 0 lets the text choose its base: "0x1a" and "26" both give 26. A missing field reads as
// empty text and gives 0, so use has() where the difference matters.
unsigned long long HostLine::number(const std::string& key) const { return strtoull((*this)[key].c_str(), nullptr, 0); }

std::vector<std::string> HostRun::eventNames() const {
    std::vector<std::string> names;
    for (const HostLine& line : lines) names.push_back(line.event);
    return names;
}

// The pointers lead into this run's lines, so they are valid only while the run lives and its
// lines are unchanged.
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

std::string HostRun::describe() const {
    std::ostringstream text;
    // std::hex comes after the two flags and just before the exit code, so an access violation
    // reads as 0xc0000005.
    text << "started " << started << ", timed out " << timedOut << ", exit code 0x" << std::hex << exitCode
         << "\n--- output ---\n"
         << output << "--- errors ---\n"
         << errors;
    return text.str();
}

std::vector<HostLine> parseHostOutput(const std::string& output) {
    std::vector<HostLine> lines;
    std::istringstream stream(output);
    std::string text;
    while (std::getline(stream, text)) {
        // getline cuts at the line feed only; the carriage return of a Windows line end would
        // otherwise stay in the last field's value.
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.empty()) continue;
        HostLine line;
        size_t start = 0;
        bool isEvent = true;
        // With <=, an empty item after a final tab is still visited. Since start moves to tab + 1,
        // the loop ends once the last item has set tab to the text's size.
        while (start <= text.size()) {
            size_t tab = text.find('\t', start);
            if (tab == std::string::npos) tab = text.size();
            std::string item = text.substr(start, tab - start);
            if (isEvent) {
                line.event = item;
                isEvent = false;
            } else {
                // Only the first equals sign separates, so "path=a=b" gives the key "path" and the
                // value "a=b". A key that occurs twice keeps its last value.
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

std::string narrowText(const std::wstring& text) {
    // The conversion call fails for a length of zero, so empty text is answered here. The first
    // call below measures, the second fills; passing the length explicitly keeps a terminator out
    // of the result.
    if (text.empty()) return std::string();
    int size =
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &result[0], size, nullptr, nullptr);
    return result;
}

std::wstring wideText(const std::string& text) {
    if (text.empty()) return std::wstring();
    int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &result[0], size);
    return result;
}

std::wstring programBesideThisOne(const wchar_t* fileName) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
        // A length equal to the buffer size means the path was cut, so the buffer is doubled and
        // the call repeated until there is room to spare.
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    return path.substr(0, path.find_last_of(L"\\/") + 1) + fileName;
}

namespace {

// The quoting that CommandLineToArgvW and the C runtime undo.
void appendQuoted(std::wstring& commandLine, const std::wstring& argument) {
    if (!commandLine.empty()) commandLine += L' ';
    // Backslashes alone need no quotes, as they are literal unless a quote follows. An empty
    // argument must be quoted, or it would vanish from the command line.
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
        commandLine += argument;
        return;
    }
    commandLine += L'"';
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled and one more escapes the quote: one backslash and
        // a quote become three backslashes and a quote. Before any other character they stay as
        // they are.
        if (c == L'"')
            commandLine.append(backslashes * 2 + 1, L'\\');
        else
            commandLine.append(backslashes, L'\\');
        backslashes = 0;
        commandLine += c;
    }
    // Backslashes at the end stand before the closing quote and are doubled, so that "C:\my dir\"
    // does not escape it and swallow the next argument.
    commandLine.append(backslashes * 2, L'\\');
    commandLine += L'"';
}

// Drains one pipe on its own thread. A child that fills a pipe nobody reads blocks in its write,
// so output and errors are read at the same time. The text belongs to the thread until finish()
// has waited for it.
struct PipeReader {
    ScopedHandle readEnd;
    std::string text;
    ScopedHandle thread;

    static DWORD WINAPI readAll(void* parameter) {
        PipeReader* reader = static_cast<PipeReader*>(parameter);
        char buffer[4096];
        DWORD count = 0;
        while (ReadFile(reader->readEnd.get(), buffer, sizeof(buffer), &count, nullptr) && count > 0)
            reader->text.append(buffer, count);
        return 0;
    }

    bool start() {
        // The thread gets this object's address, so the reader must neither move nor be destroyed
        // while the thread runs.
        thread.reset(CreateThread(nullptr, 0, &readAll, this, 0, nullptr));
        return static_cast<bool>(thread);
    }

    // The pipe ends when every writer is gone; a grandchild that inherited it
    // could keep it open, so the wait is bounded and then the read cancelled.
    void finish() {
        if (!thread) return;
        if (WaitForSingleObject(thread.get(), 10000) != WAIT_OBJECT_0) {
            CancelSynchronousIo(thread.get());
            WaitForSingleObject(thread.get(), 5000);
        }
    }
};

// Both ends are created inheritable, then the read end is taken back, so the child receives just
// the end it writes to.
bool makePipe(ScopedHandle& readEnd, ScopedHandle& writeEnd) {
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    if (!CreatePipe(readEnd.put(), writeEnd.put(), &inheritable, 0)) return false;
    // Only the child's end is inherited.
    return SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0) != 0;
}

// Runs the debug loop of a host started with DEBUG_ONLY_THIS_PROCESS until
// it exits or the deadline passes. Exceptions are passed back to the host,
// except the loader's first breakpoint.
void debugUntilExit(HANDLE process, ULONGLONG deadline, bool& timedOut) {
    bool sawLoaderBreakpoint = false;
    for (;;) {
        DEBUG_EVENT event{};
        // The short wait lets the deadline be checked even when the host raises no events.
        if (!WaitForDebugEvent(&event, 100)) {
            if (GetTickCount64() > deadline && !timedOut) {
                timedOut = true;
                TerminateProcess(process, 0xDEAD);
            }
            // A way out if a killed host's exit event never arrives: the process must have ended
            // and five seconds must have passed since the deadline.
            if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0 && GetTickCount64() > deadline + 5000) return;
            continue;
        }
        DWORD status = DBG_CONTINUE;
        switch (event.dwDebugEventCode) {
        // The debugger owns the file handle that comes with this event and with each loaded DLL;
        // unclosed, they would pile up here.
        case CREATE_PROCESS_DEBUG_EVENT: ScopedHandle(event.u.CreateProcessInfo.hFile).reset(); break;
        case LOAD_DLL_DEBUG_EVENT: ScopedHandle(event.u.LoadDll.hFile).reset(); break;
        case EXCEPTION_DEBUG_EVENT:
            if (!sawLoaderBreakpoint && event.u.Exception.ExceptionRecord.ExceptionCode == EXCEPTION_BREAKPOINT) {
                sawLoaderBreakpoint = true;
            } else {
                status = DBG_EXCEPTION_NOT_HANDLED;
            }
            break;
        default: break;
        }
        // The host stays suspended until its event is continued, so even the exit event is
        // continued before the loop returns.
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
        if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) return;
        if (GetTickCount64() > deadline && !timedOut) {
            timedOut = true;
            TerminateProcess(process, 0xDEAD);
        }
    }
}

}  // namespace

HostRun runTestHost(const std::vector<std::wstring>& arguments, const HostRunOptions& options) {
    return runProgram(programBesideThisOne(L"zefr_test_host.exe"), arguments, options);
}

HostRun runProgram(const std::wstring& program, const std::vector<std::wstring>& arguments,
                   const HostRunOptions& options) {
    HostRun run;
    std::wstring commandLine;
    appendQuoted(commandLine, program);
    for (const std::wstring& argument : arguments) appendQuoted(commandLine, argument);

    PipeReader output, errors;
    ScopedHandle outputWrite, errorsWrite;
    if (!makePipe(output.readEnd, outputWrite) || !makePipe(errors.readEnd, errorsWrite)) return run;
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    ScopedHandle input(
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr));

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.get();
    startup.hStdOutput = outputWrite.get();
    startup.hStdError = errorsWrite.get();
    PROCESS_INFORMATION information{};
    DWORD flags = options.underDebugger ? DEBUG_ONLY_THIS_PROCESS : 0;
    // The command line is passed as a writable buffer because CreateProcessW may change it. On
    // failure started stays false and exitCode stays 0, so started is what tells this from a clean
    // exit.
    if (!CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, TRUE, flags, nullptr, nullptr, &startup,
                        &information)) {
        run.errors = "CreateProcessW failed with error " + std::to_string(GetLastError());
        return run;
    }
    run.started = true;
    ScopedHandle process(information.hProcess);
    ScopedHandle thread(information.hThread);
    // The child holds its own copies now; ours would keep the pipes open.
    outputWrite.reset();
    errorsWrite.reset();
    input.reset();
    output.start();
    errors.start();

    ULONGLONG deadline = GetTickCount64() + options.timeoutMilliseconds;
    if (options.underDebugger) {
        debugUntilExit(process.get(), deadline, run.timedOut);
    } else if (WaitForSingleObject(process.get(), options.timeoutMilliseconds) != WAIT_OBJECT_0) {
        run.timedOut = true;
        TerminateProcess(process.get(), 0xDEAD);
    }
    // TerminateProcess only begins the ending, so the exit code is read after another wait; a
    // process still running would report STILL_ACTIVE, 259.
    WaitForSingleObject(process.get(), 10000);
    GetExitCodeProcess(process.get(), &run.exitCode);
    output.finish();
    errors.finish();
    run.output = output.text;
    run.errors = errors.text;
    run.lines = parseHostOutput(run.output);
    return run;
}
