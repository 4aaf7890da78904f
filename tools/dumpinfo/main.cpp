// zefr-dumpinfo [--json] [--ranges N|all] [--threads all|crashing] [--modules DIR]... [--symbols DIR]...
//               [--symbol-path PATH] [--recorded-paths-as-they-stand] FILE
// zefr-dumpinfo --signature [--json] [--modules DIR]... [--symbols DIR]... [--symbol-path PATH] FILE
// zefr-dumpinfo --summary DIR [--json] [--modules DIR]... [--symbols DIR]... [--symbol-path PATH]
// zefr-dumpinfo --version
// Triage first: what happened, where (module and function) and on which
// thread, the registers and the stack of that thread; then the system, the
// process, the modules, and the rest of the minidump.
// Exit codes: 0 printed, 1 cannot read FILE (or list DIR) or write the report,
// 2 bad arguments, 3 FILE is not a valid minidump (truncated or corrupt).
#include <cstdio>
#include <cwchar>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "DumpPrinter.h"
#include "ZefrBuildVersion.h"
#include "tools/minidump/DumpSummary.h"
#include "tools/minidump/FileAccess.h"
#include "tools/minidump/MinidumpFile.h"
#include "tools/minidump/SymbolStore.h"

namespace {

constexpr int ExitPrinted = 0;
// Stands for running out of memory as well, see runCatchingMemory.
constexpr int ExitCannotRead = 1;
constexpr int ExitUsage = 2;
constexpr int ExitInvalidDump = 3;

// Printed to stdout for --help and to stderr after a bad argument. It is passed as data to fputs
// or %s, never as the format, so a percent sign in it would be harmless.
const char Usage[] =
    "usage: zefr-dumpinfo [--json] [--ranges N|all] [--threads all|crashing] [--modules DIR]... [--symbols DIR]...\n"
    "                     [--symbol-path PATH] [--recorded-paths-as-they-stand] FILE\n"
    "       zefr-dumpinfo --signature [--json] [--modules DIR]... [--symbols DIR]... [--symbol-path PATH] FILE\n"
    "       zefr-dumpinfo --summary DIR [--json] [--modules DIR]... [--symbols DIR]... [--symbol-path PATH]\n"
    "       zefr-dumpinfo --version\n"
    "Prints what the minidump FILE holds, beginning with a one-line summary of the crash;\n"
    "--json prints it as one JSON object, with every thread's stack.\n"
    "--signature prints only the crash's signature: the crashing thread's frames as module!function,\n"
    "  without the frames that say nothing about the bug (one line; with --json, an object with its frames).\n"
    "--summary DIR reads every *.dmp file below DIR and prints one table grouped by signature: how many\n"
    "  dumps, when the first and the last were written, the programs' product versions and one example.\n"
    "--ranges N lists at most N memory ranges (text: 20 by default; JSON: all); --ranges all lists all.\n"
    "--threads all shows every thread's stack in the text, --threads crashing (the default) the crashing\n"
    "  or asking thread's alone; JSON has them all.\n"
    "--modules DIR looks for the modules' images (and their .debug files) in DIR after the paths the\n"
    "  dump records (repeatable); an image counts when its name, size and time stamp match. A recorded\n"
    "  path is tried only when it is a plain local path on a drive; the dump's own folder after the DIRs.\n"
    "--symbols DIR looks for PDB files in DIR (DIR/NAME.pdb or DIR/NAME.pdb/KEY/NAME.pdb) after the\n"
    "  image's folder (repeatable); a PDB counts when its GUID and age are the image's.\n"
    "--symbol-path PATH searches PATH for images, .debug files and PDBs, as Windows debuggers do:\n"
    "  FOLDER, srv*CACHE*STORE (a STORE may be an http(s) URL) and cache*FOLDER elements separated\n"
    "  by ';'; without it, the path in _NT_SYMBOL_PATH. Nothing is fetched unless a srv* element\n"
    "  names an http(s) store.\n"
    "--recorded-paths-as-they-stand opens the paths the dump records whatever they are: shares\n"
    "  (\\\\host\\share\\..., which send your credentials to the host), pipes and devices too.\n"
    "  Only for a dump whose origin you trust.\n"
    "--version prints the version of this build.\n"
    "Exit codes: 0 printed, 1 cannot read FILE or write the report, 2 bad arguments, 3 not a valid minidump.\n";

int printReport(const std::string& report) {
    std::fwrite(report.data(), 1, report.size(), stdout);
    // Flushing here, not at program exit, lets a failed flush still become a message and an exit
    // code.
    if (std::fflush(stdout) != 0) {
        std::fputs("zefr-dumpinfo: cannot write the report\n", stderr);
        return ExitCannotRead;
    }
    return ExitPrinted;
}

// {"signature": "a | b", "frames": ["a", "b"]}, or a null signature and no frames.
std::string signatureJson(const minidump::CrashSignature& signature) {
    std::string out = "{\"signature\": ";
    // An empty signature becomes a bare null, which no signature text can be mistaken for. For the
    // others jsonString supplies the quotes.
    out += signature.empty() ? std::string("null") : dumpinfo::jsonString(signature.text());
    out += ", \"frames\": [";
    for (size_t i = 0; i < signature.frames.size(); ++i)
        out += (i ? ", " : "") + dumpinfo::jsonString(signature.frames[i]);
    return out + "]}\n";
}

// Reads all arguments in one pass, then runs one of three modes: the folder summary, the signature
// alone or the full report. Arguments take effect from left to right, so --help or --version ends
// the run at once, but an error further left wins: "--bogus --help" returns 2, "--help --bogus"
// prints the usage and returns 0. argv must hold argc strings; the first, the program's name, is
// skipped.
int run(int argc, const std::wstring* argv) {
    bool json = false;
    // Stays empty until --ranges is seen. The default depends on --json, which may come later on
    // the line, and --summary has to know whether the option was given.
    std::optional<size_t> maximumRanges;
    dumpinfo::ReportOptions options;
    // Kept apart from path because an empty argument also counts as a file given.
    bool haveFile = false;
    bool optionsEnded = false;
    bool signatureOnly = false;
    std::optional<std::wstring> summaryFolder;
    std::wstring path;
    std::optional<std::wstring> symbolPath;
    for (int i = 1; i < argc; ++i) {
        const std::wstring& argument = argv[i];
        if (!optionsEnded && argument == L"--json") {
            json = true;
        } else if (!optionsEnded && argument == L"--signature") {
            signatureOnly = true;
        } else if (!optionsEnded && argument == L"--summary") {
            // The next argument is taken as it stands, even if it looks like an option: "--summary
            // --json" reads a folder named --json. A second --summary is refused, not allowed to
            // replace the first.
            if (i + 1 >= argc || argv[i + 1].empty() || summaryFolder) {
                std::fprintf(stderr, "zefr-dumpinfo: --summary needs one folder\n%s", Usage);
                return ExitUsage;
            }
            summaryFolder = argv[++i];
        } else if (!optionsEnded && argument == L"--ranges") {
            // Remains null when the value is "all" or missing. The condition below tests for those
            // cases before it reads *end, so keep its order.
            wchar_t* end = nullptr;
            const bool all = i + 1 < argc && argv[i + 1] == L"all";
            const unsigned long long count = i + 1 < argc && !all ? std::wcstoull(argv[i + 1].c_str(), &end, 10) : 0;
            // The whole argument must be a number: "20" passes, "20x" stops at the x and is
            // refused, and "abc" stops at its first letter. The leading minus is checked
            // separately because wcstoull accepts "-5" and wraps it to a huge count.
            if (i + 1 >= argc || argv[i + 1].empty() || (!all && (*end != L'\0' || argv[i + 1][0] == L'-'))) {
                std::fprintf(stderr, "zefr-dumpinfo: --ranges needs a count or all\n%s", Usage);
                return ExitUsage;
            }
            // The largest size_t serves as no limit, the same value the JSON default uses below.
            maximumRanges = all ? static_cast<size_t>(-1) : static_cast<size_t>(count);
            ++i;
        } else if (!optionsEnded && argument == L"--threads") {
            if (i + 1 >= argc || (argv[i + 1] != L"all" && argv[i + 1] != L"crashing")) {
                std::fprintf(stderr, "zefr-dumpinfo: --threads needs all or crashing\n%s", Usage);
                return ExitUsage;
            }
            options.allThreads = argv[++i] == L"all";
        } else if (!optionsEnded && argument == L"--modules") {
            if (i + 1 >= argc || argv[i + 1].empty()) {
                std::fprintf(stderr, "zefr-dumpinfo: --modules needs a folder\n%s", Usage);
                return ExitUsage;
            }
            // Repeated options add up, and the folders keep the order of the command line.
            options.images.moduleDirectories.push_back(argv[++i]);
        } else if (!optionsEnded && argument == L"--symbols") {
            if (i + 1 >= argc || argv[i + 1].empty()) {
                std::fprintf(stderr, "zefr-dumpinfo: --symbols needs a folder\n%s", Usage);
                return ExitUsage;
            }
            options.images.symbolDirectories.push_back(argv[++i]);
        } else if (!optionsEnded && argument == L"--symbol-path") {
            // Unlike the folder options, this one accepts an empty value. That still counts as a
            // path given, so the environment's path is then not consulted.
            if (i + 1 >= argc) {
                std::fprintf(stderr, "zefr-dumpinfo: --symbol-path needs a path\n%s", Usage);
                return ExitUsage;
            }
            symbolPath = argv[++i];
        } else if (!optionsEnded && argument == L"--recorded-paths-as-they-stand") {
            options.images.recordedPathsAsTheyStand = true;
        } else if (!optionsEnded && (argument == L"--help" || argument == L"-h")) {
            std::fputs(Usage, stdout);
            return ExitPrinted;
        } else if (!optionsEnded && argument == L"--version") {
            std::printf("zefr-dumpinfo %s\n", ZEFR_BUILD_VERSION_TEXT);
            return ExitPrinted;
        } else if (!optionsEnded && argument == L"--") {
            // What follows is taken as a file name, which is how a dump whose name begins with a
            // dash can be given: "-- -x.dmp".
            optionsEnded = true;
        } else if (!optionsEnded && argument.size() > 1 && argument[0] == L'-') {
            std::fprintf(stderr, "zefr-dumpinfo: unknown option %s\n%s", minidump::toUtf8(argument).c_str(), Usage);
            return ExitUsage;
        } else if (haveFile) {
            std::fprintf(stderr, "zefr-dumpinfo: more than one file given\n%s", Usage);
            return ExitUsage;
        } else {
            path = argument;
            haveFile = true;
        }
    }
    // The path given, else the one Windows debuggers take from the environment.
    if (!symbolPath) symbolPath = minidump::symbolPathFromEnvironment();
    if (symbolPath) options.images.symbolPath = minidump::parseSymbolPath(*symbolPath);
    if (summaryFolder) {
        // Checked after the loop because the options may come in any order.
        if (haveFile || signatureOnly || maximumRanges) {
            std::fprintf(stderr, "zefr-dumpinfo: --summary takes a folder, no FILE, --signature or --ranges\n%s",
                         Usage);
            return ExitUsage;
        }
        minidump::SummaryOptions summaryOptions;
        summaryOptions.images = options.images;
        const minidump::DumpSummary summary = minidump::summarizeFolder(*summaryFolder, summaryOptions);
        // A problem with the folder ends the run only when nothing at all was found in it. If some
        // dumps were read, or at least listed as not readable, the table is still printed.
        if (!summary.folderProblem.empty() && summary.dumps == 0 && summary.notRead.empty()) {
            std::fprintf(stderr, "zefr-dumpinfo: %s: %s\n", minidump::toUtf8(*summaryFolder).c_str(),
                         summary.folderProblem.c_str());
            return ExitCannotRead;
        }
        return printReport(json ? minidump::summaryJson(summary) : minidump::summaryText(summary));
    }
    // Comes after the summary mode, which needs no FILE.
    if (!haveFile) {
        std::fputs(Usage, stderr);
        return ExitUsage;
    }

    minidump::MinidumpFile dump;
    // The FormatError handler stands first so that a malformed dump returns 3 rather than the 1 of
    // the general handler. Running out of memory while reading also lands in the general handler,
    // as bad_alloc is a std::exception, and returns the same 1 as in runCatchingMemory.
    try {
        dump = minidump::readMinidumpFile(path);
    } catch (const minidump::FormatError& error) {
        std::fprintf(stderr, "zefr-dumpinfo: %s: %s\n", minidump::toUtf8(path).c_str(), error.what());
        return ExitInvalidDump;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "zefr-dumpinfo: %s\n", error.what());
        return ExitCannotRead;
    }
    if (signatureOnly) {
        minidump::ModuleImages images(options.images);
        const minidump::CrashSignature signature = minidump::crashSignature(dump, images);
        // The text form gets its line break here; signatureJson already ends with one.
        return printReport(json ? signatureJson(signature) : signature.text() + "\n");
    }
    // An explicit --ranges wins in both forms. Without it, --json lists all ranges and the text
    // stops at DefaultTextRanges.
    options.maximumRanges = maximumRanges.value_or(json ? static_cast<size_t>(-1) : dumpinfo::DefaultTextRanges);
    return printReport(json ? dumpinfo::formatJson(dump, path, options) : dumpinfo::formatText(dump, path, options));
}

// Wraps the whole run, since parsing arguments, walking stacks and building the report string all
// allocate. The message is a fixed text, so reporting the failure needs no string to be built.
int runCatchingMemory(int argc, const std::wstring* argv) {
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("zefr-dumpinfo: not enough memory\n", stderr);
        return ExitCannotRead;
    }
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    // Owns the strings for the whole run; run only gets a pointer to them.
    std::vector<std::wstring> arguments(argv, argv + argc);
    return runCatchingMemory(argc, arguments.data());
}
#else
int main(int argc, char** argv) {
    // The system's paths are UTF-8; the reader opens them as it was given them.
    std::vector<std::wstring> arguments;
    // Converting to wide strings here lets both entry points share one argument parser.
    for (int i = 0; i < argc; ++i) arguments.push_back(minidump::fromUtf8(argv[i]));
    return runCatchingMemory(argc, arguments.data());
}
#endif
