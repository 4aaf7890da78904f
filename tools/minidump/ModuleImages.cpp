#include "tools/minidump/ModuleImages.h"

#include "tools/minidump/PdbFile.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>

#if defined(__has_include)
#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define ZEFR_READER_HAS_CXXABI 1
#endif
#endif

namespace minidump {
namespace {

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
        std::free(text);
    }
#endif
    return symbol;
}

// Drops a demangled name's parameter list and what follows it (" const").
std::string withoutParameters(const std::string& name) {
    size_t clone = name.find(" [clone ");
    std::string suffix = clone == std::string::npos ? std::string() : name.substr(clone);
    std::string function = name.substr(0, clone);
    size_t close = function.find_last_of(')');
    if (close == std::string::npos) return name;
    int depth = 0;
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

std::wstring folderOf(const std::wstring& path) {
    size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::wstring joinPath(const std::wstring& folder, const std::wstring& name) {
    if (folder.empty()) return name;
    wchar_t last = folder.back();
    return last == L'/' || last == L'\\' ? folder + name : folder + L"/" + name;
}

}  // namespace

std::wstring baseName(const std::wstring& path) {
    size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::string readableFunctionName(const std::string& symbol) {
    std::string demangled = demangle(symbol);
    return demangled == symbol ? symbol : withoutParameters(demangled);
}

void SymbolTable::add(std::vector<ImageSymbol> symbols) {
    symbols_.insert(symbols_.end(), std::make_move_iterator(symbols.begin()), std::make_move_iterator(symbols.end()));
    // For one address the first name added wins: the caller adds the best source first.
    std::stable_sort(symbols_.begin(), symbols_.end(),
                     [](const ImageSymbol& a, const ImageSymbol& b) { return a.rva < b.rva; });
    symbols_.erase(std::unique(symbols_.begin(), symbols_.end(),
                               [](const ImageSymbol& a, const ImageSymbol& b) { return a.rva == b.rva; }),
                   symbols_.end());
}

const ImageSymbol* SymbolTable::at(uint32_t rva) const {
    auto next = std::upper_bound(symbols_.begin(), symbols_.end(), rva,
                                 [](uint32_t value, const ImageSymbol& symbol) { return value < symbol.rva; });
    return next == symbols_.begin() ? nullptr : &*(next - 1);
}

ModuleImages::ModuleImages(ImageSearch search) : search_(std::move(search)) {}

std::optional<PeImage> ModuleImages::openMatching(const std::wstring& path, const ModuleEntry& module) const {
    std::optional<std::vector<uint8_t>> bytes = readWholeFile(path);
    if (!bytes) return std::nullopt;
    std::optional<PeImage> image = PeImage::parse(std::move(*bytes));
    if (!image || image->sizeOfImage() != module.size || image->timeDateStamp() != module.timeDateStamp)
        return std::nullopt;
    return image;
}

std::vector<std::wstring> ModuleImages::candidateFolders(const std::wstring& imagePath) const {
    std::vector<std::wstring> folders;
    if (!imagePath.empty()) folders.push_back(folderOf(imagePath));
    folders.insert(folders.end(), search_.moduleDirectories.begin(), search_.moduleDirectories.end());
    return folders;
}

ModuleImages::Loaded& ModuleImages::load(const ModuleEntry& module) {
    auto found = loaded_.find(&module);
    if (found != loaded_.end()) return found->second;
    Loaded& entry = loaded_[&module];
    std::vector<std::wstring> paths;
    if (search_.useRecordedPaths) paths.push_back(module.name);
    const std::wstring name = baseName(module.name);
    // On a file system that tells case apart, the file may have the name in
    // lower case while the module list has it otherwise.
    for (const std::wstring& folder : search_.moduleDirectories) {
        paths.push_back(joinPath(folder, name));
        if (lowerCase(name) != name) paths.push_back(joinPath(folder, lowerCase(name)));
    }
    for (const std::wstring& path : paths) {
        // Only the file name is matched, whatever the case: Windows names are not case-sensitive.
        if (lowerCase(baseName(path)) != lowerCase(name)) continue;
        entry.image = openMatching(path, module);
        if (entry.image) {
            entry.path = path;
            break;
        }
    }
    return entry;
}

const PeImage* ModuleImages::image(const ModuleEntry& module) {
    Loaded& entry = load(module);
    return entry.image ? &*entry.image : nullptr;
}

std::wstring ModuleImages::imagePath(const ModuleEntry& module) { return load(module).path; }

void ModuleImages::provide(const ModuleEntry& module, PeImage image) {
    Loaded& entry = loaded_[&module];
    entry = Loaded();
    entry.image = std::move(image);
}

std::vector<ImageSymbol> ModuleImages::debugFileFunctions(const PeImage& image, const std::wstring& imagePath) const {
    // A stripped image names its debug file, which keeps the symbol table;
    // the CRC tells that it is this build's.
    const std::wstring link(image.debugLink().begin(), image.debugLink().end());
    for (const std::wstring& folder : candidateFolders(imagePath)) {
        std::optional<std::vector<uint8_t>> bytes = readWholeFile(joinPath(folder, baseName(link)));
        if (!bytes || crc32(bytes->data(), bytes->size()) != image.debugLinkCrc()) continue;
        std::optional<PeImage> debugFile = PeImage::parse(std::move(*bytes));
        if (debugFile) return debugFile->coffFunctions();
    }
    return {};
}

std::vector<ImageSymbol> ModuleImages::pdbFunctions(const PeImage& image, const CodeViewRecord& identity,
                                                    const std::wstring& imagePath) const {
    const std::wstring name = baseName(std::wstring(identity.pdbName.begin(), identity.pdbName.end()));
    if (name.empty() || identity.format != "RSDS") return {};
    // The symbol server's key: the GUID as it reads (its first three parts
    // are little-endian), then the age, in upper-case hexadecimal.
    static const char* const digits = "0123456789ABCDEF";
    std::wstring key;
    for (int i : {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15}) {
        key.push_back(static_cast<wchar_t>(digits[identity.guid[i] >> 4]));
        key.push_back(static_cast<wchar_t>(digits[identity.guid[i] & 0xF]));
    }
    char age[16];
    std::snprintf(age, sizeof age, "%X", identity.age);
    key += std::wstring(age, age + std::strlen(age));
    std::vector<std::wstring> paths;
    if (!imagePath.empty()) paths.push_back(joinPath(folderOf(imagePath), name));
    for (const std::wstring& folder : search_.symbolDirectories) {
        paths.push_back(joinPath(folder, name));
        paths.push_back(joinPath(joinPath(joinPath(folder, name), key), name));
    }
    for (const std::wstring& path : paths) {
        std::optional<std::vector<uint8_t>> bytes = readWholeFile(path);
        if (!bytes) continue;
        std::optional<std::vector<ImageSymbol>> publics = readPdbPublicFunctions(*bytes, identity, image.sections());
        if (publics) return std::move(*publics);
    }
    return {};
}

const SymbolTable& ModuleImages::symbols(const ModuleEntry& module) {
    Loaded& entry = load(module);
    if (entry.symbolsRead || !entry.image) return entry.symbols;
    entry.symbolsRead = true;
    // The COFF table names static functions too, so it goes first; exports
    // add the names of images without one.
    std::vector<ImageSymbol> functions = entry.image->coffFunctions();
    if (functions.empty() && !entry.image->debugLink().empty())
        functions = debugFileFunctions(*entry.image, entry.path);
    // The record of the module that ran, else the image's own.
    const std::optional<CodeViewRecord>& identity = module.codeView ? module.codeView : entry.image->codeView();
    if (functions.empty() && identity) functions = pdbFunctions(*entry.image, *identity, entry.path);
    entry.symbols.add(std::move(functions));
    entry.symbols.add(entry.image->exports());
    return entry.symbols;
}

}  // namespace minidump
