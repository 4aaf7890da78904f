/*
 * Locates the fast-fail module, fills a context block for it and registers both with Windows Error
 * Reporting. The constructor returns at the first step that fails and leaves the object
 * unregistered; the later calls and the destructor's unregistering then do nothing. Once
 * registered, the block keeps its address until destruction, because that address is what the
 * service was given.
 */
#include "handler/FastFailRegistration.h"

#include <cwchar>

namespace ZEFR {

namespace {

const wchar_t ModuleFileName[] = L"zefrFastFail.dll";

// zefrFastFail.dll in the folder of the module that holds this code.
bool findModuleBesideThisOne(wchar_t (&path)[MAX_PATH]) noexcept {
    // Looking up by the address of a function here finds the module that contains this code, which
    // need not be the process's executable. The reference count is unchanged, so nothing has to be
    // freed.
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&findModuleBesideThisOne), &self))
        return false;
    DWORD length = GetModuleFileNameW(self, path, MAX_PATH);
    // A truncated path is reported with length MAX_PATH, so this catches truncation as well as
    // failure.
    if (length == 0 || length >= MAX_PATH) return false;
    size_t folderLength = length;
    while (folderLength > 0 && path[folderLength - 1] != L'\\') --folderLength;
    const size_t nameLength = sizeof(ModuleFileName) / sizeof(wchar_t);  // with the terminator
    // The name takes 17 characters with its terminator, so a folder of up to 243, backslash
    // included, fits the 260 of MAX_PATH.
    if (folderLength == 0 || folderLength + nameLength > MAX_PATH) return false;
    std::wmemcpy(path + folderLength, ModuleFileName, nameLength);
    return true;
}

}  // namespace

FastFailRegistration::FastFailRegistration(const FastFailRegistrationSettings& settings) noexcept {
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    if (kernel32 == nullptr) return;
    auto registerModule = reinterpret_cast<RegisterFunction>(
        reinterpret_cast<void*>(GetProcAddress(kernel32, "WerRegisterRuntimeExceptionModule")));
    auto unregisterModule = reinterpret_cast<RegisterFunction>(
        reinterpret_cast<void*>(GetProcAddress(kernel32, "WerUnregisterRuntimeExceptionModule")));
    if (registerModule == nullptr || unregisterModule == nullptr) return;

    if (settings.modulePath) {
        size_t length = std::wcslen(settings.modulePath);
        if (length == 0 || length >= MAX_PATH) return;
        std::wmemcpy(modulePath_, settings.modulePath, length + 1);
    } else if (!findModuleBesideThisOne(modulePath_)) {
        return;
    }
    DWORD attributes = GetFileAttributesW(modulePath_);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return;

    block_.reset(VirtualAlloc(nullptr, sizeof(FastFailContextBlock), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    // The block is filled before the service learns its address. Resetting it on failure makes
    // contextBlockAddress return null.
    if (!block_ || !prepareBlock(settings) || FAILED(registerModule(modulePath_, block_.get()))) {
        block_.reset();
        return;
    }
    unregister_ = unregisterModule;
    registered_ = true;
}

bool FastFailRegistration::prepareBlock(const FastFailRegistrationSettings& settings) noexcept {
    FastFailContextBlock& fields = *block();
    if (settings.dumpDirectory == nullptr || !isDumpIdText(settings.firstDumpId)) return false;
    // Absolute: the module runs in another process, with another current
    // directory.
    DWORD length = GetFullPathNameW(settings.dumpDirectory, FastFailDirectoryCapacity, fields.dumpDirectory, nullptr);
    // Zero means failure, and a buffer that is too small yields the size needed instead of a
    // length, so the value is tested before it is stored.
    if (length == 0 || length > FastFailDirectoryLimit) return false;
    fields.dumpDirectoryLength = length;
    std::wmemcpy(fields.nextDumpId, settings.firstDumpId, FastFailDumpIdLength);
    fields.dumpType = settings.dumpType;
    fields.handlerOptions = settings.handlerOptions;
    fields.crashDumped = FastFailCrashNotDumped;
    fields.size = sizeof(FastFailContextBlock);
    fields.magic = FastFailContextMagic;
    return true;
}

FastFailRegistration::~FastFailRegistration() {
    // Members are destroyed after this body, so the block still exists here. Path and address must
    // be the pair that was registered.
    if (registered_) unregister_(modulePath_, block_.get());
}

void FastFailRegistration::setNextDumpId(const wchar_t* dumpId) noexcept {
    if (!registered_ || !isDumpIdText(dumpId)) return;
    wchar_t* field = block()->nextDumpId;
    for (uint32_t i = 0; i < FastFailDumpIdLength; ++i) field[i] = dumpId[i];
}

void FastFailRegistration::markCrashDumped() noexcept {
    // Without a registration block_ is null, so the test has to come before the dereference.
    if (registered_) InterlockedExchange(&block()->crashDumped, FastFailCrashDumped);
}

}  // namespace ZEFR
