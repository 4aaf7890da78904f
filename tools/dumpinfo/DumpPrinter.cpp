/*
 * Turns a parsed minidump and its path into one report string, either text for people or JSON for
 * programs. Both entry points build an image lookup over the given folders and the dump's own, run
 * the triage with it, and then append section after section. Stacks pass through a common step
 * that expands each walked frame into its inlined calls, so a stack has the same frame numbers in
 * both forms. The image lookup is shared state: the module sections tell which files were read for
 * the stacks, so they must come after them. The two forms escape strings differently, as \xNN for
 * people and as JSON literals for programs.
 */
#include "DumpPrinter.h"

#ifdef _WIN32
#include "zefrInterface.h"
#endif

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>

#include "ReportStreams.h"
#include "ThreadIdsFlags.h"
#include "Triage.h"

#ifdef _WIN32
// Checked only on Windows, because the public header is included only there. A changed flag value
// then stops the build instead of giving reports with the wrong meaning.
static_assert(dumpinfo::ThreadIdsWrittenOutOfProcess == ZEFR_THREAD_IDS_WRITTEN_OUT_OF_PROCESS,
              "the reader's copy of the thread ids flags follows the public header");
static_assert(dumpinfo::ThreadIdsTakenFromOutside == ZEFR_THREAD_IDS_TAKEN_FROM_OUTSIDE,
              "the reader's copy of the thread ids flags follows the public header");
#endif

namespace dumpinfo {
namespace {

using minidump::MinidumpFile;
using minidump::toUtf8;

// Appends printf-style text of whatever length: a first pass formats into a small buffer, and only
// a longer result is formatted again straight into the string. No argument may point into out
// itself, since growing the string can move its storage before the second pass reads the
// arguments.
void appendf(std::string& out, const char* format, ...) {
    char buffer[256];
    va_list args;
    va_start(args, format);
    // The first vsnprintf uses up args, so the copy for a second pass has to be made before it.
    va_list again;
    va_copy(again, args);
    int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // vsnprintf returns the full length without the terminator, even when it cut the text. 255
    // characters still fit in the buffer, 256 do not. A negative result, an encoding error,
    // matches neither branch and appends nothing.
    if (length >= static_cast<int>(sizeof buffer)) {
        size_t start = out.size();
        // The extra character is room for the terminator that vsnprintf writes, and the second
        // resize drops it. For 300 characters the string grows by 301 and ends up 300 longer.
        out.resize(start + static_cast<size_t>(length) + 1);
        std::vsnprintf(&out[start], static_cast<size_t>(length) + 1, format, again);
        out.resize(start + static_cast<size_t>(length));
    } else if (length > 0) {
        out.append(buffer, static_cast<size_t>(length));
    }
    va_end(again);
}

std::string hex64(uint64_t value) { return hexAddress(value); }

// "2026-12-22 16:10:00 UTC" for seconds since 1970, without the C runtime's
// time zone rules.
std::string utcText(uint32_t secondsSince1970) {
    // 2026-12-22 is day 20809 since 1970. Adding 719468 counts the days from 1 March of year 0
    // instead, which gives 740277. With years that begin in March, a leap day is the last day of
    // its year and shifts no month.
    int64_t days = secondsSince1970 / 86400;
    uint32_t secondsOfDay = secondsSince1970 % 86400;
    // Civil date from a day count (proleptic Gregorian calendar).
    days += 719468;
    // An era is 400 years, or 146097 days, after which the calendar repeats. Day 740277 lies in
    // era 5, with dayOfEra 9792.
    int64_t era = days / 146097;
    int64_t dayOfEra = days - era * 146097;
    // Takes the leap days out before dividing by 365: one in about four years goes, one a century
    // comes back, and the last day of the era is held in its last year. For 9792 this is (9792 -
    // 6) / 365 = 26.
    int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    // The day within the year that began on 1 March, counted from 0: 9792 - (9490 + 6) = 296.
    int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Five months from March on have 153 days together, and the rounding spreads the 30s and 31s
    // correctly. Day 296 gives index 9, counted from March as 0, and the next line gives day 22.
    int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    // Index 9 becomes December, while 10 and 11 become January and February. Those two belong to
    // the next calendar year, which is why the year gets one more for them: 0 seconds gives index
    // 10 and year 1969 + 1 = 1970.
    int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    char text[40];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02u:%02u:%02u UTC", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day), secondsOfDay / 3600,
                  secondsOfDay / 60 % 60, secondsOfDay % 60);
    return text;
}

// The result is a complete JSON literal with its quotes, so callers must not add their own.
std::string quoted(const std::wstring& text) { return jsonString(toUtf8(text)); }

// A text for people: as it is, but control characters shown as \xNN so that a
// hostile name cannot forge lines of the report.
std::string readableUtf8(const std::string& text) {
    std::string out;
    // The bytes are read as unsigned because a signed char would make those of a multi-byte UTF-8
    // character negative, so below 0x20, and escape them. This way such characters pass through
    // whole.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F)
            appendf(out, "\\x%02x", c);
        else
            out.push_back(static_cast<char>(c));
    }
    return out;
}

std::string readable(const std::wstring& text) { return readableUtf8(toUtf8(text)); }

