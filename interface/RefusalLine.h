// One line to the debugger output (OutputDebugStringW) that says why an
// export refused a call: which export, its result code, the rule that
// refused it and the argument that broke the rule. A host developer sees it
// in the debugger, in DebugView or in Wine's +debugstr channel.
//
// The line is built in a bounded buffer on the stack: nothing is allocated
// and no lock is taken, so it is safe in every export, also under the
// interface lock. It is never written on a crash path: refusals of calls
// made inside a host callback, which may run at crash time, write no line.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace ZEFR {

class RefusalLine {
public:
    // "zefrInterface: <export> returned <code name> (0x<code>): "
    RefusalLine(const wchar_t* exportName, HRESULT code) noexcept;
    // The same for an export whose result is no code: "<export> <outcome>: "
    // ("wrote no dump", "sent nothing").
    RefusalLine(const wchar_t* exportName, const wchar_t* outcome) noexcept;
    RefusalLine(const RefusalLine&) = delete;
    RefusalLine& operator=(const RefusalLine&) = delete;

    // The rule that refused the call, as a sentence without a full stop.
    RefusalLine& rule(const wchar_t* text) noexcept;
    // "; Windows error <number>"
    RefusalLine& windowsError(uint32_t error) noexcept;
    // ": <name> = "<text>"" (null shows as null; a long text is cut).
    RefusalLine& argument(const wchar_t* name, const wchar_t* text) noexcept;
    // ": <name> = <decimal> (0x<hex>)"
    RefusalLine& argument(const wchar_t* name, uint64_t value) noexcept;
    // ": <name> = 0x<hex>", for addresses and flag words.
    RefusalLine& hexArgument(const wchar_t* name, uint64_t value) noexcept;

    // Ends the line and writes it; returns the code given at construction.
    HRESULT write() noexcept;

    // The longest line, terminator included; longer ones are cut.
    static constexpr size_t Capacity = 1024;
    // The longest argument text shown; a longer one ends with "...".
    static constexpr size_t ArgumentCharacters = 512;

private:
    void append(const wchar_t* text, size_t limit = static_cast<size_t>(-1)) noexcept;
    void appendHex(uint64_t value, int minimumDigits) noexcept;
    void appendDecimal(uint64_t value) noexcept;

    HRESULT code_;
    size_t length_ = 0;
    wchar_t text_[Capacity];
};

// The name of a result code of the exports ("E_INVALIDARG"), or "HRESULT".
const wchar_t* resultCodeName(HRESULT code) noexcept;

}  // namespace ZEFR
