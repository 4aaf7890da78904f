// The server's log in a file that rolls over: once a line would take it past
// the size limit, FILE becomes FILE.1 (FILE.1 becomes FILE.2, and so on, the
// oldest beyond the kept count going away) and a new FILE starts. Lines are
// never split across two files.
//
// Threads: write() from one thread at a time (the log's writer thread).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "server/OutputQueue.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR::server {

class RollingLogFile : public OutputSink {
public:
    static constexpr uint64_t DefaultLimitBytes = 10u << 20;
    static constexpr unsigned KeptOldFiles = 3;

    RollingLogFile(const std::wstring& path, uint64_t limitBytes) : path_(path), limit_(limitBytes) {}

    // Opens (or creates) the file to see that it can be written; false with
    // the thread's last error when it cannot.
    bool open();
    void write(const std::string& text) override;

private:
    void rollOver();

    const std::wstring path_;
    const uint64_t limit_;
    velmor::lumo::osdep::UniqueHandle file_;
    uint64_t size_ = 0;
};

}  // namespace ZEFR::server
