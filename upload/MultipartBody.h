#pragma once
// The framing of a multipart/form-data upload: the plain parts and the file
// part's header before the file's bytes, the framing of each further file
// part (an attachment) before its bytes, and the closing boundary after
// them. No file is ever held in memory.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "upload/FormPart.h"

namespace ZEFR {

// The form part that carries the dump, as crash-ingestion services expect it.
inline const char kMinidumpPartName[] = "upload_file_minidump";

// A further file part: its field, its file name and its length.
struct FilePartFrame {
    std::string fieldName;
    std::string fileName;
    uint64_t size = 0;
};

class MultipartBody {
public:
    // Parts with invalid names are left out. fileName must be a plain file
    // name; anything else is sent as "minidump.dmp". A further file's field
    // that is no valid name goes as "attachment", a file name that is not
    // plain as "attachment.bin".
    MultipartBody(const FormParts& parts, const std::string& fileName, uint64_t fileSize,
                  const std::vector<FilePartFrame>& moreFiles = std::vector<FilePartFrame>());

    // One file's bytes and the framing before them; the dump's first, whose
    // framing is the head with the plain parts.
    struct FileSegment {
        std::string before;
        uint64_t size = 0;
    };
    const std::vector<FileSegment>& files() const { return files_; }
    const std::string& head() const { return files_.front().before; }
    const std::string& tail() const { return tail_; }
    uint64_t contentLength() const;
    // The Content-Type header line, without its line break.
    std::wstring contentTypeHeader() const;
    const std::string& boundary() const { return boundary_; }

private:
    std::string boundary_;
    std::vector<FileSegment> files_;
    std::string tail_;
};

// The body's bytes in their order, a piece at a time into the caller's
// buffer: each file's framing, then the next size bytes of that file from its
// current position, then the tail. It lets the body go in a few large writes
// whatever its parts are; the handles stay the caller's.
class MultipartBodyReader {
public:
    // files holds one handle per file of the body, in its order.
    MultipartBodyReader(const MultipartBody& body, const std::vector<HANDLE>& files);

    // Fills buffer[0, size) with the next bytes of the body (fewer only where
    // the body ends). False with *error set where a file cannot be read or
    // ends before its part's size (the body would not match its length).
    bool read(char* buffer, size_t size, size_t* got, DWORD* error);
    uint64_t left() const { return left_; }

private:
    const MultipartBody& body_;
    const std::vector<HANDLE> files_;
    // The part being read: 2 * i is file i's framing, 2 * i + 1 its bytes,
    // 2 * files the tail.
    size_t part_ = 0;
    // How far into that part.
    uint64_t offset_ = 0;
    uint64_t left_;
};

// The size of the next write of a body with `left` bytes still to go, each
// write at most `limit`: the rest split as evenly as it goes, so that the
// last write is never a small remainder after large ones.
size_t nextWriteSize(uint64_t left, size_t limit);

}  // namespace ZEFR
