#include "upload/CompressionChoice.h"

#include <zlib.h>

#include <cstdio>
#include <vector>

namespace ZEFR {

namespace {

// Reads up to size bytes at offset; the count read, 0 on failure.
DWORD readAt(HANDLE file, uint64_t offset, unsigned char* buffer, DWORD size) {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD read = 0;
    return ReadFile(file, buffer, size, &read, &at) ? read : 0;
}

std::string percent(double ratio) {
    char text[32];
    snprintf(text, sizeof(text), "%.0f%%", ratio * 100.0);
    return text;
}

}  // namespace

double sampleCompressionRatio(HANDLE file, uint64_t dumpBytes) {
    if (dumpBytes == 0) return 1.0;
    std::vector<unsigned char> raw(SamplePieceBytes);
    std::vector<unsigned char> deflated(compressBound(SamplePieceBytes));
    uint64_t rawTotal = 0, deflatedTotal = 0;
    // One piece around the middle of each nth of the dump, so that its first
    // bytes (headers and directory) weigh no more than the rest; a small dump
    // is one piece from its start.
    const uint32_t pieces = dumpBytes <= uint64_t(SamplePieces) * SamplePieceBytes ? 1 : SamplePieces;
    for (uint32_t i = 0; i < pieces; ++i) {
        const uint64_t middle = dumpBytes / (2 * pieces) * (2 * i + 1);
        const uint64_t offset = pieces == 1 ? 0 : middle - SamplePieceBytes / 2;
        const DWORD read = readAt(file, offset, raw.data(), SamplePieceBytes);
        if (read == 0) continue;
        uLongf size = static_cast<uLongf>(deflated.size());
        // The level the gzip part is made with.
        if (compress2(deflated.data(), &size, raw.data(), read, Z_DEFAULT_COMPRESSION) != Z_OK) continue;
        rawTotal += read;
        deflatedTotal += size;
    }
    LARGE_INTEGER start = {};
    SetFilePointerEx(file, start, nullptr, FILE_BEGIN);
    return rawTotal == 0 ? 1.0 : static_cast<double>(deflatedTotal) / static_cast<double>(rawTotal);
}

CompressionChoice chooseCompression(HANDLE file, uint64_t dumpBytes, GzipRule rule, uint64_t maxBodyBytes) {
    CompressionChoice choice;
    switch (rule) {
    case GzipRule::Never: choice.why = "raw: the service is sent the plain dump"; return choice;
    case GzipRule::Always:
        choice.gzip = true;
        choice.why = "gzip: --upload-compression gzip";
        return choice;
    case GzipRule::WhenItPays: break;
    }
    if (maxBodyBytes != 0 && dumpBytes >= maxBodyBytes) {
        choice.gzip = true;
        choice.why = "gzip: the raw dump is over the service's limit of " + std::to_string(maxBodyBytes) + " bytes";
        return choice;
    }
    choice.sampleRatio = sampleCompressionRatio(file, dumpBytes);
    choice.gzip = choice.sampleRatio <= CompressWhenSampleShrinksTo;
    choice.why =
        std::string(choice.gzip ? "gzip" : "raw") + ": a sample of it deflates to " + percent(choice.sampleRatio);
    return choice;
}

}  // namespace ZEFR
