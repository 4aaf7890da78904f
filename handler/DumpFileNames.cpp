/*
 * Builds the texts of the next dump once, in prepare(), and afterwards swaps only the id's
 * characters in place. The same id stands in the dump id, the announced path, both file names and
 * the rename record, and renew() rewrites them together so that they go on naming one dump.
 * createDirectory() works on a buffer of its own, which it cuts and restores while walking down
 * the path. Before prepare() has run, both do nothing.
 */
#include "handler/DumpFileNames.h"

#include <cstddef>
#include <cstring>
#include <cwchar>

#include "handler/Identifier.h"

namespace ZEFR {

using velmor::lumo::String;

namespace {

constexpr uint32_t PlainPathLimit = MAX_PATH - 1;  // characters before the terminator

// The full form of an absolute path with the \\?\ prefix, which lifts the
// plain length limit but also turns off the system's own normalisation.
String extendedLengthForm(const String& path) {
    if (path.length() >= 4 && std::wcsncmp(path.text(), L"\\\\?\\", 4) == 0) return path;
    DWORD needed = GetFullPathNameW(path.text(), 0, nullptr, nullptr);
    if (needed == 0) return L"\\\\?\\" + path;
    std::unique_ptr<wchar_t[]> full(new wchar_t[needed]);
    DWORD written = GetFullPathNameW(path.text(), needed, full.get(), nullptr);
    // The first call counts the terminator and a successful second one does not, so written >=
    // needed means that the full path grew between the two.
    if (written == 0 || written >= needed) return L"\\\\?\\" + path;
    String fullPath(full.get(), written);
    if (std::wcsncmp(fullPath.text(), L"\\\\.\\", 4) == 0) return fullPath;
    // \\server\share becomes \\?\UNC\server\share; substring(2) drops the two leading backslashes.
    if (std::wcsncmp(fullPath.text(), L"\\\\", 2) == 0) return L"\\\\?\\UNC\\" + fullPath.substring(2);
    return L"\\\\?\\" + fullPath;
}

// Writes the id's 36 characters over those of text from offset on.
void overwriteId(String& text, uint32_t offset, const wchar_t (&id)[IdentifierTextLength + 1]) noexcept {
    if (text.length() < offset + IdentifierTextLength) return;
    for (uint32_t i = 0; i < IdentifierTextLength; ++i) text[offset + i] = id[i];
}

}  // namespace

void DumpFileNames::prepare(const String& dumpPath, const UUID& firstId) {
    dumpPath_ = dumpPath;
    String extended = extendedLengthForm(dumpPath_);
    extendedDumpPathLength_ = extended.length();
    extendedDumpPath_.reset(new wchar_t[extendedDumpPathLength_ + 1]);
    std::memcpy(extendedDumpPath_.get(), extended.text(), (extendedDumpPathLength_ + 1) * sizeof(wchar_t));

    String id = identifierText(firstId);
    nextDumpId_ = id;
    nextDumpPath_ = dumpPath_ + L"\\" + id + L".dmp";
    // A directory of 218 characters gives 218 + 1 + 36 + 4 = 259 and stays plain; one of 219 takes
    // the extended form.
    const String& fileDirectory = nextDumpPath_.length() > PlainPathLimit ? extended : dumpPath_;
    fileIdOffset_ = fileDirectory.length() + 1;
    finalFile_ = fileDirectory + L"\\" + id + L".dmp";
    temporaryFile_ = fileDirectory + L"\\" + id + L".tmp";

    // The name's characters follow the record's fixed part; one more for the
    // terminator, which the system does not need but the length leaves out.
    const size_t nameOffset = offsetof(FILE_RENAME_INFO, FileName);
    const size_t size = nameOffset + (finalFile_.length() + 1) * sizeof(wchar_t);
    // Rounded up to whole 8-byte units: 142 bytes take 18 units, or 144 bytes.
    renameToFinal_.reset(new uint64_t[(size + sizeof(uint64_t) - 1) / sizeof(uint64_t)]());
    renameToFinalSize_ = static_cast<DWORD>(size);
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(renameToFinal_.get());
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(finalFile_.length() * sizeof(wchar_t));
    std::memcpy(rename->FileName, finalFile_.text(), (finalFile_.length() + 1) * sizeof(wchar_t));
}

void DumpFileNames::renew(const UUID& id) noexcept {
    wchar_t text[IdentifierTextLength + 1];
    formatIdentifier(id, text);
    overwriteId(nextDumpId_, 0, text);
    overwriteId(nextDumpPath_, dumpPath_.length() + 1, text);
    overwriteId(finalFile_, fileIdOffset_, text);
    overwriteId(temporaryFile_, fileIdOffset_, text);
    if (renameToFinal_) {
        wchar_t* name = reinterpret_cast<FILE_RENAME_INFO*>(renameToFinal_.get())->FileName;
        // The record holds the same characters as finalFile_, so the id starts at the same offset.
        for (uint32_t i = 0; i < IdentifierTextLength; ++i) name[fileIdOffset_ + i] = text[i];
    }
}

void DumpFileNames::createDirectory() noexcept {
    if (!extendedDumpPath_) return;
    wchar_t* path = extendedDumpPath_.get();
    for (uint32_t i = 4; i < extendedDumpPathLength_; ++i) {
        if (path[i] == L'\\') {
            path[i] = L'\0';
            CreateDirectoryW(path, nullptr);
            path[i] = L'\\';
        }
    }
    CreateDirectoryW(path, nullptr);
}

}  // namespace ZEFR
