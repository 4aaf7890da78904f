/*
 * Decodes the streams a crash report adds to a minidump (application record, context, breadcrumbs,
 * attachments) and prints them as text or as JSON members. readReportStreams finds the first
 * stream of each type and hands its bytes, wrapped in a bounds-checked StreamBytes, to one reader
 * per type. A reader fills its part of ReportStreams only once the stream's size or header fits
 * the layout; otherwise that part stays unset and a line goes to problems. Both formatters work
 * from the filled ReportStreams alone and print an unset part as "(none)" or null, so reading has
 * to come first.
 */
#include "ReportStreams.h"

#ifdef _WIN32
#include "zefrInterface.h"
#endif

#include <cstdarg>
#include <cstddef>
#include <cstdio>

namespace dumpinfo {

// clang-format off
const ApplicationTextField ApplicationTextFields[11] = {
    {"text32", 32, 260},        {"text552", 552, 1024},     {"text2600", 2600, 1024},
    {"text4648", 4648, 1024},   {"text6696", 6696, 1024},   {"text8744", 8744, 1024},
    {"text10792", 10792, 1024}, {"text12850", 12850, 2048}, {"text16946", 16946, 1024},
    {"text18994", 18994, 260},  {"text19514", 19514, 1024},
};
// clang-format on

namespace {

// The stream layouts of zefrInterface.h, as offsets.
constexpr uint32_t ContextRecordSize = 16 + 2 * (64 + 200 + 128) + 32 * 464;  // 15648
// A key of 32 UTF-16 units (64 bytes) followed by a value of 200 units (400 bytes).
constexpr uint32_t TagSize = 464;
constexpr uint32_t ListHeaderSize = 16;
// 16 bytes of numbers, 32 units of category (64 bytes), then 256 units of message (512 bytes): 16
// + 64 + 512 = 592.
constexpr uint32_t BreadcrumbSize = 592;
// 16 bytes of numbers and two texts of 260 units, 520 bytes each: 16 + 520 + 520 = 1056.
constexpr uint32_t AttachmentSize = 1056;
// The context record has a fixed array of this many tags, used or not; ContextRecordSize counts
// all 32.
constexpr uint32_t MaximumTags = 32;

#ifdef _WIN32
// The readers work with plain offsets, so they also build where zefrInterface.h is not included.
// On Windows these checks stop the build when a checked size, offset or constant there no longer
// equals the number used here.
static_assert(sizeof(ZEFR_APPLICATION_INFORMATION) == ApplicationRecordSize, "the reader's copy of the layout");
static_assert(sizeof(ZEFR_CONTEXT_STREAM) == ContextRecordSize, "the reader's copy of the layout");
static_assert(offsetof(ZEFR_CONTEXT_STREAM, environment) == 16 && offsetof(ZEFR_CONTEXT_STREAM, release) == 144 &&
                  offsetof(ZEFR_CONTEXT_STREAM, userId) == 544 && offsetof(ZEFR_CONTEXT_STREAM, tags) == 800,
              "the reader's copy of the layout");
static_assert(sizeof(ZEFR_TAG) == TagSize && offsetof(ZEFR_TAG, value) == 64, "the reader's copy of the layout");
static_assert(sizeof(ZEFR_BREADCRUMB) == BreadcrumbSize && offsetof(ZEFR_BREADCRUMB, message) == 80,
              "the reader's copy of the layout");
static_assert(sizeof(ZEFR_ATTACHMENT) == AttachmentSize && offsetof(ZEFR_ATTACHMENT, source) == 536,
              "the reader's copy of the layout");
// Both list streams have the same header size, which lets listEntries serve them both.
static_assert(sizeof(ZEFR_BREADCRUMBS_STREAM) == ListHeaderSize && sizeof(ZEFR_ATTACHMENTS_STREAM) == ListHeaderSize,
              "the reader's copy of the layout");
static_assert(ContextSendUserId == ZEFR_CONTEXT_SEND_USER_ID &&
                  ContextSendBreadcrumbs == ZEFR_CONTEXT_SEND_BREADCRUMBS &&
                  ContextConsentRequired == ZEFR_CONTEXT_CONSENT_REQUIRED &&
                  ContextConsentGiven == ZEFR_CONTEXT_CONSENT_GIVEN &&
                  ContextConsentRefused == ZEFR_CONTEXT_CONSENT_REFUSED,
              "the reader's copy of the flags");
static_assert(AttachmentPending == ZEFR_ATTACHMENT_PENDING && AttachmentFailed == ZEFR_ATTACHMENT_FAILED,
              "the reader's copy of the outcomes");
static_assert(ApplicationStreamType == ZEFR_STREAM_APPLICATION_INFORMATION &&
                  AttachmentsStreamType == ZEFR_STREAM_ATTACHMENTS,
              "the reader's copy of the stream types");
#endif

// Adds printf-style text to the end of out. One call adds at most 511 bytes, and anything longer
// is cut there, so text of unbounded length belongs in a plain append instead.
void appendf(std::string& out, const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    // vsnprintf returns the length the whole text would have had, not what it stored. For a
    // 600-byte text it returns 600 while the buffer holds 511 bytes and the terminator, hence the
    // clamp below. An empty result or a negative error value adds nothing.
    int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (length <= 0) return;
    const size_t written = static_cast<size_t>(length);
    out.append(buffer, written < sizeof buffer ? written : sizeof buffer - 1);
}

// One stream's bytes, every read checked against its size.
class StreamBytes {
public:
    // Takes no copy: the bytes have to outlive this object. The readers copy what they need into
    // strings and numbers, so their results don't depend on it.
    StreamBytes(const uint8_t* data, uint32_t size) : data_(data), size_(size) {}
    uint32_t size() const { return size_; }
    // The offset is compared first so that size_ - offset can't wrap around. With 10 bytes, offset
    // 8 and length 4, the test is 4 <= 2 and fails; offset 10 with length 0 passes.
    bool holds(uint64_t offset, uint64_t length) const { return offset <= size_ && length <= size_ - offset; }
    uint8_t u8(uint64_t offset) const { return holds(offset, 1) ? data_[offset] : 0; }
    // Puts the little-endian value together byte by byte, so neither the offset's alignment nor
    // the host's byte order matters. A value that doesn't fit entirely in the stream reads as 0,
    // which callers can't tell from a stored 0; the readers therefore check sizes before they
    // trust a field.
    uint32_t u32(uint64_t offset) const {
        if (!holds(offset, 4)) return 0;
        return static_cast<uint32_t>(data_[offset]) | static_cast<uint32_t>(data_[offset + 1]) << 8 |
               static_cast<uint32_t>(data_[offset + 2]) << 16 | static_cast<uint32_t>(data_[offset + 3]) << 24;
    }
    // The halves are checked separately: if only the low four bytes lie in the stream, the high
    // half counts as 0.
    uint64_t u64(uint64_t offset) const { return u32(offset) | static_cast<uint64_t>(u32(offset + 4)) << 32; }
    // A text field of that many characters, up to its terminator, surrogate
    // pairs joined where wchar_t is 32 bits wide.
    std::wstring text(uint64_t offset, uint32_t characters) const {
        // Stops at the first zero unit, after the given number of units, or at the end of the
        // stream, whichever comes first. A field filled to its last unit therefore needs no
        // terminator.
        std::wstring out;
        for (uint32_t i = 0; i < characters && holds(offset + 2 * i, 2); ++i) {
            uint32_t unit = data_[offset + 2 * i] | static_cast<uint32_t>(data_[offset + 2 * i + 1]) << 8;
            if (unit == 0) break;
            // The test i + 1 < characters keeps a high surrogate in the last place from pairing
            // with the first unit of the next field.
            if (sizeof(wchar_t) == 4 && unit >= 0xD800 && unit < 0xDC00 && i + 1 < characters &&
                holds(offset + 2 * i + 2, 2)) {
                uint32_t low = data_[offset + 2 * i + 2] | static_cast<uint32_t>(data_[offset + 2 * i + 3]) << 8;
                if (low >= 0xDC00 && low < 0xE000) {
                    // For the units D83D DE00: 0x3D << 10 is 0xF400, the low part is 0x200, and
                    // 0x10000 + 0xF400 + 0x200 gives U+1F600. The extra ++i skips the low unit
                    // just used.
                    out.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
                    ++i;
                    continue;
                }
            }
            // Surrogates without a partner land here unchanged, as do all units where wchar_t is
            // 16 bits wide.
            out.push_back(static_cast<wchar_t>(unit));
        }
        return out;
    }

private:
    const uint8_t* data_;
    uint32_t size_;
};

// Later streams of the same type are ignored. The result points into dump.streams and is null when
// the type is absent.
const minidump::StreamEntry* firstStream(const minidump::MinidumpFile& dump, uint32_t type) {
    for (const minidump::StreamEntry& stream : dump.streams)
        if (stream.type == type) return &stream;
    return nullptr;
}

// Zero-padded to 16 digits, so the text is 18 characters long for every value.
std::string hexText(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(value));
    return text;
}

// The record has no size field that is read here, so the stream's own size decides. A longer
// stream is accepted and its extra bytes are ignored.
void readApplication(const StreamBytes& bytes, ReportStreams& out) {
    if (bytes.size() < ApplicationRecordSize) {
        // emplace_back adds an empty string and returns a reference to it, which appendf then
        // fills in place.
        appendf(out.problems.emplace_back(), "the application record stream has %u bytes, not %u", bytes.size(),
                ApplicationRecordSize);
        return;
    }
    ApplicationRecord record;
    for (uint32_t i = 0; i < 16; ++i) record.block0[i] = bytes.u8(i);
    record.value16 = bytes.u32(16);
    record.value24 = bytes.u64(24);
    record.value12840 = bytes.u64(12840);
    record.byte12848 = bytes.u8(12848);
    // Walks the table in order, so texts keeps the table's order, empty fields included. The two
    // lines after the loop rely on that.
    for (const ApplicationTextField& field : ApplicationTextFields) {
        record.texts.emplace_back(field.name, bytes.text(field.offset, field.characters));
    }
    // Index 0 is text32 and index 1 is text552; reordering ApplicationTextFields would silently
    // change the product and version.
    record.product = record.texts[0].second;
    record.version = record.texts[1].second;
    out.application = std::move(record);
}

// The record states its own size in its first four bytes. That size has to cover the known layout
// and fit in the stream; a larger one passes, and only the known part is read.
void readContext(const StreamBytes& bytes, ReportStreams& out) {
    // A stream shorter than four bytes yields 0 here and is then refused by the size check.
    const uint32_t size = bytes.u32(0);
    if (bytes.size() < ContextRecordSize || size < ContextRecordSize || size > bytes.size()) {
        appendf(out.problems.emplace_back(), "the context stream has %u bytes and says %u, not at least %u",
                bytes.size(), size, ContextRecordSize);
        return;
    }
    ReportContext context;
    context.version = bytes.u32(4);
    context.flags = bytes.u32(8);
    uint32_t tagCount = bytes.u32(12);
    // An excessive count is reported but doesn't discard the record: the 32 places that exist are
    // still read.
    if (tagCount > MaximumTags) {
        appendf(out.problems.emplace_back(), "the context stream counts %u tags, more than its %u places", tagCount,
                MaximumTags);
        tagCount = MaximumTags;
    }
    // The fields follow one another without gaps: 16 + 2 * 64 = 144, 144 + 2 * 200 = 544, 544 + 2
    // * 128 = 800, where the tags begin.
    context.environment = bytes.text(16, 64);
    context.release = bytes.text(144, 200);
    context.userId = bytes.text(544, 128);
    for (uint32_t i = 0; i < tagCount; ++i) {
        // The last possible tag, i = 31, starts at 800 + 31 * 464 = 15184 and ends at 15648,
        // exactly ContextRecordSize.
        const uint64_t tag = 800 + static_cast<uint64_t>(i) * TagSize;
        context.tags.push_back({bytes.text(tag, 32), bytes.text(tag + 64, 200)});
    }
    out.context = std::move(context);
}

// A list stream: its header's size, count and entry size, and how many
// entries the stream holds.
bool listEntries(const StreamBytes& bytes, const char* what, uint32_t minimumEntrySize, ReportStreams& out,
                 uint32_t& first, uint32_t& count, uint32_t& entrySize) {
    // On success first, count and entrySize describe entries that all lie within the stream. On
    // failure a problem has been recorded and the three values are not to be used.
    const uint32_t headerSize = bytes.u32(0);
    count = bytes.u32(8);
    entrySize = bytes.u32(12);
    // The minimum entry size also keeps the division below from dividing by zero, and the header
    // check keeps its subtraction from wrapping. Larger headers and entries are accepted, because
    // callers step by the sizes the stream states.
    if (bytes.size() < ListHeaderSize || headerSize < ListHeaderSize || headerSize > bytes.size() ||
        entrySize < minimumEntrySize) {
        appendf(out.problems.emplace_back(),
                "the %s stream's header does not fit its layout (%u bytes, header %u, entries of %u)", what,
                bytes.size(), headerSize, entrySize);
        return false;
    }
    first = headerSize;
    // Whole entries only. A stream of 1200 bytes with a 16-byte header and entries of 592 has room
    // for 1184 / 592 = 2, so a stated count of 3 is reported and lowered to 2.
    const uint64_t room = (bytes.size() - headerSize) / entrySize;
    if (count > room) {
        appendf(out.problems.emplace_back(), "the %s stream counts %u entries but holds %llu", what, count,
                static_cast<unsigned long long>(room));
        count = static_cast<uint32_t>(room);
    }
    return true;
}

// Fixed offsets apply within an entry, but the distance between entries is the stated entrySize,
// so bytes added at an entry's end are skipped.
void readBreadcrumbs(const StreamBytes& bytes, ReportStreams& out) {
    uint32_t first = 0, count = 0, entrySize = 0;
    if (!listEntries(bytes, "breadcrumbs", BreadcrumbSize, out, first, count, entrySize)) return;
    std::vector<ReportBreadcrumb> breadcrumbs;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t at = first + static_cast<uint64_t>(i) * entrySize;
        breadcrumbs.push_back({bytes.u64(at), bytes.u32(at + 8), bytes.text(at + 16, 32), bytes.text(at + 80, 256)});
    }
    // Set even when there are no entries: the formatters tell an empty list from a stream that is
    // absent or was refused.
    out.breadcrumbs = std::move(breadcrumbs);
}

