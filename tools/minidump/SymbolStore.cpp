/*
 * Turns a symbol path into an ordered list of folders, store chains and caches, and searches that
 * list for one file by its name and key. The entry builders format a key from an image's, a PDB's
 * or a debug file's identity, and storePath or storeUrl turns the entry into a place to look. The
 * search takes the first file that the caller's check accepts and copies it into the local stores
 * and the cache that the path put before it. It is const, yet it records the URLs asked and the
 * stores that failed, so an earlier search on the same object affects later ones.
 */
#include "tools/minidump/SymbolStore.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>

#ifdef _WIN32
#include <windows.h>
#endif

#include "tools/minidump/MinidumpFile.h"

namespace minidump {
namespace {

constexpr size_t StartBytes = 64 * 1024;

std::wstring trimmed(const std::wstring& text) {
    const size_t first = text.find_first_not_of(L" \t\r\n");
    if (first == std::wstring::npos) return std::wstring();
    // Both positions are inclusive, hence the + 1: for " ab " first is 1 and last is 2, which
    // gives a length of 2.
    return text.substr(first, text.find_last_not_of(L" \t\r\n") - first + 1);
}

std::wstring lowerCase(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

// Only the text is lowered, so the word must be given in lower case or it can never match.
bool startsWithWord(const std::wstring& text, const wchar_t* word) {
    const std::wstring prefix(word);
    return text.size() >= prefix.size() && lowerCase(text.substr(0, prefix.size())) == prefix;
}

std::vector<std::wstring> splitStars(const std::wstring& text) {
    std::vector<std::wstring> parts;
    size_t start = 0;
    // Runs one step past the last character so that the end of the text closes the last part. In
    // "C:\sym*D:\sym" the star at 6 closes the first part and i == 13, the size, closes the
    // second.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != L'*') continue;
        std::wstring part = trimmed(text.substr(start, i - start));
        // An empty part names the debugger's default store, which this reader has not.
        if (!part.empty()) parts.push_back(std::move(part));
        start = i + 1;
    }
    return parts;
}

std::wstring hexText(const char* format, uint32_t value) {
    // Room for the longest result, the 8 digits of a 32-bit value and the terminator. The digits
    // are ASCII, so widening them one by one below is exact.
    char text[16];
    std::snprintf(text, sizeof text, format, value);
    return std::wstring(text, text + std::strlen(text));
}

// A part of a URL's path: every byte but the unreserved ones percent-encoded.
std::string urlPart(const std::wstring& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // The bytes must be unsigned: a negative char would be undefined for isalnum, and its shift
    // would index before the digits. A space (0x20) becomes %20.
    for (unsigned char c : toUtf8(text)) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0xF]);
        }
    }
    return out;
}

std::string storeUrl(const std::wstring& store, const StoreEntry& entry) {
    std::string base = toUtf8(store);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/" + urlPart(entry.name) + "/" + urlPart(entry.key) + "/" + urlPart(entry.name);
}

}  // namespace

bool isHttpStore(const std::wstring& store) {
    return startsWithWord(store, L"http://") || startsWithWord(store, L"https://");
}

SymbolPath parseSymbolPath(const std::wstring& text) {
    SymbolPath path;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != L';') continue;
        const std::wstring element = trimmed(text.substr(start, i - start));
        // Moved on before the checks below, since several of them leave the iteration early and
        // the next element must still start after this semicolon.
        start = i + 1;
        if (element.empty()) continue;
        SymbolPathElement parsed;
        if (startsWithWord(element, L"srv*")) {
            parsed.kind = SymbolPathElement::Kind::Stores;
            parsed.stores = splitStars(element.substr(4));
        } else if (startsWithWord(element, L"symsrv*")) {
            // symsrv*DLL*STORES: the older spelling, with the DLL that serves them.
            std::vector<std::wstring> parts = splitStars(element.substr(7));
            parsed.kind = SymbolPathElement::Kind::Stores;
            // The first part is the DLL and is dropped. The test keeps begin() + 1 from passing
            // the end when there are no parts.
            if (!parts.empty()) parsed.stores.assign(parts.begin() + 1, parts.end());
        } else if (startsWithWord(element, L"cache*")) {
            parsed.kind = SymbolPathElement::Kind::Cache;
            parsed.folder = trimmed(element.substr(6));
            if (parsed.folder.empty()) continue;
        } else {
            // A plain element is a folder; one that looks like a URL is fetched by no one.
            if (isHttpStore(element)) continue;
            parsed.folder = element;
        }
        if (parsed.kind == SymbolPathElement::Kind::Stores && parsed.stores.empty()) continue;
        path.elements.push_back(std::move(parsed));
    }
    return path;
}

