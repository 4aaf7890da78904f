#include "server/WriterProcess.h"

#include <dbghelp.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "common/DumpStreams.h"
#include "placement/DumpPlacement.h"
#include "placement/keepInDirectory.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR::server {

namespace {

bool parseNumber(const std::wstring& text, uint64_t& value) {
    if (text.empty() || text.size() > 20) return false;
    uint64_t result = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
        uint64_t next = result * 10 + static_cast<uint64_t>(c - L'0');
        if (next / 10 != result) return false;
        result = next;
    }
    value = result;
    return true;
}

// A final name as the server builds it: a single plain name of a .dmp file
// that the rename takes and that can be quoted on a command line.
bool isFinalName(const std::wstring& name) {
    if (name.size() < 5 || name.size() > MAX_PATH) return false;
    if (name.compare(name.size() - 4, 4, L".dmp") != 0) return false;
    return placement::isPlainName(name) && !placement::isDeviceName(name);
}

int hexDigit(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    return -1;
}

}  // namespace

DWORD keepDump(TemporaryDumpFile& file, HANDLE directory, const std::wstring& finalName) {
    if (!FlushFileBuffers(file.handle())) return GetLastError();
    SetLastError(0);
    if (placement::keepInDirectory(file, directory, finalName)) return 0;
    // Only the rename sets an error: a file that fails the check leaves none.
    DWORD error = GetLastError();
    return error != 0 ? error : DumpNotWholeResult;
}

std::wstring writerArguments(const WriterJob& job) {
    wchar_t numbers[240];
    swprintf(numbers, 240, L"%ls %llu %llu %llu %lu %lu %llu %lu %u ", WriterArgument,
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(job.process)),
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(job.file)),
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(job.directory)),
             static_cast<unsigned long>(job.processId), static_cast<unsigned long>(job.requestingThreadId),
             static_cast<unsigned long long>(job.exceptionPointers), static_cast<unsigned long>(job.dumpType),
             job.takenFromOutside ? 1u : 0u);
    std::wstring text = numbers;
    if (!job.hasAssertion) {
        text += L"-";
    } else {
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&job.assertion);
        static const wchar_t digits[] = L"0123456789abcdef";
        for (size_t i = 0; i < sizeof(job.assertion); ++i) {
            text += digits[bytes[i] >> 4];
            text += digits[bytes[i] & 15];
        }
    }
    // The name ends in ".dmp" and holds no quote.
    return text + L" \"" + job.finalName + L"\"";
}

