#include "DumpPrinter.h"

#include "zefrInterface.h"

#include <cstdarg>
#include <cstdio>

namespace dumpinfo {
namespace {

using minidump::MinidumpFile;
using minidump::toUtf8;

void appendf(std::string& out, const char* format, ...)
{
    char buffer[256];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (length >= static_cast<int>(sizeof buffer)) {
        size_t start = out.size();
        out.resize(start + static_cast<size_t>(length) + 1);
        std::vsnprintf(&out[start], static_cast<size_t>(length) + 1, format, again);
        out.resize(start + static_cast<size_t>(length));
    } else if (length > 0) {
        out.append(buffer, static_cast<size_t>(length));
    }
    va_end(again);
}

std::string hex64(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(value));
    return text;
}

// "2026-12-22 16:10:00 UTC" for seconds since 1970, without the C runtime's
// time zone rules.
std::string utcText(uint32_t secondsSince1970)
{
    int64_t days = secondsSince1970 / 86400;
    uint32_t secondsOfDay = secondsSince1970 % 86400;
    // Civil date from a day count (proleptic Gregorian calendar).
    days += 719468;
    int64_t era = days / 146097;
    int64_t dayOfEra = days - era * 146097;
    int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    char text[40];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02u:%02u:%02u UTC", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day), secondsOfDay / 3600,
                  secondsOfDay / 60 % 60, secondsOfDay % 60);
    return text;
}

std::string quoted(const std::wstring& text)
{
    return jsonString(toUtf8(text));
}

// A text for people: as it is, but control characters shown as \xNN so that a
// hostile name cannot forge lines of the report.
std::string readable(const std::wstring& text)
{
    std::string out;
    for (unsigned char c : toUtf8(text)) {
        if (c < 0x20 || c == 0x7F)
            appendf(out, "\\x%02x", c);
        else
            out.push_back(static_cast<char>(c));
    }
    return out;
}

}  // namespace

std::string jsonString(const std::string& utf8)
{
    std::string out = "\"";
    for (unsigned char c : utf8) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F)
                appendf(out, "\\u%04x", c);
            else
                out.push_back(static_cast<char>(c));
        }
    }
    out += "\"";
    return out;
}

std::string formatText(const MinidumpFile& dump, const std::wstring& path, size_t maximumRanges)
{
    std::string out;
    appendf(out, "File: %s (%llu bytes)\n", readable(path).c_str(), static_cast<unsigned long long>(dump.fileSize));

    out += "\nHeader\n";
    appendf(out, "  signature       0x%08x\n", dump.signature);
    appendf(out, "  version         0x%08x\n", dump.version);
    appendf(out, "  streams         %u, directory at 0x%x\n", dump.streamCount, dump.streamDirectoryRva);
    appendf(out, "  checksum        0x%08x\n", dump.checksum);
    appendf(out, "  time stamp      %u (%s)\n", dump.timeDateStamp, utcText(dump.timeDateStamp).c_str());
    appendf(out, "  flags           %s\n", hex64(dump.flags).c_str());

    appendf(out, "\nStream directory (%zu)\n", dump.streams.size());
    appendf(out, "  %5s  %-10s  %-26s  %10s  %10s\n", "index", "type", "name", "size", "rva");
    for (size_t i = 0; i < dump.streams.size(); ++i) {
        const minidump::StreamEntry& stream = dump.streams[i];
        const char* name = minidump::streamTypeName(stream.type);
        appendf(out, "  %5zu  0x%08x  %-26s  %10u  0x%08x\n", i, stream.type, name ? name : "(unknown)", stream.size,
                stream.rva);
    }

    out += "\nException\n";
    if (dump.exception) {
        const minidump::ExceptionInfo& exception = *dump.exception;
        appendf(out, "  thread          %u\n", exception.threadId);
        appendf(out, "  code            0x%08x\n", exception.code);
        appendf(out, "  flags           0x%08x\n", exception.flags);
        appendf(out, "  address         %s\n", hex64(exception.address).c_str());
        appendf(out, "  parameters      %zu\n", exception.parameters.size());
        for (size_t i = 0; i < exception.parameters.size(); ++i)
            appendf(out, "    [%zu]           %s\n", i, hex64(exception.parameters[i]).c_str());
    } else {
        out += "  (none)\n";
    }

    appendf(out, "\nThreads (%zu)\n", dump.threads.size());
    appendf(out, "  %10s  %-18s  %10s\n", "id", "stack start", "stack size");
    for (const minidump::ThreadEntry& thread : dump.threads)
        appendf(out, "  %10u  %s  %10u\n", thread.threadId, hex64(thread.stackStart).c_str(), thread.stackSize);

    appendf(out, "\nModules (%zu)\n", dump.modules.size());
    appendf(out, "  %-18s  %10s  %s\n", "base", "size", "name");
    for (const minidump::ModuleEntry& module : dump.modules)
        appendf(out, "  %s  0x%08x  %s\n", hex64(module.base).c_str(), module.size, readable(module.name).c_str());

    uint64_t totalMemory = 0;
    for (const minidump::MemoryRange& range : dump.memory)
        totalMemory += range.size;
    appendf(out, "\nMemory ranges (%zu, %llu bytes)\n", dump.memory.size(), static_cast<unsigned long long>(totalMemory));
    appendf(out, "  %-18s  %-18s\n", "start", "size");
    const size_t listedRanges = dump.memory.size() < maximumRanges ? dump.memory.size() : maximumRanges;
    for (size_t i = 0; i < listedRanges; ++i)
        appendf(out, "  %s  %s\n", hex64(dump.memory[i].start).c_str(), hex64(dump.memory[i].size).c_str());
    if (listedRanges < dump.memory.size())
        appendf(out, "  ... %zu more\n", dump.memory.size() - listedRanges);

    appendf(out, "\nThread ids stream (0x%08x)\n", minidump::ThreadIdsStreamType);
    if (dump.threadIds) {
        appendf(out, "  validity           0x%x%s\n", dump.threadIds->validity,
                (dump.threadIds->validity & ZEFR_THREAD_IDS_WRITTEN_OUT_OF_PROCESS) != 0
                    ? " (written by another process: the writer is no thread of this one)"
                    : "");
        appendf(out, "  writer thread      %u\n", dump.threadIds->writerThreadId);
        appendf(out, "  requesting thread  %u\n", dump.threadIds->requestingThreadId);
    } else {
        out += "  (none)\n";
    }

    appendf(out, "\nAssertion stream (0x%08x)\n", minidump::AssertionStreamType);
    if (dump.assertion) {
        appendf(out, "  expression         \"%s\"\n", readable(dump.assertion->expression).c_str());
        appendf(out, "  function           \"%s\"\n", readable(dump.assertion->function).c_str());
        appendf(out, "  file               \"%s\"\n", readable(dump.assertion->file).c_str());
        appendf(out, "  line               %u\n", dump.assertion->line);
        appendf(out, "  type               %u\n", dump.assertion->type);
    } else {
        out += "  (none)\n";
    }
    return out;
}

