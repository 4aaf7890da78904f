/*
 * Builds the text that frames a form upload and hands the finished body out as one stream of
 * bytes. The constructor fixes the boundary, each file's framing and the tail; the length follows
 * from their sizes and the stated file sizes, so it is known before a file is read. The reader
 * then walks framing, file bytes and tail in that order, counting down from that length. The body
 * must outlive its reader, which keeps a reference to it.
 */
#include "upload/MultipartBody.h"

#include <algorithm>
#include <cstring>

#include "upload/TextFile.h"

namespace ZEFR {
namespace {

std::string randomBoundary() { return "zefr-" + randomHexText(); }

// The name goes between quotes in a header line, so only characters that can end neither the
// quotes nor the line pass: "dump-1.dmp" does, "a b.dmp" and ".dmp" do not.
bool isPlainFileName(const std::string& name) {
    if (name.empty() || name.size() > 200 || name[0] == '.') return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string fileHeader(const std::string& fieldName, const std::string& fileName) {
    return "Content-Disposition: form-data; name=\"" + fieldName + "\"; filename=\"" + fileName + "\"\r\n" +
           "Content-Type: application/octet-stream\r\n\r\n";
}

}  // namespace

MultipartBody::MultipartBody(const FormParts& parts, const std::string& fileName, uint64_t fileSize,
                             const std::vector<FilePartFrame>& moreFiles) {
    // A value from a client could hold any text; the boundary must not be in it.
    bool clash = true;
    // Should all eight draws clash, the loop below leaves out the parts whose value holds the last
    // boundary.
    for (int tries = 0; clash && tries < 8; ++tries) {
        boundary_ = randomBoundary();
        clash = false;
        for (const FormPart& part : parts) {
            if (part.value.find(boundary_) != std::string::npos) clash = true;
        }
    }
    const std::string delimiter = "--" + boundary_ + "\r\n";
    std::string head;
    for (const FormPart& part : parts) {
        if (!isValidFormPartName(part.name) || part.value.find(boundary_) != std::string::npos) continue;
        head += delimiter;
        head += "Content-Disposition: form-data; name=\"" + part.name + "\"\r\n\r\n";
        head += part.value;
        head += "\r\n";
    }
    head += delimiter;
    head += fileHeader(kMinidumpPartName, isPlainFileName(fileName) ? fileName : std::string("minidump.dmp"));
    files_.push_back(FileSegment{head, fileSize});
    for (const FilePartFrame& file : moreFiles) {
        const std::string field = isValidFormPartName(file.fieldName) ? file.fieldName : std::string("attachment");
        const std::string name = isPlainFileName(file.fileName) ? file.fileName : std::string("attachment.bin");
        // The line break before a delimiter belongs to the delimiter, not to the file ahead of it.
        // The first file's framing needs none, as each plain part ends with its own.
        files_.push_back(FileSegment{"\r\n" + delimiter + fileHeader(field, name), file.size});
    }
    tail_ = "\r\n--" + boundary_ + "--\r\n";
}

uint64_t MultipartBody::contentLength() const {
    uint64_t length = tail_.size();
    for (const FileSegment& file : files_) length += file.before.size() + file.size;
    return length;
}

std::wstring MultipartBody::contentTypeHeader() const {
    return L"Content-Type: multipart/form-data; boundary=" + std::wstring(boundary_.begin(), boundary_.end());
}

MultipartBodyReader::MultipartBodyReader(const MultipartBody& body, const std::vector<HANDLE>& files)
    : body_(body), files_(files), left_(body.contentLength()) {}

bool MultipartBodyReader::read(char* buffer, size_t size, size_t* got, DWORD* error) {
    *got = 0;
    const std::vector<MultipartBody::FileSegment>& segments = body_.files();
    if (files_.size() != segments.size()) {
        *error = ERROR_INVALID_PARAMETER;
        return false;
    }
    while (*got < size && left_ > 0) {
        const size_t room = size - *got;
        const size_t segment = part_ / 2;
        // Even parts are text, odd ones file bytes: with two files, part 3 is the second file's
        // bytes and part 4 the tail.
        if (segment == segments.size() || part_ % 2 == 0) {
            const std::string& text = segment == segments.size() ? body_.tail() : segments[segment].before;
            const size_t take = std::min<size_t>(room, text.size() - static_cast<size_t>(offset_));
            std::memcpy(buffer + *got, text.data() + offset_, take);
            *got += take;
            offset_ += take;
            left_ -= take;
            if (offset_ == text.size()) {
                ++part_;
                offset_ = 0;
            }
            continue;
        }
        const uint64_t fileLeft = segments[segment].size - offset_;
        // An empty or finished file is passed over without a read, which would return 0 bytes and
        // look like a file that shrank.
        if (fileLeft == 0) {
            ++part_;
            offset_ = 0;
            continue;
        }
        const DWORD want = static_cast<DWORD>(std::min<uint64_t>({fileLeft, room, 0x7FFFFFFFu}));
        DWORD read = 0;
        if (!ReadFile(files_[segment], buffer + *got, want, &read, nullptr)) {
            *error = GetLastError();
            return false;
        }
        // The file shrank under us.
        if (read == 0) {
            *error = ERROR_HANDLE_EOF;
            return false;
        }
        *got += read;
        offset_ += read;
        left_ -= read;
    }
    return true;
}

// Counts the writes needed, rounded up, then divides the rest among them, rounded up again. With
// 10 bytes left and a limit of 4 that is three writes, of 4, 3 and 3 bytes instead of 4, 4 and 2.
// A limit of 0 counts as 1, as it would otherwise be a divisor.
size_t nextWriteSize(uint64_t left, size_t limit) {
    limit = std::max<size_t>(limit, 1);
    if (left <= limit) return static_cast<size_t>(left);
    const uint64_t writes = (left + limit - 1) / limit;
    return static_cast<size_t>((left + writes - 1) / writes);
}

}  // namespace ZEFR
