#pragma once
// The upload state of one dump, kept in a small hidden file beside it, so that
// a restarted server knows what is still to send and nothing goes twice.
// The URL is stored masked only; the key never reaches the disk.
#include <cstdint>
#include <optional>
#include <string>

#include "upload/FormPart.h"

namespace ZEFR {

enum class UploadStatus { Queued, Sent, Failed };

struct UploadState {
    UploadStatus status = UploadStatus::Queued;
    unsigned attempts = 0;
    // Milliseconds since 1970-01-01 UTC.
    uint64_t nextAttemptMs = 0;
    std::string maskedUrl;
    // The last answer, as "HTTP 500: <body>" or "error 12029".
    std::string answer;
    // The service's id of the event, from the body of its 2xx answer.
    std::string eventId;
    // The form parts that came with the dump, so a later attempt sends them too.
    FormParts parts;
};

const char* statusName(UploadStatus status);

// <directory>\.<dump file name>.upload
std::wstring uploadStatePath(const std::wstring& dumpPath);
bool isUploadStateFileName(const std::wstring& fileName);
// The dump that a state file belongs to.
std::wstring dumpPathOfStateFile(const std::wstring& statePath);

// Replaces the state file as a whole (a new file moved over the old one), so
// a crash midway leaves the old state or the new one, never half of either.
bool writeUploadState(const std::wstring& dumpPath, const UploadState& state);
// Nothing when the file is missing, too large or not a state file.
std::optional<UploadState> readUploadState(const std::wstring& dumpPath);

uint64_t currentTimeMs();
// "2026-12-24T05:10:00.123Z"
std::string utcText(uint64_t ms);

}  // namespace ZEFR
