// zefr-symstore add FILE... --store DIR
// zefr-symstore --version
// Files a build's images, .debug files and PDBs into a symbol store, each
// under the key that zefr-dumpinfo (and Windows debuggers, for images and
// PDBs) look it up by: NAME/KEY/NAME.
// Exit codes: 0 every file filed, 1 a file could not be read or written,
// 2 bad arguments, 3 a file is no image, debug file or PDB.
#include <cstdio>
#include <cwctype>
#include <optional>
#include <string>
#include <vector>

#include "ZefrBuildVersion.h"
#include "tools/minidump/FileAccess.h"
#include "tools/minidump/ModuleImages.h"
#include "tools/minidump/PdbFile.h"
#include "tools/minidump/PeImage.h"
#include "tools/minidump/SymbolStore.h"

namespace {

// When a run meets several failures, 1 outranks 3: add writes 1 over whatever result it holds, but
// sets 3 only while the result is still 0.
constexpr int ExitFiled = 0;
constexpr int ExitCannotReadOrWrite = 1;
constexpr int ExitUsage = 2;
constexpr int ExitUnknownKind = 3;

const char Usage[] =
    "usage: zefr-symstore add FILE... --store DIR\n"
    "       zefr-symstore --version\n"
    "Files each FILE into the symbol store DIR (made when missing) as NAME/KEY/NAME:\n"
    "  an image (.exe, .dll)  under its time stamp (8 hexadecimal digits) and size of image (hexadecimal)\n"
    "  a PDB                  under its GUID (32 digits, as the GUID reads) and age (hexadecimal)\n"
    "  a file named *.debug   under its CRC-32 (8 digits), the one its image's debug link states\n"
    "A file already filed with the same bytes is left as it is; one with other bytes is replaced.\n"
    "zefr-dumpinfo finds them with --symbol-path srv*DIR (or _NT_SYMBOL_PATH).\n"
    "Exit codes: 0 every file filed, 1 a file could not be read or written, 2 bad arguments,\n"
    "3 a file is no image, debug file or PDB.\n";

// Only text is lowered before the comparison, so suffix has to be given in lower case: "APP.DEBUG"
// ends with ".debug", while a suffix of ".DEBUG" would not match it. The length check comes first
// because the unsigned subtraction in the index would wrap for a text shorter than the suffix.
bool endsWith(const std::wstring& text, const std::wstring& suffix) {
    if (text.size() < suffix.size()) return false;
    for (size_t i = 0; i < suffix.size(); ++i)
        if (static_cast<wchar_t>(std::towlower(text[text.size() - suffix.size() + i])) != suffix[i]) return false;
    return true;
}

// The store entries a file goes under; empty when it is none of the kinds.
std::vector<minidump::StoreEntry> entriesOf(const std::wstring& name, const std::vector<uint8_t>& bytes,
                                            const char*& kind) {
    // The content decides here, not the name: a PDB is recognised whatever it is called. kind is
    // set only where entries are returned and otherwise keeps the caller's value.
    if (std::optional<minidump::PdbFile> pdb = minidump::PdbFile::open(bytes)) {
        kind = "PDB";
        std::vector<minidump::StoreEntry> entries = {minidump::pdbStoreEntry(name, pdb->guid(), pdb->age())};
        // An image names the age it was linked with, which a PDB written
        // again after the link keeps only in its debug info stream.
        if (pdb->infoAge() != pdb->age()) entries.push_back(minidump::pdbStoreEntry(name, pdb->guid(), pdb->infoAge()));
        return entries;
    }
    // A *.debug file has to parse as a PE image too; its name then only chooses which key it gets.
    // Bytes that parse as neither kind fall through to the empty result, whatever the extension.
    if (std::optional<minidump::PeImage> image = minidump::PeImage::parse(bytes)) {
        if (endsWith(name, L".debug")) {
            kind = "debug file";
            return {minidump::debugFileStoreEntry(name, minidump::crc32(bytes.data(), bytes.size()))};
        }
        kind = "image";
        return {minidump::imageStoreEntry(name, image->timeDateStamp(), image->sizeOfImage())};
    }
    return {};
}

int add(const std::vector<std::wstring>& files, const std::wstring& store) {
    const minidump::FileAccess& access = minidump::systemFileAccess();
    int result = ExitFiled;
    // One bad file does not stop the others: the failure is kept in result and the loop goes on.
    for (const std::wstring& path : files) {
        const std::string shown = minidump::toUtf8(path);
        const std::wstring name = minidump::baseName(path);
        std::optional<std::vector<uint8_t>> bytes = access.readWhole(path, minidump::MaximumDebugFileSize);
        if (!bytes) {
            std::fprintf(stderr, "zefr-symstore: cannot read %s\n", shown.c_str());
            result = ExitCannotReadOrWrite;
            continue;
        }
        const char* kind = "";
        const std::vector<minidump::StoreEntry> entries = entriesOf(name, *bytes, kind);
        // The base name becomes both a folder and a file name in the store, so a name that
        // isPlainFileName rejects is turned away before a path is built from it, even when the
        // content was recognised.
        if (entries.empty() || !minidump::isPlainFileName(name)) {
            std::fprintf(stderr, "zefr-symstore: %s is no image, debug file or PDB\n", shown.c_str());
            if (result == ExitFiled) result = ExitUnknownKind;
            continue;
        }
        // A PDB whose two ages differ is filed twice. With ages 1 and 3, the same bytes go under
        // the GUID with age 1 and again under it with age 3, and each copy is compared, written
        // and reported by itself.
        for (const minidump::StoreEntry& entry : entries) {
            const std::wstring target = minidump::storePath(store, entry);
            const std::string where = minidump::toUtf8(entry.name + L"/" + entry.key + L"/" + entry.name);
            // A target that yields no bytes is written and counts as added; one with other bytes
            // counts as replaced. Comparing the content first spares a write when the same file is
            // filed again.
            std::optional<std::vector<uint8_t>> present = access.readWhole(target, minidump::MaximumDebugFileSize);
            if (present && *present == *bytes) {
                std::printf("unchanged %s %s as %s\n", kind, shown.c_str(), where.c_str());
                continue;
            }
            if (!access.writeWhole(target, *bytes)) {
                std::fprintf(stderr, "zefr-symstore: cannot write %s\n", minidump::toUtf8(target).c_str());
                result = ExitCannotReadOrWrite;
                continue;
            }
            std::printf("%s %s %s as %s\n", present ? "replaced" : "added", kind, shown.c_str(), where.c_str());
        }
    }
    return result;
}

int run(const std::vector<std::wstring>& arguments) {
    // arguments[0] is the program's own name, so a lone option makes two arguments. With anything
    // after it, --help or --version ends as a usage error below.
    if (arguments.size() == 2 && (arguments[1] == L"--help" || arguments[1] == L"-h")) {
        std::fputs(Usage, stdout);
        return ExitFiled;
    }
    if (arguments.size() == 2 && arguments[1] == L"--version") {
        std::printf("zefr-symstore %s\n", ZEFR_BUILD_VERSION_TEXT);
        return ExitFiled;
    }
    // The size is tested first, since arguments[1] exists only from two arguments on.
    if (arguments.size() < 2 || arguments[1] != L"add") {
        std::fputs(Usage, stderr);
        return ExitUsage;
    }
    std::vector<std::wstring> files;
    std::optional<std::wstring> store;
    // Once "--" was seen, every later argument is a file, even one that reads --store, so the
    // store has to be named before it.
    bool optionsEnded = false;
    for (size_t i = 2; i < arguments.size(); ++i) {
        const std::wstring& argument = arguments[i];
        if (!optionsEnded && argument == L"--store") {
            // A second --store is turned away as well, rather than letting the last one win.
            if (i + 1 >= arguments.size() || arguments[i + 1].empty() || store) {
                std::fprintf(stderr, "zefr-symstore: --store needs one folder\n%s", Usage);
                return ExitUsage;
            }
            // Steps over the folder so that the loop does not take it for a file. Its text is not
            // tested for a leading dash, so "--store -x" names the folder -x.
            store = arguments[++i];
        } else if (!optionsEnded && argument == L"--") {
            optionsEnded = true;
        } else if (!optionsEnded && argument.size() > 1 && argument[0] == L'-') {
            std::fprintf(stderr, "zefr-symstore: unknown option %s\n%s", minidump::toUtf8(argument).c_str(), Usage);
            return ExitUsage;
        } else {
            // A lone "-" lands here as a file name too, because an option needs more than one
            // character.
            files.push_back(argument);
        }
    }
    if (!store || files.empty()) {
        std::fprintf(stderr, "zefr-symstore: add needs files and --store DIR\n%s", Usage);
        return ExitUsage;
    }
    const int result = add(files, *store);
    // Report lines may still sit in stdout's buffer; if they cannot be written, the run ends with
    // 1 even when every file was filed.
    if (std::fflush(stdout) != 0) return ExitCannotReadOrWrite;
    return result;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) { return run(std::vector<std::wstring>(argv, argv + argc)); }
#else
// The narrow arguments are taken as UTF-8 and widened once, so that run works on the same type on
// both platforms.
int main(int argc, char** argv) {
    std::vector<std::wstring> arguments;
    for (int i = 0; i < argc; ++i) arguments.push_back(minidump::fromUtf8(argv[i]));
    return run(arguments);
}
#endif
