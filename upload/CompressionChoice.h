// Whether a dump goes gzip-compressed: only where it pays. A dump that does
// not shrink costs the uploader a full deflate pass and a temporary file for
// nothing; real dumps shrink to a tenth or less. So a sample of the dump is
// deflated first, and the dump is compressed only when the sample shrinks,
// or when the raw dump would be over the service's limit (compression is
// then its only chance), or when the command line forces it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace ZEFR {

enum class GzipRule {
    Never,       // the service reads no gzip part, or --upload-compression none
    WhenItPays,  // the service reads gzip and the command line chose nothing
    Always,      // --upload-compression gzip
};

struct CompressionChoice {
    bool gzip = false;
    double sampleRatio = 1.0;  // compressed over raw bytes of the sample; 1 when none was taken
    std::string why;           // for the upload log
};

// A sample shrinks when its deflated form is at most this part of it.
constexpr double CompressWhenSampleShrinksTo = 0.9;
// The sample: this many pieces of the dump, spread over it, of this size.
constexpr uint32_t SamplePieces = 4;
constexpr uint32_t SamplePieceBytes = 64 * 1024;

// Reads the sample from the file (a synchronous handle of a dump of
// dumpBytes bytes) when the rule asks for one, and leaves the file position
// at the start. maxBodyBytes is the service's limit, 0 when not known.
CompressionChoice chooseCompression(HANDLE file, uint64_t dumpBytes, GzipRule rule, uint64_t maxBodyBytes);

// Deflated bytes over raw bytes of the sample; 1 when nothing could be read.
double sampleCompressionRatio(HANDLE file, uint64_t dumpBytes);

}  // namespace ZEFR