void readAttachments(const StreamBytes& bytes, ReportStreams& out) {
    uint32_t first = 0, count = 0, entrySize = 0;
    if (!listEntries(bytes, "attachments", AttachmentSize, out, first, count, entrySize)) return;
    std::vector<ReportAttachment> attachments;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t at = first + static_cast<uint64_t>(i) * entrySize;
        // The braces fill the members by position, so these reads have to stay in the order in
        // which ReportAttachment takes them.
        attachments.push_back({bytes.u64(at), bytes.u32(at + 8), bytes.u32(at + 12), bytes.text(at + 16, 260),
                               bytes.text(at + 536, 260)});
    }
    out.attachments = std::move(attachments);
}

// Keeps a stored text on one line between the quotes of the text report: control bytes, DEL and
// the quote become \x and two digits, so a line feed shows as \x0a. Backslashes pass unchanged.
std::string readable(const std::wstring& text) {
    std::string out;
    for (char byte : minidump::toUtf8(text)) {
        // Without the cast, a UTF-8 byte such as 0xC3 would be negative where char is signed, fall
        // below 0x20 and be escaped. Bytes from 0x80 up have to pass whole to keep multi-byte
        // characters intact.
        const unsigned char c = static_cast<unsigned char>(byte);
        if (c < 0x20 || c == 0x7F || c == '"')
            appendf(out, "\\x%02x", c);
        else
            out.push_back(static_cast<char>(c));
    }
    return out;
}

