// zefr_crafted_inputs DIR: writes the crafted inputs into DIR, each image
// beside a dump that names it (NAME.exe, NAME.dmp), for timing the reader
// on them: zefr-dumpinfo DIR/NAME.dmp.
#include <cstdio>
#include <string>

#include "CraftedInputs.h"

namespace {

bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace unwindtest;
    if (argc != 2) {
        std::fprintf(stderr, "usage: zefr_crafted_inputs DIR\n");
        return 2;
    }
    const std::string folder = argv[1];
    bool ok = true;
    for (const CraftedCase& crafted : CraftedCases) {
        const std::string image = folder + "/" + crafted.name + ".exe";
        ok = writeFile(image, craftedImage(crafted.kind)) &&
             writeFile(folder + "/" + crafted.name + ".dmp",
                       dumpNamingModule(image, craftedSizeOfImage(crafted.kind), CraftedTimeStamp)) &&
             ok;
    }
    const std::string zeros = folder + "/sparse-zeros.exe", headed = folder + "/sparse-image.exe";
    ok = writeSparseFile(std::wstring(zeros.begin(), zeros.end()), {}, SparseFileSize) &&
         writeFile(folder + "/sparse-zeros.dmp", dumpNamingModule(zeros, 0x10000, CraftedTimeStamp)) && ok;
    ok = writeSparseFile(std::wstring(headed.begin(), headed.end()),
                         sparseImageHeaders(SparseSizeOfImage, static_cast<uint32_t>(SparseFileSize - 0x1000)),
                         SparseFileSize) &&
         writeFile(folder + "/sparse-image.dmp", dumpNamingModule(headed, SparseSizeOfImage, CraftedTimeStamp)) && ok;
    if (!ok) std::fprintf(stderr, "zefr_crafted_inputs: cannot write into %s\n", folder.c_str());
    return ok ? 0 : 1;
}
