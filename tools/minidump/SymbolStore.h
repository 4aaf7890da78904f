// Symbol paths and symbol stores as Windows debuggers know them. A symbol
// path (--symbol-path, or _NT_SYMBOL_PATH) is a list of elements separated
// by ';':
//   FOLDER                 a plain folder: FOLDER/NAME, then FOLDER/NAME/KEY/NAME
//   srv*STORE*...*STORE    stores searched in turn; a file found in one is
//                          copied into the local stores before it (the
//                          downstream stores, the first one being the cache)
//   cache*FOLDER           a cache for the elements after it: a file found
//                          there is copied into FOLDER in the store layout
// A store is a folder or an http(s) URL, and holds each file as NAME/KEY/NAME:
//   NAME.pdb/GUIDAGE/NAME.pdb          the GUID's 32 digits as the GUID reads, then the age (hexadecimal)
//   NAME.exe/TIMESTAMPSIZE/NAME.exe    the image's time stamp (8 digits) and size of image (hexadecimal)
//   NAME.debug/CRC/NAME.debug          the CRC-32 that the image's debug link states (8 digits)
// Nothing is fetched from the network unless an element names an http(s)
// store in a srv* element; a plain element that looks like a URL is left out.
// Compressed files (NAME.pd_) and file.ptr pointers are not read.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/minidump/FileAccess.h"
#include "tools/minidump/HttpFetch.h"

namespace minidump {

struct SymbolPathElement {
    enum class Kind { Folder, Stores, Cache };
    Kind kind = Kind::Folder;
    std::wstring folder;               // Folder and Cache
    std::vector<std::wstring> stores;  // Stores, in the order they are searched
};

struct SymbolPath {
    std::vector<SymbolPathElement> elements;
    bool empty() const { return elements.empty(); }
};

SymbolPath parseSymbolPath(const std::wstring& text);
// _NT_SYMBOL_PATH, or nullopt when it is not set.
std::optional<std::wstring> symbolPathFromEnvironment();

bool isHttpStore(const std::wstring& store);

// What a store holds a file under: NAME/KEY/NAME.
struct StoreEntry {
    std::wstring name;
    std::wstring key;
};
StoreEntry imageStoreEntry(const std::wstring& name, uint32_t timeDateStamp, uint32_t sizeOfImage);
StoreEntry pdbStoreEntry(const std::wstring& name, const uint8_t guid[16], uint32_t age);
StoreEntry debugFileStoreEntry(const std::wstring& name, uint32_t crc);
// NAME/KEY/NAME below a folder, with the folder's separators.
std::wstring storePath(const std::wstring& store, const StoreEntry& entry);

// A file found along a symbol path.
struct StoreFile {
    std::vector<uint8_t> bytes;
    std::wstring from;  // the path or URL it was read from
};

class SymbolStores {
public:
    SymbolStores(SymbolPath path, const FileAccess& files, HttpLimits limits = HttpLimits());

    // The first file along the path that `accept` takes; the entry's name
    // must be a plain file name. `acceptStart`, where given, sees the first
    // 64 KiB of a local file before the rest is read (an image's headers).
    std::optional<StoreFile> find(const StoreEntry& entry,
                                  const std::function<bool(const std::vector<uint8_t>&)>& accept,
                                  const std::function<bool(const std::vector<uint8_t>&)>& acceptStart = nullptr) const;

    // The URLs fetched so far, in order (for the report and the tests).
    const std::vector<std::string>& fetched() const { return fetched_; }
    // A store that gave no answer in time, or a broken one, is not asked
    // again: each costs a reader at most one wait.

private:
    std::optional<std::vector<uint8_t>>
    readLocal(const std::wstring& path, const std::function<bool(const std::vector<uint8_t>&)>& accept,
              const std::function<bool(const std::vector<uint8_t>&)>& acceptStart) const;

    SymbolPath path_;
    const FileAccess& files_;
    HttpLimits limits_;
    mutable std::vector<std::string> fetched_;
    mutable std::set<std::wstring> failedStores_;
};

}  // namespace minidump
