// The module entry routine.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        // The interface lock and the handler stack lock already exist: they
        // are built with the module's static data, before this runs.
        // Fails for a module with a TLS directory, which the runtime gives
        // every DLL; harmless.
        DisableThreadLibraryCalls(instance);
        // Pinned: the library stays loaded whatever the host does with its
        // own module handles, so the entry points it installed stay valid.
        HMODULE self = nullptr;
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_PIN, "zefrInterface.dll", &self);
    }
    return TRUE;
}
