// Hand-made x64 images and stacks for the unwinder and symbol tests: code,
// unwind information, exports, COFF symbols and a debug link at known RVAs,
// and a stack of known words. Plain C++, so the tests run on Linux too.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/minidump/Amd64Unwind.h"

namespace unwindtest {

constexpr uint64_t ImageBase = 0x140000000;
constexpr uint32_t TextRva = 0x1000;   // .text, up to 0x1000 bytes
constexpr uint32_t DataRva = 0x2000;   // .rdata, up to 0x2000 bytes
constexpr uint32_t PdataRva = 0x4000;  // .pdata
constexpr uint32_t ImageSize = 0x6000;
constexpr uint32_t ImageTimeStamp = 0x5F5E1000;

// Register numbers of the unwind codes (and of Amd64Context::gp).
enum Register : uint8_t { Rax = 0, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi, R8, R9, R10, R11, R12, R13, R14, R15 };

// One slot of an unwind code array.
uint16_t unwindCode(uint8_t codeOffset, uint8_t operation, uint8_t operationInfo);

struct UnwindInfo {
    uint8_t version = 1;
    uint8_t flags = 0;
    uint8_t prologSize = 0;
    uint8_t frameRegister = 0, frameOffset = 0;
    std::vector<uint16_t> codes;  // slots, in the order of the array
    bool chained = false;         // a parent entry follows the codes
    minidump::RuntimeFunction parent;
    int codeCountOverride = -1;  // a count that disagrees with the codes
};
UnwindInfo unwind(std::vector<uint16_t> codes, uint8_t prologSize = 0, uint8_t frameRegister = 0,
                  uint8_t frameOffset = 0, uint8_t version = 1);
std::vector<uint8_t> encode(const UnwindInfo& info);

class ImageBuilder {
public:
    // Code at the given RVA in .text (padding with int3 up to it).
    void code(uint32_t rva, const std::vector<uint8_t>& bytes);
    // Bytes appended to .rdata, 4-aligned; returns their RVA.
    uint32_t data(const std::vector<uint8_t>& bytes);
    uint32_t unwindInfo(const UnwindInfo& info) { return data(encode(info)); }
    // An entry of the exception directory.
    void function(uint32_t begin, uint32_t end, uint32_t unwindInfoRva);
    void exportName(const std::string& name, uint32_t rva);
    void exportForwarder(const std::string& name, const std::string& target);
    // A COFF symbol of .text; a function unless told otherwise.
    void coffSymbol(const std::string& name, uint32_t rva, bool function = true);
    void debugLink(const std::string& fileName, uint32_t crc);
    void timeStamp(uint32_t value) { timeStamp_ = value; }

    std::vector<uint8_t> build() const;

private:
    std::vector<uint8_t> text_;
    std::vector<uint8_t> data_;
    std::vector<minidump::RuntimeFunction> functions_;
    struct Export {
        std::string name, forwarder;
        uint32_t rva;
    };
    std::vector<Export> exports_;
    struct Symbol {
        std::string name;
        uint32_t rva;
        bool function;
    };
    std::vector<Symbol> symbols_;
    std::string debugLink_;
    uint32_t debugLinkCrc_ = 0;
    uint32_t timeStamp_ = ImageTimeStamp;
};

// A stack of 64-bit words at a fixed address, read through MemoryReader.
class StackMemory : public minidump::MemoryReader {
public:
    StackMemory(uint64_t start, size_t words) : start_(start), words_(words, 0) {}
    void set(uint64_t address, uint64_t value);
    bool read(uint64_t address, void* out, size_t size) const override;
    uint64_t start() const { return start_; }
    uint64_t end() const { return start_ + 8 * words_.size(); }

private:
    uint64_t start_;
    std::vector<uint64_t> words_;
};

// A folder of its own under the system's temporary folder; the files written
// through it are removed with it.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::wstring& path() const { return path_; }
    void write(const std::string& name, const std::vector<uint8_t>& bytes);

private:
    std::wstring path_;
    std::vector<std::wstring> files_;
};

}  // namespace unwindtest
