/*
 * Reduces a walked stack to a few module!function texts that serve as a grouping key. A dump file
 * goes through opening, a size check, parsing and the stack walk; the named frames are then
 * flattened to SignatureFrame and filtered. Clone suffixes are dropped both before a name is
 * compared with the silent list and before it is written out, so the two steps agree on what a
 * function is called. Failures on the way from a file become a reason text beside an empty
 * signature.
 */
#include "tools/minidump/CrashSignature.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <new>

#include "tools/minidump/ByteSource.h"

namespace minidump {
namespace {

// The list of CrashSignature.h.
const char* const SilentFunctions[] = {
    "BaseThreadInitThunk",
    "DllMainCRTStartup",
    "KiUserExceptionDispatcher",
    "RaiseException",
    "RtlDispatchException",
    "RtlRaiseException",
    "RtlRaiseStatus",
    "RtlUnwind",
    "RtlUnwindEx",
    "RtlUserThreadStart",
    "UnhandledExceptionFilter",
    "WinMainCRTStartup",
    "_CRT_INIT",
    "_C_specific_handler",
    "_CxxThrowException",
    "_DllMainCRTStartup",
    "_Unwind_RaiseException",
    "_Unwind_Resume",
    "__C_specific_handler",
    "__DllMainCRTStartup",
    "___chkstk_ms",
    "__alloca",
    "__chkstk",
    "__cxa_call_terminate",
    "__cxa_deleted_virtual",
    "__cxa_pure_virtual",
    "__cxa_rethrow",
    "__cxa_throw",
    "__cxxabiv1::__terminate",
    "__fastfail",
    "__gnu_cxx::__verbose_terminate_handler",
    "__report_gsfailure",
    "__report_rangecheckfailure",
    "__scrt_common_main",
    "__scrt_common_main_seh",
    "__tmainCRTStartup",
    "_alloca_probe",
    "_callthreadstart",
    "_callthreadstartex",
    "_invalid_parameter",
    "_invalid_parameter_noinfo",
    "_invalid_parameter_noinfo_noreturn",
    "_invoke_watson",
    "_purecall",
    "_threadstart",
    "_threadstartex",
    "abort",
    "invoke_main",
    "mainCRTStartup",
    "raise",
    "std::terminate",
    "terminate",
    "thread_start",
    "wWinMainCRTStartup",
    "wmainCRTStartup",
};

// Kept in lower case because it is compared with the result of lowerCaseFileName; a capital letter
// here would never match.
const char LibraryModule[] = "zefrinterface.dll";

std::string lowerCaseFileName(const std::wstring& path) {
    std::string name = toUtf8(baseName(path));
    // The cast to unsigned char matters for UTF-8 bytes above 0x7F: where char is signed they are
    // negative, which tolower does not accept.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// GCC names the copies it makes of a function after the function: "f.constprop.0",
// "f.isra.0", "f.part.0", "f.cold", demangled as "f [clone .constprop.0]". The
// numbers change from build to build; the function is the same.
std::string withoutCloneSuffix(std::string name) {
    // The demangled form is cut at the first clone note, so "f [clone .isra.0] [clone .cold]"
    // becomes "f" at once.
    const size_t clone = name.find(" [clone ");
    if (clone != std::string::npos) name.erase(clone);
    static const char* const suffixes[] = {".constprop.", ".isra.", ".part.", ".lto_priv.", ".localalias", ".cold"};
    // Suffixes can be stacked, so the search repeats until a pass finds none. "f.isra.0.cold"
    // first loses ".cold", because letters follow ".isra."; the next pass cuts "f.isra.0" to "f".
    // A pass that does not return shortens the name, so the loop ends.
    for (;;) {
        size_t cut = std::string::npos;
        for (const char* suffix : suffixes) {
            const size_t at = name.rfind(suffix);
            // A match at position 0 is left alone, since cutting there would leave an empty name.
            if (at == std::string::npos || at == 0) continue;
            // Only a suffix that nothing but digits and dots follow.
            const size_t after = at + std::strlen(suffix);
            if (name.find_first_not_of("0123456789.", after) != std::string::npos) continue;
            cut = std::min(cut, at);
        }
        if (cut == std::string::npos) return name;
        name.erase(cut);
    }
}

std::string frameText(const SignatureFrame& frame) {
    // "?" stands for a frame that no module holds, so that it still has a text to be compared and
    // joined.
    const std::string module = frame.module.empty() ? std::string("?") : lowerCaseFileName(frame.module);
    if (frame.function.empty()) return module;
    return module + "!" + withoutCloneSuffix(frame.function);
}

}  // namespace

std::string CrashSignature::text() const {
    std::string joined;
    for (const std::string& frame : frames) joined += (joined.empty() ? "" : " | ") + frame;
    return joined;
}

bool saysNothingAboutTheBug(const SignatureFrame& frame) {
    // The module is tested before the name, so the library's frames are silent even when they have
    // no function name.
    if (!frame.module.empty() && lowerCaseFileName(frame.module) == LibraryModule) return true;
    // An unnamed frame of another module is kept: its module alone still tells crashes apart.
    if (frame.function.empty()) return false;
    const std::string function = withoutCloneSuffix(frame.function);
    // The whole cleaned name must be equal: "abort.cold" counts as "abort", but "my::abort" does
    // not.
    return std::any_of(std::begin(SilentFunctions), std::end(SilentFunctions),
                       [&](const char* silent) { return function == silent; });
}

CrashSignature signatureOf(const std::vector<SignatureFrame>& frames) {
    auto collect = [&](bool skipSilent) {
        CrashSignature signature;
        for (const SignatureFrame& frame : frames) {
            // The limit counts the frames that were kept, so silent or scanned frames use up none
            // of the places.
            if (signature.frames.size() == SignatureFrames) break;
            if (frame.scanned || (skipSilent && saysNothingAboutTheBug(frame))) continue;
            std::string text = frameText(frame);
            // The comparison is with the last frame kept, not the last one walked: f, abort, f
            // gives a single f when abort is skipped.
            if (!signature.frames.empty() && signature.frames.back() == text) continue;
            signature.frames.push_back(std::move(text));
        }
        return signature;
    };
    CrashSignature signature = collect(true);
    // The second pass runs only when the first kept nothing. A stack of raise and abort then
    // yields those two, while a stack of scanned frames alone stays empty in both passes.
    return signature.empty() ? collect(false) : signature;
}

CrashSignature signatureOf(const std::vector<NamedFrame>& frames) {
    std::vector<SignatureFrame> described;
    described.reserve(frames.size());
    // Scanned frames are passed on with their mark rather than dropped here, which leaves the
    // filtering to the other overload.
    for (const NamedFrame& frame : frames)
        described.push_back({frame.module ? frame.module->name : std::wstring(),
                             frame.function ? frame.function->name : std::string(),
                             frame.frame.origin == FrameOrigin::Scanned});
    return signatureOf(described);
}

CrashSignature crashSignature(const MinidumpFile& dump, ModuleImages& images) {
    return signatureOf(crashingStack(dump, images));
}

CrashSignature crashSignatureOfFile(const std::wstring& path, const ImageSearch& search, std::string* problem) {
    std::string why;
    try {
        std::shared_ptr<const ByteSource> file = openFileBytes(path);
        if (!file) {
            why = "cannot be opened as a regular file";
        } else if (file->size() > MaximumSignatureDumpSize) {
            why = std::to_string(file->size()) + " bytes, more than the " + std::to_string(MaximumSignatureDumpSize) +
                  " read of a dump for its signature";
        } else {
            // Reached only after the size check, so the size that a file claims cannot ask for
            // more than MaximumSignatureDumpSize of memory.
            std::vector<uint8_t> bytes(static_cast<size_t>(file->size()));
            if (file->read(0, bytes.data(), bytes.size())) {
                const MinidumpFile dump = parseMinidump(std::move(bytes));
                ModuleImages images(search);
                CrashSignature signature = crashSignature(dump, images);
                if (signature.empty()) why = "the dump records no exception's context";
                // Also written on success, where `why` is empty, so that a text left from an
                // earlier call does not remain.
                if (problem) *problem = why;
                return signature;
            }
            why = "cannot be read";
        }
    } catch (const std::bad_alloc&) {
        // std::bad_alloc derives from std::exception, so its handler has to stand first to give
        // the clearer reason.
        why = "not enough memory to read it";
    } catch (const std::exception& error) {
        why = error.what();
    }
    if (problem) *problem = why;
    return CrashSignature();
}

}  // namespace minidump