// Returns the literal with its quotes. Callers append it with + rather than through appendf, so
// its length isn't limited by that function's buffer.
std::string json(const std::wstring& text) {
    std::string out = "\"";
    for (char byte : minidump::toUtf8(text)) {
        const unsigned char c = static_cast<unsigned char>(byte);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7F) {
            appendf(out, "\\u%04x", c);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

// Widens each byte to one character, which is right for ASCII only. The callers here pass field
// names, times, level and outcome names and problem lines, all ASCII.
std::string json(const std::string& ascii) { return json(std::wstring(ascii.begin(), ascii.end())); }

}  // namespace

// Problems are collected in the order of the reader table. A stream that can't be read doesn't
// keep the following ones from being read.
ReportStreams readReportStreams(const minidump::MinidumpFile& dump) {
    ReportStreams out;
    struct Reader {
        uint32_t type;
        void (*read)(const StreamBytes&, ReportStreams&);
    };
    const Reader readers[] = {{ApplicationStreamType, &readApplication},
                              {ContextStreamType, &readContext},
                              {BreadcrumbsStreamType, &readBreadcrumbs},
                              {AttachmentsStreamType, &readAttachments}};
    for (const Reader& reader : readers) {
        const minidump::StreamEntry* stream = firstStream(dump, reader.type);
        // An absent stream is no problem; its part merely stays unset.
        if (!stream) continue;
        // The parser checked that every stream lies in the file.
        if (static_cast<uint64_t>(stream->rva) + stream->size > dump.content.size()) {
            appendf(out.problems.emplace_back(), "stream 0x%08x lies outside the file", reader.type);
            continue;
        }
        reader.read(StreamBytes(dump.content.data() + stream->rva, stream->size), out);
    }
    return out;
}

// Worked example for the value 0: days is -134774, then 584694 after the shift; era 4, dayOfEra
// 306, yearOfEra 0, dayOfYear 306, monthIndex 10. That gives day 1, month 1 and year 0 + 1600 + 1,
// so 1601-01-01 00:00:00.000 UTC.
std::string fileTimeText(uint64_t fileTime) {
    // 100-ns units since 1601-01-01; 11644473600 s lie between it and 1970.
    const uint64_t milliseconds = fileTime / 10000;
    const uint64_t seconds = milliseconds / 1000;
    int64_t days = static_cast<int64_t>(seconds / 86400) - 134774;  // days from 1970-01-01
    const uint32_t secondsOfDay = static_cast<uint32_t>(seconds % 86400);
    // Civil date from a day count (proleptic Gregorian calendar).
    days += 719468;
    // An era is 400 years, or 146097 days, after which the calendar repeats.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    // Takes out the leap days before dividing by 365. On an era's last day, 146096, this is
    // (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would be 400, one year too
    // many.
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months counted from March as 0: each run of five from there has 153 days, which this integer
    // formula spreads as 31, 30, 31, 30, 31.
    const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    const int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    const int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    // January and February close the March-based year, so they belong to the next calendar year.
    const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    char text[96];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02u:%02u:%02u.%03u UTC", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day), secondsOfDay / 3600,
                  secondsOfDay / 60 % 60, secondsOfDay % 60, static_cast<unsigned>(milliseconds % 1000));
    return text;
}

