#include "CraftedInputs.h"

#include <cstring>

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>

#include "velmor/lumo/osdep/UniqueHandle.h"
#else
#include <fcntl.h>
#include <unistd.h>

#include "tools/minidump/MinidumpFile.h"
#endif

#include "CrashDumps.h"

namespace unwindtest {
namespace {

constexpr uint32_t HeadersSize = 0x400;
constexpr uint32_t DataRva = 0x2000;
constexpr uint32_t TablesRva = 0x10000;  // in the zero-filled part of .rdata
constexpr uint32_t TwentyMillion = 20000000;
constexpr uint32_t HalfABillion = 536000000;

void put16(std::vector<uint8_t>& out, size_t at, uint16_t value) {
    if (out.size() < at + 2) out.resize(at + 2);
    out[at] = static_cast<uint8_t>(value);
    out[at + 1] = static_cast<uint8_t>(value >> 8);
}
void put32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
    put16(out, at, static_cast<uint16_t>(value));
    put16(out, at + 2, static_cast<uint16_t>(value >> 16));
}

struct Section {
    const char* name;
    uint32_t rva, virtualSize, rawOffset, rawSize, characteristics;
};

// Headers of a PE32+ image for x64 with the given sections and data directories.
std::vector<uint8_t> headers(uint32_t sizeOfImage, const std::vector<Section>& sections,
                             const std::vector<std::pair<uint32_t, std::pair<uint32_t, uint32_t>>>& directories) {
    std::vector<uint8_t> image(HeadersSize, 0);
    image[0] = 'M', image[1] = 'Z';
    put32(image, 0x3C, 0x40);
    std::memcpy(&image[0x40], "PE\0\0", 4);
    const size_t coff = 0x44, optional = coff + 20, sectionTable = optional + 240;
    put16(image, coff, 0x8664);
    put16(image, coff + 2, static_cast<uint16_t>(sections.size()));
    put32(image, coff + 4, CraftedTimeStamp);
    put16(image, coff + 16, 240);
    put16(image, coff + 18, 0x22);
    put16(image, optional, 0x20B);
    put32(image, optional + 24, static_cast<uint32_t>(CraftedImageBase));
    put32(image, optional + 28, static_cast<uint32_t>(CraftedImageBase >> 32));
    put32(image, optional + 32, 0x1000);
    put32(image, optional + 36, 0x200);
    put32(image, optional + 56, sizeOfImage);
    put32(image, optional + 60, HeadersSize);
    put32(image, optional + 108, 16);
    for (const auto& directory : directories) {
        put32(image, optional + 112 + 8 * directory.first, directory.second.first);
        put32(image, optional + 116 + 8 * directory.first, directory.second.second);
    }
    for (size_t i = 0; i < sections.size(); ++i) {
        const size_t at = sectionTable + 40 * i;
        std::memcpy(&image[at], sections[i].name, std::strlen(sections[i].name));
        put32(image, at + 8, sections[i].virtualSize);
        put32(image, at + 12, sections[i].rva);
        put32(image, at + 16, sections[i].rawSize);
        put32(image, at + 20, sections[i].rawOffset);
        put32(image, at + 36, sections[i].characteristics);
    }
    return image;
}

uint32_t dataVirtualSize(CraftedImage kind) {
    switch (kind) {
    case CraftedImage::HugeDebugDirectory:
    case CraftedImage::HugeExceptionDirectory: return 0x7FFF0000;
    case CraftedImage::TwentyMillionExports: return 0x08000000;
    case CraftedImage::HalfABillionExports: return 0xC0000000;
    }
    return 0;
}

}  // namespace

const CraftedCase CraftedCases[4] = {
    {CraftedImage::HugeDebugDirectory, "huge-debug-directory"},
    {CraftedImage::HugeExceptionDirectory, "huge-exception-directory"},
    {CraftedImage::TwentyMillionExports, "twenty-million-exports"},
    {CraftedImage::HalfABillionExports, "half-a-billion-exports"},
};

uint32_t craftedSizeOfImage(CraftedImage kind) { return DataRva + dataVirtualSize(kind); }

