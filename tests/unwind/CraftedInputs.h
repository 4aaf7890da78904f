// Crafted inputs that once made the reader read gigabytes or allocate until
// it failed: images of a few kilobytes whose headers claim tables of
// gigabytes in the zero-filled part of a section, each beside a dump that
// names it as the crashing module; and a sparse file of gigabytes named as a
// module. Each case is made at run time from these descriptions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace unwindtest {

enum class CraftedImage {
    HugeDebugDirectory,      // a debug directory of 0x7fff0000 bytes
    HugeExceptionDirectory,  // an exception directory of 0x7fff0000 bytes
    TwentyMillionExports,    // 20 million export names
    HalfABillionExports,     // 536 million export names
};

struct CraftedCase {
    CraftedImage kind;
    const char* name;
};
extern const CraftedCase CraftedCases[4];

constexpr uint64_t CraftedImageBase = 0x140000000;
constexpr uint32_t CraftedTimeStamp = 0x61000000;
constexpr uint32_t CraftedCodeRva = 0x1000;  // .text: one file block of calls

// The image's bytes; its size of image is craftedSizeOfImage(kind).
std::vector<uint8_t> craftedImage(CraftedImage kind);
uint32_t craftedSizeOfImage(CraftedImage kind);

// Only the headers of an image of sizeOfImage bytes whose one code section
// claims file data of rawSize bytes from the first block on: the start of
// a sparse file that holds nothing else.
std::vector<uint8_t> sparseImageHeaders(uint32_t sizeOfImage, uint32_t rawSize);

// A dump whose crashing thread faults in the module at CraftedImageBase,
// recorded at modulePath, with a stack of words that point into its code.
std::vector<uint8_t> dumpNamingModule(const std::string& modulePath, uint32_t sizeOfImage, uint32_t timeStamp);

// The sparse files: 3 GiB of zeros, and 3 GiB whose headers are an image's.
constexpr uint64_t SparseFileSize = uint64_t(3) << 30;
constexpr uint32_t SparseSizeOfImage = 0xC0000000;

// Makes a file of `size` bytes that holds `head` and nothing else (sparse
// where the file system can); false when it cannot.
bool writeSparseFile(const std::wstring& path, const std::vector<uint8_t>& head, uint64_t size);

}  // namespace unwindtest