std::string versionText(uint32_t ms, uint32_t ls) {
    char text[48];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF);
    return text;
}

// {12345678-9ABC-DEF0-1234-56789ABCDEF0} from the GUID's bytes in file order.
std::string guidText(const uint8_t* g) {
    // The first three fields of a GUID are stored little-endian, so their bytes are taken in
    // reverse, and the last eight in order. The bytes 78 56 34 12 BC 9A F0 DE begin the text
    // "{12345678-9ABC-DEF0". The pointer must lead to 16 bytes.
    char text[48];
    std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g[3],
                  g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
    return text;
}

// The key under which a symbol server keeps the PDB: the GUID's 32 digits and the age.
std::string symbolKey(const minidump::CodeViewRecord& record) {
    std::string key;
    // Records of another format have no GUID here, and their 32-bit signature takes its place as
    // eight digits.
    if (record.format == "RSDS") {
        for (char c : guidText(record.guid))
            if (c != '{' && c != '}' && c != '-') key.push_back(c);
    } else {
        appendf(key, "%08X", record.signature);
    }
    // The age is hexadecimal without leading zeros and follows with no separator: signature
    // 0x5A1B2C3D with age 10 gives "5A1B2C3DA".
    appendf(key, "%X", record.age);
    return key;
}

// The numbers are the PROCESSOR_ARCHITECTURE values of the Windows headers. The reports print the
// number beside the name, so an unknown one is not lost.
const char* architectureName(uint16_t architecture) {
    switch (architecture) {
    case 0: return "x86";
    case 5: return "ARM";
    case 6: return "IA64";
    case 9: return "AMD64";
    case 12: return "ARM64";
    default: return "unknown";
    }
}

const char* productTypeName(uint8_t type) {
    switch (type) {
    case 1: return "workstation";
    case 2: return "domain controller";
    case 3: return "server";
    default: return "unknown";
    }
}

// A frame as the report shows it: a frame of the walk, or a call that the
// compiler inlined at its address (listed before it, innermost first).
struct ReportFrame {
    // Borrowed from the vector given to reportFrames, which must stay alive and unchanged as long
    // as the result is used. An inlined call points at the walked frame it was expanded from.
    const StackFrame* walked = nullptr;
    bool inlined = false;
    std::optional<minidump::SourceFrame> source;  // the file and line, where the debug information has them
};

// The source frames of a location; a return address is looked up by the call before it.
std::vector<minidump::SourceFrame> sourceFramesAt(const Location& location, bool returnAddress,
                                                  minidump::ModuleImages& images) {
    // Relative addresses in an image have 32 bits. A larger offset would be cut down by the cast
    // below and look up an unrelated place.
    if (!location.module || location.offset > UINT32_MAX) return {};
    // A return address is the instruction after the call, which may already belong to another line
    // or function. One byte less falls inside the call: 0x1050 is looked up as 0x104F. Offset 0
    // stays as it is, since it would wrap round to 0xFFFFFFFF.
    const uint32_t rva = static_cast<uint32_t>(location.offset) - (returnAddress && location.offset > 0 ? 1 : 0);
    return images.sourceFrames(*location.module, rva);
}

// Expands each walked frame in place and keeps the order of the walk. If three source frames
// belong to one address, the result has two inlined entries and then the walked frame, which takes
// the last source.
std::vector<ReportFrame> reportFrames(const std::vector<StackFrame>& frames, minidump::ModuleImages& images) {
    std::vector<ReportFrame> shown;
    for (const StackFrame& frame : frames) {
        // Only the frame from the context holds the address of the instruction itself; unwound and
        // scanned frames hold return addresses.
        std::vector<minidump::SourceFrame> sources =
            sourceFramesAt(frame.location, frame.origin != minidump::FrameOrigin::Context, images);
        // The addition on the left matters: size() - 1 would wrap round for an empty list. The
        // last source is left out because it belongs to the walked frame.
        for (size_t i = 0; i + 1 < sources.size(); ++i) shown.push_back({&frame, true, sources[i]});
        ReportFrame walked;
        walked.walked = &frame;
        // A source frame may carry a function name alone. The walked frame then gets no source, so
        // no bare "?:0" is printed under it.
        if (!sources.empty() && (sources.back().line != 0 || !sources.back().file.empty()))
            walked.source = sources.back();
        shown.push_back(std::move(walked));
    }
    return shown;
}

// "zefr_demo.exe!helper": an inlined call has a function but no offset of its own.
std::string describeInlined(const Location& location, const std::string& function) {
    // Inlined entries come only from locations that have a module, because sourceFramesAt returns
    // nothing for others.
    const std::string module = location.module ? toUtf8(minidump::baseName(location.module->name)) : "";
    return module + "!" + (function.empty() ? std::string("?") : function);
}

// "FILE:LINE", the file as the compiler named it.
std::string sourceText(const minidump::SourceFrame& source) {
    return (source.file.empty() ? std::string("?") : source.file) + ":" + std::to_string(source.line);
}

