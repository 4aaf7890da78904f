#include "Triage.h"

#include <cstdio>

namespace dumpinfo {
namespace {

using minidump::MinidumpFile;

// The last part of a module's path, for the summary.
std::string fileName(const std::wstring& path) {
    size_t slash = path.find_last_of(L"\\/");
    return minidump::toUtf8(slash == std::wstring::npos ? path : path.substr(slash + 1));
}

// A return address from the scan points into a module's image past its
// headers (the first page), where the code is.
bool looksLikeReturnAddress(const Location& location) {
    return location.module != nullptr && location.offset >= 0x1000;
}

}  // namespace

const char* exceptionName(uint32_t code) {
    struct Name {
        uint32_t code;
        const char* name;
    };
    static const Name names[] = {
        {0x80000001, "STATUS_GUARD_PAGE_VIOLATION"},
        {0x80000002, "EXCEPTION_DATATYPE_MISALIGNMENT"},
        {0x80000003, "EXCEPTION_BREAKPOINT"},
        {0x80000004, "EXCEPTION_SINGLE_STEP"},
        {0xC0000005, "EXCEPTION_ACCESS_VIOLATION"},
        {0xC0000006, "EXCEPTION_IN_PAGE_ERROR"},
        {0xC0000008, "EXCEPTION_INVALID_HANDLE"},
        {0xC000000D, "STATUS_INVALID_PARAMETER"},
        {0xC0000017, "STATUS_NO_MEMORY"},
        {0xC000001D, "EXCEPTION_ILLEGAL_INSTRUCTION"},
        {0xC0000025, "EXCEPTION_NONCONTINUABLE_EXCEPTION"},
        {0xC0000026, "EXCEPTION_INVALID_DISPOSITION"},
        {0xC000008C, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
        {0xC000008D, "EXCEPTION_FLT_DENORMAL_OPERAND"},
        {0xC000008E, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
        {0xC000008F, "EXCEPTION_FLT_INEXACT_RESULT"},
        {0xC0000090, "EXCEPTION_FLT_INVALID_OPERATION"},
        {0xC0000091, "EXCEPTION_FLT_OVERFLOW"},
        {0xC0000092, "EXCEPTION_FLT_STACK_CHECK"},
        {0xC0000093, "EXCEPTION_FLT_UNDERFLOW"},
        {0xC0000094, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
        {0xC0000095, "EXCEPTION_INT_OVERFLOW"},
        {0xC0000096, "EXCEPTION_PRIV_INSTRUCTION"},
        {0xC00000FD, "EXCEPTION_STACK_OVERFLOW"},
        {0xC0000374, "STATUS_HEAP_CORRUPTION"},
        {0xC0000409, "STATUS_STACK_BUFFER_OVERRUN"},
        {0xC0000417, "STATUS_INVALID_CRUNTIME_PARAMETER"},
        {0xE06D7363, "MSVC C++ exception"},
        {0x20474343, "GCC C++ exception"},
    };
    for (const Name& entry : names)
        if (entry.code == code) return entry.name;
    return nullptr;
}

std::string hexAddress(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(value));
    return text;
}

Location locate(const MinidumpFile& dump, uint64_t address) {
    Location location;
    location.address = address;
    location.module = dump.moduleAt(address);
    if (location.module) location.offset = address - location.module->base;
    return location;
}

std::string describe(const Location& location) {
    if (!location.module) return hexAddress(location.address);
    char offset[24];
    std::snprintf(offset, sizeof offset, "+0x%llx", static_cast<unsigned long long>(location.offset));
    return fileName(location.module->name) + offset;
}

Triage triage(const MinidumpFile& dump) {
    Triage result;
    if (!dump.exception) return result;
    const minidump::ExceptionInfo& exception = *dump.exception;
    result.hasException = true;
    result.threadId = exception.threadId;
    result.code = exception.code;
    result.name = exceptionName(exception.code);
    result.fault = locate(dump, exception.address);
    if ((exception.code == 0xC0000005 || exception.code == 0xC0000006) && exception.parameters.size() >= 2) {
        switch (exception.parameters[0]) {
        case 0: result.access = "reading"; break;
        case 1: result.access = "writing"; break;
        case 8: result.access = "executing"; break;
        default: result.access = "accessing"; break;
        }
        result.accessAddress = exception.parameters[1];
    }
    if (exception.context) result.context = &*exception.context;
    if (dump.threadIds && exception.address == 0 && exception.code <= 0xFFFF && exception.parameters.size() == 1) {
        result.onRequest = true;
        result.requestKind = exception.code;
        result.requestCode = static_cast<uint32_t>(exception.parameters[0]);
        result.name = nullptr;
        // The context was captured on the thread that asked; kinds written on
        // that thread name no requesting thread, only the writer.
        if (result.threadId == 0) result.threadId = dump.threadIds->writerThreadId;
        if (result.context) result.fault = locate(dump, result.context->rip);
    }

    // Frame 0 is the instruction pointer of the exception's context; the rest
    // are the words on the thread's stack, from the stack pointer up, that
    // look like return addresses.
    const minidump::ThreadEntry* thread = dump.thread(result.threadId);
    if (!result.context) return result;
    StackFrame top;
    top.location = locate(dump, result.context->rip);
    top.fromContext = true;
    result.stack.push_back(top);
    if (!thread) return result;
    std::vector<uint8_t> stack = dump.stackBytes(*thread);
    uint64_t rsp = result.context->rsp();
    if (rsp < thread->stackStart || rsp - thread->stackStart >= stack.size()) return result;
    size_t scanned = 0;
    for (uint64_t at = (rsp - thread->stackStart) & ~uint64_t(7); at + 8 <= stack.size(); at += 8) {
        ++scanned;
        uint64_t word = 0;
        for (int i = 7; i >= 0; --i) word = (word << 8) | stack[at + i];
        Location location = locate(dump, word);
        if (!looksLikeReturnAddress(location)) continue;
        StackFrame frame;
        frame.location = location;
        frame.stackAddress = thread->stackStart + at;
        result.stack.push_back(frame);
        if (result.stack.size() > MaximumScannedFrames) break;
    }
    result.stackWordsScanned = scanned;
    return result;
}

std::string summaryLine(const MinidumpFile& dump, const Triage& result) {
    char code[16];
    if (!result.hasException) {
        return "No exception recorded: " + std::to_string(dump.threads.size()) + " threads, " +
               std::to_string(dump.modules.size()) + " modules";
    }
    if (result.onRequest) {
        std::snprintf(code, sizeof code, "0x%08x", result.requestCode);
        return "Dump on request (kind " + std::to_string(result.requestKind) + ", code " + code + ") asked at " +
               describe(result.fault) + " in thread " + std::to_string(result.threadId);
    }
    std::snprintf(code, sizeof code, "0x%08x", result.code);
    std::string line = result.name ? std::string(result.name) + " (" + code + ")" : std::string("exception ") + code;
    if (result.access && result.accessAddress)
        line += std::string(" ") + result.access + " " + hexAddress(*result.accessAddress);
    line += " at " + describe(result.fault);
    if (result.fault.module) line += " (" + hexAddress(result.fault.address) + ")";
    line += " in thread " + std::to_string(result.threadId);
    return line;
}

}  // namespace dumpinfo
