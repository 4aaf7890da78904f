#include "upload/DumpUploader.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "upload/DumpSender.h"
#include "upload/Utf8.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR {
namespace {

std::wstring directoryOf(const std::wstring& path) {
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

bool fileExists(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The queued dumps that state files in one directory describe.
std::vector<std::wstring> stateFilesIn(const std::wstring& directory) {
    std::vector<std::wstring> result;
    WIN32_FIND_DATAW found = {};
    velmor::lumo::osdep::UniqueFindHandle search(FindFirstFileW((directory + L"\\.*.upload").c_str(), &found));
    if (!search) return result;
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && isUploadStateFileName(found.cFileName))
            result.push_back(directory + L"\\" + found.cFileName);
    } while (FindNextFileW(search.get(), &found));
    return result;
}

}  // namespace

DumpUploader::DumpUploader(UploadOptions options)
    : options_(std::move(options)),
      maskedUrl_(toUtf8(options_.url.masked())),
      poster_(options_.timeouts),
      policy_(options_.backoffBaseMs, options_.backoffCapMs),
      index_(options_.queueIndexPath) {
    recorder_ = std::thread([this] { record(); });
    const unsigned threads = std::max(1u, std::min(options_.parallelUploads, 8u));
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

DumpUploader::~DumpUploader() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    recorder_.join();
    for (std::thread& worker : workers_) worker.join();
}

void DumpUploader::resume() {
    std::vector<std::wstring> stillQueued;
    size_t picked = 0;
    const uint64_t latest = currentTimeMs() + options_.backoffCapMs;
    for (const std::wstring& directory : index_.directories()) {
        bool any = false;
        for (const std::wstring& statePath : stateFilesIn(directory)) {
            const std::wstring dumpPath = dumpPathOfStateFile(statePath);
            auto state = readUploadState(dumpPath);
            if (!state || state->status != UploadStatus::Queued) continue;
            if (!fileExists(dumpPath)) {
                DeleteFileW(statePath.c_str());
                log("upload-dropped path=" + quoted(toUtf8(dumpPath)) + " reason=the dump no longer exists",
                    UploadLogKind::Problem);
                continue;
            }
            // A clock set back must not park a dump for longer than the cap.
            state->nextAttemptMs = std::min(state->nextAttemptMs, latest);
            {
                // Handed to queue() meanwhile: the recorder takes it up from there.
                std::lock_guard<std::mutex> hold(lock_);
                if (!isKnown(dumpPath)) items_.push_back(Item{dumpPath, *state, false});
            }
            changed_.notify_all();
            any = true;
            ++picked;
        }
        if (any) stillQueued.push_back(directory);
    }
    index_.replace(stillQueued);
    if (picked > 0) log("upload-resumed dumps=" + std::to_string(picked) + " url=" + maskedUrl_);
}

void DumpUploader::queue(const std::wstring& dumpPath, const FormParts& attributes) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (isKnown(dumpPath)) return;
        incoming_.push_back(Incoming{dumpPath, attributes});
    }
    changed_.notify_all();
}

bool DumpUploader::isKnown(const std::wstring& dumpPath) const {
    auto same = [&dumpPath](const std::wstring& other) { return _wcsicmp(other.c_str(), dumpPath.c_str()) == 0; };
    if (same(admitting_)) return true;
    for (const Incoming& next : incoming_) {
        if (same(next.dumpPath)) return true;
    }
    for (const Item& item : items_) {
        if (same(item.dumpPath)) return true;
    }
    return false;
}

void DumpUploader::record() {
    resume();
    std::unique_lock<std::mutex> hold(lock_);
    resuming_ = false;
    changed_.notify_all();
    for (;;) {
        // What was handed in before the end is still written down.
        changed_.wait(hold, [this] { return stopping_ || !incoming_.empty(); });
        if (incoming_.empty()) return;
        const Incoming next = incoming_.front();
        incoming_.pop_front();
        admitting_ = next.dumpPath;
        hold.unlock();
        std::optional<Item> item = admit(next);
        hold.lock();
        admitting_.clear();
        if (item) items_.push_back(std::move(*item));
        changed_.notify_all();
    }
}

