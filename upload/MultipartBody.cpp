/*
 * Builds all of an upload's multipart body except the file's own bytes. The constructor settles on
 * a boundary, frames the accepted parts and the file part's header into head_, and puts the
 * closing boundary into tail_. The sender must write head, exactly fileSize_ bytes and tail in
 * that order, under the header from contentTypeHeader(), which names the same boundary.
 */
#include "upload/MultipartBody.h"

#include "upload/TextFile.h"

namespace ZEFR {
namespace {

std::string randomBoundary() { return "zefr-" + randomHexText(); }

// The name goes inside a quoted header value, so quotes, line breaks and spaces are refused: "a
// b.dmp" is sent as "minidump.dmp".
bool isPlainFileName(const std::string& name) {
    if (name.empty() || name.size() > 200 || name[0] == '.') return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

MultipartBody::MultipartBody(const FormParts& parts, const std::string& fileName, uint64_t fileSize)
    : fileSize_(fileSize) {
    // A value from a client could hold any text; the boundary must not be in it.
    bool clash = true;
    for (int tries = 0; clash && tries < 8; ++tries) {
        boundary_ = randomBoundary();
        clash = false;
        for (const FormPart& part : parts) {
            if (part.value.find(boundary_) != std::string::npos) clash = true;
        }
    }
    const std::string delimiter = "--" + boundary_ + "\r\n";
    for (const FormPart& part : parts) {
        // A part that still contains the boundary after eight tries is dropped, as its text could
        // end the part early.
        if (!isValidFormPartName(part.name) || part.value.find(boundary_) != std::string::npos) continue;
        head_ += delimiter;
        head_ += "Content-Disposition: form-data; name=\"" + part.name + "\"\r\n\r\n";
        head_ += part.value;
        head_ += "\r\n";
    }
    head_ += delimiter;
    head_ += std::string("Content-Disposition: form-data; name=\"") + kMinidumpPartName + "\"; filename=\"" +
             (isPlainFileName(fileName) ? fileName : std::string("minidump.dmp")) + "\"\r\n";
    head_ += "Content-Type: application/octet-stream\r\n\r\n";
    tail_ = "\r\n--" + boundary_ + "--\r\n";
}

std::wstring MultipartBody::contentTypeHeader() const {
    return L"Content-Type: multipart/form-data; boundary=" + std::wstring(boundary_.begin(), boundary_.end());
}

}  // namespace ZEFR
