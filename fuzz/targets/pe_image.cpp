// The PE image reader on any bytes, with everything a stack walk and its
// names take from an image: sections, the exception directory, exports,
// COFF symbols, the CodeView record and the debug link.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "tools/minidump/ModuleImages.h"
#include "tools/minidump/PeImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::optional<minidump::PeImage> image = minidump::PeImage::parse(std::vector<uint8_t>(data, data + size));
    if (!image) return 0;

    uint8_t bytes[64];
    for (const minidump::ImageSection& section : image->sections()) {
        image->read(section.virtualAddress, bytes, sizeof bytes);
        image->isCode(section.virtualAddress);
        image->functionAt(section.virtualAddress);
    }
    image->read(0, bytes, sizeof bytes);

    // Sorted by their start, and each found by the addresses it holds.
    const std::vector<minidump::RuntimeFunction>& functions = image->functions();
    for (size_t i = 0; i < functions.size(); ++i) {
        if (i > 0 && functions[i - 1].begin > functions[i].begin) std::abort();
        const std::optional<minidump::RuntimeFunction> found = image->functionAt(functions[i].begin);
        if (found && (found->begin > functions[i].begin || found->end <= functions[i].begin)) std::abort();
    }

    minidump::SymbolTable symbols;
    symbols.add(image->coffFunctions());
    symbols.add(image->exports());
    for (const minidump::ImageSymbol& symbol : symbols.all()) {
        minidump::readableFunctionName(symbol.name);
        const minidump::ImageSymbol* at = symbols.at(symbol.rva);
        if (at == nullptr || at->rva != symbol.rva) std::abort();
    }
    image->codeView();
    image->debugLink();
    return 0;
}
