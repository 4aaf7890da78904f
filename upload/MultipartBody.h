#pragma once
// The framing of a multipart/form-data upload: the plain parts and the file
// part's header before the file's bytes, the framing of each further file
// part (an attachment) before its bytes, and the closing boundary after
// them. No file is ever held in memory.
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

}  // namespace ZEFR
