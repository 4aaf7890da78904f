// The PDB reader's public symbols for an image: the MSF container, its
// stream directory and the symbol records are outside input; each public
// function that comes back has a name.
//
// Input: the identity the image's CodeView record gives (16 bytes of GUID,
// 4 of age), the count of the image's sections (1 byte, at most 16) with
// each one's RVA and size (4 bytes each), then the PDB file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "tools/minidump/PdbFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zefr_fuzz::FuzzInput input(data, size);
    minidump::CodeViewRecord identity;
    identity.format = "RSDS";
    for (uint8_t& byte : identity.guid) byte = input.take<uint8_t>();
    identity.age = input.take<uint32_t>();
    std::vector<minidump::ImageSection> sections(input.take<uint8_t>() % 17);
    for (minidump::ImageSection& section : sections) {
        section.virtualAddress = input.take<uint32_t>();
        section.virtualSize = input.take<uint32_t>();
    }
    const std::vector<uint8_t> pdb = input.rest();
    const auto functions = minidump::readPdbPublicFunctions(pdb, identity, sections);
    if (functions)
        for (const minidump::ImageSymbol& symbol : *functions)
            if (symbol.name.empty()) std::abort();
    return 0;
}
