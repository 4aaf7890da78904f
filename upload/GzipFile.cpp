/*
 * Compresses a dump into a temporary gzip file that disappears when its handle is closed.
 * gzipToTemporaryFile reads the source in chunks, passes them through one zlib stream and writes
 * the output as it comes, so memory use does not grow with the dump. On failure it returns
 * nothing, and the owners of the stream and the handle clean up.
 */
#include "upload/GzipFile.h"

#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ZEFR {
namespace {

using velmor::lumo::osdep::UniqueHandle;

const size_t kChunkSize = 64 * 1024;
// zlib's window bits for a gzip header and trailer instead of a zlib one.
const int kGzipWindowBits = 15 + 16;

// Owner of a deflate stream: set up in the constructor, ended here only.
class Deflater {
public:
    Deflater() {
        stream_ = {};
        ready_ =
            deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~Deflater() {
        if (ready_) deflateEnd(&stream_);
    }
    // A copy would end the same zlib state twice.
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    bool ready() const { return ready_; }
    z_stream& stream() { return stream_; }

private:
    z_stream stream_;
    bool ready_ = false;
};

UniqueHandle createTemporaryFile() {
    wchar_t folder[MAX_PATH + 1] = {};
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0 || length > MAX_PATH) return UniqueHandle();
    wchar_t name[MAX_PATH + 1] = {};
    if (GetTempFileNameW(folder, L"zup", 0, name) == 0) return UniqueHandle();
    // GetTempFileNameW has already created the empty file to reserve its name, hence
    // CREATE_ALWAYS.
    UniqueHandle file(CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (!file) {
        // Saved because DeleteFileW may change the error that the caller reads.
        const DWORD error = GetLastError();
        DeleteFileW(name);
        SetLastError(error);
    }
    return file;
}

bool writeAll(HANDLE file, const unsigned char* data, size_t size) {
    DWORD written = 0;
    return size == 0 || (WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr) && written == size);
}

}  // namespace

std::optional<CompressedFile> gzipToTemporaryFile(HANDLE source, uint64_t size, DWORD* error) {
    auto fail = [error](DWORD code) -> std::optional<CompressedFile> {
        // Code 0 is replaced, so a failure never reports success.
        if (error != nullptr) *error = code != 0 ? code : ERROR_GEN_FAILURE;
        return std::nullopt;
    };
    Deflater deflater;
    if (!deflater.ready()) return fail(ERROR_NOT_ENOUGH_MEMORY);
    CompressedFile result;
    result.file = createTemporaryFile();
    if (!result.file) return fail(GetLastError());

    std::vector<unsigned char> in(kChunkSize), out(kChunkSize);
    z_stream& stream = deflater.stream();
    uint64_t left = size;
    for (;;) {
        if (stream.avail_in == 0 && left > 0) {
            DWORD got = 0;
            const DWORD want = static_cast<DWORD>(std::min<uint64_t>(left, in.size()));
            if (!ReadFile(source, in.data(), want, &got, nullptr)) return fail(GetLastError());
            // The source ended before the promised size.
            if (got == 0) return fail(ERROR_HANDLE_EOF);
            left -= got;
            stream.next_in = in.data();
            stream.avail_in = got;
        }
        // Z_FINISH waits until all input is read and consumed. For 150000 bytes the reads are
        // 65536, 65536 and 18928; a later pass finishes. An empty source finishes on the first
        // pass. Full output leaves input over, and the next pass continues without reading.
        const int flush = left == 0 && stream.avail_in == 0 ? Z_FINISH : Z_NO_FLUSH;
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        const int status = deflate(&stream, flush);
        if (status == Z_STREAM_ERROR) return fail(ERROR_GEN_FAILURE);
        const size_t produced = out.size() - stream.avail_out;
        if (!writeAll(result.file.get(), out.data(), produced)) return fail(GetLastError());
        result.size += produced;
        if (status == Z_STREAM_END) break;
    }

    LARGE_INTEGER start = {};
    // Writing left the position at the end; the reader of this handle starts at the beginning.
    if (!SetFilePointerEx(result.file.get(), start, nullptr, FILE_BEGIN)) return fail(GetLastError());
    return result;
}

}  // namespace ZEFR