// The level is the index into names, so the bound has to grow with the list. Unknown values keep
// their number: 7 becomes "level 7".
std::string breadcrumbLevelName(uint32_t level) {
    static const char* const names[] = {"debug", "info", "warning", "error", "fatal"};
    if (level < 5) return names[level];
    return "level " + std::to_string(level);
}

// Indexed by the stored outcome, with the same fallback as breadcrumbLevelName: 9 becomes "outcome
// 9".
std::string attachmentOutcomeName(uint32_t outcome) {
    static const char* const names[] = {"copied", "cut short", "failed", "pending"};
    if (outcome < 4) return names[outcome];
    return "outcome " + std::to_string(outcome);
}

std::string contextFlagsText(uint32_t flags) {
    std::string out;
    // Puts the separator before every part but the first, so the order of the tests below is the
    // order in the text.
    auto add = [&](const char* text) { out += (out.empty() ? "" : ", ") + std::string(text); };
    if (flags & ContextSendUserId) add("user id may be sent");
    if (flags & ContextSendBreadcrumbs) add("breadcrumbs may be sent");
    if (flags & ContextConsentRequired) add("consent required");
    if (flags & ContextConsentGiven) add("consent given");
    if (flags & ContextConsentRefused) add("consent refused");
    // Bits without a name here are shown in hexadecimal rather than dropped. A newly named flag
    // has to join this mask too, or it would be listed twice.
    const uint32_t others = flags & ~(ContextSendUserId | ContextSendBreadcrumbs | ContextConsentRequired |
                                      ContextConsentGiven | ContextConsentRefused);
    if (others != 0) {
        char text[40];
        std::snprintf(text, sizeof text, "unknown bits 0x%x", others);
        add(text);
    }
    // Reached with an empty text only when flags is 0, since any set bit adds a part.
    return out.empty() ? "nothing personal may be sent, no consent required" : out;
}

