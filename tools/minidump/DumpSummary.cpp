/*
 * Summarizes a folder of crash dumps as groups that share a signature, and writes the result as a
 * table or as JSON. dumpsBelow lists the paths, worker threads turn each into a DumpResult, and
 * after they are joined one thread groups and sorts the results. The workers share an atomic index
 * and a DumpMemoryShare, which limits how many bytes of dumps are held at once. A dump that fails
 * keeps its reason and is listed apart, without stopping the rest. Names taken from dumps or paths
 * are escaped before they are printed.
 */
#include "tools/minidump/DumpSummary.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "tools/minidump/ByteSource.h"
#include "tools/minidump/MinidumpFile.h"

namespace minidump {
namespace {

// Holds even when the options ask for more workers.
constexpr unsigned MaximumWorkers = 16;

// What one dump gave.
struct DumpResult {
    // Set as the last step of a successful read, so a result that was only partly filled in counts
    // as not read.
    bool read = false;
    std::string reason;  // when not read
    CrashSignature signature;
    uint32_t writtenAt = 0;
    std::string productVersion;  // empty when the program's module has none
};

// The bytes of dumps that the workers hold together. A worker waits only on
// the others' work on a dump, which always ends.
class DumpMemoryShare {
public:
    explicit DumpMemoryShare(uint64_t limit) : limit_(limit) {}

    // Blocks until the bytes fit. With a limit of 100 and 60 held, a request for 50 waits; a
    // request for 150 waits until nothing is held and then runs alone. A worker takes one share at
    // a time and holds none while it waits, so workers cannot block each other for good.
    void take(uint64_t bytes) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Alone, a dump is read whatever its size (it is within
        // MaximumSummaryDumpSize).
        changed_.wait(lock, [&] { return held_ == 0 || held_ + bytes <= limit_; });
        held_ += bytes;
        most_ = std::max(most_, held_);
    }
    void give(uint64_t bytes) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            held_ -= bytes;
        }
        // Wakes all waiters because they want different amounts: a single one woken might still
        // not fit while another would.
        changed_.notify_all();
    }
    uint64_t most() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return most_;
    }

private:
    const uint64_t limit_;
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t held_ = 0, most_ = 0;
};

// A dump's share, given back when its bytes are gone.
class HeldDumpBytes {
public:
    HeldDumpBytes(DumpMemoryShare& share, uint64_t bytes) : share_(share), bytes_(bytes) { share_.take(bytes_); }
    ~HeldDumpBytes() { share_.give(bytes_); }
    // A copy would give the same bytes back twice and drive the held count below what is really in
    // use.
    HeldDumpBytes(const HeldDumpBytes&) = delete;
    HeldDumpBytes& operator=(const HeldDumpBytes&) = delete;

private:
    DumpMemoryShare& share_;
    const uint64_t bytes_;
};

std::string versionText(uint32_t ms, uint32_t ls) {
    char text[48];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF);
    return text;
}

// Turns standard exceptions into a reason instead of letting them out: it runs on worker threads,
// where an escaping exception would end the whole program.
DumpResult summarizeDump(const std::wstring& path, const ImageSearch& search, DumpMemoryShare& memory) {
    DumpResult result;
    try {
        std::shared_ptr<const ByteSource> file = openFileBytes(path);
        if (!file) {
            result.reason = "cannot be opened as a regular file";
            return result;
        }
        // Checked before the share is taken and the buffer allocated, so an oversized file costs
        // neither.
        if (file->size() > MaximumSummaryDumpSize) {
            result.reason = std::to_string(file->size()) + " bytes, more than the " +
                            std::to_string(MaximumSummaryDumpSize) + " that a summary reads of a dump";
            return result;
        }
        // Held until the dump and its walk are gone, at the end of this block.
        const HeldDumpBytes held(memory, file->size());
        // The buffer, the dump and the images are declared after `held` and are therefore
        // destroyed before it. Declared above it, they would still occupy memory after their share
        // was given back.
        std::vector<uint8_t> bytes(static_cast<size_t>(file->size()));
        if (!file->read(0, bytes.data(), bytes.size())) {
            result.reason = "cannot be read";
            return result;
        }
        const MinidumpFile dump = parseMinidump(std::move(bytes));
        ModuleImages images(search);
        // An empty signature is no failure here: the dump counts as read and joins the group of
        // those without one.
        result.signature = crashSignature(dump, images);
        result.writtenAt = dump.timeDateStamp;
        // The first module is taken as the program itself; without version data the text stays
        // empty and is left out of the group's versions.
        if (!dump.modules.empty() && dump.modules.front().hasVersion)
            result.productVersion =
                versionText(dump.modules.front().productVersionMs, dump.modules.front().productVersionLs);
        result.read = true;
    } catch (const FormatError& error) {
        result.reason = error.what();
    } catch (const std::bad_alloc&) {
        result.reason = "not enough memory to read it";
    } catch (const std::exception& error) {
        result.reason = error.what();
    }
    return result;
}

