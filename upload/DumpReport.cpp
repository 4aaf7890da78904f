/*
 * Reads from a minidump what an upload needs: the process id and the application, context,
 * breadcrumb and attachment streams. readDumpReport hands the file to readReport, which checks the
 * header, walks the stream directory and passes each wanted stream's bytes to the reader for its
 * type. The readers fill one shared DumpReport and note damage in its problems list instead of
 * failing, so a damaged stream does not cost the others. Sizes, counts and offsets from the file
 * are checked against the bytes actually there before they are used to reach into a stream.
 */
#include "upload/DumpReport.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace ZEFR {
namespace {

const uint32_t kMinidumpSignature = 0x504D444D;  // "MDMP"
const uint32_t kMinidumpVersion = 0xA793;        // the low half of the header's version
const uint32_t kMiscInfoStream = 15;
const uint32_t kMiscProcessIdValid = 0x1;  // MINIDUMP_MISC1_PROCESS_ID
const uint32_t kHeaderBytes = 32;
const uint32_t kDirectoryEntryBytes = 12;
// The system's writer makes a few dozen streams; more is no dump of ours.
const uint32_t kMaxStreams = 4096;
const uint32_t kListHeaderBytes = sizeof(ZEFR_BREADCRUMBS_STREAM);

// A short read counts as a failure, so callers may parse the whole buffer after true. The position
// travels in the OVERLAPPED, which lets the streams be read in any order without seeking first.
bool readAt(HANDLE file, uint64_t offset, void* buffer, DWORD size) {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD read = 0;
    return ReadFile(file, buffer, size, &read, &at) && read == size;
}

// Copies instead of casting the pointer, because a field in a stream may lie at an unaligned
// address. The caller must have made sure that four bytes are there.
uint32_t u32(const uint8_t* bytes) {
    uint32_t value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

uint64_t u64(const uint8_t* bytes) {
    uint64_t value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

// A text field of `units` UTF-16 units at `offset` of a record of `size`
// bytes: up to its NUL, or the whole field when it has none. Empty when the
// field does not lie within the record.
std::wstring textField(const uint8_t* record, size_t size, size_t offset, size_t units) {
    // Dividing the room left, rather than multiplying units, cannot overflow, and offset is tested
    // first so that the subtraction cannot wrap. In a record of 100 bytes, a field of 6 units at
    // offset 90 has room for 5 and comes back empty, not cut.
    if (offset > size || units > (size - offset) / 2) return std::wstring();
    std::wstring text;
    for (size_t i = 0; i < units; ++i) {
        wchar_t unit = static_cast<wchar_t>(record[offset + 2 * i] | (record[offset + 2 * i + 1] << 8));
        if (unit == L'\0') break;
        text += unit;
    }
    return text;
}

// The UTF-16 units of a text field of that many bytes.
constexpr size_t units(size_t bytes) { return bytes / sizeof(wchar_t); }

// The record's own size, bounded by the stream's: the fields beyond it
// belong to no version this reader knows of the record.
size_t recordBytes(const std::vector<uint8_t>& bytes) { return std::min<size_t>(u32(bytes.data()), bytes.size()); }

// Leaves a context in the report on every path. This matters because a dump without one is sent
// without asking, so readReport also calls this with no bytes when the stream is there but cannot
// be read.
void readContext(const std::vector<uint8_t>& bytes, DumpReport& report) {
    ReportContext context;
    // Without its flags the dump cannot say whether consent was asked: it
    // is taken as asked and not given, so nothing private goes unasked.
    if (bytes.size() < offsetof(ZEFR_CONTEXT_STREAM, tagCount)) {
        report.problems.push_back("context: shorter than its header; taken as waiting for consent");
        context.flags = ZEFR_CONTEXT_CONSENT_REQUIRED;
        report.context = context;
        return;
    }
    context.flags = u32(bytes.data() + offsetof(ZEFR_CONTEXT_STREAM, flags));
    // A record that states 40 bytes in a stream of 200 is read as 40 bytes, and one that states
    // 500 as 200.
    const size_t size = recordBytes(bytes);
    // Only noted, not fatal: textField and the tag arithmetic below check their own bounds, so
    // fields beyond the end come back empty.
    if (bytes.size() < sizeof(ZEFR_CONTEXT_STREAM) || size < sizeof(ZEFR_CONTEXT_STREAM))
        report.problems.push_back("context: shorter than its layout; the fields within it are taken");
    if (u32(bytes.data() + offsetof(ZEFR_CONTEXT_STREAM, version)) == 0)
        report.problems.push_back("context: version 0; its fields are taken as version 1's");
    const uint8_t* record = bytes.data();
    context.environment = textField(record, size, offsetof(ZEFR_CONTEXT_STREAM, environment),
                                    units(sizeof(ZEFR_CONTEXT_STREAM::environment)));
    context.release =
        textField(record, size, offsetof(ZEFR_CONTEXT_STREAM, release), units(sizeof(ZEFR_CONTEXT_STREAM::release)));
    context.userId =
        textField(record, size, offsetof(ZEFR_CONTEXT_STREAM, userId), units(sizeof(ZEFR_CONTEXT_STREAM::userId)));
    // A record that ends before environment is taken to have no tags, whatever lies in the stream
    // behind it.
    const uint32_t tagCount =
        size >= offsetof(ZEFR_CONTEXT_STREAM, environment) ? u32(record + offsetof(ZEFR_CONTEXT_STREAM, tagCount)) : 0;
    const size_t tagsStart = offsetof(ZEFR_CONTEXT_STREAM, tags);
    // Counts whole tags only; the comparison keeps the unsigned subtraction from wrapping in a
    // record that ends before its tags. With 5 tags named and room for 3, the problem is noted and
    // 3 are read.
    const size_t tagsThere = size > tagsStart ? (size - tagsStart) / sizeof(ZEFR_TAG) : 0;
    if (tagCount > tagsThere)
        report.problems.push_back("context: " + std::to_string(tagCount) + " tags named, " + std::to_string(tagsThere) +
                                  " there");
    for (size_t i = 0; i < std::min<size_t>(tagCount, tagsThere); ++i) {
        const size_t at = tagsStart + i * sizeof(ZEFR_TAG);
        ReportTag tag;
        tag.key = textField(record, size, at + offsetof(ZEFR_TAG, key), units(sizeof(ZEFR_TAG::key)));
        tag.value = textField(record, size, at + offsetof(ZEFR_TAG, value), units(sizeof(ZEFR_TAG::value)));
        // A tag without a key is dropped without a problem line.
        if (!tag.key.empty()) context.tags.push_back(std::move(tag));
    }
    report.context = std::move(context);
}

// The entries of a list stream (breadcrumbs, attachments): where each starts
// and how many bytes it has, within the stream and the bound.
struct ListEntries {
    // Where the first entry starts, in bytes from the start of the stream.
    size_t first = 0;
    // The distance from one entry to the next, as the stream states it.
    size_t entryBytes = 0;
    size_t count = 0;
};

std::optional<ListEntries> listEntries(const char* what, const std::vector<uint8_t>& bytes, uint32_t bound,
                                       DumpReport& report) {
    if (bytes.size() < kListHeaderBytes) {
        report.problems.push_back(std::string(what) + ": shorter than its header");
        return std::nullopt;
    }
    ListEntries list;
    // Both lists' headers have the same layout.
    list.first = u32(bytes.data() + offsetof(ZEFR_BREADCRUMBS_STREAM, size));
    list.entryBytes = u32(bytes.data() + offsetof(ZEFR_BREADCRUMBS_STREAM, entrySize));
    const uint32_t count = u32(bytes.data() + offsetof(ZEFR_BREADCRUMBS_STREAM, count));
    // A start below the header's size would read header bytes as entries, one past the end would
    // make the subtraction below wrap, and an entry size of 0 would divide by zero.
    if (list.first < kListHeaderBytes || list.first > bytes.size() || list.entryBytes == 0) {
        report.problems.push_back(std::string(what) + ": a damaged header");
        return std::nullopt;
    }
    // Whole entries only. In a stream of 1000 bytes whose entries start at 40 and take 100 each,
    // (1000 - 40) / 100 gives 9; if the header names 12, the list is cut to 9, or to the bound if
    // that is lower.
    const size_t there = (bytes.size() - list.first) / list.entryBytes;
    list.count = std::min<size_t>({count, there, bound});
    // Entries left out only because of the bound add no problem line.
    if (count > there) {
        report.problems.push_back(std::string(what) + ": " + std::to_string(count) + " entries named, " +
                                  std::to_string(there) + " there");
    }
    return list;
}

void readBreadcrumbs(const std::vector<uint8_t>& bytes, DumpReport& report) {
    const auto list = listEntries("breadcrumbs", bytes, kMaxReportBreadcrumbs, report);
    if (!list) return;
    for (size_t i = 0; i < list->count; ++i) {
        // Steps by the size the stream states, not by sizeof(ZEFR_BREADCRUMB), so entries longer
        // or shorter than the known layout still line up.
        const uint8_t* entry = bytes.data() + list->first + i * list->entryBytes;
        const size_t size = list->entryBytes;
        // The time and level are read without a check of their own and need this one. The texts
        // after them are bounded by textField, so an entry that ends within them still counts.
        if (size < offsetof(ZEFR_BREADCRUMB, category)) continue;
        ReportBreadcrumb crumb;
        crumb.time = u64(entry + offsetof(ZEFR_BREADCRUMB, time));
        crumb.level = u32(entry + offsetof(ZEFR_BREADCRUMB, level));
        crumb.category =
            textField(entry, size, offsetof(ZEFR_BREADCRUMB, category), units(sizeof(ZEFR_BREADCRUMB::category)));
        crumb.message =
            textField(entry, size, offsetof(ZEFR_BREADCRUMB, message), units(sizeof(ZEFR_BREADCRUMB::message)));
        report.breadcrumbs.push_back(std::move(crumb));
    }
}

void readAttachments(const std::vector<uint8_t>& bytes, DumpReport& report) {
    const auto list = listEntries("attachments", bytes, kMaxReportAttachments, report);
    if (!list) return;
    for (size_t i = 0; i < list->count; ++i) {
        const uint8_t* entry = bytes.data() + list->first + i * list->entryBytes;
        const size_t size = list->entryBytes;
        // As for breadcrumbs, the numbers must be there in full, while a name or source that does
        // not fit is left empty.
        if (size < offsetof(ZEFR_ATTACHMENT, name)) continue;
        ReportAttachment attachment;
        attachment.size = u64(entry + offsetof(ZEFR_ATTACHMENT, size));
        attachment.outcome = u32(entry + offsetof(ZEFR_ATTACHMENT, outcome));
        attachment.error = u32(entry + offsetof(ZEFR_ATTACHMENT, error));
        attachment.name = textField(entry, size, offsetof(ZEFR_ATTACHMENT, name), units(sizeof(ZEFR_ATTACHMENT::name)));
        attachment.source =
            textField(entry, size, offsetof(ZEFR_ATTACHMENT, source), units(sizeof(ZEFR_ATTACHMENT::source)));
        report.attachments.push_back(std::move(attachment));
    }
}

void readApplication(const std::vector<uint8_t>& bytes, DumpReport& report) {
    // This record is copied as a whole rather than field by field, so a short one is refused
    // entirely. Bytes beyond the known layout are ignored.
    if (bytes.size() < sizeof(ZEFR_APPLICATION_INFORMATION)) {
        report.problems.push_back("application record: shorter than its layout");
        return;
    }
    auto application = std::make_shared<ZEFR_APPLICATION_INFORMATION>();
    std::memcpy(application.get(), bytes.data(), sizeof(ZEFR_APPLICATION_INFORMATION));
    report.application = std::move(application);
}

// The stream's first bytes, at most the bound; nothing when they cannot be read.
std::optional<std::vector<uint8_t>> streamBytes(HANDLE file, const uint8_t* entry) {
    // A directory entry holds the stream's type at 0, its size at 4 and its file offset at 8. The
    // bound limits the memory a stated size can claim; the readers then see the cut stream as its
    // full length and count only the entries that fit.
    const uint32_t size = std::min(u32(entry + 4), kMaxReportStreamBytes);
    std::vector<uint8_t> bytes(size);
    // An empty stream gives an empty vector, not a failed read, and its reader then reports it as
    // too short.
    if (size > 0 && !readAt(file, u32(entry + 8), bytes.data(), size)) return std::nullopt;
    return bytes;
}

// Each early return keeps what was found so far: a file that fails the header check leaves
// isMinidump false, while one whose directory cannot be read is still marked as a minidump, only
// without contents.
void readReport(HANDLE file, DumpReport& report) {
    uint8_t header[kHeaderBytes];
    if (!readAt(file, 0, header, sizeof(header))) return;
    // Only the low 16 bits of the version are compared; the high half may hold anything.
    if (u32(header) != kMinidumpSignature || (u32(header + 4) & 0xFFFF) != kMinidumpVersion) return;
    report.isMinidump = true;
    const uint32_t streams = u32(header + 8);
    // Checked before the allocation below, which it keeps to at most 4096 * 12 = 49152 bytes.
    if (streams == 0 || streams > kMaxStreams) return;
    std::vector<uint8_t> directory(static_cast<size_t>(streams) * kDirectoryEntryBytes);
    if (!readAt(file, u32(header + 12), directory.data(), static_cast<DWORD>(directory.size()))) return;
    // One flag for each type from ZEFR_STREAM_APPLICATION_INFORMATION to ZEFR_STREAM_ATTACHMENTS,
    // indexed by the distance from the first. The array has to grow with that range.
    bool seen[5] = {};
    for (uint32_t i = 0; i < streams; ++i) {
        const uint8_t* entry = directory.data() + static_cast<size_t>(i) * kDirectoryEntryBytes;
        const uint32_t type = u32(entry);
        // Unlike the streams below, a misc stream that proves unusable does not use up its turn:
        // processId stays unset, so a later one may still supply it.
        if (type == kMiscInfoStream && !report.processId) {
            // SizeOfInfo, Flags1, ProcessId: the first version's first three fields.
            if (u32(entry + 4) < 12) continue;
            uint8_t misc[12];
            if (!readAt(file, u32(entry + 8), misc, sizeof(misc))) continue;
            // The record's own size must cover the three fields and stay within the size the
            // directory gives, and its flags must say that the process id is filled in.
            if (u32(misc) < 12 || u32(misc) > u32(entry + 4) || (u32(misc + 4) & kMiscProcessIdValid) == 0) continue;
            report.processId = static_cast<DWORD>(u32(misc + 8));
            continue;
        }
        // Also keeps the index into seen from going below zero, since the types are unsigned.
        if (type < ZEFR_STREAM_APPLICATION_INFORMATION || type > ZEFR_STREAM_ATTACHMENTS) continue;
        // The first stream of each type counts.
        bool& taken = seen[type - ZEFR_STREAM_APPLICATION_INFORMATION];
        if (taken) continue;
        // Set before the stream is read, so a later stream of the same type does not stand in for
        // a first one that is unreadable or damaged.
        taken = true;
        const auto bytes = streamBytes(file, entry);
        if (!bytes) {
            char name[32];
            std::snprintf(name, sizeof(name), "stream 0x%08X", static_cast<unsigned>(type));
            report.problems.push_back(std::string(name) + ": cannot be read");
            // Empty bytes make readContext record consent as required and not given, so the dump
            // is not treated as one that carries no context.
            if (type == ZEFR_STREAM_CONTEXT) readContext(std::vector<uint8_t>(), report);
            continue;
        }
        switch (type) {
        case ZEFR_STREAM_APPLICATION_INFORMATION: readApplication(*bytes, report); break;
        case ZEFR_STREAM_CONTEXT: readContext(*bytes, report); break;
        case ZEFR_STREAM_BREADCRUMBS: readBreadcrumbs(*bytes, report); break;
        case ZEFR_STREAM_ATTACHMENTS: readAttachments(*bytes, report); break;
        default: break;
        }
    }
}

}  // namespace

DumpReport readDumpReport(HANDLE dump) {
    DumpReport report;
    readReport(dump, report);
    // A read at an offset moves a synchronous handle's position too.
    LARGE_INTEGER start = {};
    // Runs whatever readReport found, so a caller that reads the dump from the current position
    // next begins at its first byte.
    SetFilePointerEx(dump, start, nullptr, FILE_BEGIN);
    return report;
}

}  // namespace ZEFR