// Prints all four headings whether or not their streams were read, then the problems of all
// streams together at the end.
std::string formatReportStreamsText(const ReportStreams& streams) {
    std::string out;
    appendf(out, "\nApplication record stream (0x%08x)\n", ApplicationStreamType);
    if (streams.application) {
        for (const auto& text : streams.application->texts) {
            // Empty texts are left out here, while the JSON members list every field.
            if (text.second.empty()) continue;
            // Only the first two fields get a descriptive label; the others appear under their
            // table names.
            const char* label = text.first == "text32"    ? "product"
                                : text.first == "text552" ? "version"
                                                          : text.first.c_str();
            appendf(out, "  %-18s \"%s\"\n", label, readable(text.second).c_str());
        }
        appendf(out, "  %-18s %u\n", "value16", streams.application->value16);
        appendf(out, "  %-18s %s\n", "value24", hexText(streams.application->value24).c_str());
        appendf(out, "  %-18s %s\n", "value12840", hexText(streams.application->value12840).c_str());
        appendf(out, "  %-18s %u\n", "byte12848", streams.application->byte12848);
    } else {
        out += "  (none)\n";
    }

    appendf(out, "\nContext stream (0x%08x)\n", ContextStreamType);
    if (streams.context) {
        const ReportContext& context = *streams.context;
        appendf(out, "  %-18s \"%s\"\n", "environment", readable(context.environment).c_str());
        appendf(out, "  %-18s \"%s\"\n", "release", readable(context.release).c_str());
        // The flag decides, not the content: a permitted but empty user id prints as "", a
        // withheld one as a note.
        if (context.flags & ContextSendUserId)
            appendf(out, "  %-18s \"%s\"\n", "user id", readable(context.userId).c_str());
        else
            appendf(out, "  %-18s (not allowed to be sent, not written)\n", "user id");
        appendf(out, "  %-18s 0x%x (%s)\n", "flags", context.flags, contextFlagsText(context.flags).c_str());
        appendf(out, "  %-18s %zu\n", "tags", context.tags.size());
        for (const ReportTag& tag : context.tags)
            appendf(out, "    \"%s\" = \"%s\"\n", readable(tag.key).c_str(), readable(tag.value).c_str());
    } else {
        out += "  (none)\n";
    }

    appendf(out, "\nBreadcrumbs stream (0x%08x), oldest first\n", BreadcrumbsStreamType);
    if (streams.breadcrumbs) {
        // An empty list is put down to the missing permission only when a context was read and its
        // flag is clear. Without a context the reason is unknown, so it says "(empty)".
        if (streams.breadcrumbs->empty())
            out += streams.context && !(streams.context->flags & ContextSendBreadcrumbs)
                       ? "  (not allowed to be sent, not written)\n"
                       : "  (empty)\n";
        for (const ReportBreadcrumb& breadcrumb : *streams.breadcrumbs)
            appendf(out, "  %s  %-7s  %-12s  \"%s\"\n", fileTimeText(breadcrumb.time).c_str(),
                    breadcrumbLevelName(breadcrumb.level).c_str(), readable(breadcrumb.category).c_str(),
                    readable(breadcrumb.message).c_str());
    } else {
        out += "  (none)\n";
    }

    appendf(out, "\nAttachments stream (0x%08x), copied into the folder named after the dump id\n",
            AttachmentsStreamType);
    if (streams.attachments) {
        if (streams.attachments->empty()) out += "  (empty)\n";
        for (const ReportAttachment& attachment : *streams.attachments) {
            appendf(out, "  \"%s\"  %s  %llu bytes", readable(attachment.name).c_str(),
                    attachmentOutcomeName(attachment.outcome).c_str(),
                    static_cast<unsigned long long>(attachment.size));
            // The error number appears only when it isn't 0; the JSON members give it in every
            // case.
            if (attachment.error != 0) appendf(out, "  error %u", attachment.error);
            appendf(out, "  from \"%s\"\n", readable(attachment.source).c_str());
        }
    } else {
        out += "  (none)\n";
    }
    for (const std::string& problem : streams.problems) appendf(out, "  problem: %s\n", problem.c_str());
    return out;
}

