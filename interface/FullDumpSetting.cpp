/*
 * Reads one machine-wide registry value into a two-character buffer; a missing key, a failed read
 * and any other text all count as off.
 */
#include "interface/FullDumpSetting.h"

#include <windows.h>

#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR {

namespace {
const wchar_t SettingKey[] = L"Software\\Velmor\\Common\\Services\\VelmorErrorReporting";
const wchar_t SettingValue[] = L"GenerateFullDumps";
constexpr REGSAM SettingAccess = KEY_READ | KEY_WOW64_32KEY;  // 0x20219
}  // namespace

bool fullDumpSettingIsOn() noexcept {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, SettingKey, 0, SettingAccess, &opened) != ERROR_SUCCESS) return false;
    velmor::lumo::osdep::UniqueRegKey key(opened);
    wchar_t text[2] = {};
    // The size is in bytes, four here. "10" needs six with its terminator, so the query fails and
    // the setting is off; a "1" stored without a terminator still matches, because the buffer
    // starts zeroed.
    DWORD size = sizeof(text);
    LONG status = RegQueryValueExW(key.get(), SettingValue, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
    // The value's type is not examined: four bytes holding "1" and its terminator.
    return status == ERROR_SUCCESS && text[0] == L'1' && text[1] == L'\0';
}

}  // namespace ZEFR
