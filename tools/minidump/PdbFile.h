// The public symbols of a PDB file (the S_PUB32 records of its symbol record
// stream), for a PDB that belongs to the image: the same GUID and age as the
// image's CodeView record. The file is outside input: the MSF container's
// blocks, streams and records are checked against it before they are read.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tools/minidump/MinidumpFile.h"
#include "tools/minidump/PeImage.h"

namespace minidump {

// The functions among the PDB's public symbols as RVAs of the image whose
// sections are given (a public symbol names a section and an offset);
// nullopt when the bytes are no PDB or the PDB is not the record's.
std::optional<std::vector<ImageSymbol>> readPdbPublicFunctions(const std::vector<uint8_t>& pdb,
                                                               const CodeViewRecord& identity,
                                                               const std::vector<ImageSection>& sections);

}  // namespace minidump
