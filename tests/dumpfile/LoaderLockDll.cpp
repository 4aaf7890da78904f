// zefr_dumpfile_loader_lock.dll: its entry routine never returns, so the
// thread that loads it keeps the loader lock. It tells the host first, by
// the event named after the host's process id.
#include <windows.h>

#include <cwchar>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        wchar_t name[64];
        swprintf(name, 64, L"zefr-dumpfile-loader-lock-%lu", GetCurrentProcessId());
        HANDLE inside = OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
        if (inside) SetEvent(inside);
        Sleep(INFINITE);
    }
    return TRUE;
}