std::optional<std::wstring> symbolPathFromEnvironment() {
#ifdef _WIN32
    // With no buffer the call returns the size needed, terminator included; on success the second
    // call returns the length without it. So written >= length means that the value grew between
    // the two calls, and a variable set to nothing ends as nullopt too.
    const DWORD length = GetEnvironmentVariableW(L"_NT_SYMBOL_PATH", nullptr, 0);
    if (length == 0) return std::nullopt;
    std::wstring value(length, L'\0');
    const DWORD written = GetEnvironmentVariableW(L"_NT_SYMBOL_PATH", &value[0], length);
    if (written == 0 || written >= length) return std::nullopt;
    value.resize(written);
    return value;
#else
    const char* value = std::getenv("_NT_SYMBOL_PATH");
    if (!value) return std::nullopt;
    return fromUtf8(value);
#endif
}

StoreEntry imageStoreEntry(const std::wstring& name, uint32_t timeDateStamp, uint32_t sizeOfImage) {
    // The stamp is padded to 8 digits in upper case, the size is unpadded in lower case:
    // 0x5F3A1B2C and 0x1A000 give 5F3A1B2C1a000.
    return {name, hexText("%08X", timeDateStamp) + hexText("%x", sizeOfImage)};
}

StoreEntry pdbStoreEntry(const std::wstring& name, const uint8_t guid[16], uint32_t age) {
    static const wchar_t digits[] = L"0123456789ABCDEF";
    std::wstring key;
    // The GUID's first three fields lie in memory with their low byte first, so their bytes are
    // taken in reverse; the last eight are taken as they lie. Bytes 33 22 11 00 55 44 77 66 begin
    // the key as 0011223344556677.
    for (int i : {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15}) {
        key.push_back(digits[guid[i] >> 4]);
        key.push_back(digits[guid[i] & 0xF]);
    }
    // The age is not padded: 1 adds "1", and 10 adds "A".
    return {name, key + hexText("%X", age)};
}

StoreEntry debugFileStoreEntry(const std::wstring& name, uint32_t crc) { return {name, hexText("%08X", crc)}; }

std::wstring storePath(const std::wstring& store, const StoreEntry& entry) {
    const wchar_t separator = store.find(L'\\') != std::wstring::npos ? L'\\' : L'/';
    const std::wstring inner = entry.name + separator + entry.key + separator + entry.name;
    if (store.empty() || store.back() == L'\\' || store.back() == L'/') return store + inner;
    return store + separator + inner;
}

// Only a reference to the file access is kept, so it must outlive this object.
SymbolStores::SymbolStores(SymbolPath path, const FileAccess& files, HttpLimits limits)
    : path_(std::move(path)), files_(files), limits_(limits) {}

std::optional<std::vector<uint8_t>>
SymbolStores::readLocal(const std::wstring& path, const std::function<bool(const std::vector<uint8_t>&)>& accept,
                        const std::function<bool(const std::vector<uint8_t>&)>& acceptStart) const {
    // A file whose start is refused or unreadable is dropped before the whole of it is read.
    // Passing this check is not enough: accept still decides on the full bytes.
    if (acceptStart) {
        std::optional<std::vector<uint8_t>> start = files_.readStart(path, StartBytes);
        if (!start || !acceptStart(*start)) return std::nullopt;
    }
    std::optional<std::vector<uint8_t>> bytes = files_.readWhole(path, limits_.maximumBytes);
    if (!bytes || !accept(*bytes)) return std::nullopt;
    return bytes;
}

