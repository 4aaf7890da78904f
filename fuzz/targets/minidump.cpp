// The minidump reader and zefr-dumpinfo's two reports on any bytes: the
// parser gives a dump or FormatError, a parsed dump is triaged and printed
// without reading past what it holds, and the JSON report is valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/dumpinfo/DumpPrinter.h"
#include "tools/minidump/MinidumpFile.h"

#ifdef ZEFR_FUZZ_JSON_CHECK
#include <llvm/Support/Error.h>
#include <llvm/Support/JSON.h>
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    minidump::MinidumpFile dump;
    try {
        dump = minidump::parseMinidump(data, size);
    } catch (const minidump::FormatError&) {
        return 0;
    }
    dumpinfo::ReportOptions options;
    options.allThreads = true;
    // Listing more memory ranges repeats one line of code; a few are enough.
    options.maximumRanges = 64;
    // The reports read only the dump: no image the dump names is looked for
    // on this machine.
    options.images.useRecordedPaths = false;
    const std::string text = dumpinfo::formatText(dump, L"fuzz.dmp", options);
    const std::string json = dumpinfo::formatJson(dump, L"fuzz.dmp", options);
    if (text.empty() || json.empty()) std::abort();
#ifdef ZEFR_FUZZ_JSON_CHECK
    llvm::Expected<llvm::json::Value> parsed = llvm::json::parse(json);
    if (!parsed) {
        llvm::consumeError(parsed.takeError());
        std::abort();
    }
    if (parsed->getAsObject() == nullptr) std::abort();
#endif
    return 0;
}