std::vector<uint8_t> craftedImage(CraftedImage kind) {
    std::vector<std::pair<uint32_t, std::pair<uint32_t, uint32_t>>> directories;
    std::vector<uint8_t> data(0x200, 0);
    switch (kind) {
    case CraftedImage::HugeDebugDirectory: directories.push_back({6, {DataRva, 0x7FFF0000}}); break;
    case CraftedImage::HugeExceptionDirectory: directories.push_back({3, {DataRva, 0x7FFF0000}}); break;
    case CraftedImage::TwentyMillionExports:
    case CraftedImage::HalfABillionExports: {
        // The directory and one function in the file; the name and ordinal
        // tables in the zero-filled part, so every name is the text at RVA 0.
        const uint32_t names = kind == CraftedImage::TwentyMillionExports ? TwentyMillion : HalfABillion;
        put32(data, 16, 1);
        put32(data, 20, 1);
        put32(data, 24, names);
        put32(data, 28, DataRva + 0x100);
        put32(data, 32, TablesRva);
        put32(data, 36, TablesRva + 4 * names);
        put32(data, 0x100, CraftedCodeRva);
        directories.push_back({0, {DataRva, 0x200}});
        break;
    }
    }
    std::vector<uint8_t> image =
        headers(craftedSizeOfImage(kind),
                {{".text", CraftedCodeRva, 0x200, HeadersSize, 0x200, 0x60000020},
                 {".rdata", DataRva, dataVirtualSize(kind), HeadersSize + 0x200, 0x200, 0x40000040}},
                directories);
    // Code in which every eighth byte follows a call, so that the dump's
    // stack words that point there pass for return addresses.
    for (int i = 0; i < 0x200 / 8; ++i) image.insert(image.end(), {0xCC, 0xCC, 0xCC, 0xE8, 0, 0, 0, 0});
    image.insert(image.end(), data.begin(), data.end());
    return image;
}

std::vector<uint8_t> sparseImageHeaders(uint32_t sizeOfImage, uint32_t rawSize) {
    // The exception directory, the exports and a COFF symbol table all lie
    // in the file's data, which is nothing but zeros.
    std::vector<uint8_t> image =
        headers(sizeOfImage, {{".text", 0x1000, rawSize, 0x1000, rawSize, 0x60000020}},
                {{3, {0x1000, rawSize < 0x7FFF0000 ? rawSize : 0x7FFF0000}}, {0, {0x1000, 0x1000}}});
    put32(image, 0x44 + 8, 0x1000);
    put32(image, 0x44 + 12, rawSize / 18);
    return image;
}

std::vector<uint8_t> dumpNamingModule(const std::string& modulePath, uint32_t sizeOfImage, uint32_t timeStamp) {
    CrashDumpSpec spec;
    DumpModule module;
    module.base = CraftedImageBase;
    module.size = sizeOfImage;
    module.timeStamp = timeStamp;
    module.path = modulePath;
    spec.modules.push_back(module);
    DumpThread thread;
    thread.id = 1;
    thread.stackStart = 0x200000;
    for (uint64_t i = 0; i < 512; ++i)
        thread.stack.push_back(i % 2 ? CraftedImageBase + CraftedCodeRva + 8 * (i % 64) : 0x1234 + i);
    thread.rip = CraftedImageBase + CraftedCodeRva + 0x10;
    thread.rsp = thread.stackStart;
    spec.threads.push_back(thread);
    spec.exceptionThread = 1;
    spec.exceptionRip = thread.rip;
    spec.exceptionRsp = thread.rsp;
    return buildCrashDump(spec);
}

#ifdef _WIN32
bool writeSparseFile(const std::wstring& path, const std::vector<uint8_t>& head, uint64_t size) {
    velmor::lumo::osdep::UniqueHandle file(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    DWORD written = 0, ignored = 0;
    // Sparse on NTFS too, so that the rest takes no room.
    DeviceIoControl(file.get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    return (head.empty() || (WriteFile(file.get(), head.data(), static_cast<DWORD>(head.size()), &written, nullptr) &&
                             written == head.size())) &&
           SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN) && SetEndOfFile(file.get());
}
#else
bool writeSparseFile(const std::wstring& path, const std::vector<uint8_t>& head, uint64_t size) {
    const int file = open(minidump::toUtf8(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0) return false;
    const bool made = (head.empty() || write(file, head.data(), head.size()) == static_cast<ssize_t>(head.size())) &&
                      ftruncate(file, static_cast<off_t>(size)) == 0;
    return close(file) == 0 && made;
}
#endif

}  // namespace unwindtest
