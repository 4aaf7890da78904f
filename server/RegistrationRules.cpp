#include "server/RegistrationRules.h"

#include <cstdio>
#include <cstring>

namespace ZEFR::server {

namespace {

// Addresses a 64-bit user-mode process can hold.
bool isUserAddress(uint64_t address) { return address != 0 && address < 0x00007fffffff0000ull; }

// Both values are passed as unsigned long, so a pattern needs exactly two %lu or %lx places. Text
// beyond 159 characters is cut.
std::string format(const char* pattern, unsigned long a, unsigned long b) {
    char text[160];
    snprintf(text, sizeof(text), pattern, a, b);
    return text;
}

}  // namespace

bool isAcceptableMessagePipeName(const wchar_t* field, size_t capacity, std::wstring& name) {
    name.clear();
    size_t length = 0;
    while (length < capacity && field[length] != L'\0') ++length;
    // No terminator within the field: the text may have been cut, and wcslen on it would run past
    // the field.
    if (length == capacity) return false;
    const size_t directoryLength = wcslen(PipeDirectory);
    if (length <= directoryLength) return false;
    if (CompareStringOrdinal(field, static_cast<int>(directoryLength), PipeDirectory, static_cast<int>(directoryLength),
                             TRUE) != CSTR_EQUAL)
        return false;
    const wchar_t* own = field + directoryLength;
    const size_t ownLength = length - directoryLength;
    // A backslash is not in the set, so the name cannot reach into a deeper directory.
    for (size_t i = 0; i < ownLength; ++i) {
        wchar_t c = own[i];
        bool plain = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'-' ||
                     c == L'_' || c == L'.' || c == L'{' || c == L'}';
        if (!plain) return false;
    }
    // Never one of the master pipes, of any session.
    const wchar_t master[] = L"MasterPipe";
    // Only the beginning is compared, ignoring case: "masterpipe64_1" is refused, while
    // "MyMasterPipe" passes.
    const size_t masterLength = wcslen(master);
    if (ownLength >= masterLength && CompareStringOrdinal(own, static_cast<int>(masterLength), master,
                                                          static_cast<int>(masterLength), TRUE) == CSTR_EQUAL)
        return false;
    name.assign(field, length);
    return true;
}

RequestCheck checkRegistrationRequest(const void* bytes, size_t size, DWORD pipeClientProcessId) {
    RequestCheck check;
    if (size != RegistrationMessageSize) {
        check.reason = format("request of %lu bytes, not %lu", static_cast<unsigned long>(size),
                              static_cast<unsigned long>(RegistrationMessageSize));
        return check;
    }
    RegistrationMessage request;
    memcpy(&request, bytes, sizeof(request));
    if (request.tag != RegistrationRequestTag) {
        check.reason = format("tag %lu, not a registration request (%lu)", request.tag, RegistrationRequestTag);
        return check;
    }
    if (request.processId == 0 || request.processId != pipeClientProcessId) {
        check.reason = format("process id %lu is not the pipe's client %lu", request.processId, pipeClientProcessId);
        return check;
    }
    if (!isUserAddress(request.threadIdAddress) || !isUserAddress(request.exceptionPointersAddress) ||
        !isUserAddress(request.assertionInformationAddress)) {
        check.reason = "a shared field address is 0 or outside user memory";
        return check;
    }
    if ((request.dumpType & ~KnownDumpTypeBits) != 0) {
        check.reason = format("dump type 0x%lx has bits outside 0x%lx", request.dumpType, KnownDumpTypeBits);
        return check;
    }
    if (!isAcceptableMessagePipeName(request.messagePipeName, RegistrationTextCapacity, check.messagePipeName)) {
        check.reason = "message pipe name outside \\\\.\\pipe\\ZEFRCrashServices\\ or not a plain name";
        return check;
    }
    placement::DirectoryProblem problem =
        placement::checkDirectoryField(request.dumpDirectory, RegistrationTextCapacity, check.dumpDirectory);
    if (problem != placement::DirectoryProblem::None) {
        check.reason = describe(problem);
        check.messagePipeName.clear();
        return check;
    }
    check.accepted = true;
    return check;
}

bool isRegistrationAcknowledgement(const void* bytes, size_t size) {
    if (size != RegistrationMessageSize) return false;
    uint32_t tag = 0;
    memcpy(&tag, bytes, sizeof(tag));
    return tag == RegistrationAcknowledgementTag;
}

}  // namespace ZEFR::server
