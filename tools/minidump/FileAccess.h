// How the reader reaches files. A dump is outside input, and so are the
// names it records: a module path may name another machine's share (opening
// it would send the reader's credentials there), a pipe (opening it connects
// to whoever serves it) or a device. Every file the reader reads or writes
// goes through a FileAccess, and the rules here decide which paths it is
// given: a path the dump records only when it is a plain local path on a
// drive, and a name the dump records only as a plain file name inside a
// folder that the user named.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace minidump {

class ByteSource;

// Image, debug and PDB files larger than this are not read.
constexpr uint64_t MaximumDebugFileSize = uint64_t(4) << 30;

// A name that can only name a file inside a folder: not empty, at most 255
// characters, no separator, drive or stream colon, wildcard or control
// character, not "." or "..", no trailing dot or space, and no device name
// (CON, PRN, AUX, NUL, COM0-9, LPT0-9, CONIN$, CONOUT$, with or without an
// extension).
bool isPlainFileName(const std::wstring& name);

// "X:\folder\file" (or with forward slashes): a drive letter, then plain
// file names (as isPlainFileName) separated by single separators. UNC paths,
// "\\?\" and "\\.\" forms, "\??\" paths, relative paths and streams are not.
bool isPlainDrivePath(const std::wstring& path);

// A recorded path that the reader may try as it stands, by its text alone:
// a plain drive path, and on a machine that is not Windows also an absolute
// path of plain names ("/folder/file"), which is what its own tests record.
bool isPlainRecordedPath(const std::wstring& path);

class FileAccess {
public:
    virtual ~FileAccess() = default;
    // The first `limit` bytes of a regular file (all of it when shorter);
    // nullopt when the path names no regular file or it cannot be read.
    virtual std::optional<std::vector<uint8_t>> readStart(const std::wstring& path, size_t limit) const = 0;
    // The whole of a regular file of at most `maximumSize` bytes.
    virtual std::optional<std::vector<uint8_t>> readWhole(const std::wstring& path, uint64_t maximumSize) const = 0;
    // A regular file of at most `maximumSize` bytes, read where it is looked
    // at: an image's tables are then fetched as they are used, not all of a
    // file that its headers only claim to be. Unless overridden, the whole
    // file read at once.
    virtual std::shared_ptr<const ByteSource> open(const std::wstring& path, uint64_t maximumSize) const;
    // For a path that isPlainRecordedPath took: it lies on a local drive
    // (not one mapped to a share), no folder on the way nor the file itself
    // is a link or a mount point that could lead elsewhere, and it is a
    // regular file. Checked from the attributes of each part in turn,
    // opening nothing.
    virtual bool isLocalRegularFile(const std::wstring& path) const = 0;
    // Writes a file of a symbol cache: the folders on the way are made as
    // needed, and the file appears whole or not at all.
    virtual bool writeWhole(const std::wstring& path, const std::vector<uint8_t>& bytes) const = 0;
};

// The machine's own files.
const FileAccess& systemFileAccess();

// The folder part of a Windows or Linux path (empty when there is none).
std::wstring folderOf(const std::wstring& path);
// FOLDER/NAME, with the folder's own separator when it ends with one.
std::wstring joinPath(const std::wstring& folder, const std::wstring& name);

}  // namespace minidump