// Returns a fragment, not a whole object: it begins with a comma, so it has to follow at least one
// member of an open object, and the caller closes that object. All five keys are present in every
// case, with null for an unset stream.
std::string formatReportStreamsJsonMembers(const ReportStreams& streams) {
    std::string out = ",\n  \"application\": ";
    if (streams.application) {
        const ApplicationRecord& record = *streams.application;
        out += "{\"product\": " + json(record.product) + ", \"version\": " + json(record.version) + ", \"texts\": {";
        bool first = true;
        for (const auto& text : record.texts) {
            out += (first ? "" : ", ") + json(text.first) + ": " + json(text.second);
            first = false;
        }
        appendf(out, "}, \"value16\": %u, \"value24\": \"%s\", \"value12840\": \"%s\", \"byte12848\": %u}",
                record.value16, hexText(record.value24).c_str(), hexText(record.value12840).c_str(), record.byte12848);
    } else {
        out += "null";
    }
    out += ",\n  \"context\": ";
    if (streams.context) {
        const ReportContext& context = *streams.context;
        appendf(out, "{\"version\": %u, \"flags\": %u, ", context.version, context.flags);
        out += "\"environment\": " + json(context.environment) + ", \"release\": " + json(context.release) +
               ", \"userId\": " + json(context.userId) + ", \"tags\": [";
        // The std::string in the middle is needed: without it two character pointers would be
        // added, which doesn't compile.
        for (size_t i = 0; i < context.tags.size(); ++i)
            out += (i ? ", " : "") + std::string("{\"key\": ") + json(context.tags[i].key) +
                   ", \"value\": " + json(context.tags[i].value) + "}";
        out += "]}";
    } else {
        out += "null";
    }
    out += ",\n  \"breadcrumbs\": ";
    if (streams.breadcrumbs) {
        out += "[";
        for (size_t i = 0; i < streams.breadcrumbs->size(); ++i) {
            const ReportBreadcrumb& breadcrumb = (*streams.breadcrumbs)[i];
            // Time and level are written as the same words the text report uses, not as their raw
            // numbers.
            out += (i ? ", " : "") + std::string("{\"time\": ") + json(fileTimeText(breadcrumb.time)) +
                   ", \"level\": " + json(breadcrumbLevelName(breadcrumb.level)) +
                   ", \"category\": " + json(breadcrumb.category) + ", \"message\": " + json(breadcrumb.message) + "}";
        }
        out += "]";
    } else {
        out += "null";
    }
    out += ",\n  \"attachments\": ";
    if (streams.attachments) {
        out += "[";
        for (size_t i = 0; i < streams.attachments->size(); ++i) {
            const ReportAttachment& attachment = (*streams.attachments)[i];
            out += (i ? ", " : "") + std::string("{\"name\": ") + json(attachment.name) +
                   ", \"source\": " + json(attachment.source) +
                   ", \"outcome\": " + json(attachmentOutcomeName(attachment.outcome));
            // The 64-bit size goes out as a hexadecimal string, the 32-bit error as a number.
            appendf(out, ", \"size\": \"%s\", \"error\": %u}", hexText(attachment.size).c_str(), attachment.error);
        }
        out += "]";
    } else {
        out += "null";
    }
    // An array even when nothing went wrong, then [], so readers need no null check.
    out += ",\n  \"reportStreamProblems\": [";
    for (size_t i = 0; i < streams.problems.size(); ++i) out += (i ? ", " : "") + json(streams.problems[i]);
    return out + "]";
}

}  // namespace dumpinfo
