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
constexpr size_t FixedArguments = 12;
constexpr size_t NumberArguments = 10;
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
    wchar_t numbers[300];
    swprintf(numbers, 300, L"%ls %llu %llu %llu %llu %llu %lu %lu %llu %lu %u ", WriterArgument,
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(job.server)),
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(job.serverJob)),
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
    uint64_t values[NumberArguments];
    for (size_t i = 0; i < NumberArguments; ++i)
        if (!parseNumber(arguments[i], values[i])) return false;
    if (values[0] == 0 || values[1] == 0 || values[4] == 0 || values[5] == 0 || values[5] > 0xffffffffu ||
        values[6] > 0xffffffffu || values[8] > 0xffffffffu || values[9] > 1)
        return false;
    auto handle = [](uint64_t value) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)); };
    job.server = handle(values[0]);
    job.serverJob = handle(values[1]);
    job.process = handle(values[2]);
    job.file = handle(values[3]);
    job.directory = handle(values[4]);
    job.processId = static_cast<DWORD>(values[5]);
    job.requestingThreadId = static_cast<DWORD>(values[6]);
    job.exceptionPointers = values[7];
    job.dumpType = static_cast<uint32_t>(values[8]);
    job.takenFromOutside = values[9] == 1;
    if (!isFinalName(arguments[NumberArguments + 1])) return false;
    job.finalName = arguments[NumberArguments + 1];
    const std::wstring& assertion = arguments[NumberArguments];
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

namespace {

// PROC_THREAD_ATTRIBUTE_JOB_LIST (ProcThreadAttributeJobList, an input),
// which the headers declare only for a Windows 10 target.
constexpr DWORD_PTR JobListAttribute = 13 | 0x00020000;

// A job object that ends its processes when its last handle closes.
UniqueHandle createWriterJob() {
    UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
    if (!job) return job;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits))) job.reset();
    return job;
}

// The attribute list of a writer's start: the handles it inherits and, where
// the system takes it (Windows 10 and later, Wine), its job, which it is then
// in before its first instruction. Deleted with the object.
class WriterAttributes {
public:
    WriterAttributes(const HANDLE* inherited, SIZE_T inheritedCount, HANDLE* job) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 2, 0, &size);
        buffer_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
        if (!InitializeProcThreadAttributeList(list, 2, 0, &size)) return;
        list_ = list;
        if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, const_cast<HANDLE*>(inherited),
                                       inheritedCount * sizeof(HANDLE), nullptr, nullptr))
            return;
        handlesSet_ = true;
        jobSet_ = UpdateProcThreadAttribute(list_, 0, JobListAttribute, job, sizeof(HANDLE), nullptr, nullptr) != FALSE;
    }
    ~WriterAttributes() {
        if (list_) DeleteProcThreadAttributeList(list_);
    }
    WriterAttributes(const WriterAttributes&) = delete;
    WriterAttributes& operator=(const WriterAttributes&) = delete;

    LPPROC_THREAD_ATTRIBUTE_LIST list() const { return handlesSet_ ? list_ : nullptr; }
    bool jobSet() const { return jobSet_; }

private:
    std::vector<uint8_t> buffer_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
    bool handlesSet_ = false;
    bool jobSet_ = false;
};

// An inheritable duplicate of one of this process's handles.
bool inheritableCopy(HANDLE source, DWORD access, DWORD options, UniqueHandle& copy) {
    return DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), copy.put(), access, TRUE, options) !=
           FALSE;
}

}  // namespace

