// The image files of a dump's modules, found on this machine, the function
// names they carry and the source lines of their debug information. An
// image counts only when its name, size and time stamp match the module's.
//
// The dump is outside input, and so are the paths it records. An image is
// taken from, in this order:
//   1. the path the dump's module list records, only when it is a plain
//      local path on a drive that names a regular file reached through no
//      link (isPlainRecordedPath, FileAccess::isLocalRegularFile), unless
//      recordedPathsAsTheyStand asks for any recorded path as it stands;
//   2. the folders given (moduleDirectories), by the module's file name;
//   3. the symbol path (NAME/TIMESTAMPSIZE/NAME in a store).
// A name the dump records (a module's file name, the PDB name of its
// CodeView record, a debug link) is joined to a folder only when it is a
// plain file name (isPlainFileName).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/minidump/DebugInformation.h"
#include "tools/minidump/FileAccess.h"
#include "tools/minidump/MinidumpFile.h"
#include "tools/minidump/PdbFile.h"
#include "tools/minidump/PeImage.h"
#include "tools/minidump/SymbolStore.h"

namespace minidump {

// Function names of one image, sorted by address, each bounded by its
// function: its size where the source gives one (a PDB's procedures), else
// the entry of the image's function table (.pdata) that holds it, else (a
// leaf function, which has no entry) up to the next function the table
// knows or the end of its section. An address outside every name's bound
// has no name.
class SymbolTable {
public:
    void add(std::vector<ImageSymbol> symbols);
    void addSized(const std::vector<SizedSymbol>& symbols);
    // Takes the bounds from the image's function table; the image must
    // outlive the table. Without it, a name reaches up to the next one.
    void bound(const PeImage& image);
    // The symbol whose function holds the RVA, or nullptr. An address in a
    // part of a function placed apart from it (an entry chained to the
    // function's own) takes the function's name.
    const ImageSymbol* at(uint32_t rva) const;
    bool empty() const { return symbols_.empty(); }
    const std::vector<ImageSymbol>& all() const { return symbols_; }

private:
    std::vector<ImageSymbol> symbols_;
    std::vector<uint32_t> sizes_;  // beside symbols_; 0 where none is known
    std::vector<uint32_t> ends_;   // beside symbols_, once bounded
    const PeImage* image_ = nullptr;
};

// A name as the toolchain writes it: demangled, without the parameter list
// ("(anonymous namespace)::crash" for _ZN12_GLOBAL__N_15crashEv); a name
// that is not mangled comes back as it is.
std::string readableFunctionName(const std::string& symbol);

struct ImageSearch {
    std::vector<std::wstring> moduleDirectories;  // searched after the recorded path, in order
    // The path the dump records is tried first, when it is a plain local path.
    bool useRecordedPaths = true;
    // Searched for PDB files after the image's folder: DIR/NAME.pdb and the
    // symbol-server layout DIR/NAME.pdb/KEY/NAME.pdb.
    std::vector<std::wstring> symbolDirectories;
    // Every recorded path is tried as it stands: UNC paths, devices and
    // pipes too. Only for a dump whose origin is trusted.
    bool recordedPathsAsTheyStand = false;
    // Searched last, for images, debug files and PDBs.
    SymbolPath symbolPath = SymbolPath();
    HttpLimits http = HttpLimits();
    const FileAccess* files = nullptr;  // the machine's own files when null
};

// Where a module's image, names and lines came from.
struct ModuleSources {
    std::wstring image;          // the image file; empty when none was found
    std::wstring names;          // the file the names came from (the image, its debug file, its PDB)
    const char* namesKind = "";  // "COFF symbols", "PDB procedures and publics", "PDB publics", "exports"
    std::wstring lines;          // the file the lines came from
    const char* linesReader = "";
};

class ModuleImages {
public:
    explicit ModuleImages(ImageSearch search = ImageSearch());
    ModuleImages(const ModuleImages&) = delete;
    ModuleImages& operator=(const ModuleImages&) = delete;

    // The module's image, or nullptr when none that matches was found.
    const PeImage* image(const ModuleEntry& module);
    // The file the image came from (empty when none).
    std::wstring imagePath(const ModuleEntry& module);
    // Names from the image's COFF symbols (or its debug file's, or its PDB's
    // procedures and public symbols) and exports.
    const SymbolTable& symbols(const ModuleEntry& module);
    // The source frames of an RVA of the module (DebugInformation::framesAt),
    // empty where its debug information has no line for it.
    std::vector<SourceFrame> sourceFrames(const ModuleEntry& module, uint32_t rva);
    // What was found for the module so far.
    ModuleSources sources(const ModuleEntry& module) const;
    // The URLs fetched from HTTP stores, in order.
    const std::vector<std::string>& fetched() const { return stores_.fetched(); }

    // Gives a module an image that was made elsewhere (hand-made images of tests).
    void provide(const ModuleEntry& module, PeImage image);

private:
    struct Loaded {
        std::optional<PeImage> image;
        std::wstring path;
        bool debugRead = false;  // names and lines looked for
        SymbolTable symbols;
        std::unique_ptr<DebugInformation> lines;
        ModuleSources sources;
    };
    Loaded& load(const ModuleEntry& module);
    void readDebug(const ModuleEntry& module, Loaded& entry);
    std::optional<PeImage> openMatching(const std::wstring& path, const ModuleEntry& module) const;
    // The debug file that the image's debug link names, with its CRC checked.
    std::optional<PeImage> findDebugFile(const PeImage& image, const std::wstring& imagePath,
                                         std::wstring& foundAt) const;
    std::optional<PdbFile> findPdb(const CodeViewRecord& identity, const std::wstring& imagePath,
                                   std::wstring& foundAt) const;
    bool recordedPathUsable(const std::wstring& path) const;

    ImageSearch search_;
    const FileAccess& files_;
    SymbolStores stores_;
    std::map<const ModuleEntry*, Loaded> loaded_;
};

// The last part of a Windows or Linux path.
std::wstring baseName(const std::wstring& path);

}  // namespace minidump