std::optional<StoreFile> SymbolStores::find(const StoreEntry& entry,
                                            const std::function<bool(const std::vector<uint8_t>&)>& accept,
                                            const std::function<bool(const std::vector<uint8_t>&)>& acceptStart) const {
    // Both become parts of paths that are read and also written below, so they are checked before
    // any path is built.
    if (!isPlainFileName(entry.name) || !isPlainFileName(entry.key)) return std::nullopt;
    // On a file system that tells case apart, a store may hold the name in lower case.
    std::vector<StoreEntry> spellings = {entry};
    if (lowerCase(entry.name) != entry.name) spellings.push_back({lowerCase(entry.name), entry.key});
    std::optional<std::wstring> cache;
    // Copies go under the entry's own spelling, even when the file was found in lower case. The
    // cache is captured by reference, so the one in force at the time of the call is used. The
    // result of a write is not looked at: a copy that fails does not lose the file found.
    auto keep = [&](const std::vector<std::wstring>& downstream, const StoreFile& file) {
        std::vector<std::wstring> targets = downstream;
        if (cache) targets.push_back(*cache);
        for (const std::wstring& target : targets) {
            const std::wstring path = storePath(target, entry);
            // The comparison keeps a file from being written over itself, as when the cache is
            // also the folder it was found in.
            if (!isHttpStore(target) && path != file.from) files_.writeWhole(path, file.bytes);
        }
    };
    for (const SymbolPathElement& element : path_.elements) {
        if (element.kind == SymbolPathElement::Kind::Cache) {
            for (const StoreEntry& spelling : spellings)
                if (auto bytes = readLocal(storePath(element.folder, spelling), accept, acceptStart))
                    return StoreFile{std::move(*bytes), storePath(element.folder, spelling)};
            // Set only after its own folder was searched without success, so it serves the
            // elements that follow. A later cache element replaces it.
            cache = element.folder;
            continue;
        }
        if (element.kind == SymbolPathElement::Kind::Folder) {
            for (const StoreEntry& spelling : spellings) {
                for (const std::wstring& path :
                     {joinPath(element.folder, spelling.name), storePath(element.folder, spelling)}) {
                    if (auto bytes = readLocal(path, accept, acceptStart)) {
                        StoreFile file{std::move(*bytes), path};
                        keep({}, file);
                        return file;
                    }
                }
            }
            continue;
        }
        for (size_t i = 0; i < element.stores.size(); ++i) {
            const std::wstring& store = element.stores[i];
            // The stores already searched without success in this element; for the first store
            // there are none.
            const std::vector<std::wstring> downstream(element.stores.begin(),
                                                       element.stores.begin() + static_cast<std::ptrdiff_t>(i));
            if (isHttpStore(store)) {
                if (failedStores_.count(store) != 0) continue;
                const std::string url = storeUrl(store, entry);
                // Noted before the request, so the list also holds URLs that gave no file.
                fetched_.push_back(url);
                StoreFile file;
                const HttpOutcome outcome = httpGet(url, limits_, file.bytes);
                // Only this outcome rules the store out for later searches; any other leaves it to
                // be asked for the next file.
                if (outcome == HttpOutcome::Failed) failedStores_.insert(store);
                if (outcome != HttpOutcome::Fetched || !accept(file.bytes)) continue;
                // Set before the copies are made, because keep compares each target with it.
                file.from = fromUtf8(url);
                keep(downstream, file);
                return file;
            }
            for (const StoreEntry& spelling : spellings) {
                const std::wstring path = storePath(store, spelling);
                if (auto bytes = readLocal(path, accept, acceptStart)) {
                    StoreFile file{std::move(*bytes), path};
                    keep(downstream, file);
                    return file;
                }
            }
        }
    }
    return std::nullopt;
}

}  // namespace minidump
