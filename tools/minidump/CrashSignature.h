// A crash signature: the crashing thread's frames as module!function,
// without offsets, addresses or paths, so that two builds of the same code
// that crash the same way give the same signature and dumps of one bug
// group together.
//
// Frames that say nothing about the bug are left out wherever they appear:
//   - the library's own frames (zefrInterface.dll: its handlers, the dump it
//     was asked for);
//   - the C runtime's abort, termination and throw chains: abort, raise,
//     terminate and std::terminate, libstdc++'s and libgcc's
//     __cxa_throw/__cxa_rethrow/__cxa_call_terminate/__terminate/
//     __verbose_terminate_handler/_Unwind_RaiseException/_Unwind_Resume,
//     MSVC's _CxxThrowException;
//   - the invalid-parameter and failure reports: _invalid_parameter,
//     _invalid_parameter_noinfo, _invalid_parameter_noinfo_noreturn,
//     _invoke_watson, _purecall, __cxa_pure_virtual, __cxa_deleted_virtual,
//     __report_gsfailure, __report_rangecheckfailure, __fastfail;
//   - stack probes: ___chkstk_ms, __chkstk, _alloca_probe, __alloca;
//   - the system's exception dispatch: KiUserExceptionDispatcher,
//     RtlDispatchException, RtlRaiseException, RtlRaiseStatus,
//     RaiseException, RtlUnwind, RtlUnwindEx, __C_specific_handler,
//     _C_specific_handler, UnhandledExceptionFilter;
//   - thread and process start: RtlUserThreadStart, BaseThreadInitThunk,
//     mainCRTStartup, wmainCRTStartup, WinMainCRTStartup,
//     wWinMainCRTStartup, __tmainCRTStartup, __scrt_common_main,
//     __scrt_common_main_seh, invoke_main, _DllMainCRTStartup,
//     DllMainCRTStartup, __DllMainCRTStartup, _CRT_INIT, thread_start,
//     _threadstart, _threadstartex, _callthreadstart, _callthreadstartex.
// So are the frames that the walk found by scanning the stack: a stale word
// that passes for a return address differs from run to run of the same bug.
// A frame without a name counts as its module alone; the same text twice in
// a row (recursion) counts once; GCC's clone suffixes (.constprop.0, .isra.0,
// .part.0, .cold, [clone ...]) are dropped, since they change from build to
// build. The first SignatureFrames frames that are left make the signature;
// a stack of nothing but frames of the list keeps those instead (scanned
// frames never count).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tools/minidump/CrashThread.h"
#include "tools/minidump/MinidumpFile.h"
#include "tools/minidump/ModuleImages.h"

namespace minidump {

constexpr size_t SignatureFrames = 5;

struct CrashSignature {
    std::vector<std::string> frames;  // "zefr_demo.exe!(anonymous namespace)::crash", the crash's frame first
    bool empty() const { return frames.empty(); }
    // The frames joined by " | ".
    std::string text() const;
};

struct SignatureFrame {
    std::wstring module;   // the module's path or file name; empty when no module holds the frame
    std::string function;  // readable, as functionAt gives it; empty when no name is known
    bool scanned = false;  // found by scanning the stack
};

// The frame says nothing about the bug: one of the list above.
bool saysNothingAboutTheBug(const SignatureFrame& frame);

CrashSignature signatureOf(const std::vector<SignatureFrame>& frames);
CrashSignature signatureOf(const std::vector<NamedFrame>& frames);

// The signature of the crashing (or asking) thread's stack; empty for a dump
// without an exception or its context.
CrashSignature crashSignature(const MinidumpFile& dump, ModuleImages& images);

// The same of a dump file, with the images that `search` finds; empty, with
// the reason in `problem`, when the file is no regular file, larger than
// MaximumSignatureDumpSize, or no valid minidump. Throws nothing.
constexpr uint64_t MaximumSignatureDumpSize = uint64_t(1) << 30;
CrashSignature crashSignatureOfFile(const std::wstring& path, const ImageSearch& search,
                                    std::string* problem = nullptr);

}  // namespace minidump
