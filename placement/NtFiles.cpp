#include "placement/NtFiles.h"

#include <winternl.h>

#include <cstring>

namespace ZEFR::placement::nt {

namespace {

// Information classes of the native calls.
constexpr ULONG FileRenameInformationClass = 10;
constexpr ULONG FileIdBothDirectoryInformationClass = 37;
constexpr ULONG SynchronousIo = 0x00000020;  // FILE_SYNCHRONOUS_IO_NONALERT
constexpr LONG NoSuchFile = static_cast<LONG>(0xC000000F);
constexpr LONG NoMoreFiles = static_cast<LONG>(0x80000006);

using CreateFileCall = LONG(NTAPI*)(HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*, IO_STATUS_BLOCK*, LARGE_INTEGER*, ULONG,
                                    ULONG, ULONG, ULONG, void*, ULONG);
using SetInformationCall = LONG(NTAPI*)(HANDLE, IO_STATUS_BLOCK*, void*, ULONG, ULONG);
using QueryDirectoryCall = LONG(NTAPI*)(HANDLE, HANDLE, void*, void*, IO_STATUS_BLOCK*, void*, ULONG, ULONG, BOOLEAN,
                                        UNICODE_STRING*, BOOLEAN);
using StatusToErrorCall = ULONG(NTAPI*)(LONG);

struct NativeCalls {
    CreateFileCall createFile = nullptr;
    SetInformationCall setInformation = nullptr;
    QueryDirectoryCall queryDirectory = nullptr;
    StatusToErrorCall statusToError = nullptr;
};

template <class Call>
Call lookUp(HMODULE ntdll, const char* name) {
    return reinterpret_cast<Call>(reinterpret_cast<void*>(GetProcAddress(ntdll, name)));
}

// Looked up once; ntdll stays loaded for the life of every process.
const NativeCalls& calls() noexcept {
    static const NativeCalls found = [] {
        NativeCalls c;
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        if (ntdll == nullptr) return c;
        c.createFile = lookUp<CreateFileCall>(ntdll, "NtCreateFile");
        c.setInformation = lookUp<SetInformationCall>(ntdll, "NtSetInformationFile");
        c.queryDirectory = lookUp<QueryDirectoryCall>(ntdll, "NtQueryDirectoryFile");
        c.statusToError = lookUp<StatusToErrorCall>(ntdll, "RtlNtStatusToDosError");
        return c;
    }();
    return found;
}

DWORD errorOf(LONG status) noexcept {
    if (status >= 0) return 0;
    const StatusToErrorCall toError = calls().statusToError;
    const DWORD error = toError != nullptr ? toError(status) : ERROR_GEN_FAILURE;
    return error != 0 ? error : ERROR_GEN_FAILURE;
}

bool counted(size_t length, UNICODE_STRING& text, const wchar_t* name) noexcept {
    if (length > 32767) return false;
    text.Buffer = const_cast<wchar_t*>(name);
    text.Length = static_cast<USHORT>(length * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    return true;
}

// FILE_RENAME_INFORMATION with room for a name of MAX_PATH characters.
struct RenameRecord {
    BOOLEAN replaceIfExists;
    HANDLE rootDirectory;
    ULONG fileNameLength;
    wchar_t fileName[MAX_PATH + 1];
};

// FILE_ID_BOTH_DIR_INFORMATION, up to the first character of the name.
struct IdBothDirectoryEntry {
    ULONG nextEntryOffset;
    ULONG fileIndex;
    LARGE_INTEGER creationTime, lastAccessTime, lastWriteTime, changeTime;
    LARGE_INTEGER endOfFile, allocationSize;
    ULONG fileAttributes;
    ULONG fileNameLength;
    ULONG eaSize;
    CCHAR shortNameLength;
    wchar_t shortName[12];
    LARGE_INTEGER fileId;
    wchar_t fileName[1];
};

}  // namespace

DWORD openRelative(HANDLE root, const wchar_t* name, size_t length, ACCESS_MASK access, ULONG share, ULONG disposition,
                   ULONG options, ULONG attributes, HANDLE& handle, PSECURITY_DESCRIPTOR security) noexcept {
    handle = nullptr;
    const CreateFileCall createFile = calls().createFile;
    if (createFile == nullptr) return ERROR_PROC_NOT_FOUND;
    UNICODE_STRING text;
    if (!counted(length, text, name)) return ERROR_FILENAME_EXCED_RANGE;
    OBJECT_ATTRIBUTES object;
    InitializeObjectAttributes(&object, &text, OBJ_CASE_INSENSITIVE, root, security);
    IO_STATUS_BLOCK io = {};
    HANDLE opened = nullptr;
    const LONG status = createFile(&opened, access | SYNCHRONIZE, &object, &io, nullptr, attributes, share, disposition,
                                   options | SynchronousIo, nullptr, 0);
    if (status < 0) return errorOf(status);
    handle = opened;
    return 0;
}

DWORD renameRelative(HANDLE file, HANDLE directory, const wchar_t* name, size_t length, bool replaceExisting) noexcept {
    const SetInformationCall setInformation = calls().setInformation;
    if (setInformation == nullptr) return ERROR_PROC_NOT_FOUND;
    if (length == 0 || length > MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
    RenameRecord record = {};
    record.replaceIfExists = replaceExisting ? TRUE : FALSE;
    record.rootDirectory = directory;
    record.fileNameLength = static_cast<ULONG>(length * sizeof(wchar_t));
    std::memcpy(record.fileName, name, length * sizeof(wchar_t));
    IO_STATUS_BLOCK io = {};
    const LONG status = setInformation(file, &io, &record, sizeof(record), FileRenameInformationClass);
    return errorOf(status);
}

DWORD entryOf(HANDLE directory, const wchar_t* name, size_t length, DWORD& attributes, uint64_t& fileId) noexcept {
    attributes = 0;
    fileId = 0;
    const QueryDirectoryCall queryDirectory = calls().queryDirectory;
    if (queryDirectory == nullptr) return ERROR_PROC_NOT_FOUND;
    UNICODE_STRING pattern;
    if (length == 0 || !counted(length, pattern, name)) return ERROR_INVALID_NAME;
    HANDLE listing = nullptr;
    if (DWORD error =
            openRelative(directory, L"", 0, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         OpenExisting, DirectoryFile, 0, listing))
        return error;
    alignas(8) unsigned char buffer[sizeof(IdBothDirectoryEntry) + (MAX_PATH + 1) * sizeof(wchar_t)];
    IO_STATUS_BLOCK io = {};
    const LONG status = queryDirectory(listing, nullptr, nullptr, nullptr, &io, buffer, sizeof(buffer),
                                       FileIdBothDirectoryInformationClass, TRUE, &pattern, TRUE);
    CloseHandle(listing);
    if (status == NoSuchFile || status == NoMoreFiles) return ERROR_FILE_NOT_FOUND;
    if (status < 0) return errorOf(status);
    const auto* entry = reinterpret_cast<const IdBothDirectoryEntry*>(buffer);
    attributes = entry->fileAttributes;
    fileId = static_cast<uint64_t>(entry->fileId.QuadPart);
    return 0;
}

}  // namespace ZEFR::placement::nt