// Needs result.context to be set, which formatText checks before it calls this.
void textRegisters(std::string& out, const MinidumpFile& dump, const Triage& result) {
    appendf(out, "\nRegisters of thread %u (from the exception's context)\n", result.threadId);
    const minidump::Amd64Context& c = *result.context;
    // Prints four registers to a row. The comma after appendf joins the line break to the same
    // statement, so both run for each register although the loop has no braces.
    for (size_t i = 0; i < 16; ++i)
        appendf(out, "%s%-3s %s", i % 4 == 0 ? "  " : "  ", minidump::amd64RegisterName(i), hex64(c.gp[i]).c_str()),
            out += (i % 4 == 3) ? "\n" : "";
    // Frame 0 of the stack is the instruction pointer, named when it can be.
    const Location rip = result.stack.empty() ? locate(dump, c.rip) : result.stack.front().location;
    appendf(out, "  rip %s  %s\n", hex64(c.rip).c_str(), readableUtf8(describe(rip)).c_str());
    appendf(out, "  eflags 0x%08x  cs 0x%04x  ss 0x%04x  ds 0x%04x  es 0x%04x  fs 0x%04x  gs 0x%04x  mxcsr 0x%08x\n",
            c.eflags, c.cs, c.ss, c.ds, c.es, c.fs, c.gs, c.mxcsr);
}

// These words are the values of foundBy in the JSON report, so a change here changes its format.
// The text report has its own wording.
const char* originName(minidump::FrameOrigin origin) {
    switch (origin) {
    case minidump::FrameOrigin::Context: return "context";
    case minidump::FrameOrigin::Unwound: return "unwind";
    default: return "scan";
    }
}

void textStack(std::string& out, const ThreadStack& stack, minidump::ModuleImages& images) {
    if (stack.crashing)
        appendf(out,
                "\nStack of thread %u (from the exception's context; callers unwound through the images' unwind "
                "information, or found by scanning the stack where there is none, so those may be stale)\n",
                stack.threadId);
    else
        appendf(out, "\nStack of thread %u (from its own context%s)\n", stack.threadId,
                stack.contextOffStack ? ", whose stack pointer lies outside the thread's stack" : "");
    if (!stack.crashing && stack.walkedOnOtherMemory)
        out += "  (walked on the captured memory that holds that stack pointer, another thread's stack)\n";
    // Numbers are given after the expansion, so #3 here need not be the fourth entry of
    // stack.frames.
    const std::vector<ReportFrame> frames = reportFrames(stack.frames, images);
    for (size_t i = 0; i < frames.size(); ++i) {
        const ReportFrame& shown = frames[i];
        const StackFrame& frame = *shown.walked;
        // An inlined entry has its source set by reportFrames in every case, so it can be
        // dereferenced without a check.
        appendf(out, "  #%-3zu %s  %-40s  ", i, hex64(frame.location.address).c_str(),
                readableUtf8(shown.inlined ? describeInlined(frame.location, shown.source->function)
                                           : describe(frame.location))
                    .c_str());
        // The next entry is the call or function that this one was inlined into. With two inlined
        // calls at #2 and #3 before the walked frame #4, they read "into #3" and "into #4".
        if (shown.inlined)
            appendf(out, "inlined into #%zu\n", i + 1);
        else if (frame.origin == minidump::FrameOrigin::Context)
            out += "instruction pointer\n";
        else if (frame.origin == minidump::FrameOrigin::Unwound)
            appendf(out, "unwound, rsp %s\n", hex64(frame.stackPointer).c_str());
        else
            appendf(out, "scanned at %s\n", hex64(frame.stackAddress()).c_str());
        if (shown.source) appendf(out, "         %s\n", readableUtf8(sourceText(*shown.source)).c_str());
    }
    // Counts the walked frames and not the shown ones, because inlined calls do not use up the
    // limit. A walk that reached the limit is reported as that even if cutShort is set as well.
    if (stack.frames.size() >= minidump::MaximumFrames)
        appendf(out, "  (walk stopped after %zu frames)\n", minidump::MaximumFrames);
    else if (stack.cutShort)
        out += "  (walk stopped: the walks of this dump have done as much as one dump may make them do)\n";
}

void textSystemAndProcess(std::string& out, const MinidumpFile& dump) {
    out += "\nSystem\n";
    if (dump.systemInfo) {
        const minidump::SystemInfo& s = *dump.systemInfo;
        appendf(out, "  processor       %s (architecture %u), level %u, revision 0x%04x, %u processors\n",
                architectureName(s.processorArchitecture), s.processorArchitecture, s.processorLevel,
                s.processorRevision, s.numberOfProcessors);
        appendf(out, "  windows         %u.%u build %u, %s (platform %u, product type %u, suites 0x%04x)\n",
                s.majorVersion, s.minorVersion, s.buildNumber, productTypeName(s.productType), s.platformId,
                s.productType, s.suiteMask);
        if (!s.servicePack.empty()) appendf(out, "  service pack    \"%s\"\n", readable(s.servicePack).c_str());
    } else {
        out += "  (none)\n";
    }
    out += "\nProcess\n";
    if (dump.miscInfo) {
        const minidump::MiscInfo& m = *dump.miscInfo;
        // The bits of flags1 tell which fields were filled in: 1 for the process id, 2 for the
        // times. Without its bit a field is not printed, since a zero there would read as a real
        // value.
        if (m.flags1 & 1) appendf(out, "  process id      %u\n", m.processId);
        if (m.flags1 & 2) {
            appendf(out, "  created         %s\n", utcText(m.processCreateTime).c_str());
            appendf(out, "  cpu time        %u s user, %u s kernel\n", m.processUserTime, m.processKernelTime);
        }
        if ((m.flags1 & 3) == 0) out += "  (no process id or times recorded)\n";
    } else {
        out += "  (none)\n";
    }
}

