// Function names as an image or a PDB gives them, made readable: any bytes
// make some text, and a name that is not mangled comes back as it is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/minidump/ModuleImages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string symbol(reinterpret_cast<const char*>(data), size);
    const std::string readable = minidump::readableFunctionName(symbol);
    // Only names mangled as the Itanium C++ ABI has them ("_Z...") change.
    if (symbol.rfind("_Z", 0) != 0 && readable != symbol) std::abort();
    return 0;
}
