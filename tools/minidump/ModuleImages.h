// The image files of a dump's modules, found on this machine, and the
// function names they carry: an image is taken from the path that the
// dump's module list records or from the folders given, and only when its
// name, size and time stamp match the module's.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/minidump/MinidumpFile.h"
#include "tools/minidump/PeImage.h"

namespace minidump {

// Function names of one image, sorted by address.
class SymbolTable {
public:
    void add(std::vector<ImageSymbol> symbols);
    // The symbol at or below the RVA, or nullptr.
    const ImageSymbol* at(uint32_t rva) const;
    bool empty() const { return symbols_.empty(); }
    const std::vector<ImageSymbol>& all() const { return symbols_; }

private:
    std::vector<ImageSymbol> symbols_;
};

// A name as the toolchain writes it: demangled, without the parameter list
// ("(anonymous namespace)::crash" for _ZN12_GLOBAL__N_15crashEv); a name
// that is not mangled comes back as it is.
std::string readableFunctionName(const std::string& symbol);

struct ImageSearch {
    std::vector<std::wstring> moduleDirectories;  // searched after the recorded path, in order
    bool useRecordedPaths = true;
    // Searched for PDB files after the image's folder: DIR/NAME.pdb and the
    // symbol-server layout DIR/NAME.pdb/KEY/NAME.pdb.
    std::vector<std::wstring> symbolDirectories;
};

class ModuleImages {
public:
    explicit ModuleImages(ImageSearch search = ImageSearch());

    // The module's image, or nullptr when none that matches was found.
    const PeImage* image(const ModuleEntry& module);
    // The file the image came from (empty when none).
    std::wstring imagePath(const ModuleEntry& module);
    // Names from the image's COFF symbols (or its debug file's, or its PDB's
    // public symbols) and exports.
    const SymbolTable& symbols(const ModuleEntry& module);

    // Gives a module an image that was made elsewhere (hand-made images of tests).
    void provide(const ModuleEntry& module, PeImage image);

private:
    struct Loaded {
        std::optional<PeImage> image;
        std::wstring path;
        bool symbolsRead = false;
        SymbolTable symbols;
    };
    Loaded& load(const ModuleEntry& module);
    std::optional<PeImage> openMatching(const std::wstring& path, const ModuleEntry& module) const;
    std::vector<std::wstring> candidateFolders(const std::wstring& imagePath) const;
    std::vector<ImageSymbol> debugFileFunctions(const PeImage& image, const std::wstring& imagePath) const;
    std::vector<ImageSymbol> pdbFunctions(const PeImage& image, const CodeViewRecord& identity,
                                          const std::wstring& imagePath) const;

    ImageSearch search_;
    std::map<const ModuleEntry*, Loaded> loaded_;
};

// The last part of a Windows or Linux path.
std::wstring baseName(const std::wstring& path);

}  // namespace minidump
