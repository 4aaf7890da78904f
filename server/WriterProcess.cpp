#include "server/WriterProcess.h"

#include <dbghelp.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "common/AttachmentCopy.h"
#include "common/ContextStreams.h"
#include "common/DumpStreams.h"
#include "placement/DumpPlacement.h"
#include "placement/NtFiles.h"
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

// The arguments every writer gets, and the three more of a dump with a
// report: the context's address and size, and the record's section.
constexpr size_t FixedArguments = 10;
constexpr size_t ReportArguments = 3;

using velmor::lumo::osdep::UniqueHandle;

// A view of a section, unmapped with the object.
class MappedView {
public:
    MappedView(HANDLE section, DWORD access, SIZE_T size) noexcept
        : view_(MapViewOfFile(section, access, 0, 0, size)) {}
    ~MappedView() {
        if (view_) UnmapViewOfFile(view_);
    }
    MappedView(const MappedView&) = delete;
    MappedView& operator=(const MappedView&) = delete;
    void* get() const noexcept { return view_; }

private:
    void* view_;
};

// The calling thread runs with the client's own token for the object's
// life, as the fast-fail module does for the files it writes: whatever it
// opens or creates meanwhile, the system checks against the client's
// rights, not the server's.
class ClientTokenScope {
public:
    explicit ClientTokenScope(HANDLE process) noexcept {
        UniqueHandle primary;
        if (!OpenProcessToken(process, TOKEN_DUPLICATE | TOKEN_QUERY, primary.put()) ||
            !DuplicateTokenEx(primary.get(), TOKEN_IMPERSONATE | TOKEN_QUERY, nullptr, SecurityImpersonation,
                              TokenImpersonation, token_.put()) ||
            !SetThreadToken(nullptr, token_.get())) {
            error_ = GetLastError() != 0 ? GetLastError() : ERROR_ACCESS_DENIED;
            return;
        }
        active_ = true;
    }
    ~ClientTokenScope() {
        if (active_) RevertToSelf();
    }
    ClientTokenScope(const ClientTokenScope&) = delete;
    ClientTokenScope& operator=(const ClientTokenScope&) = delete;
    // 0 when the thread runs with the client's token.
    DWORD error() const noexcept { return active_ ? 0 : error_; }

private:
    UniqueHandle token_;
    bool active_ = false;
    DWORD error_ = 0;
};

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
    text += L" \"" + job.finalName + L"\"";
    if (job.contextAddress != 0 || job.applicationRecord != nullptr) {
        wchar_t report[80];
        swprintf(report, 80, L" %llu %lu %llu", static_cast<unsigned long long>(job.contextAddress),
                 static_cast<unsigned long>(job.contextSize),
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(job.applicationRecord)));
        text += report;
    }
    return text;
}

bool parseWriterArguments(const std::vector<std::wstring>& arguments, WriterJob& job) {
    if (arguments.size() != FixedArguments && arguments.size() != FixedArguments + ReportArguments) return false;
    if (arguments.size() > FixedArguments) {
        uint64_t report[ReportArguments];
        for (size_t i = 0; i < ReportArguments; ++i)
            if (!parseNumber(arguments[FixedArguments + i], report[i])) return false;
        // A context has its one size; an address without it is none.
        if ((report[0] == 0) != (report[1] == 0) || (report[0] != 0 && report[1] != ContextBlockSize)) return false;
        job.contextAddress = report[0];
        job.contextSize = static_cast<uint32_t>(report[1]);
        job.applicationRecord = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(report[2]));
    }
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

std::unique_ptr<WriterReport> readWriterReport(const WriterJob& job) {
    auto report = std::make_unique<WriterReport>();
    if (job.applicationRecord) {
        MappedView view(job.applicationRecord, FILE_MAP_READ, sizeof(ZEFR_APPLICATION_INFORMATION));
        if (view.get()) {
            report->record = std::make_unique<ZEFR_APPLICATION_INFORMATION>();
            std::memcpy(report->record.get(), view.get(), sizeof(ZEFR_APPLICATION_INFORMATION));
        }
    }
    if (job.contextAddress != 0 && job.contextSize == ContextBlockSize) {
        // Three copies one after the other: an entry is taken from the
        // middle one when the first and the last agree on its sequence.
        std::unique_ptr<ContextBlock[]> copies(new ContextBlock[3]);
        const void* address = reinterpret_cast<const void*>(static_cast<uintptr_t>(job.contextAddress));
        bool read = true;
        for (int i = 0; i < 3 && read; ++i) {
            SIZE_T bytes = 0;
            read = ReadProcessMemory(job.process, address, &copies[i], sizeof(ContextBlock), &bytes) &&
                   bytes == sizeof(ContextBlock);
        }
        auto records = std::make_unique<ContextStreamRecords>();
        if (read && fillContextStreams(CopiedContextEntries(copies[0], copies[1], copies[2]), *records))
            report->context = std::move(records);
    }
    return report;
}

