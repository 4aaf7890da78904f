/*
 * Judges paths and file names by their text, then reads and writes files through the platform's
 * own calls. The text checks build on one another: isPlainRecordedPath asks isPlainDrivePath,
 * whose parts go through plainParts to isPlainFileName. SystemFiles is written once for Windows
 * and once for POSIX behind the same interface and holds no state, so one shared object serves its
 * callers. readStart and readWhole check the file on its open handle and then read in chunks,
 * while writeWhole fills a partial file and renames it last. Reading and writing do not apply the
 * text checks, so a recorded path has to pass isLocalRegularFile first.
 */
#include "tools/minidump/FileAccess.h"

#include <algorithm>
#include <cwchar>
#include <cwctype>

#ifdef _WIN32
#include <windows.h>

#include "velmor/lumo/osdep/UniqueHandle.h"
#else
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#include "tools/minidump/ByteSource.h"
#include "tools/minidump/MinidumpFile.h"

namespace minidump {
namespace {

// Counted in wchar_t units, which are UTF-16 units on Windows and whole code points on Linux.
constexpr size_t MaximumFileNameLength = 255;
// 1 MiB for each read, so the buffer grows with the data that arrives, and a request fits the
// 32-bit counts of ReadFile and WriteFile.
constexpr size_t ReadChunk = 1 << 20;

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Maps ASCII letters alone, so the result does not depend on the locale; the device names compared
// with it are all ASCII.
wchar_t upper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

// Compares without regard to case or extension: "com1 .txt" is cut to "com1 ", trimmed to "com1"
// and raised to "COM1", which matches. "COM10" has five characters and passes as an ordinary name.
bool isDeviceName(const std::wstring& name) {
    // The device is named by the part before the first dot, trailing spaces dropped.
    std::wstring base = name.substr(0, name.find(L'.'));
    while (!base.empty() && base.back() == L' ') base.pop_back();
    for (wchar_t& c : base) c = upper(c);
    static const wchar_t* const fixed[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$", L"CLOCK$"};
    for (const wchar_t* device : fixed)
        if (base == device) return true;
    return base.size() == 4 && (base.compare(0, 3, L"COM") == 0 || base.compare(0, 3, L"LPT") == 0) &&
           base[3] >= L'0' && base[3] <= L'9';
}

// Splits at single separators; false when two follow each other or one ends the text.
bool plainParts(const std::wstring& text, size_t from, std::vector<std::wstring>& parts) {
    // The caller sets `from` past the root, so the drive or leading slash is not taken for a part.
    size_t start = from;
    // The loop runs one step past the last character, so the end of the text closes the last part
    // as a separator would. "C:\a\b" from 3 gives "a" at index 4 and "b" at index 6.
    for (size_t i = from; i <= text.size(); ++i) {
        if (i < text.size() && !isSeparator(text[i])) continue;
        std::wstring part = text.substr(start, i - start);
        // Two separators in a row, or one at the end, leave an empty part, and isPlainFileName
        // refuses an empty name.
        if (!isPlainFileName(part)) return false;
        parts.push_back(std::move(part));
        start = i + 1;
    }
    return !parts.empty();
}

}  // namespace

bool isPlainFileName(const std::wstring& name) {
    if (name.empty() || name.size() > MaximumFileNameLength || name == L"." || name == L"..") return false;
    // The control character test comes before wcschr, which would find the terminator of its list
    // for a zero character. A name with an embedded zero is refused here too, so c_str() cannot
    // later cut it short.
    for (wchar_t c : name)
        if (c < 0x20 || c == 0x7F || std::wcschr(L"<>:\"/\\|?*", c) != nullptr) return false;
    // Windows drops trailing dots and spaces when it opens a path, so such a name would reach a
    // different file than its text says.
    if (name.back() == L'.' || name.back() == L' ') return false;
    return !isDeviceName(name);
}

bool isPlainDrivePath(const std::wstring& path) {
    // Four characters are the shortest path with a name in it: "C:\" alone has three and is
    // refused. The length test must come first, since the tests after it index up to path[2].
    if (path.size() < 4 || !((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) ||
        path[1] != L':' || !isSeparator(path[2]))
        return false;
    // Only the verdict is wanted here; the parts themselves are discarded.
    std::vector<std::wstring> parts;
    return plainParts(path, 3, parts);
}

bool isPlainRecordedPath(const std::wstring& path) {
    if (isPlainDrivePath(path)) return true;
#ifdef _WIN32
    return false;
#else
    std::vector<std::wstring> parts;
    // The size test refuses "/" alone. Parsing starts at 1, so the leading slash does not count as
    // an empty first part.
    return path.size() > 1 && path[0] == L'/' && plainParts(path, 1, parts);
#endif
}

std::shared_ptr<const ByteSource> FileAccess::open(const std::wstring& path, uint64_t maximumSize) const {
    // A file that cannot be read and one over the bound both come back as nullopt, and so as a
    // null source. An empty vector is still a value and yields a source.
    std::optional<std::vector<uint8_t>> bytes = readWhole(path, maximumSize);
    return bytes ? bytesInMemory(std::move(*bytes)) : nullptr;
}

std::wstring folderOf(const std::wstring& path) {
    // Both separators are looked for on every platform, because a dump from Windows may be read
    // elsewhere. "C:\syms\a.pdb" gives "C:\syms", without the last separator.
    size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::wstring joinPath(const std::wstring& folder, const std::wstring& name) {
    // An empty folder adds no slash, which would turn a relative name into one at the root.
    if (folder.empty()) return name;
    return isSeparator(folder.back()) ? folder + name : folder + L"/" + name;
}

namespace {

#ifdef _WIN32

using velmor::lumo::osdep::UniqueHandle;

// A file opened for reading that is a file on a disk, not a pipe, a console
// or another device; links are followed only where the caller says so.
UniqueHandle openDiskFile(const std::wstring& path, uint64_t& size) {
    // Sharing read, write and delete lets the open succeed while another process is still writing
    // the file or may remove it.
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    BY_HANDLE_FILE_INFORMATION information;
    // The questions are put to the open handle rather than the path, so the answers and the size
    // belong to the very file that is read.
    if (!file || GetFileType(file.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.get(), &information) ||
        (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0)
        return UniqueHandle();
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // High 1 and low 5 give 4294967301.
    size = (uint64_t(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    return file;
}

bool readInto(HANDLE file, std::vector<uint8_t>& bytes, uint64_t limit) {
    while (bytes.size() < limit) {
        const size_t start = bytes.size();
        const DWORD want = static_cast<DWORD>(std::min<uint64_t>(ReadChunk, limit - start));
        // Room is made first, then cut back to what arrived, so no zero filler counts as data.
        // With a limit of 2.5 MiB the requests are 1, 1 and 0.5 MiB. After a failed read the
        // filler stays, and callers drop the buffer.
        bytes.resize(start + want);
        DWORD got = 0;
        if (!ReadFile(file, bytes.data() + start, want, &got, nullptr)) return false;
        bytes.resize(start + got);
        // End of file before the limit is not an error: a file that shrank gives what is left of
        // it.
        if (got == 0) break;
    }
    return true;
}

class SystemFiles : public FileAccess {
public:
    std::optional<std::vector<uint8_t>> readStart(const std::wstring& path, size_t limit) const override {
        uint64_t size = 0;
        UniqueHandle file = openDiskFile(path, size);
        std::vector<uint8_t> bytes;
        if (!file || !readInto(file.get(), bytes, std::min<uint64_t>(limit, size))) return std::nullopt;
        return bytes;
    }

    std::optional<std::vector<uint8_t>> readWhole(const std::wstring& path, uint64_t maximumSize) const override {
        uint64_t size = 0;
        UniqueHandle file = openDiskFile(path, size);
        if (!file || size > maximumSize) return std::nullopt;
        std::vector<uint8_t> bytes;
        // One byte more than the size said: a file that grew is read as far as the bound.
        if (!readInto(file.get(), bytes, std::min<uint64_t>(size + 1, maximumSize))) return std::nullopt;
        return bytes;
    }

    std::shared_ptr<const ByteSource> open(const std::wstring& path, uint64_t maximumSize) const override {
        // The size is known only once the source is open, so the bound is tested afterwards; a
        // source over it is released on return.
        std::shared_ptr<const ByteSource> bytes = openFileBytes(path);
        return bytes && bytes->size() <= maximumSize ? bytes : nullptr;
    }

    bool isLocalRegularFile(const std::wstring& path) const override {
        if (!isPlainDrivePath(path)) return false;
        // GetDriveTypeW wants the root with its trailing backslash, so it is built anew even when
        // the path uses forward slashes.
        const wchar_t root[] = {path[0], L':', L'\\', 0};
        switch (GetDriveTypeW(root)) {
        case DRIVE_FIXED:
        case DRIVE_REMOVABLE:
        case DRIVE_CDROM:
        case DRIVE_RAMDISK: break;
        default: return false;  // a share mapped to a letter, or no drive at all
        }
        // Each folder on the way, then the file: none may be a reparse point
        // (a link or a mount point could lead to a share).
        for (size_t at = 3; at <= path.size(); ++at) {
            // Stops at each separator and at the end: "C:\a\b.dll" is asked about as "C:\a" at 4,
            // then whole at 10.
            if (at < path.size() && !isSeparator(path[at])) continue;
            const DWORD attributes = GetFileAttributesW(path.substr(0, at).c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
                (attributes & FILE_ATTRIBUTE_DEVICE) != 0)
                return false;
            const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            // Every prefix short of the end must be a directory, and the whole path must not be
            // one.
            if (folder != (at < path.size())) return false;
        }
        return true;
    }

    bool writeWhole(const std::wstring& path, const std::vector<uint8_t>& bytes) const override {
        // Makes the folders from the outermost in. The separator after a drive colon and the
        // second of a pair are skipped, as no folder name ends there. Results are ignored because
        // a folder often exists already; a real failure shows when the partial file is created.
        for (size_t at = 1; at < path.size(); ++at)
            if (isSeparator(path[at]) && path[at - 1] != L':' && !isSeparator(path[at - 1]))
                CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
        // The partial file lies beside its target, so the final move stays on one volume. Process
        // id and tick count keep writers apart, and CREATE_NEW refuses a name already taken.
        const std::wstring partial =
            path + L".partial-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64());
        {
            UniqueHandle file(
                CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!file) return false;
            for (size_t done = 0; done < bytes.size();) {
                const DWORD piece = static_cast<DWORD>(std::min<size_t>(ReadChunk, bytes.size() - done));
                DWORD written = 0;
                // Success with nothing written also counts as failure, or the loop would never
                // advance.
                if (!WriteFile(file.get(), bytes.data() + done, piece, &written, nullptr) || written == 0) {
                    // The handle was opened without sharing, so it must be closed before the
                    // delete can work. The inner block closes it before the move for the same
                    // reason.
                    file.reset();
                    DeleteFileW(partial.c_str());
                    return false;
                }
                done += written;
            }
        }
        if (MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
        DeleteFileW(partial.c_str());
        return false;
    }
};

#else

// A file descriptor that closes itself.
class Descriptor {
public:
    explicit Descriptor(int value) : value_(value) {}
    // A copy would close the same number twice, perhaps after another file had been given it.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (value_ >= 0) close(value_);
    }
    int get() const { return value_; }

private:
    int value_;
};

// Opened without blocking, so that a FIFO that slipped past the check
// cannot hold the reader at its opening; then checked again on the descriptor.
bool openRegular(const std::wstring& path, int& descriptor, uint64_t& size) {
    struct stat status;
    const std::string name = toUtf8(path);
    // Asked before opening, because opening a FIFO or a device can itself have effects.
    if (stat(name.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    descriptor = open(name.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return false;
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(descriptor);
        descriptor = -1;
        return false;
    }
    size = static_cast<uint64_t>(status.st_size);
    return true;
}

bool readInto(int descriptor, std::vector<uint8_t>& bytes, uint64_t limit) {
    while (bytes.size() < limit) {
        const size_t start = bytes.size();
        const size_t want = static_cast<size_t>(std::min<uint64_t>(ReadChunk, limit - start));
        bytes.resize(start + want);
        const ssize_t got = read(descriptor, bytes.data() + start, want);
        // A signal interrupted the read before any data came: the room made for it is taken back
        // and the same stretch is asked for again.
        if (got < 0 && errno == EINTR) {
            bytes.resize(start);
            continue;
        }
        if (got < 0) return false;
        bytes.resize(start + static_cast<size_t>(got));
        if (got == 0) break;
    }
    return true;
}

class SystemFiles : public FileAccess {
public:
    std::optional<std::vector<uint8_t>> readStart(const std::wstring& path, size_t limit) const override {
        int value = -1;
        uint64_t size = 0;
        if (!openRegular(path, value, size)) return std::nullopt;
        // Takes ownership only after openRegular succeeded; on failure that function leaves
        // nothing open.
        Descriptor file(value);
        std::vector<uint8_t> bytes;
        if (!readInto(file.get(), bytes, std::min<uint64_t>(limit, size))) return std::nullopt;
        return bytes;
    }

    std::optional<std::vector<uint8_t>> readWhole(const std::wstring& path, uint64_t maximumSize) const override {
        int value = -1;
        uint64_t size = 0;
        if (!openRegular(path, value, size)) return std::nullopt;
        Descriptor file(value);
        if (size > maximumSize) return std::nullopt;
        std::vector<uint8_t> bytes;
        if (!readInto(file.get(), bytes, std::min<uint64_t>(size + 1, maximumSize))) return std::nullopt;
        return bytes;
    }

    std::shared_ptr<const ByteSource> open(const std::wstring& path, uint64_t maximumSize) const override {
        std::shared_ptr<const ByteSource> bytes = openFileBytes(path);
        return bytes && bytes->size() <= maximumSize ? bytes : nullptr;
    }

    bool isLocalRegularFile(const std::wstring& path) const override {
        // Drive paths name nothing here; an absolute path is checked part by
        // part, no part a symbolic link.
        if (!isPlainRecordedPath(path) || path[0] != L'/') return false;
        const std::string name = toUtf8(path);
        for (size_t at = 1; at <= name.size(); ++at) {
            if (at < name.size() && name[at] != '/') continue;
            struct stat status;
            // lstat reports on a link itself where stat would follow it. For "/a/b" it is asked
            // about "/a", then "/a/b".
            if (lstat(name.substr(0, at).c_str(), &status) != 0 || S_ISLNK(status.st_mode)) return false;
            if (at < name.size() ? !S_ISDIR(status.st_mode) : !S_ISREG(status.st_mode)) return false;
        }
        return true;
    }

    bool writeWhole(const std::wstring& path, const std::vector<uint8_t>& bytes) const override {
        const std::string name = toUtf8(path);
        for (size_t at = 1; at < name.size(); ++at)
            if (name[at] == '/' && name[at - 1] != '/') mkdir(name.substr(0, at).c_str(), 0777);
        const std::string partial = name + ".partial-" + std::to_string(getpid());
        {
            // The leading :: is needed, because the member named open hides the system call inside
            // this class. O_EXCL refuses an existing partial file or link.
            Descriptor file(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
            if (file.get() < 0) return false;
            for (size_t done = 0; done < bytes.size();) {
                const ssize_t written = write(file.get(), bytes.data() + done, bytes.size() - done);
                if (written < 0 && errno == EINTR) continue;
                if (written <= 0) {
                    unlink(partial.c_str());
                    return false;
                }
                done += static_cast<size_t>(written);
            }
        }
        // rename replaces an existing target in one step, so a reader finds either the old file or
        // the new one.
        if (std::rename(partial.c_str(), name.c_str()) == 0) return true;
        unlink(partial.c_str());
        return false;
    }
};

#endif

}  // namespace

const FileAccess& systemFileAccess() {
    // Built on the first call, which the language makes safe between threads, and alive until the
    // program exits.
    static const SystemFiles files;
    return files;
}

}  // namespace minidump
