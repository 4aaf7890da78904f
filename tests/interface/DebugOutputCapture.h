// Collects what this process writes with OutputDebugString while it lives.
//
// OutputDebugStringW raises 0x4001000A (a wide text) on Windows and then,
// when no debugger took it, 0x40010006 (the same text narrowed); Wine raises
// only the narrow one. A vectored handler sees both before any frame does
// and passes them on. lines() gives the wide texts when there were any,
// else the narrow ones, so each line counts once.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace zefr_test {

class DebugOutputCapture {
public:
    DebugOutputCapture() {
        current() = this;
        handle_ = AddVectoredExceptionHandler(1, &DebugOutputCapture::seen);
    }
    ~DebugOutputCapture() {
        if (handle_) RemoveVectoredExceptionHandler(handle_);
        current() = nullptr;
    }
    DebugOutputCapture(const DebugOutputCapture&) = delete;
    DebugOutputCapture& operator=(const DebugOutputCapture&) = delete;

    bool installed() const { return handle_ != nullptr; }
    const std::vector<std::wstring>& lines() const { return wide_.empty() ? narrow_ : wide_; }
    void clear() {
        wide_.clear();
        narrow_.clear();
    }

private:
    static DebugOutputCapture*& current() {
        static DebugOutputCapture* capture = nullptr;
        return capture;
    }
    static LONG CALLBACK seen(EXCEPTION_POINTERS* pointers) {
        const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
        DebugOutputCapture* capture = current();
        if (!capture || record->NumberParameters < 2) return EXCEPTION_CONTINUE_SEARCH;
        // Parameter 0 is the length (with the terminator on Windows), 1 the text.
        size_t length = static_cast<size_t>(record->ExceptionInformation[0]);
        std::vector<std::wstring>* lines = nullptr;
        if (record->ExceptionCode == 0x4001000A) {
            const wchar_t* text = reinterpret_cast<const wchar_t*>(record->ExceptionInformation[1]);
            lines = &capture->wide_;
            lines->emplace_back(text, length);
        } else if (record->ExceptionCode == 0x40010006) {
            const char* text = reinterpret_cast<const char*>(record->ExceptionInformation[1]);
            lines = &capture->narrow_;
            lines->emplace_back(text, text + length);
        }
        while (lines && !lines->back().empty() && lines->back().back() == L'\0') lines->back().pop_back();
        return EXCEPTION_CONTINUE_SEARCH;
    }

    void* handle_ = nullptr;
    std::vector<std::wstring> wide_;
    std::vector<std::wstring> narrow_;
};

}  // namespace zefr_test
