/*
 * Matches a dump's modules to image files on this machine and gathers their function names and
 * source lines. A query goes through load, which finds the image once and keeps the result in
 * loaded_, failures included; symbols and sourceFrames then run readDebug the first time they are
 * called for a module. readDebug asks the sources in order of preference and fills a SymbolTable,
 * which sorts the names and bounds them by the image's function table. The cache is keyed by the
 * address of the ModuleEntry, so an entry must stay where it is while this object is in use.
 */
#include "tools/minidump/ModuleImages.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>

#include "tools/minidump/Amd64Unwind.h"
#include "tools/minidump/ByteSource.h"
#include "tools/minidump/LittleEndian.h"

#if defined(__has_include)
#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define ZEFR_READER_HAS_CXXABI 1
#endif
#endif

namespace minidump {
namespace {

// An image's headers lie in its first bytes; they are read first, and the
// rest only when the size and time stamp are the module's.
constexpr size_t ImageHeaderBytes = 64 * 1024;
// Compared with the flags after the unwind header's first byte is shifted right by 3, which drops
// the version bits.
constexpr uint8_t ChainedUnwindInfo = 0x4;

// The Itanium C++ ABI's demangler, where the C++ runtime has one (GCC and
// clang); elsewhere names stay as the image holds them.
std::string demangle(const std::string& symbol) {
#ifdef ZEFR_READER_HAS_CXXABI
    if (symbol.size() > 2 && symbol[0] == '_' && symbol[1] == 'Z') {
        int status = 0;
        char* text = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
        if (status == 0 && text) {
            std::string result = text;
            std::free(text);
            return result;
        }
        // A failed call gives a null text, and free accepts null.
        std::free(text);
    }
#endif
    return symbol;
}

// Drops a demangled name's parameter list and what follows it (" const").
std::string withoutParameters(const std::string& name) {
    // GCC marks split or cloned functions with a suffix after the parameters. It is set aside and
    // put back, so "f(int) const [clone .cold]" becomes "f [clone .cold]".
    size_t clone = name.find(" [clone ");
    std::string suffix = clone == std::string::npos ? std::string() : name.substr(clone);
    std::string function = name.substr(0, clone);
    size_t close = function.find_last_of(')');
    if (close == std::string::npos) return name;
    int depth = 0;
    // Walks back from the last ')' to the '(' that opens it, counting depth so that nested
    // parentheses stay inside: "f(void (*)(int))" gives "f". An opening at index 0 belongs to a
    // name such as "(anonymous namespace)::x", which has no parameter list, so it is kept whole.
    for (size_t i = close + 1; i-- > 0;) {
        if (function[i] == ')') ++depth;
        if (function[i] == '(' && --depth == 0) return i == 0 ? name : function.substr(0, i) + suffix;
    }
    return name;
}

std::wstring lowerCase(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

std::wstring wide(const std::string& text) { return fromUtf8(text); }

// The file names to try for a name the dump records: as it is, and in lower
// case (a file system that tells case apart may hold it so).
std::vector<std::wstring> spellings(const std::wstring& name) {
    std::vector<std::wstring> names = {name};
    if (lowerCase(name) != name) names.push_back(lowerCase(name));
    return names;
}

}  // namespace

// Both separators count, since a dump may come from either system: "C:\a/b.dll" gives "b.dll". A
// path that ends in a separator gives an empty name.
std::wstring baseName(const std::wstring& path) {
    size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::string readableFunctionName(const std::string& symbol) {
    std::string demangled = demangle(symbol);
    // An unchanged name was not mangled, so parentheses in it are part of the name and are not cut
    // off.
    return demangled == symbol ? symbol : withoutParameters(demangled);
}

// Size 0 marks the extent as unknown, which makes bound look it up in the function table.
void SymbolTable::add(std::vector<ImageSymbol> symbols) {
    std::vector<SizedSymbol> unsized;
    for (ImageSymbol& symbol : symbols) unsized.push_back({symbol.rva, 0, std::move(symbol.name)});
    addSized(unsized);
}

// Merges the new names into the sorted table by rebuilding symbols_ and sizes_ together, because
// the two are matched by index. The names already held go in front of the new ones, which the
// stable sort below turns into precedence.
void SymbolTable::addSized(const std::vector<SizedSymbol>& symbols) {
    std::vector<SizedSymbol> all;
    for (size_t i = 0; i < symbols_.size(); ++i) all.push_back({symbols_[i].rva, sizes_[i], symbols_[i].name});
    all.insert(all.end(), symbols.begin(), symbols.end());
    // For one address the first name added wins: the caller adds the best source first.
    std::stable_sort(all.begin(), all.end(), [](const SizedSymbol& a, const SizedSymbol& b) { return a.rva < b.rva; });
    // unique keeps the first of each run of equal addresses, so the earlier source survives along
    // with its size.
    all.erase(
        std::unique(all.begin(), all.end(), [](const SizedSymbol& a, const SizedSymbol& b) { return a.rva == b.rva; }),
        all.end());
    symbols_.clear();
    sizes_.clear();
    for (SizedSymbol& symbol : all) {
        symbols_.push_back({symbol.rva, std::move(symbol.name)});
        sizes_.push_back(symbol.size);
    }
    // ends_ still matches the old indexes here. Once an image is set, at reads ends_ for the
    // symbol it finds, so the bounds must be worked out again after each change.
    if (image_) bound(*image_);
}

// Computes an exclusive end for each symbol from its own size, its function table entry or its
// surroundings, in that order. The image is kept by pointer, as at reads unwind data from it
// later.
void SymbolTable::bound(const PeImage& image) {
    image_ = &image;
    const std::vector<RuntimeFunction>& functions = image.functions();
    ends_.assign(symbols_.size(), 0);
    for (size_t i = 0; i < symbols_.size(); ++i) {
        const uint32_t start = symbols_[i].rva;
        if (sizes_[i] != 0) {
            // Added in 64 bits and capped: a start of 0xFFFFFFF0 with size 0x20 would wrap to
            // 0x10, and the name would then cover nothing.
            ends_[i] = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(start) + sizes_[i], UINT32_MAX));
        } else if (const std::optional<RuntimeFunction> function = image.functionAt(start)) {
            ends_[i] = function->end;
        } else {
            // A leaf: no function the table knows lies between it and the address.
            auto next = std::upper_bound(functions.begin(), functions.end(), start,
                                         [](uint32_t value, const RuntimeFunction& f) { return value < f.begin; });
            // With no later entry the end stays at the largest RVA until the section below cuts
            // it. A leaf at 0x1500 with the next entry at 0x1540, in a section that ends at
            // 0x1530, gets 0x1530.
            uint32_t end = next == functions.end() ? UINT32_MAX : next->begin;
            for (const ImageSection& section : image.sections()) {
                // The file may hold more bytes than the virtual size states, or fewer, so the
                // larger of the two is the section's extent.
                const uint32_t extent = std::max(section.virtualSize, section.rawSize);
                if (start >= section.virtualAddress && start - section.virtualAddress < extent)
                    end = static_cast<uint32_t>(std::min<uint64_t>(end, uint64_t(section.virtualAddress) + extent));
            }
            ends_[i] = end;
        }
    }
}

// Takes the last symbol at or below the address and accepts it if the address lies before its end.
// Otherwise the address may be in a detached part of a function, and the chain of unwind entries
// is followed back to a start that has a name.
const ImageSymbol* SymbolTable::at(uint32_t rva) const {
    auto next = std::upper_bound(symbols_.begin(), symbols_.end(), rva,
                                 [](uint32_t value, const ImageSymbol& symbol) { return value < symbol.rva; });
    if (next == symbols_.begin()) return nullptr;
    const size_t index = static_cast<size_t>(next - symbols_.begin()) - 1;
    // Without an image there are no ends, and the nearest name below is taken however far away it
    // is.
    if (!image_ || rva < ends_[index]) return &symbols_[index];
    // A part of a function placed apart from it: its entry's unwind
    // information is chained to the entry of the function's start.
    std::optional<RuntimeFunction> part = image_->functionAt(rva);
    // The depth limit ends the walk when damaged unwind data chains back to itself.
    for (size_t depth = 0; part && depth < MaximumUnwindChain; ++depth) {
        uint8_t header[4];
        // The flags are the upper five bits of the first byte: 0x21 shifted by 3 gives 4, a
        // chained entry of version 1. An entry that is not chained is a function's own start, and
        // no name was found for it.
        if (!image_->read(part->unwindInfo, header, sizeof header) || ((header[0] >> 3) & ChainedUnwindInfo) == 0)
            break;
        // The chained entry follows the 4-byte header and the unwind codes, two bytes each and
        // padded to an even count. Three codes take the room of four, so the entry lies 4 + 8 = 12
        // bytes in.
        const uint32_t chainedAt = part->unwindInfo + 4 + 2 * ((uint32_t(header[2]) + 1) & ~1u);
        uint8_t entry[12];
        if (!image_->read(chainedAt, entry, sizeof entry)) break;
        const uint32_t begin = loadU32(entry);
        auto owner = std::lower_bound(symbols_.begin(), symbols_.end(), begin,
                                      [](const ImageSymbol& symbol, uint32_t value) { return symbol.rva < value; });
        // The name must sit exactly at the chained start, as a nearby one could be another
        // function's. A start above the address is refused, so the symbol returned does not begin
        // after the RVA and a caller can subtract the two.
        if (owner != symbols_.end() && owner->rva == begin) return begin < rva ? &*owner : nullptr;
        // No name at this start, but its entry may be chained in turn.
        part = image_->functionAt(begin);
    }
    return nullptr;
}

// files_ and stores_ are built from search_, not from the parameter it was moved from, which
// relies on search_ being declared first in the class. A FileAccess given by the caller is held by
// reference and must outlive this object.
ModuleImages::ModuleImages(ImageSearch search)
    : search_(std::move(search)),
      files_(search_.files ? *search_.files : systemFileAccess()),
      stores_(search_.symbolPath, files_, search_.http) {}

bool ModuleImages::recordedPathUsable(const std::wstring& path) const {
    if (!search_.useRecordedPaths || path.empty()) return false;
    if (search_.recordedPathsAsTheyStand) return true;
    // The text of the path is judged first, so the file system is not asked about a path that
    // fails. Merely querying a UNC path can reach out to another machine.
    return isPlainRecordedPath(path) && files_.isLocalRegularFile(path);
}

// Works in two steps: a bounded read of the start rules out files of another build cheaply, and
// only a match is opened in full.
std::optional<PeImage> ModuleImages::openMatching(const std::wstring& path, const ModuleEntry& module) const {
    auto matches = [&](const PeImage& image) {
        return image.sizeOfImage() == module.size && image.timeDateStamp() == module.timeDateStamp;
    };
    std::optional<std::vector<uint8_t>> start = files_.readStart(path, ImageHeaderBytes);
    std::optional<PeImage> headers = start ? PeImage::parse(std::move(*start)) : std::nullopt;
    if (!headers || !matches(*headers)) return std::nullopt;
    // Read where it is looked at: a file whose headers match may still claim
    // tables that it does not hold.
    std::shared_ptr<const ByteSource> bytes = files_.open(path, MaximumDebugFileSize);
    std::optional<PeImage> image = bytes ? PeImage::parse(bytes) : std::nullopt;
    // The file was opened a second time and may have changed in between, so the match is checked
    // again on what will be used.
    if (!image || !matches(*image)) return std::nullopt;
    return image;
}

// Returns the module's cache entry, searching for the image on the first call. References to map
// elements stay valid as others are added, so callers may hold the result while further modules
// load.
ModuleImages::Loaded& ModuleImages::load(const ModuleEntry& module) {
    auto found = loaded_.find(&module);
    if (found != loaded_.end()) return found->second;
    // Made before the search, so a module that is not found leaves an empty entry and is not
    // searched for again.
    Loaded& entry = loaded_[&module];
    if (recordedPathUsable(module.name)) {
        entry.image = openMatching(module.name, module);
        if (entry.image) entry.path = module.name;
    }
    const std::wstring name = baseName(module.name);
    if (!entry.image && isPlainFileName(name)) {
        for (const std::wstring& folder : search_.moduleDirectories) {
            // The folder order outranks the spelling: both spellings are tried in one folder
            // before the next folder is looked at.
            for (const std::wstring& spelling : spellings(name)) {
                const std::wstring path = joinPath(folder, spelling);
                entry.image = openMatching(path, module);
                if (entry.image) {
                    entry.path = path;
                    break;
                }
            }
            if (entry.image) break;
        }
    }
    if (!entry.image && isPlainFileName(name)) {
        std::optional<PeImage> candidate;
        // Judges a candidate by its first bytes, while accept below parses the complete file.
        auto headersMatch = [&](const std::vector<uint8_t>& start) {
            std::optional<PeImage> headers = PeImage::parse(start);
            return headers && headers->sizeOfImage() == module.size && headers->timeDateStamp() == module.timeDateStamp;
        };
        // Leaves the parsed image in candidate, which saves parsing it again after the search. A
        // refused file may stay there too, so candidate is used only when find returns a file.
        auto accept = [&](const std::vector<uint8_t>& bytes) {
            candidate = PeImage::parse(bytes);
            return candidate && candidate->sizeOfImage() == module.size &&
                   candidate->timeDateStamp() == module.timeDateStamp;
        };
        if (std::optional<StoreFile> file =
                stores_.find(imageStoreEntry(name, module.timeDateStamp, module.size), accept, headersMatch)) {
            entry.image = std::move(candidate);
            // May name an HTTP store in place of a local file, which is why the searches for debug
            // files test isHttpStore before taking its folder.
            entry.path = file->from;
        }
    }
    entry.sources.image = entry.path;
    return entry;
}

// The pointer leads into the cache entry and holds until provide replaces that module's image.
const PeImage* ModuleImages::image(const ModuleEntry& module) {
    Loaded& entry = load(module);
    return entry.image ? &*entry.image : nullptr;
}

std::wstring ModuleImages::imagePath(const ModuleEntry& module) { return load(module).path; }

void ModuleImages::provide(const ModuleEntry& module, PeImage image) {
    Loaded& entry = loaded_[&module];
    // Clears names, lines and the debugRead flag of an earlier image, so the next query reads them
    // from the new one. The path stays empty, and load finds the entry and does not search.
    entry = Loaded();
    entry.image = std::move(image);
}

std::optional<PeImage> ModuleImages::findDebugFile(const PeImage& image, const std::wstring& imagePath,
                                                   std::wstring& foundAt) const {
    // A stripped image names its debug file; the CRC tells that it is this build's.
    const std::wstring link = baseName(wide(image.debugLink()));
    if (!isPlainFileName(link)) return std::nullopt;
    std::vector<std::wstring> folders;
    // The image's own folder comes first. An image from an HTTP store or from provide has no local
    // folder to look in.
    if (!imagePath.empty() && !isHttpStore(imagePath)) folders.push_back(folderOf(imagePath));
    folders.insert(folders.end(), search_.moduleDirectories.begin(), search_.moduleDirectories.end());
    for (const std::wstring& folder : folders) {
        const std::wstring path = joinPath(folder, link);
        std::optional<std::vector<uint8_t>> bytes = files_.readWhole(path, MaximumDebugFileSize);
        // The CRC covers the whole file, so it is checked before the bytes are moved into the
        // parser. A file of the same name from another build is passed over and the search goes
        // on.
        if (!bytes || crc32(bytes->data(), bytes->size()) != image.debugLinkCrc()) continue;
        std::optional<PeImage> debugFile = PeImage::parse(std::move(*bytes));
        if (!debugFile) continue;
        foundAt = path;
        return debugFile;
    }
    std::optional<PeImage> debugFile;
    auto accept = [&](const std::vector<uint8_t>& bytes) {
        if (crc32(bytes.data(), bytes.size()) != image.debugLinkCrc()) return false;
        debugFile = PeImage::parse(bytes);
        return debugFile.has_value();
    };
    if (std::optional<StoreFile> file = stores_.find(debugFileStoreEntry(link, image.debugLinkCrc()), accept)) {
        foundAt = file->from;
        return debugFile;
    }
    return std::nullopt;
}

// Tries the recorded path, the image's folder, the symbol folders and last the stores. A file
// counts only when its GUID and age fit the identity, so a stale PDB of the same name does not end
// the search.
std::optional<PdbFile> ModuleImages::findPdb(const CodeViewRecord& identity, const std::wstring& imagePath,
                                             std::wstring& foundAt) const {
    const std::wstring recorded = wide(identity.pdbName);
    const std::wstring name = baseName(recorded);
    // Other formats are refused, since the store key and belongsTo both need the GUID of an RSDS
    // record.
    if (identity.format != "RSDS" || !isPlainFileName(name)) return std::nullopt;
    std::vector<std::wstring> paths;
    // The path the record names, where it is a plain local one (a build on this machine).
    if (recorded != name && recordedPathUsable(recorded)) paths.push_back(recorded);
    if (!imagePath.empty() && !isHttpStore(imagePath)) paths.push_back(joinPath(folderOf(imagePath), name));
    const StoreEntry entry = pdbStoreEntry(name, identity.guid, identity.age);
    for (const std::wstring& folder : search_.symbolDirectories) {
        paths.push_back(joinPath(folder, name));
        paths.push_back(storePath(folder, entry));
    }
    for (const std::wstring& path : paths) {
        std::optional<std::vector<uint8_t>> bytes = files_.readWhole(path, MaximumDebugFileSize);
        std::optional<PdbFile> pdb = bytes ? PdbFile::open(std::move(*bytes)) : std::nullopt;
        if (pdb && pdb->belongsTo(identity)) {
            foundAt = path;
            return pdb;
        }
    }
    std::optional<PdbFile> pdb;
    // The PDB that passes stays in pdb, ready to be returned without a second parse.
    auto accept = [&](const std::vector<uint8_t>& bytes) {
        pdb = PdbFile::open(bytes);
        return pdb && pdb->belongsTo(identity);
    };
    if (std::optional<StoreFile> file = stores_.find(entry, accept)) {
        foundAt = file->from;
        return pdb;
    }
    return std::nullopt;
}

// Names and lines are looked for separately: a later source is opened while either is missing and
// fills just the gap. An image with COFF names but no DWARF, for instance, keeps its names and
// takes lines from its debug file or PDB.
void ModuleImages::readDebug(const ModuleEntry& module, Loaded& entry) {
    // Set before the work, so a module without an image or debug data is not gone through again on
    // each query.
    entry.debugRead = true;
    if (!entry.image) return;
    const PeImage& image = *entry.image;
    ModuleSources& sources = entry.sources;
    // The COFF table names static functions too, so it goes first; exports
    // add the names of images without one.
    std::vector<ImageSymbol> functions = image.coffFunctions();
    if (!functions.empty()) sources.names = entry.path, sources.namesKind = "COFF symbols";
    if (std::optional<DwarfSections> dwarf = dwarfSectionsOf(image)) {
        entry.lines = openDwarf(std::move(*dwarf));
        if (entry.lines) sources.lines = entry.path, sources.linesReader = entry.lines->reader();
    }
    if ((functions.empty() || !entry.lines) && !image.debugLink().empty()) {
        std::wstring at;
        if (std::optional<PeImage> debugFile = findDebugFile(image, entry.path, at)) {
            if (functions.empty()) {
                functions = debugFile->coffFunctions();
                if (!functions.empty()) sources.names = at, sources.namesKind = "COFF symbols";
            }
            if (!entry.lines) {
                if (std::optional<DwarfSections> dwarf = dwarfSectionsOf(*debugFile)) {
                    entry.lines = openDwarf(std::move(*dwarf));
                    if (entry.lines) sources.lines = at, sources.linesReader = entry.lines->reader();
                }
            }
        }
    }
    // The record of the module that ran, else the image's own.
    const std::optional<CodeViewRecord>& identity = module.codeView ? module.codeView : image.codeView();
    if ((functions.empty() || !entry.lines) && identity) {
        std::wstring at;
        if (std::optional<PdbFile> pdb = findPdb(*identity, entry.path, at)) {
            if (functions.empty()) {
                // Procedures have sizes and include static functions; publics add what they lack.
                std::vector<SizedSymbol> procedures = pdb->procedures(image.sections());
                std::vector<ImageSymbol> publics = pdb->publicFunctions(image.sections());
                if (!procedures.empty() || !publics.empty()) {
                    sources.names = at;
                    sources.namesKind = procedures.empty() ? "PDB publics" : "PDB procedures and publics";
                }
                // Added before the publics, which join at the end of this function: where both
                // name an address, the procedure wins and its size is kept.
                entry.symbols.addSized(procedures);
                functions = std::move(publics);
            }
            if (!entry.lines) {
                // Hands the PDB over, so procedures and publics must have been read by now.
                entry.lines = openPdb(std::move(*pdb), image.sections());
                if (entry.lines) sources.lines = at, sources.linesReader = entry.lines->reader();
            }
        }
    }
    entry.symbols.add(std::move(functions));
    std::vector<ImageSymbol> exports = image.exports();
    if (sources.names.empty() && !exports.empty()) sources.names = entry.path, sources.namesKind = "exports";
    // Exports come last, so they name just the addresses that no better source has named.
    entry.symbols.add(std::move(exports));
    // Bound once the table is complete, as adding to a bounded table computes the ends anew. The
    // image sits in the same cache entry as the table, so the pointer the table keeps stays good.
    entry.symbols.bound(image);
}

const SymbolTable& ModuleImages::symbols(const ModuleEntry& module) {
    Loaded& entry = load(module);
    if (!entry.debugRead) readDebug(module, entry);
    return entry.symbols;
}

std::vector<SourceFrame> ModuleImages::sourceFrames(const ModuleEntry& module, uint32_t rva) {
    Loaded& entry = load(module);
    if (!entry.debugRead) readDebug(module, entry);
    return entry.lines ? entry.lines->framesAt(rva) : std::vector<SourceFrame>();
}

// Starts no search: it is empty before the module's first query, and after image alone it holds
// just the image's path.
ModuleSources ModuleImages::sources(const ModuleEntry& module) const {
    auto found = loaded_.find(&module);
    return found == loaded_.end() ? ModuleSources() : found->second.sources;
}

}  // namespace minidump
