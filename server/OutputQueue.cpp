#include "server/OutputQueue.h"

#include <cstdio>

#include "velmor/lumo/Compiler.h"

namespace ZEFR::server {

using velmor::lumo::osdep::CriticalSection;
using velmor::lumo::osdep::CriticalSectionLock;
using velmor::lumo::osdep::UniqueHandle;

namespace {

// Every byte, or as many as the stream takes before it fails. In pieces
// that a console takes in one call, which older consoles limit.
void writeAll(HANDLE stream, const std::string& text) {
    constexpr size_t PieceBytes = 16384;
    size_t done = 0;
    while (done < text.size()) {
        const size_t piece = text.size() - done < PieceBytes ? text.size() - done : PieceBytes;
        DWORD written = 0;
        if (!WriteFile(stream, text.data() + done, static_cast<DWORD>(piece), &written, nullptr) || written == 0)
            return;
        done += written;
    }
}

size_t lineCount(const std::string& text) {
    size_t lines = 0;
    for (char c : text)
        if (c == '\n') ++lines;
    return lines != 0 ? lines : 1;
}

}  // namespace

// What the owner and the writer thread share; the writer keeps it alive for
// as long as it runs, the owner may have let go of it by then.
struct OutputQueue::Shared {
    HANDLE stream = nullptr;
    std::shared_ptr<OutputSink> sink;  // instead of the stream when set
    size_t bound = 0;
    std::string droppedEvent, lineEnd;
    UniqueHandle wake;  // auto-reset: text waits, or the end was asked for

    CriticalSection lock;
    std::string waiting LUMO_GUARDED_BY(lock);
    unsigned long long droppedLines LUMO_GUARDED_BY(lock) = 0;
    bool ending LUMO_GUARDED_BY(lock) = false;

    // Returns whether the text was taken.
    bool take(std::string& text) LUMO_EXCLUDES(lock) {
        CriticalSectionLock hold(lock);
        if (ending) return false;
        // Once text is dropped, everything after it is too until the writer
        // takes what waits: the count then stands exactly where the gap is.
        // A text larger than the bound is taken when nothing waits.
        if (droppedLines != 0 || (!waiting.empty() && waiting.size() + text.size() > bound)) {
            droppedLines += lineCount(text);
            return false;
        }
        waiting += text;
        return true;
    }

    // Moves what waits, and the line about what was dropped after it, into
    // batch. Returns whether the end was asked for.
    bool give(std::string& batch) LUMO_EXCLUDES(lock) {
        CriticalSectionLock hold(lock);
        batch.swap(waiting);
        if (droppedLines != 0) {
            char line[128];
            snprintf(line, sizeof(line), "zefrCrashServer: %s lines=%llu%s", droppedEvent.c_str(), droppedLines,
                     lineEnd.c_str());
            batch += line;
            droppedLines = 0;
        }
        return ending;
    }

    bool enabled() const { return stream != nullptr || sink != nullptr; }
    void put(const std::string& text) {
        if (sink)
            sink->write(text);
        else
            writeAll(stream, text);
    }

    void askForEnd() LUMO_EXCLUDES(lock) {
        CriticalSectionLock hold(lock);
        ending = true;
    }
};

OutputQueue::OutputQueue(HANDLE stream, size_t boundBytes, const char* droppedEvent, const char* lineEnd)
    : shared_(std::make_shared<Shared>()) {
    shared_->stream = stream == INVALID_HANDLE_VALUE ? nullptr : stream;
    shared_->bound = boundBytes;
    shared_->droppedEvent = droppedEvent;
    shared_->lineEnd = lineEnd;
    startWriter();
}

OutputQueue::OutputQueue(std::shared_ptr<OutputSink> sink, size_t boundBytes, const char* droppedEvent,
                         const char* lineEnd)
    : shared_(std::make_shared<Shared>()) {
    shared_->sink = std::move(sink);
    shared_->bound = boundBytes;
    shared_->droppedEvent = droppedEvent;
    shared_->lineEnd = lineEnd;
    startWriter();
}

void OutputQueue::startWriter() {
    if (!shared_->enabled()) return;
    shared_->wake.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!shared_->wake) {
        direct_ = true;
        return;
    }
    auto* handOver = new std::shared_ptr<Shared>(shared_);
    thread_.reset(CreateThread(nullptr, 0, &OutputQueue::writerMain, handOver, 0, nullptr));
    if (!thread_) {
        delete handOver;
        direct_ = true;
    }
}

OutputQueue::~OutputQueue() { end(); }

void OutputQueue::push(std::string text) {
    if (!shared_->enabled() || text.empty()) return;
    if (direct_) {
        // No writer thread could be started: the caller writes, as a
        // program without one would.
        shared_->put(text);
        return;
    }
    if (shared_->take(text)) SetEvent(shared_->wake.get());
}

void OutputQueue::end() {
    if (!thread_) return;
    shared_->askForEnd();
    SetEvent(shared_->wake.get());
}

bool OutputQueue::waitForEnd(DWORD milliseconds) {
    if (!thread_) return true;
    if (WaitForSingleObject(thread_.get(), milliseconds) != WAIT_OBJECT_0) return false;
    thread_.reset();
    return true;
}

DWORD WINAPI OutputQueue::writerMain(void* parameter) {
    std::shared_ptr<Shared> shared = std::move(*static_cast<std::shared_ptr<Shared>*>(parameter));
    delete static_cast<std::shared_ptr<Shared>*>(parameter);
    std::string batch;
    for (;;) {
        WaitForSingleObject(shared->wake.get(), INFINITE);
        // Nothing is pushed after the end was asked for, so this batch is
        // the last one then.
        const bool ending = shared->give(batch);
        // Written without the lock: only this thread ever waits on the stream.
        shared->put(batch);
        batch.clear();
        if (ending) return 0;
    }
}

}  // namespace ZEFR::server
