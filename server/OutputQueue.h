// Text for one of the server's streams (its log on standard error, its
// command answers on standard output), written by a thread of its own, so
// that no caller ever waits on the stream: a host that stops reading, or a
// console that stalls, costs lines, never the progress of the thread that
// would resume a frozen client. At most a bound of bytes waits; text that does
// not fit is dropped and counted, and the count is written later, where the
// lost text would have been, as a line of its own:
// "zefrCrashServer: <dropped-event> lines=N".
//
// Threads: push() from any thread; end(), waitForEnd() and the destructor
// from the owner's thread; the writer thread is the queue's own and is the
// only one that writes to the stream.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR::server {

// Where a queue's text goes when it is not a plain stream (a log file that
// rolls over). Called by the queue's writer thread only.
class OutputSink {
public:
    virtual ~OutputSink() = default;
    virtual void write(const std::string& text) = 0;
};

class OutputQueue {
public:
    // stream: not owned; null or invalid discards everything. lineEnd ends
    // the line that tells of dropped text.
    OutputQueue(HANDLE stream, size_t boundBytes, const char* droppedEvent, const char* lineEnd);
    // The same into a sink; null discards everything.
    OutputQueue(std::shared_ptr<OutputSink> sink, size_t boundBytes, const char* droppedEvent, const char* lineEnd);
    // Asks for the end without waiting for it: waitForEnd() first for what
    // waits to be written.
    ~OutputQueue();
    OutputQueue(const OutputQueue&) = delete;
    OutputQueue& operator=(const OutputQueue&) = delete;

    // Whole lines, taken whole or dropped whole. Text that comes after end()
    // is dropped without a count.
    void push(std::string text);

    // Asks the writer to write what waits and stop.
    void end();
    // Waits at most that long for the writer to stop; true when it has. A
    // writer still stuck on its stream keeps what it needs alive by itself.
    bool waitForEnd(DWORD milliseconds);

private:
    struct Shared;
    void startWriter();
    static DWORD WINAPI writerMain(void* parameter);

    std::shared_ptr<Shared> shared_;
    velmor::lumo::osdep::UniqueHandle thread_;
    bool direct_ = false;  // no writer thread: push() writes itself
};

}  // namespace ZEFR::server