bool parseWriterArguments(const std::vector<std::wstring>& arguments, WriterJob& job) {
    if (arguments.size() != 10) return false;
    uint64_t values[8];
    for (size_t i = 0; i < 8; ++i)
        if (!parseNumber(arguments[i], values[i])) return false;
    if (values[2] == 0 || values[3] == 0 || values[3] > 0xffffffffu || values[4] > 0xffffffffu ||
        values[6] > 0xffffffffu || values[7] > 1)
        return false;
    job.process = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(values[0]));
    job.file = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(values[1]));
    job.directory = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(values[2]));
    job.processId = static_cast<DWORD>(values[3]);
    job.requestingThreadId = static_cast<DWORD>(values[4]);
    job.exceptionPointers = values[5];
    job.dumpType = static_cast<uint32_t>(values[6]);
    job.takenFromOutside = values[7] == 1;
    if (!isFinalName(arguments[9])) return false;
    job.finalName = arguments[9];
    const std::wstring& assertion = arguments[8];
    if (assertion == L"-") {
        job.hasAssertion = false;
        return true;
    }
    if (assertion.size() != 2 * sizeof(job.assertion)) return false;
    unsigned char* bytes = reinterpret_cast<unsigned char*>(&job.assertion);
    for (size_t i = 0; i < sizeof(job.assertion); ++i) {
        int high = hexDigit(assertion[2 * i]), low = hexDigit(assertion[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        bytes[i] = static_cast<unsigned char>(high * 16 + low);
    }
    job.hasAssertion = true;
    return true;
}

DWORD writeDump(const WriterJob& job) {
    using Writer = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                 PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);
    // Never one that lies beside the program or in the current directory.
    velmor::lumo::osdep::UniqueModule dbghelp(LoadLibraryExW(L"dbghelp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
    if (!dbghelp) return GetLastError();
    Writer writer =
        reinterpret_cast<Writer>(reinterpret_cast<void*>(GetProcAddress(dbghelp.get(), "MiniDumpWriteDump")));
    if (writer == nullptr) return ERROR_PROC_NOT_FOUND;

    // The writer is not a thread of the dumped process: its id stays 0 and
    // the validity flags say so.
    ThreadIdsRecord threadIds = {ZEFR_THREAD_IDS_WRITTEN_OUT_OF_PROCESS |
                                     (job.requestingThreadId != 0 ? ZEFR_THREAD_IDS_REQUESTING_THREAD_VALID : 0u) |
                                     (job.takenFromOutside ? ZEFR_THREAD_IDS_TAKEN_FROM_OUTSIDE : 0u),
                                 0, job.requestingThreadId};
    MINIDUMP_USER_STREAM streams[2] = {};
    streams[0].Type = ThreadIdsStreamType;
    streams[0].BufferSize = sizeof(threadIds);
    streams[0].Buffer = &threadIds;
    ULONG streamCount = 1;
    ZEFR_ASSERTION_INFORMATION assertion = job.assertion;
    if (job.hasAssertion) {
        streams[1].Type = AssertionStreamType;
        streams[1].BufferSize = sizeof(assertion);
        streams[1].Buffer = &assertion;
        streamCount = 2;
    }
    MINIDUMP_USER_STREAM_INFORMATION userStreams = {streamCount, streams};
    // The exception pointers are an address in the client: ClientPointers.
    MINIDUMP_EXCEPTION_INFORMATION exception = {
        job.requestingThreadId, reinterpret_cast<PEXCEPTION_POINTERS>(static_cast<uintptr_t>(job.exceptionPointers)),
        TRUE};
    SetLastError(0);
    BOOL written = writer(job.process, job.processId, job.file, static_cast<MINIDUMP_TYPE>(job.dumpType),
                          job.exceptionPointers != 0 ? &exception : nullptr, &userStreams, nullptr);
    if (written == TRUE) return 0;
    DWORD error = GetLastError();
    return error != 0 ? error : ERROR_GEN_FAILURE;
}

velmor::lumo::osdep::UniqueHandle startWriterProcess(const std::wstring& programPath, WriterJob& job,
                                                     HANDLE clientProcess, HANDLE file, HANDLE directory) {
    using velmor::lumo::osdep::UniqueHandle;
    constexpr DWORD WriterProcessRights = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_DUP_HANDLE;
    HANDLE process = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), clientProcess, GetCurrentProcess(), &process, WriterProcessRights, TRUE,
                         0))
        return UniqueHandle();
    UniqueHandle inheritedProcess(process);
    HANDLE inheritedFileValue = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), file, GetCurrentProcess(), &inheritedFileValue, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
        return UniqueHandle();
    UniqueHandle inheritedFile(inheritedFileValue);
    HANDLE inheritedDirectoryValue = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), directory, GetCurrentProcess(), &inheritedDirectoryValue, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
        return UniqueHandle();
    UniqueHandle inheritedDirectory(inheritedDirectoryValue);
    job.process = process;
    job.file = inheritedFileValue;
    job.directory = inheritedDirectoryValue;

    SIZE_T attributeSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
    std::vector<uint8_t> attributeBuffer(attributeSize);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize)) return UniqueHandle();
    struct AttributeListOwner {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~AttributeListOwner() { DeleteProcThreadAttributeList(list); }
    } attributeOwner{attributes};
    HANDLE inherited[3] = {process, inheritedFileValue, inheritedDirectoryValue};
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof(inherited),
                                   nullptr, nullptr))
        return UniqueHandle();

    std::wstring commandLine = L"\"" + programPath + L"\" " + writerArguments(job);
    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof(startup);
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION started = {};
    // Detached: a writer needs no console, and a console host started for
    // one could take the inherited file along and outlive the writer.
    if (!CreateProcessW(programPath.c_str(), &commandLine[0], nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT | DETACHED_PROCESS, nullptr, nullptr, &startup.StartupInfo,
                        &started))
        return UniqueHandle();
    CloseHandle(started.hThread);
    return UniqueHandle(started.hProcess);
}

const char* describeWriterFailure(DWORD result) {
    switch (result) {
    case ERROR_TIMEOUT: return "the writer ran out of time";
    case DumpNotWholeResult: return "the dump file is not whole";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return "the dump's final name is taken";
    default: return "the writer failed";
    }
}

int writerMain(const std::vector<std::wstring>& arguments) {
    WriterJob job;
    if (!parseWriterArguments(arguments, job)) return ERROR_INVALID_PARAMETER;
    ZEFR::TemporaryDumpFile file;
    file.adopt(job.file);
    DWORD result = writeDump(job);
    if (result == 0) result = keepDump(file, job.directory, job.finalName);
    // Closed here, not at exit: the server hands the file to the client as
    // soon as this process has ended, and a handle that outlives it for a
    // moment would keep the client out of its dump. One not kept goes with
    // the server's handle.
    file.discard();
    CloseHandle(job.directory);
    CloseHandle(job.process);
    return static_cast<int>(result);
}

}  // namespace ZEFR::server
