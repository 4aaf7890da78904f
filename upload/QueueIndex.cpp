/*
 * Keeps a text file of absolute directories, one to a line below a header line, and reads it back
 * without duplicates. A set of folded paths, filled from the file at construction, lets add()
 * append only what it does not hold yet; replace() rewrites the file and rebuilds the set. Both
 * hold the lock across set and file. With an empty path nothing is stored and both report success.
 */
#include "upload/QueueIndex.h"

#include <windows.h>

#include <cwctype>

#include "upload/TextFile.h"
#include "upload/Utf8.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR {
namespace {

using velmor::lumo::osdep::UniqueHandle;

const DWORD kMaxIndexSize = 4 * 1024 * 1024;
// Not an absolute path, so an earlier version passes it by.
const char kHeader[] = "zefr-upload-queue 2";

// "C:\dumps" and "\\server\share" pass if they exist as directories; "C:dumps" and the header line
// fail on their form alone, before the disk is asked.
bool isAbsoluteDirectory(const std::wstring& path) {
    const bool drive = path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
    const bool unc = path.size() >= 3 && path[0] == L'\\' && path[1] == L'\\';
    if (!drive && !unc) return false;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

UniqueHandle openForWriting(const std::wstring& path, DWORD disposition) {
    // Append access without general write access makes each write land at the end of the file.
    // FILE_READ_ATTRIBUTES is there for the size query in writeText().
    const DWORD access = (disposition == OPEN_ALWAYS ? FILE_APPEND_DATA : GENERIC_WRITE) | FILE_READ_ATTRIBUTES;
    return UniqueHandle(
        CreateFileW(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Writes the text (appended, or the whole file), with the header first in a
// file that is empty.
bool writeText(const std::wstring& path, const std::string& lines, DWORD disposition) {
    UniqueHandle file = openForWriting(path, disposition);
    if (!file && GetLastError() == ERROR_PATH_NOT_FOUND) {
        // The list's own folder is made on first use.
        const size_t slash = path.find_last_of(L"\\/");
        if (slash != std::wstring::npos && CreateDirectoryW(path.substr(0, slash).c_str(), nullptr))
            file = openForWriting(path, disposition);
    }
    if (!file) return false;
    LARGE_INTEGER size = {};
    if (!GetFileSizeEx(file.get(), &size)) return false;
    // The size is 0 for a file just made or truncated. Header and lines go out in one write.
    const std::string text = size.QuadPart == 0 ? std::string(kHeader) + "\r\n" + lines : lines;
    DWORD written = 0;
    return WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
           written == text.size() && FlushFileBuffers(file.get());
}

}  // namespace

// A missing or empty file does not count. A file with no header keeps counting after add(), which
// writes the header only into an empty file, until replace() rewrites it.
bool QueueIndex::writtenByEarlierVersion() const {
    if (path_.empty()) return false;
    const auto text = readSmallFile(path_, kMaxIndexSize);
    if (!text || text->empty()) return false;
    const std::vector<std::string> lines = splitLines(*text);
    return lines.empty() || lines[0] != kHeader;
}

// Directories that do not exist right now are not taken into the set. Adding one later writes its
// line again, and directories() drops the repeat.
QueueIndex::QueueIndex(std::wstring path) : path_(std::move(path)) {
    for (const std::wstring& directory : directories()) listed_.insert(folded(directory));
}

// The form used to compare paths: "C:\Dumps\" becomes "c:\dumps". Three characters always stay, so
// that "C:\" keeps its backslash. Slashes and backslashes within the path are not made equal.
std::wstring QueueIndex::folded(const std::wstring& path) {
    std::wstring result = path;
    for (wchar_t& c : result) c = static_cast<wchar_t>(std::towlower(c));
    while (result.size() > 3 && (result.back() == L'\\' || result.back() == L'/')) result.pop_back();
    return result;
}

std::vector<std::wstring> QueueIndex::directories() const {
    std::vector<std::wstring> result;
    if (path_.empty()) return result;
    const auto text = readSmallFile(path_, kMaxIndexSize);
    if (!text) return result;
    std::set<std::wstring> seen;
    for (const std::string& line : splitLines(*text)) {
        const std::wstring directory = fromUtf8(line);
        // The first spelling of a directory is returned, in file order; the folded form serves
        // only to spot repeats.
        if (isAbsoluteDirectory(directory) && seen.insert(folded(directory)).second) result.push_back(directory);
    }
    return result;
}

bool QueueIndex::add(const std::wstring& directory) {
    if (path_.empty()) return true;
    std::lock_guard<std::mutex> hold(lock_);
    if (!listed_.insert(folded(directory)).second) return true;
    return writeText(path_, toUtf8(directory) + "\r\n", OPEN_ALWAYS);
}

bool QueueIndex::replace(const std::vector<std::wstring>& directories) {
    if (path_.empty()) return true;
    std::lock_guard<std::mutex> hold(lock_);
    std::string text;
    listed_.clear();
    for (const std::wstring& directory : directories) {
        if (listed_.insert(folded(directory)).second) text += toUtf8(directory) + "\r\n";
    }
    // CREATE_ALWAYS empties the file first, so an empty list leaves just the header.
    return writeText(path_, text, CREATE_ALWAYS);
}

}  // namespace ZEFR