void textModules(std::string& out, const MinidumpFile& dump, const Triage& result,
                 const minidump::ModuleImages& images) {
    appendf(out, "\nModules (%zu)%s\n", dump.modules.size(), result.fault.module ? ", * holds the fault" : "");
    appendf(out, "  %-18s  %10s  %-15s  %s\n", "base", "size", "version", "name");
    for (const minidump::ModuleEntry& module : dump.modules) {
        std::string version = module.hasVersion ? versionText(module.fileVersionMs, module.fileVersionLs) : "-";
        // Compares addresses, since the fault's location points into dump.modules. The loop must
        // therefore take the entries by reference; a copy would never match, and no module would
        // get the star.
        appendf(out, "%c %s  0x%08x  %-15s  %s\n", &module == result.fault.module ? '*' : ' ',
                hex64(module.base).c_str(), module.size, version.c_str(), readable(module.name).c_str());
        if (module.codeView) {
            const minidump::CodeViewRecord& cv = *module.codeView;
            // Only RSDS records identify the PDB by a GUID. The lambda is called on the spot
            // because appendf needs a string to append to.
            std::string id = cv.format == "RSDS" ? guidText(cv.guid) : ([&] {
                std::string t;
                appendf(t, "signature 0x%08x", cv.signature);
                return t;
            })();
            appendf(out, "      pdb %s  %s  age %u\n", readableUtf8(cv.pdbName).c_str(), id.c_str(), cv.age);
        }
        // What was read for the stacks: the modules that hold none of their frames are not looked for.
        const minidump::ModuleSources sources = images.sources(module);
        if (!sources.image.empty()) appendf(out, "      image %s\n", readable(sources.image).c_str());
        if (!sources.names.empty())
            appendf(out, "      names %s from %s\n", sources.namesKind, readable(sources.names).c_str());
        if (!sources.lines.empty())
            appendf(out, "      lines %s from %s\n", sources.linesReader, readable(sources.lines).c_str());
    }
}
// The dump's own folder, where a user who copies a dump often puts the
// binaries beside it, is searched after the folders given.
minidump::ImageSearch searchWithDumpFolder(minidump::ImageSearch search, const std::wstring& dumpPath) {
    std::wstring folder = minidump::folderOf(dumpPath);
    // A path without a folder, such as a bare file name, means the current directory. An empty
    // entry in the search lists would not say so.
    if (folder.empty()) folder = L".";
    // The parameter is a copy, so adding the folder leaves the caller's options as they were.
    search.moduleDirectories.push_back(folder);
    search.symbolDirectories.push_back(folder);
    return search;
}

}  // namespace