// Folds only ASCII letters, independent of the locale: "a.DMP" is accepted, "a.dmp.txt" is not.
bool isDumpName(const std::filesystem::path& path) {
    std::wstring extension = path.extension().wstring();
    for (wchar_t& c : extension)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return extension == L".dmp";
}

std::wstring wideText(const std::filesystem::path& path) {
#ifdef _WIN32
    return path.wstring();
#else
    // Takes the path's bytes as UTF-8, the reverse of the conversion dumpsBelow applies to the
    // folder.
    return fromUtf8(path.string());
#endif
}

// The *.dmp files below the folder, sorted; links to files or folders are not followed.
std::vector<std::wstring> dumpsBelow(const std::wstring& folder, std::string& problem) {
    namespace fs = std::filesystem;
    std::vector<std::wstring> paths;
    std::error_code error;
#ifdef _WIN32
    const fs::path root(folder);
#else
    const fs::path root(toUtf8(folder));
#endif
    if (!fs::is_directory(root, error)) {
        problem = error ? error.message() : "not a folder";
        return paths;
    }
    // Subfolders that may not be read are passed over, so one of them does not end the listing.
    fs::recursive_directory_iterator entries(root, fs::directory_options::skip_permission_denied, error);
    if (error) {
        problem = error.message();
        return paths;
    }
    for (const fs::recursive_directory_iterator end; entries != end; entries.increment(error)) {
        if (error) {
            problem = error.message();
            break;
        }
        std::error_code statusError;
        // Asks about the entry itself and not a link's target; otherwise a link would pass for the
        // file or folder it points to.
        const fs::file_status status = entries->symlink_status(statusError);
        if (statusError) continue;
        if (fs::is_symlink(status)) {
            entries.disable_recursion_pending();
            continue;
        }
        if (fs::is_regular_file(status) && isDumpName(entries->path())) paths.push_back(wideText(entries->path()));
    }
    // Directory order is unspecified. Sorting makes the choice of dumps under the limit, and of
    // examples among equal times, repeatable.
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::string jsonText(const std::string& utf8) {
    std::string out = "\"";
    for (unsigned char c : utf8) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    return out + "\"";
}

// A text for people: control characters shown as \xNN, so that a hostile
// name cannot forge lines of the table.
std::string readable(const std::string& utf8) {
    std::string out;
    for (unsigned char c : utf8) {
        // A line feed comes out as \x0a. Backslashes are not escaped, so the text is for reading
        // and cannot be converted back with certainty.
        if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// Used by the table only; the JSON writes null for a missing signature.
std::string signatureLabel(const CrashSignature& signature) {
    return signature.empty() ? std::string("(no signature: no exception's context)") : signature.text();
}

}  // namespace

std::string utcTimeText(uint32_t secondsSince1970) {
    // Traced for 1000000000: 11574 days and 6400 seconds, which is 01:46:40. Adding 719468 counts
    // the days from 1 March of year 0 and gives 731042, so era 5 and day 557 of it; that is year
    // 1, day 192, month index 6 and day 9: 2001-09-09.
    int64_t days = secondsSince1970 / 86400;
    const uint32_t secondsOfDay = secondsSince1970 % 86400;
    // Civil date from a day count (proleptic Gregorian calendar).
    days += 719468;
    // An era is 400 years, or 146097 days, after which the calendar repeats. Years start on 1
    // March here, which puts the leap day at the end of a year and out of the way of the month
    // arithmetic.
    const int64_t era = days / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    const int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    // Index 0 is March and 9 is December; 10 and 11 are January and February, which belong to the
    // next civil year, hence the 1 added below.
    const int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    char text[40];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02u:%02u:%02u UTC", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day), secondsOfDay / 3600,
                  secondsOfDay / 60 % 60, secondsOfDay % 60);
    return text;
}

DumpSummary summarizeFolder(const std::wstring& folder, const SummaryOptions& options) {
    DumpSummary summary;
    summary.folder = folder;
    std::vector<std::wstring> paths = dumpsBelow(folder, summary.folderProblem);
    // Cut after sorting, so the dumps kept are the first by path; the number left out is reported.
    if (paths.size() > MaximumSummaryDumps) {
        summary.notListed = paths.size() - MaximumSummaryDumps;
        paths.resize(MaximumSummaryDumps);
    }

    // Each dump on its own: the workers take the next one until none is left.
    std::vector<DumpResult> results(paths.size());
    // hardware_concurrency may return 0 when the count is unknown, so at least one worker is
    // assumed.
    unsigned workers = options.workers != 0 ? options.workers : std::max(1u, std::thread::hardware_concurrency());
    // No more workers than dumps: three dumps on eight cores get three. For an empty folder the
    // count is 0, no thread starts and work() returns at once.
    workers = static_cast<unsigned>(std::min<size_t>({workers, MaximumWorkers, paths.size()}));
    std::atomic<size_t> next{0};
    DumpMemoryShare memory(options.bytesHeld);
    auto work = [&] {
        // The atomic increment hands each index to one worker, so each slot of `results` has a
        // single writer and needs no lock.
        for (size_t i = next++; i < paths.size(); i = next++)
            results[i] = summarizeDump(paths[i], options.images, memory);
    };
    std::vector<std::thread> threads;
    try {
        threads.reserve(workers);
        // Starts at 1 because the calling thread is a worker too; even if no thread can be
        // started, it reads all the dumps itself.
        for (unsigned i = 1; i < workers; ++i) threads.emplace_back(work);
    } catch (const std::exception&) {
        // Fewer threads than asked: those that started do the work.
    }
    work();
    // The results are read only after all threads are joined, which makes their writes visible
    // here.
    for (std::thread& thread : threads) thread.join();
    summary.mostBytesHeld = memory.most();

    std::map<std::string, size_t> groupOf;  // signature text to index in groups
    std::vector<std::set<std::string>> versions;
    for (size_t i = 0; i < paths.size(); ++i) {
        DumpResult& result = results[i];
        if (!result.read) {
            summary.notRead.push_back({paths[i], result.reason});
            continue;
        }
        ++summary.dumps;
        // Dumps without a signature share the empty key and form one group.
        const std::string key = result.signature.text();
        auto found = groupOf.find(key);
        if (found == groupOf.end()) {
            // The new group's index is the current size, so the group and its version set must be
            // appended together to keep the same index.
            found = groupOf.emplace(key, summary.groups.size()).first;
            SignatureGroup group;
            group.signature = std::move(result.signature);
            group.firstSeen = group.lastSeen = result.writtenAt;
            group.example = paths[i];
            summary.groups.push_back(std::move(group));
            versions.emplace_back();
        }
        // Taken after the push_back above, which may move the groups and would leave an earlier
        // reference dangling.
        SignatureGroup& group = summary.groups[found->second];
        ++group.count;
        group.firstSeen = std::min(group.firstSeen, result.writtenAt);
        // With equal times the later path wins: times 100, 200 and 200 give first seen 100, last
        // seen 200 and the third dump as the example.
        if (result.writtenAt >= group.lastSeen) {
            group.lastSeen = result.writtenAt;
            group.example = paths[i];
        }
        if (!result.productVersion.empty()) versions[found->second].insert(result.productVersion);
    }
    for (size_t i = 0; i < summary.groups.size(); ++i)
        summary.groups[i].productVersions.assign(versions[i].begin(), versions[i].end());
    // Must follow the copying of the versions, which match the groups by index; sorting first
    // would give groups the versions of others.
    std::stable_sort(summary.groups.begin(), summary.groups.end(),
                     [](const SignatureGroup& a, const SignatureGroup& b) {
                         if (a.count != b.count) return a.count > b.count;
                         if (a.lastSeen != b.lastSeen) return a.lastSeen > b.lastSeen;
                         // Signature texts differ between groups, so this last comparison settles
                         // ties and makes the order the same on each run.
                         return a.signature.text() < b.signature.text();
                     });
    return summary;
}

std::string summaryText(const DumpSummary& summary) {
    std::string out = std::to_string(summary.dumps) + (summary.dumps == 1 ? " dump" : " dumps") + " below " +
                      readable(toUtf8(summary.folder)) + ", " + std::to_string(summary.groups.size()) +
                      (summary.groups.size() == 1 ? " signature" : " signatures");
    if (!summary.notRead.empty()) out += ", " + std::to_string(summary.notRead.size()) + " not read";
    out += "\n";
    if (!summary.folderProblem.empty()) out += "The folder could not be listed: " + summary.folderProblem + "\n";
    if (!summary.groups.empty()) {
        char line[160];
        // The widths match those of the rows below; 23 is the length of a time such as "2001-09-09
        // 01:46:40 UTC".
        std::snprintf(line, sizeof line, "\n%7s  %-23s  %-23s  %-16s  %s\n", "count", "first seen", "last seen",
                      "versions", "signature");
        out += line;
    }
    for (const SignatureGroup& group : summary.groups) {
        std::string versions;
        for (const std::string& version : group.productVersions) versions += (versions.empty() ? "" : ", ") + version;
        if (versions.empty()) versions = "-";
        char start[96];
        // Only parts of bounded length go through the fixed buffer. Versions and signature are
        // appended as strings, so a long one is not cut off.
        std::snprintf(start, sizeof start, "%7zu  %-23s  %-23s  ", group.count, utcTimeText(group.firstSeen).c_str(),
                      utcTimeText(group.lastSeen).c_str());
        out += start + readable(versions) + (versions.size() < 16 ? std::string(16 - versions.size(), ' ') : "") +
               "  " + readable(signatureLabel(group.signature)) + "\n";
        // Nine spaces, the count column and its gap, put the example under the first time.
        out += std::string(9, ' ') + "e.g. " + readable(toUtf8(group.example)) + "\n";
    }
    if (!summary.notRead.empty()) {
        out += "\nNot read:\n";
        for (const UnreadDump& dump : summary.notRead)
            out += "  " + readable(toUtf8(dump.path)) + ": " + readable(dump.reason) + "\n";
    }
    if (summary.notListed != 0)
        out += "\n" + std::to_string(summary.notListed) + " more dumps not read: a summary reads at most " +
               std::to_string(MaximumSummaryDumps) + "\n";
    return out;
}

std::string summaryJson(const DumpSummary& summary) {
    std::string out = "{\n  \"formatVersion\": 1,\n  \"folder\": " + jsonText(toUtf8(summary.folder)) + ",\n";
    out += "  \"folderProblem\": " +
           (summary.folderProblem.empty() ? std::string("null") : jsonText(summary.folderProblem)) + ",\n";
    out += "  \"dumps\": " + std::to_string(summary.dumps) + ",\n  \"groups\": [";
    for (size_t i = 0; i < summary.groups.size(); ++i) {
        const SignatureGroup& group = summary.groups[i];
        // The comma is written before an element other than the first, so none trails after the
        // last, which JSON would not allow.
        out += std::string(i ? "," : "") + "\n    {\"signature\": " +
               (group.signature.empty() ? std::string("null") : jsonText(group.signature.text())) + ", \"frames\": [";
        for (size_t f = 0; f < group.signature.frames.size(); ++f)
            out += (f ? ", " : "") + jsonText(group.signature.frames[f]);
        // Times are given both as seconds, for programs, and as UTC text, for people.
        out += "], \"count\": " + std::to_string(group.count) + ", \"firstSeen\": " + std::to_string(group.firstSeen) +
               ", \"firstSeenText\": " + jsonText(utcTimeText(group.firstSeen)) +
               ", \"lastSeen\": " + std::to_string(group.lastSeen) +
               ", \"lastSeenText\": " + jsonText(utcTimeText(group.lastSeen)) + ", \"productVersions\": [";
        for (size_t v = 0; v < group.productVersions.size(); ++v)
            out += (v ? ", " : "") + jsonText(group.productVersions[v]);
        out += "], \"example\": " + jsonText(toUtf8(group.example)) + "}";
    }
    // An empty list closes on the same line as "[]"; otherwise the bracket gets a line of its own.
    out += summary.groups.empty() ? "],\n" : "\n  ],\n";
    out += "  \"notRead\": [";
    for (size_t i = 0; i < summary.notRead.size(); ++i)
        out += std::string(i ? "," : "") + "\n    {\"file\": " + jsonText(toUtf8(summary.notRead[i].path)) +
               ", \"reason\": " + jsonText(summary.notRead[i].reason) + "}";
    out += summary.notRead.empty() ? "],\n" : "\n  ],\n";
    out += "  \"notListed\": " + std::to_string(summary.notListed) + "\n}\n";
    return out;
}

}  // namespace minidump
