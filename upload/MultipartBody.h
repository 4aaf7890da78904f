#pragma once
// The framing of a multipart/form-data upload: the plain parts and the file
// part's header before the file's bytes, the closing boundary after them.
// The file itself is never held in memory.
#include <cstdint>
#include <string>

#include "upload/FormPart.h"

namespace ZEFR {

// The form part that carries the dump, as crash-ingestion services expect it.
inline const char kMinidumpPartName[] = "upload_file_minidump";

class MultipartBody {
public:
    // Parts with invalid names are left out. fileName must be a plain file
    // name; anything else is sent as "minidump.dmp".
    MultipartBody(const FormParts& parts, const std::string& fileName, uint64_t fileSize);

    const std::string& head() const { return head_; }
    const std::string& tail() const { return tail_; }
    uint64_t contentLength() const { return head_.size() + fileSize_ + tail_.size(); }
    // The Content-Type header line, without its line break.
    std::wstring contentTypeHeader() const;
    const std::string& boundary() const { return boundary_; }

private:
    std::string boundary_;
    std::string head_;
    std::string tail_;
    uint64_t fileSize_;
};

}  // namespace ZEFR