// Returns the text as a JSON literal with its quotes. Bytes from 0x80 up are copied as they are,
// so the input has to be UTF-8 already for the document to be valid.
std::string jsonString(const std::string& utf8) {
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

// The order of the sections matters in one place: the stacks come before the modules, because both
// use the same images object and the modules list what it has read. The dump must outlive the
// triage result, which points into its modules.
std::string formatText(const MinidumpFile& dump, const std::wstring& path, const ReportOptions& options) {
    minidump::ModuleImages images(searchWithDumpFolder(options.images, path));
    Triage result = triage(dump, images);
    const size_t maximumRanges = options.maximumRanges;
    std::string out = summaryLine(dump, result) + "\n";
    if (!result.signature.empty()) out += "Signature: " + readableUtf8(result.signature.text()) + "\n";
    // The fault's address is the instruction itself and no return address, hence the false: it is
    // looked up without stepping back one byte.
    if (result.hasException) {
        // The line of the faulting code: the innermost call, inlined or not.
        const std::vector<minidump::SourceFrame> sources = sourceFramesAt(result.fault, false, images);
        if (!sources.empty()) appendf(out, "Line: %s\n", readableUtf8(sourceText(sources.front())).c_str());
    }
    appendf(out, "File: %s (%llu bytes)\n", readable(path).c_str(), static_cast<unsigned long long>(dump.fileSize));
    if (result.context) textRegisters(out, dump, result);
    // By default only the crashing thread's stack is printed. The JSON report does not look at
    // allThreads and lists the stacks of all of them.
    for (const ThreadStack& stack : result.threadStacks)
        if (stack.crashing || options.allThreads) textStack(out, stack, images);
    textSystemAndProcess(out, dump);
    textModules(out, dump, result, images);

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
        // The name is null for a stream type that the reader does not know; the number in the row
        // still identifies it.
        const char* name = minidump::streamTypeName(stream.type);
        appendf(out, "  %5zu  0x%08x  %-26s  %10u  0x%08x\n", i, stream.type, name ? name : "(unknown)", stream.size,
                stream.rva);
    }

    out += "\nException\n";
    if (dump.exception) {
        const minidump::ExceptionInfo& exception = *dump.exception;
        appendf(out, "  thread          %u\n", exception.threadId);
        appendf(out, "  code            0x%08x%s%s\n", exception.code, result.name ? " " : "",
                result.name ? result.name : "");
        appendf(out, "  flags           0x%08x\n", exception.flags);
        appendf(out, "  address         %s\n", hex64(exception.address).c_str());
        appendf(out, "  parameters      %zu\n", exception.parameters.size());
        for (size_t i = 0; i < exception.parameters.size(); ++i)
            appendf(out, "    [%zu]           %s\n", i, hex64(exception.parameters[i]).c_str());
    } else {
        out += "  (none)\n";
    }

    appendf(out, "\nThreads (%zu)%s\n", dump.threads.size(), result.hasException ? ", * raised the exception" : "");
    appendf(out, "  %10s  %-18s  %10s  %-18s  %-18s\n", "id", "stack start", "stack size", "rip", "rsp");
    for (const minidump::ThreadEntry& thread : dump.threads) {
        // The thread id in the result means a crashing thread only together with an exception, so
        // without one no row is marked.
        bool crashed = result.hasException && thread.threadId == result.threadId;
        appendf(out, "%c %10u  %s  %10u", crashed ? '*' : ' ', thread.threadId, hex64(thread.stackStart).c_str(),
                thread.stackSize);
        // A thread without a readable context keeps its row, which then ends after the stack size.
        if (thread.context)
            appendf(out, "  %s  %s", hex64(thread.context->rip).c_str(), hex64(thread.context->rsp()).c_str());
        out += "\n";
    }

    uint64_t totalMemory = 0;
    // Adds up all the ranges, including those the limit below leaves out of the list. Overlapping
    // ranges count more than once.
    for (const minidump::MemoryRange& range : dump.memory) totalMemory += range.size;
    appendf(out, "\nMemory ranges (%zu, %llu bytes)\n", dump.memory.size(),
            static_cast<unsigned long long>(totalMemory));
    appendf(out, "  %-18s  %-18s\n", "start", "size");
    // With 500 ranges and a limit of 32, 32 lines follow and then "... 468 more". The heading
    // gives 500 either way.
    const size_t listedRanges = dump.memory.size() < maximumRanges ? dump.memory.size() : maximumRanges;
    for (size_t i = 0; i < listedRanges; ++i)
        appendf(out, "  %s  %s\n", hex64(dump.memory[i].start).c_str(), hex64(dump.memory[i].size).c_str());
    if (listedRanges < dump.memory.size())
        appendf(out, "  ... %zu more (--ranges all lists them)\n", dump.memory.size() - listedRanges);

    appendf(out, "\nThread ids stream (0x%08x)\n", minidump::ThreadIdsStreamType);
    if (dump.threadIds) {
        const uint32_t validity = dump.threadIds->validity;
        std::string meaning;
        // The two flags are independent bits. If both are set, the two explanations are joined by
        // "; ", and bits with no explanation here still show in the printed number.
        if ((validity & ThreadIdsWrittenOutOfProcess) != 0)
            meaning = "written by another process: the writer is no thread of this one";
        if ((validity & ThreadIdsTakenFromOutside) != 0)
            meaning += std::string(meaning.empty() ? "" : "; ") +
                       "taken from outside: the crash server's operator asked for it, no thread of this process did";
        appendf(out, "  validity           0x%x%s\n", validity, meaning.empty() ? "" : (" (" + meaning + ")").c_str());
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
    out += formatReportStreamsText(readReportStreams(dump));
    return out;
}

namespace {

// An inlined call has the function the debug information names, and no offset into it.
std::string jsonLocation(const Location& location, const std::string* inlinedFunction = nullptr) {
    // Gives members without braces, so that callers can put them among others in an object of
    // their own.
    std::string out;
    appendf(out, "\"address\": \"%s\", \"module\": ", hex64(location.address).c_str());
    if (location.module)
        appendf(out, "%s, \"offset\": %llu", quoted(location.module->name).c_str(),
                static_cast<unsigned long long>(location.offset));
    else
        out += "null, \"offset\": null";
    // The pointer has three states: null means no inlined call, an empty string an inlined call
    // whose name is not known, and other text its name. The module's offset above still applies to
    // an inlined call; only the function's offset is null.
    if (inlinedFunction)
        out += ", \"function\": " + (inlinedFunction->empty() ? std::string("null") : jsonString(*inlinedFunction)) +
               ", \"functionOffset\": null";
    else if (location.function.empty())
        out += ", \"function\": null, \"functionOffset\": null";
    else
        appendf(out, ", \"function\": %s, \"functionOffset\": %llu", jsonString(location.function).c_str(),
                static_cast<unsigned long long>(location.functionOffset));
    return out;
}

std::string jsonSource(const std::optional<minidump::SourceFrame>& source) {
    // Without a file the line and column are null too, even if a line number is known. The text
    // report shows such a source as "?" with its line.
    if (!source || source->file.empty()) return "\"file\": null, \"line\": null, \"column\": null";
    std::string out = "\"file\": " + jsonString(source->file);
    appendf(out, ", \"line\": %u, \"column\": ", source->line);
    // Column 0 stands for no column and becomes null.
    out += source->column ? std::to_string(source->column) : std::string("null");
    return out;
}

// Frames as a JSON array, one frame to a line at the given indent.
std::string jsonFrames(const std::vector<StackFrame>& walked, minidump::ModuleImages& images, const char* indent) {
    const std::vector<ReportFrame> frames = reportFrames(walked, images);
    std::string out = "[";
    for (size_t i = 0; i < frames.size(); ++i) {
        const ReportFrame& shown = frames[i];
        const StackFrame& frame = *shown.walked;
        out += std::string(i ? ",\n" : "\n") + indent + "{" +
               jsonLocation(frame.location, shown.inlined ? &shown.source->function : nullptr);
        appendf(out, ", \"foundBy\": \"%s\", \"stackPointer\": \"%s\", \"stackAddress\": ", originName(frame.origin),
                hex64(frame.stackPointer).c_str());
        // Only a scanned frame was found at a certain place on the stack. For the others the
        // member is null, so each frame has the same members.
        if (frame.origin == minidump::FrameOrigin::Scanned)
            appendf(out, "\"%s\"", hex64(frame.stackAddress()).c_str());
        else
            out += "null";
        out +=
            ", \"inlined\": " + std::string(shown.inlined ? "true" : "false") + ", " + jsonSource(shown.source) + "}";
    }
    // Sets the closing bracket two columns left of the frames: an indent of four spaces gives two.
    // The indent must be at least two characters long, or the subtraction wraps round. An empty
    // list stays "[]".
    if (!frames.empty()) out += "\n" + std::string(indent, std::strlen(indent) - 2);
    return out + "]";
}

std::string jsonCrash(const MinidumpFile& dump, const Triage& result, minidump::ModuleImages& images) {
    if (!result.hasException) return "null";
    // The line of the faulting code: the innermost call, inlined or not.
    const std::vector<minidump::SourceFrame> sources = sourceFramesAt(result.fault, false, images);
    // With no source frame the empty optional makes jsonSource write its three members as null, so
    // they are present in either case.
    const std::string line =
        jsonSource(sources.empty() ? std::nullopt : std::optional<minidump::SourceFrame>(sources.front()));
    std::string out;
    appendf(out, "{\"threadId\": %u, \"code\": %u, \"name\": %s, %s, %s, \"access\": %s, \"accessAddress\": ",
            result.threadId, result.code, result.name ? jsonString(result.name).c_str() : "null",
            jsonLocation(result.fault).c_str(), line.c_str(),
            result.access ? jsonString(result.access).c_str() : "null");
    // Null means that no address is known. An access at address 0 has a value and is written as an
    // address, so a null pointer access stays distinguishable.
    out += result.accessAddress ? "\"" + hex64(*result.accessAddress) + "\"" : std::string("null");
    if (result.onRequest)
        appendf(out, ", \"onRequest\": true, \"requestKind\": %u, \"requestCode\": %u", result.requestKind,
                result.requestCode);
    else
        out += ", \"onRequest\": false, \"requestKind\": null, \"requestCode\": null";
    out += ", \"summary\": " + jsonString(summaryLine(dump, result)) + "}";
    return out;
}

// {"text": "a | b", "frames": ["a", "b"]}, or null without a signature.
std::string jsonSignature(const minidump::CrashSignature& signature) {
    if (signature.empty()) return "null";
    std::string out = "{\"text\": " + jsonString(signature.text()) + ", \"frames\": [";
    for (size_t i = 0; i < signature.frames.size(); ++i) out += (i ? ", " : "") + jsonString(signature.frames[i]);
    return out + "]}";
}

// Without a context the whole member is null. Addresses and 64-bit registers are strings, because
// a reader that keeps numbers as doubles would lose digits above 2^53; the 32-bit and smaller
// values are plain numbers.
std::string jsonRegisters(const minidump::Amd64Context* c) {
    if (!c) return "null";
    std::string out = "{";
    // Each entry can end with a comma because rip follows after the loop.
    for (size_t i = 0; i < 16; ++i)
        appendf(out, "\"%s\": \"%s\", ", minidump::amd64RegisterName(i), hex64(c->gp[i]).c_str());
    appendf(out,
            "\"rip\": \"%s\", \"eflags\": %u, \"cs\": %u, \"ss\": %u, \"ds\": %u, \"es\": %u, \"fs\": %u, "
            "\"gs\": %u, \"mxcsr\": %u}",
            hex64(c->rip).c_str(), c->eflags, c->cs, c->ss, c->ds, c->es, c->fs, c->gs, c->mxcsr);
    return out;
}

}  // namespace

// Writes the same findings as formatText, with an absent section as null instead of leaving its
// member out. The members are put together by hand, so each section has to end with the comma that
// the next one needs.
std::string formatJson(const MinidumpFile& dump, const std::wstring& path, const ReportOptions& options) {
    minidump::ModuleImages images(searchWithDumpFolder(options.images, path));
    Triage result = triage(dump, images);
    const size_t maximumRanges = options.maximumRanges;
    std::string out = "{\n";
    appendf(out, "  \"formatVersion\": %u,\n", JsonFormatVersion);
    appendf(out, "  \"file\": %s,\n", quoted(path).c_str());
    appendf(out, "  \"fileSize\": %llu,\n", static_cast<unsigned long long>(dump.fileSize));
    out += "  \"summary\": " + jsonString(summaryLine(dump, result)) + ",\n";
    out += "  \"signature\": " + jsonSignature(result.signature) + ",\n";
    out += "  \"crash\": " + jsonCrash(dump, result, images) + ",\n";
    out += "  \"registers\": " + jsonRegisters(result.context) + ",\n";
    // The indent is that of the frames, two steps deeper than the member's name. The thread stacks
    // below sit in objects of an array and pass a wider one.
    out += "  \"stack\": " + jsonFrames(result.stack, images, "    ") + ",\n";
    out += "  \"threadStacks\": [";
    for (size_t i = 0; i < result.threadStacks.size(); ++i) {
        const ThreadStack& stack = result.threadStacks[i];
        appendf(out,
                "%s\n    {\"threadId\": %u, \"crashing\": %s, \"contextOffStack\": %s, \"walkedOnOtherMemory\": %s, "
                "\"cutShort\": %s, \"frames\": ",
                i ? "," : "", stack.threadId, stack.crashing ? "true" : "false",
                stack.contextOffStack ? "true" : "false", stack.walkedOnOtherMemory ? "true" : "false",
                stack.cutShort ? "true" : "false");
        out += jsonFrames(stack.frames, images, "      ") + "}";
    }
    // An empty array closes on the same line; otherwise the bracket goes on a line of its own. The
    // other arrays below do the same.
    out += result.threadStacks.empty() ? "],\n" : "\n  ],\n";

    if (dump.systemInfo) {
        const minidump::SystemInfo& s = *dump.systemInfo;
        appendf(out,
                "  \"system\": {\"processorArchitecture\": %u, \"processorArchitectureName\": \"%s\", "
                "\"processorLevel\": %u, \"processorRevision\": %u, \"numberOfProcessors\": %u, \"productType\": %u, "
                "\"majorVersion\": %u, \"minorVersion\": %u, \"buildNumber\": %u, \"platformId\": %u, "
                "\"suiteMask\": %u, \"servicePack\": ",
                s.processorArchitecture, architectureName(s.processorArchitecture), s.processorLevel,
                s.processorRevision, s.numberOfProcessors, s.productType, s.majorVersion, s.minorVersion, s.buildNumber,
                s.platformId, s.suiteMask);
        out += quoted(s.servicePack) + "},\n";
    } else {
        out += "  \"system\": null,\n";
    }
    if (dump.miscInfo) {
        const minidump::MiscInfo& m = *dump.miscInfo;
        out += "  \"process\": {\"processId\": ";
        // The same bits as in the text report, but an unrecorded value becomes null here. With
        // flags1 equal to 1 the id is a number and the three times are null.
        out += (m.flags1 & 1) ? std::to_string(m.processId) : std::string("null");
        if (m.flags1 & 2)
            appendf(out, ", \"createTime\": %u, \"userTime\": %u, \"kernelTime\": %u}", m.processCreateTime,
                    m.processUserTime, m.processKernelTime);
        else
            out += ", \"createTime\": null, \"userTime\": null, \"kernelTime\": null}";
        out += ",\n";
    } else {
        out += "  \"process\": null,\n";
    }

    appendf(out,
            "  \"header\": {\"signature\": %u, \"version\": %u, \"streamCount\": %u, \"streamDirectoryRva\": %u, "
            "\"checksum\": %u, \"timeDateStamp\": %u, \"flags\": \"%s\"},\n",
            dump.signature, dump.version, dump.streamCount, dump.streamDirectoryRva, dump.checksum, dump.timeDateStamp,
            hex64(dump.flags).c_str());

    out += "  \"streams\": [";
    for (size_t i = 0; i < dump.streams.size(); ++i) {
        const minidump::StreamEntry& stream = dump.streams[i];
        const char* name = minidump::streamTypeName(stream.type);
        appendf(out, "%s\n    {\"type\": %u, \"name\": %s, \"size\": %u, \"rva\": %u}", i ? "," : "", stream.type,
                name ? jsonString(name).c_str() : "null", stream.size, stream.rva);
    }
    out += dump.streams.empty() ? "],\n" : "\n  ],\n";

    // These are the values as the exception stream holds them; what the triage made of them is in
    // "crash" above.
    if (dump.exception) {
        const minidump::ExceptionInfo& exception = *dump.exception;
        appendf(
            out,
            "  \"exception\": {\"threadId\": %u, \"code\": %u, \"flags\": %u, \"address\": \"%s\", \"parameters\": [",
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
        appendf(out, "%s\n    {\"threadId\": %u, \"stackStart\": \"%s\", \"stackSize\": %u, \"teb\": \"%s\", \"rip\": ",
                i ? "," : "", thread.threadId, hex64(thread.stackStart).c_str(), thread.stackSize,
                hex64(thread.teb).c_str());
        // Each branch writes rsp and closes the thread's object, so nothing may be added after it
        // without changing both.
        if (thread.context)
            appendf(out, "\"%s\", \"rsp\": \"%s\"}", hex64(thread.context->rip).c_str(),
                    hex64(thread.context->rsp()).c_str());
        else
            out += "null, \"rsp\": null}";
    }
    out += dump.threads.empty() ? "],\n" : "\n  ],\n";

    out += "  \"modules\": [";
    for (size_t i = 0; i < dump.modules.size(); ++i) {
        const minidump::ModuleEntry& module = dump.modules[i];
        out += i ? ",\n    " : "\n    ";
        appendf(out, "{\"base\": \"%s\", \"size\": %u, \"timeDateStamp\": %u, \"checksum\": %u, \"name\": ",
                hex64(module.base).c_str(), module.size, module.timeDateStamp, module.checksum);
        out += quoted(module.name);
        if (module.hasVersion)
            out += ", \"fileVersion\": \"" + versionText(module.fileVersionMs, module.fileVersionLs) +
                   "\", \"productVersion\": \"" + versionText(module.productVersionMs, module.productVersionLs) + "\"";
        else
            out += ", \"fileVersion\": null, \"productVersion\": null";
        out += ", \"pdb\": ";
        if (module.codeView) {
            const minidump::CodeViewRecord& cv = *module.codeView;
            out += "{\"format\": " + jsonString(cv.format) + ", \"name\": " + jsonString(cv.pdbName) + ", \"guid\": ";
            // The signature is written for either format, while the GUID has meaning only for
            // RSDS. symbolKey is built from whichever of the two applies.
            out += cv.format == "RSDS" ? jsonString(guidText(cv.guid)) : std::string("null");
            appendf(out, ", \"signature\": %u, \"age\": %u, \"symbolKey\": %s}", cv.signature, cv.age,
                    jsonString(symbolKey(cv)).c_str());
        } else {
            out += "null";
        }
        // The files read for the stacks (null for a module that holds none of their frames, or where none was found).
        const minidump::ModuleSources sources = images.sources(module);
        out += ", \"image\": " + (sources.image.empty() ? std::string("null") : quoted(sources.image));
        out += ", \"names\": ";
        out += sources.names.empty()
                   ? std::string("null")
                   : "{\"file\": " + quoted(sources.names) + ", \"kind\": " + jsonString(sources.namesKind) + "}";
        out += ", \"lines\": ";
        out += sources.lines.empty()
                   ? std::string("null")
                   : "{\"file\": " + quoted(sources.lines) + ", \"reader\": " + jsonString(sources.linesReader) + "}";
        out += "}";
    }
    out += dump.modules.empty() ? "],\n" : "\n  ],\n";

    // The full count, while the array below may be shorter. A reader can compare the two to see
    // that the limit cut the list.
    appendf(out, "  \"memoryRangeCount\": %zu,\n", dump.memory.size());
    const size_t listedRanges = dump.memory.size() < maximumRanges ? dump.memory.size() : maximumRanges;
    out += "  \"memory\": [";
    for (size_t i = 0; i < listedRanges; ++i)
        appendf(out, "%s\n    {\"start\": \"%s\", \"size\": \"%s\"}", i ? "," : "", hex64(dump.memory[i].start).c_str(),
                hex64(dump.memory[i].size).c_str());
    // Tests the number listed and not the size of dump.memory, because a limit of 0 leaves the
    // array empty even when there are ranges.
    out += listedRanges == 0 ? "],\n" : "\n  ],\n";

    if (dump.threadIds)
        appendf(out,
                "  \"threadIds\": {\"validity\": %u, \"writtenOutOfProcess\": %s, \"takenFromOutside\": %s, "
                "\"writerThreadId\": %u, \"requestingThreadId\": %u},\n",
                dump.threadIds->validity,
                (dump.threadIds->validity & ThreadIdsWrittenOutOfProcess) != 0 ? "true" : "false",
                (dump.threadIds->validity & ThreadIdsTakenFromOutside) != 0 ? "true" : "false",
                dump.threadIds->writerThreadId, dump.threadIds->requestingThreadId);
    else
        out += "  \"threadIds\": null,\n";

    if (dump.assertion) {
        out += "  \"assertion\": {\"expression\": " + quoted(dump.assertion->expression) +
               ", \"function\": " + quoted(dump.assertion->function) + ", \"file\": " + quoted(dump.assertion->file);
        appendf(out, ", \"line\": %u, \"type\": %u}\n", dump.assertion->line, dump.assertion->type);
    } else {
        // Like the other branch, this ends with a newline and no comma. The pop_back below relies
        // on that newline: it removes the last character without looking at it, so both branches
        // must keep the same ending.
        out += "  \"assertion\": null\n";
    }
    // The report streams' members follow the assertion's line.
    out.pop_back();
    // Nothing here puts a comma after the assertion, so the members that are added have to bring
    // their own in front. The closing brace of the document comes last.
    out += formatReportStreamsJsonMembers(readReportStreams(dump)) + "\n}\n";
    return out;
}

}  // namespace dumpinfo