std::string formatJson(const MinidumpFile& dump, const std::wstring& path)
{
    std::string out = "{\n";
    appendf(out, "  \"file\": %s,\n", quoted(path).c_str());
    appendf(out, "  \"fileSize\": %llu,\n", static_cast<unsigned long long>(dump.fileSize));
    appendf(out,
            "  \"header\": {\"signature\": %u, \"version\": %u, \"streamCount\": %u, \"streamDirectoryRva\": %u, "
            "\"checksum\": %u, \"timeDateStamp\": %u, \"flags\": \"%s\"},\n",
            dump.signature, dump.version, dump.streamCount, dump.streamDirectoryRva, dump.checksum,
            dump.timeDateStamp, hex64(dump.flags).c_str());

    out += "  \"streams\": [";
    for (size_t i = 0; i < dump.streams.size(); ++i) {
        const minidump::StreamEntry& stream = dump.streams[i];
        const char* name = minidump::streamTypeName(stream.type);
        appendf(out, "%s\n    {\"type\": %u, \"name\": %s, \"size\": %u, \"rva\": %u}", i ? "," : "", stream.type,
                name ? jsonString(name).c_str() : "null", stream.size, stream.rva);
    }
    out += dump.streams.empty() ? "],\n" : "\n  ],\n";

    if (dump.exception) {
        const minidump::ExceptionInfo& exception = *dump.exception;
        appendf(out, "  \"exception\": {\"threadId\": %u, \"code\": %u, \"flags\": %u, \"address\": \"%s\", \"parameters\": [",
                exception.threadId, exception.code, exception.flags, hex64(exception.address).c_str());
        for (size_t i = 0; i < exception.parameters.size(); ++i)
            appendf(out, "%s\"%s\"", i ? ", " : "", hex64(exception.parameters[i]).c_str());
        out += "]},\n";
    } else {
        out += "  \"exception\": null,\n";
    }

    out += "  \"threads\": [";
    for (size_t i = 0; i < dump.threads.size(); ++i) {
        const minidump::ThreadEntry& thread = dump.threads[i];
        appendf(out, "%s\n    {\"threadId\": %u, \"stackStart\": \"%s\", \"stackSize\": %u}", i ? "," : "",
                thread.threadId, hex64(thread.stackStart).c_str(), thread.stackSize);
    }
    out += dump.threads.empty() ? "],\n" : "\n  ],\n";

    out += "  \"modules\": [";
    for (size_t i = 0; i < dump.modules.size(); ++i) {
        const minidump::ModuleEntry& module = dump.modules[i];
        out += i ? ",\n    " : "\n    ";
        appendf(out, "{\"base\": \"%s\", \"size\": %u, \"name\": ", hex64(module.base).c_str(), module.size);
        out += quoted(module.name) + "}";
    }
    out += dump.modules.empty() ? "],\n" : "\n  ],\n";

    out += "  \"memory\": [";
    for (size_t i = 0; i < dump.memory.size(); ++i)
        appendf(out, "%s\n    {\"start\": \"%s\", \"size\": \"%s\"}", i ? "," : "", hex64(dump.memory[i].start).c_str(),
                hex64(dump.memory[i].size).c_str());
    out += dump.memory.empty() ? "],\n" : "\n  ],\n";

    if (dump.threadIds)
        appendf(out,
                "  \"threadIds\": {\"validity\": %u, \"writtenOutOfProcess\": %s, \"writerThreadId\": %u, "
                "\"requestingThreadId\": %u},\n",
                dump.threadIds->validity,
                (dump.threadIds->validity & ZEFR_THREAD_IDS_WRITTEN_OUT_OF_PROCESS) != 0 ? "true" : "false",
                dump.threadIds->writerThreadId, dump.threadIds->requestingThreadId);
    else
        out += "  \"threadIds\": null,\n";

    if (dump.assertion) {
        out += "  \"assertion\": {\"expression\": " + quoted(dump.assertion->expression) +
               ", \"function\": " + quoted(dump.assertion->function) + ", \"file\": " + quoted(dump.assertion->file);
        appendf(out, ", \"line\": %u, \"type\": %u}\n", dump.assertion->line, dump.assertion->type);
    } else {
        out += "  \"assertion\": null\n";
    }
    out += "}\n";
    return out;
}

}  // namespace dumpinfo