DWORD writeDump(const WriterJob& job, WriterReport* report) {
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
    MINIDUMP_USER_STREAM streams[6] = {};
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
    if (report && report->record)
        streams[streamCount++] = {ZEFR_STREAM_APPLICATION_INFORMATION, sizeof(ZEFR_APPLICATION_INFORMATION),
                                  report->record.get()};
    if (report && report->context) {
        ContextStreamRecords& records = *report->context;
        streams[streamCount++] = {ZEFR_STREAM_CONTEXT, sizeof(records.context), &records.context};
        streams[streamCount++] = {ZEFR_STREAM_BREADCRUMBS, records.breadcrumbs.streamSize(), &records.breadcrumbs};
        streams[streamCount++] = {ZEFR_STREAM_ATTACHMENTS, records.attachments.streamSize(), &records.attachments};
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

// Nothing a client names is opened here with the writer's own rights: the
// sources under the client's token, the copies too, relative to the
// directory handle the server checked, in a folder made new for this dump.
void copyClientAttachments(const WriterJob& job, WriterReport& report, HANDLE dump) {
    if (!report.context || report.context->attachments.header.count == 0) return;
    AttachmentsStreamRecord& attachments = report.context->attachments;
    const std::wstring dumpId = job.finalName.substr(0, job.finalName.size() - 4);
    std::vector<unsigned char> buffer(64 * 1024);
    AttachmentCopyBudget budget = AttachmentCopyBudget::startingNow();
    {
        ClientTokenScope client(job.process);
        UniqueHandle folder;
        DWORD folderError = client.error();
        if (folderError == 0)
            folderError = placement::nt::openRelative(
                job.directory, dumpId.c_str(), dumpId.size(), FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_TRAVERSE,
                FILE_SHARE_READ | FILE_SHARE_WRITE, placement::nt::CreateNew, placement::nt::DirectoryFile,
                FILE_ATTRIBUTE_NORMAL, *folder.put());
        for (uint32_t i = 0; i < attachments.header.count; ++i) {
            ZEFR_ATTACHMENT& entry = attachments.entries[i];
            if (folderError != 0 || budget.timeIsUp()) {
                failAttachment(entry, folderError != 0 ? folderError : ERROR_TIMEOUT);
                continue;
            }
            UniqueHandle source(CreateFileW(entry.source, GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
            if (!source) {
                failAttachment(entry, GetLastError());
                continue;
            }
            if (DWORD error = checkAttachmentSource(source.get())) {
                failAttachment(entry, error);
                continue;
            }
            size_t nameLength = 0;
            while (nameLength < ZEFR_ATTACHMENT_PATH_CHARACTERS && entry.name[nameLength] != L'\0') ++nameLength;
            UniqueHandle target;
            if (DWORD error = placement::nt::openRelative(folder.get(), entry.name, nameLength, GENERIC_WRITE, 0,
                                                          placement::nt::CreateNew, placement::nt::NonDirectoryFile,
                                                          FILE_ATTRIBUTE_NORMAL, *target.put())) {
                failAttachment(entry, error);
                continue;
            }
            copyAttachment(source.get(), target.get(), buffer.data(), static_cast<DWORD>(buffer.size()), budget, {},
                           entry);
        }
    }
    rewriteUserStream(dump, ZEFR_STREAM_ATTACHMENTS, &attachments, attachments.streamSize());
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
    // The record goes in a section of its own: it is too long for a
    // command line.
    UniqueHandle inheritedRecord;
    if (job.record) {
        UniqueHandle section(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                                sizeof(ZEFR_APPLICATION_INFORMATION), nullptr));
        if (!section) return UniqueHandle();
        {
            MappedView view(section.get(), FILE_MAP_WRITE, sizeof(ZEFR_APPLICATION_INFORMATION));
            if (!view.get()) return UniqueHandle();
            std::memcpy(view.get(), job.record.get(), sizeof(ZEFR_APPLICATION_INFORMATION));
        }
        HANDLE readOnly = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), section.get(), GetCurrentProcess(), &readOnly, FILE_MAP_READ, TRUE,
                             0))
            return UniqueHandle();
        inheritedRecord.reset(readOnly);
    }
    job.process = process;
    job.file = inheritedFileValue;
    job.directory = inheritedDirectoryValue;
    job.applicationRecord = inheritedRecord.get();

    SIZE_T attributeSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
    std::vector<uint8_t> attributeBuffer(attributeSize);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize)) return UniqueHandle();
    struct AttributeListOwner {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~AttributeListOwner() { DeleteProcThreadAttributeList(list); }
    } attributeOwner{attributes};
    HANDLE inherited[4] = {process, inheritedFileValue, inheritedDirectoryValue, inheritedRecord.get()};
    const SIZE_T inheritedCount = inheritedRecord ? 4 : 3;
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   inheritedCount * sizeof(HANDLE), nullptr, nullptr))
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
    UniqueHandle recordSection(job.applicationRecord);
    std::unique_ptr<WriterReport> report = readWriterReport(job);
    recordSection.reset();
    DWORD result = writeDump(job, report.get());
    if (result == 0) result = keepDump(file, job.directory, job.finalName);
    // The dump is whole and has its name: a copy that fails or hangs from
    // here on costs it nothing (the server counts a dump kept under its
    // name as written, also when this process is ended meanwhile).
    if (result == 0) copyClientAttachments(job, *report, file.handle());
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