StartedWriter startWriterProcess(const std::wstring& programPath, WriterJob& job, HANDLE clientProcess, HANDLE file,
                                 HANDLE directory, WriterStart start) {
    constexpr DWORD WriterProcessRights = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_DUP_HANDLE;
    StartedWriter writer;
    writer.job = createWriterJob();
    if (!writer.job) return StartedWriter();
    // The writer runs with this process's token: taking handles out of it
    // gives the writer nothing it did not have.
    UniqueHandle inheritedServer, inheritedProcess, inheritedFile, inheritedDirectory;
    if (!inheritableCopy(GetCurrentProcess(), PROCESS_DUP_HANDLE, 0, inheritedServer) ||
        !inheritableCopy(clientProcess, WriterProcessRights, 0, inheritedProcess) ||
        !inheritableCopy(file, 0, DUPLICATE_SAME_ACCESS, inheritedFile) ||
        !inheritableCopy(directory, 0, DUPLICATE_SAME_ACCESS, inheritedDirectory))
        return StartedWriter();
    // The record goes in a section of its own: it is too long for a
    // command line.
    UniqueHandle inheritedRecord;
    if (job.record) {
        UniqueHandle section(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                                sizeof(ZEFR_APPLICATION_INFORMATION), nullptr));
        if (!section) return StartedWriter();
        {
            MappedView view(section.get(), FILE_MAP_WRITE, sizeof(ZEFR_APPLICATION_INFORMATION));
            if (!view.get()) return StartedWriter();
            std::memcpy(view.get(), job.record.get(), sizeof(ZEFR_APPLICATION_INFORMATION));
        }
        if (!inheritableCopy(section.get(), FILE_MAP_READ, 0, inheritedRecord)) return StartedWriter();
    }
    job.server = inheritedServer.get();
    job.serverJob = writer.job.get();
    job.process = inheritedProcess.get();
    job.file = inheritedFile.get();
    job.directory = inheritedDirectory.get();
    job.applicationRecord = inheritedRecord.get();

    const HANDLE inherited[5] = {inheritedServer.get(), inheritedProcess.get(), inheritedFile.get(),
                                 inheritedDirectory.get(), inheritedRecord.get()};
    HANDLE jobHandle = writer.job.get();
    WriterAttributes attributes(inherited, inheritedRecord ? 5 : 4, &jobHandle);
    if (!attributes.list()) return StartedWriter();

    std::wstring commandLine = L"\"" + programPath + L"\" " + writerArguments(job);
    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof(startup);
    startup.lpAttributeList = attributes.list();
    PROCESS_INFORMATION started = {};
    // Detached: a writer needs no console, and a console host started for
    // one could take the inherited file along and outlive the writer.
    // Without the job in the attributes it starts suspended and joins its
    // job before it runs.
    const bool suspended = start == WriterStart::HoldBeforeItRuns || !attributes.jobSet();
    if (!CreateProcessW(programPath.c_str(), &commandLine[0], nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT | DETACHED_PROCESS | (suspended ? CREATE_SUSPENDED : 0), nullptr,
                        nullptr, &startup.StartupInfo, &started))
        return StartedWriter();
    writer.process.reset(started.hProcess);
    UniqueHandle thread(started.hThread);
    // A server in a job that takes no nested one (Windows 7) still gets
    // its dumps: the writer then runs outside a job of its own, as writers
    // did before, and only the end of a server during its start leaves it.
    if (!attributes.jobSet()) AssignProcessToJobObject(writer.job.get(), writer.process.get());
    if (suspended && start == WriterStart::Run) ResumeThread(thread.get());
    return writer;
}

DWORD outliveServer(const WriterJob& job) {
    UniqueHandle own;
    if (!DuplicateHandle(job.server, job.serverJob, GetCurrentProcess(), own.put(), JOB_OBJECT_SET_ATTRIBUTES, FALSE,
                         0))
        return GetLastError() != 0 ? GetLastError() : ERROR_PROCESS_ABORTED;
    // While this handle is open the server's end cannot end the job; without
    // the limit neither can its own close, which would end this process with
    // exit code 0 in place of its outcome.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    if (!SetInformationJobObject(own.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits)))
        return GetLastError() != 0 ? GetLastError() : ERROR_GEN_FAILURE;
    return 0;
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

namespace {

// The writer's own bound, for a writer whose server is no longer there to
// end it: past it the process ends, and a dump not yet kept goes with its
// handle.
class WriterDeadline {
public:
    explicit WriterDeadline(DWORD milliseconds) : milliseconds_(milliseconds) {
        stop_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (stop_) thread_.reset(CreateThread(nullptr, 64 * 1024, &WriterDeadline::watch, this, 0, nullptr));
    }
    ~WriterDeadline() {
        if (!thread_) return;
        SetEvent(stop_.get());
        WaitForSingleObject(thread_.get(), 5000);
    }
    WriterDeadline(const WriterDeadline&) = delete;
    WriterDeadline& operator=(const WriterDeadline&) = delete;
    bool watching() const { return static_cast<bool>(thread_); }

private:
    static DWORD WINAPI watch(void* context) {
        auto* self = static_cast<WriterDeadline*>(context);
        if (WaitForSingleObject(self->stop_.get(), self->milliseconds_) == WAIT_TIMEOUT)
            TerminateProcess(GetCurrentProcess(), ERROR_TIMEOUT);
        return 0;
    }

    DWORD milliseconds_;
    UniqueHandle stop_;
    UniqueHandle thread_;
};

}  // namespace

int writerMain(const std::vector<std::wstring>& arguments) {
    WriterJob job;
    if (!parseWriterArguments(arguments, job)) return ERROR_INVALID_PARAMETER;
    ZEFR::TemporaryDumpFile file;
    file.adopt(job.file);
    // First: until then, the server's end ends this process.
    const DWORD outlived = outliveServer(job);
    CloseHandle(job.server);
    if (outlived != 0) return static_cast<int>(outlived);
    WriterDeadline deadline(WriterMilliseconds);
    if (!deadline.watching()) return GetLastError() != 0 ? GetLastError() : ERROR_GEN_FAILURE;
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