std::optional<DumpUploader::Item> DumpUploader::admit(const Incoming& next) {
    const std::string path = toUtf8(next.dumpPath);
    UploadState state;
    if (auto earlier = readUploadState(next.dumpPath)) {
        if (earlier->status != UploadStatus::Queued) {
            log("upload-skipped path=" + quoted(path) + " reason=already " + statusName(earlier->status));
            return std::nullopt;
        }
        state = *earlier;
    } else {
        state.nextAttemptMs = currentTimeMs();
        state.parts = next.attributes;
    }
    state.maskedUrl = maskedUrl_;
    if (!writeUploadState(next.dumpPath, state))
        log("upload-state-not-written path=" + quoted(path) + " error=" + std::to_string(GetLastError()) +
                " reason=queued only until this process ends",
            UploadLogKind::Problem);
    const std::wstring directory = directoryOf(next.dumpPath);
    if (!index_.add(directory))
        log("upload-index-not-written directory=" + quoted(toUtf8(directory)), UploadLogKind::Problem);
    log("upload-queued path=" + quoted(path));
    return Item{next.dumpPath, state, false};
}

bool DumpUploader::waitUntilIdle(DWORD timeoutMs) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [this] {
        return !resuming_ && incoming_.empty() && admitting_.empty() && items_.empty();
    });
}

void DumpUploader::work() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!stopping_) {
        const uint64_t now = currentTimeMs();
        auto due = items_.end();
        uint64_t earliest = UINT64_MAX;
        for (auto item = items_.begin(); item != items_.end(); ++item) {
            if (item->inFlight) continue;
            if (item->state.nextAttemptMs <= now) {
                due = item;
                break;
            }
            earliest = std::min(earliest, item->state.nextAttemptMs);
        }
        if (due != items_.end()) {
            attempt(due, hold);
        } else if (earliest == UINT64_MAX) {
            changed_.wait(hold);
        } else {
            changed_.wait_for(hold, std::chrono::milliseconds(std::min(earliest - now, options_.backoffCapMs)));
        }
    }
}

// Called and returns with the lock held; sends without it.
void DumpUploader::attempt(std::list<Item>::iterator item, std::unique_lock<std::mutex>& hold) {
    item->inFlight = true;
    const std::wstring dumpPath = item->dumpPath;
    UploadState state = item->state;
    hold.unlock();

    FormParts parts = options_.fixedParts;
    parts.insert(parts.end(), state.parts.begin(), state.parts.end());
    const ULONGLONG started = GetTickCount64();
    const SendResult result = sendDump(poster_, options_.url, dumpPath, parts);
    const ULONGLONG elapsed = GetTickCount64() - started;
    const std::string path = toUtf8(dumpPath);

    bool done = true;
    if (result.dumpMissing) {
        DeleteFileW(uploadStatePath(dumpPath).c_str());
        log("upload-dropped path=" + quoted(path) + " reason=the dump no longer exists", UploadLogKind::Problem);
    } else {
        const UploadVerdict verdict = recordAttempt(state, result.answer, policy_);
        state.maskedUrl = maskedUrl_;
        if (!writeUploadState(dumpPath, state))
            log("upload-state-not-written path=" + quoted(path) + " error=" + std::to_string(GetLastError()),
                UploadLogKind::Problem);
        const std::string details = "path=" + quoted(path) + " url=" + maskedUrl_ + " answer=" + quoted(state.answer) +
                                    " attempt=" + std::to_string(state.attempts) + " ms=" + std::to_string(elapsed);
        switch (verdict) {
        case UploadVerdict::Sent: log("upload-sent " + details + " event=" + quoted(state.eventId)); break;
        case UploadVerdict::Rejected:
            log("upload-failed " + details + " reason=refused for good; the dump stays on disk",
                UploadLogKind::Problem);
            break;
        case UploadVerdict::Retry: {
            const uint64_t wait = state.nextAttemptMs > currentTimeMs() ? state.nextAttemptMs - currentTimeMs() : 0;
            log("upload-retry " + details + " next-in-ms=" + std::to_string(wait));
            done = false;
            break;
        }
        }
    }

    hold.lock();
    if (done) {
        items_.erase(item);
    } else {
        item->state = state;
        item->inFlight = false;
    }
    changed_.notify_all();
}

void DumpUploader::log(const std::string& line, UploadLogKind kind) const {
    if (options_.log) {
        options_.log(kind, line);
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    }
}

}  // namespace ZEFR
