#include "upload/UploadState.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "upload/TextFile.h"
#include "upload/Utf8.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR {
namespace {

using velmor::lumo::osdep::UniqueHandle;

const char kHeader[] = "zefr-upload-state 1";
const wchar_t kSuffix[] = L".upload";
const DWORD kMaxStateSize = 256 * 1024;
// FILETIME ticks (100 ns) from 1601-01-01 to 1970-01-01.
const uint64_t kUnixEpochTicks = 116444736000000000ull;

std::string escape(const std::string& value) {
    std::string result;
    for (char c : value) {
        if (c == '\\')
            result += "\\\\";
        else if (c == '\n')
            result += "\\n";
        else if (c == '\r')
            result += "\\r";
        else
            result += c;
    }
    return result;
}

std::string unescape(const std::string& value) {
    std::string result;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            result += value[i];
            continue;
        }
        const char next = value[++i];
        result += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    }
    return result;
}

std::optional<uint64_t> parseUtcText(const std::string& text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, milli = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &year, &month, &day, &hour, &minute, &second,
                    &milli) != 7)
        return std::nullopt;
    SYSTEMTIME time = {};
    time.wYear = static_cast<WORD>(year);
    time.wMonth = static_cast<WORD>(month);
    time.wDay = static_cast<WORD>(day);
    time.wHour = static_cast<WORD>(hour);
    time.wMinute = static_cast<WORD>(minute);
    time.wSecond = static_cast<WORD>(second);
    time.wMilliseconds = static_cast<WORD>(milli);
    FILETIME file = {};
    if (!SystemTimeToFileTime(&time, &file)) return std::nullopt;
    const uint64_t ticks = (uint64_t(file.dwHighDateTime) << 32) | file.dwLowDateTime;
    return ticks < kUnixEpochTicks ? 0 : (ticks - kUnixEpochTicks) / 10000;
}

std::optional<UploadStatus> parseStatus(const std::string& text) {
    if (text == "queued") return UploadStatus::Queued;
    if (text == "sent") return UploadStatus::Sent;
    if (text == "failed") return UploadStatus::Failed;
    return std::nullopt;
}

}  // namespace

const char* statusName(UploadStatus status) {
    switch (status) {
    case UploadStatus::Queued: return "queued";
    case UploadStatus::Sent: return "sent";
    case UploadStatus::Failed: return "failed";
    }
    return "queued";
}

std::wstring uploadStatePath(const std::wstring& dumpPath) {
    const size_t slash = dumpPath.find_last_of(L"\\/");
    const size_t nameStart = slash == std::wstring::npos ? 0 : slash + 1;
    return dumpPath.substr(0, nameStart) + L"." + dumpPath.substr(nameStart) + kSuffix;
}

bool isUploadStateFileName(const std::wstring& fileName) {
    const size_t suffixLength = wcslen(kSuffix);
    return fileName.size() > suffixLength + 1 && fileName[0] == L'.' &&
           fileName.compare(fileName.size() - suffixLength, suffixLength, kSuffix) == 0;
}

std::wstring dumpPathOfStateFile(const std::wstring& statePath) {
    const size_t slash = statePath.find_last_of(L"\\/");
    const size_t nameStart = slash == std::wstring::npos ? 0 : slash + 1;
    const std::wstring name = statePath.substr(nameStart);
    if (!isUploadStateFileName(name)) return std::wstring();
    return statePath.substr(0, nameStart) + name.substr(1, name.size() - 1 - wcslen(kSuffix));
}

uint64_t currentTimeMs() {
    FILETIME now = {};
    GetSystemTimeAsFileTime(&now);
    const uint64_t ticks = (uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return (ticks - kUnixEpochTicks) / 10000;
}

std::string utcText(uint64_t ms) {
    const uint64_t ticks = ms * 10000 + kUnixEpochTicks;
    FILETIME file = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME time = {};
    FileTimeToSystemTime(&file, &time);
    char text[40];
    std::snprintf(text, sizeof(text), "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", time.wYear, time.wMonth, time.wDay,
                  time.wHour, time.wMinute, time.wSecond, time.wMilliseconds);
    return text;
}

bool writeUploadState(const std::wstring& dumpPath, const UploadState& state) {
    std::string text = std::string(kHeader) + "\r\n";
    text += std::string("status=") + statusName(state.status) + "\r\n";
    text += "attempts=" + std::to_string(state.attempts) + "\r\n";
    text += "next_attempt=" + utcText(state.nextAttemptMs) + "\r\n";
    text += "url=" + escape(state.maskedUrl) + "\r\n";
    text += "answer=" + escape(state.answer) + "\r\n";
    text += "event_id=" + escape(state.eventId) + "\r\n";
    for (const FormPart& part : state.parts) {
        if (isValidFormPartName(part.name)) text += "part=" + part.name + "=" + escape(part.value) + "\r\n";
    }

    const std::wstring finalPath = uploadStatePath(dumpPath);
    const std::wstring newPath = finalPath + L".new";
    {
        // Hidden, so that the dump directory's pruning neither counts nor removes it.
        UniqueHandle file(
            CreateFileW(newPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr));
        if (!file) return false;
        DWORD written = 0;
        if (!WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
            written != text.size() || !FlushFileBuffers(file.get())) {
            file.reset();
            DeleteFileW(newPath.c_str());
            return false;
        }
    }
    if (!MoveFileExW(newPath.c_str(), finalPath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileW(newPath.c_str());
        return false;
    }
    return true;
}

std::optional<UploadState> readUploadState(const std::wstring& dumpPath) {
    const auto text = readSmallFile(uploadStatePath(dumpPath), kMaxStateSize);
    if (!text) return std::nullopt;

    UploadState state;
    bool sawHeader = false, sawStatus = false;
    for (const std::string& line : splitLines(*text)) {
        if (!sawHeader) {
            if (line != kHeader) return std::nullopt;
            sawHeader = true;
            continue;
        }
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (key == "status") {
            const auto status = parseStatus(value);
            if (!status) return std::nullopt;
            state.status = *status;
            sawStatus = true;
        } else if (key == "attempts") {
            state.attempts = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
        } else if (key == "next_attempt") {
            state.nextAttemptMs = parseUtcText(value).value_or(0);
        } else if (key == "url") {
            state.maskedUrl = unescape(value);
        } else if (key == "answer") {
            state.answer = unescape(value);
        } else if (key == "event_id") {
            state.eventId = unescape(value);
        } else if (key == "part") {
            const size_t nameEnd = value.find('=');
            if (nameEnd == std::string::npos) continue;
            FormPart part{value.substr(0, nameEnd), unescape(value.substr(nameEnd + 1))};
            if (isValidFormPartName(part.name)) state.parts.push_back(part);
        }
    }
    if (!sawStatus) return std::nullopt;
    return state;
}

}  // namespace ZEFR
