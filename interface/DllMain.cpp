// The module entry routine.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        // The interface lock and the handler stack lock already exist: they
        // are built with the module's static data, before this runs.
        // Fails for a module with a TLS directory, which the runtime gives
        // every DLL; harmless.
        DisableThreadLibraryCalls(instance);
        // Pinned by its own address, whatever the file is called: the library
        // stays loaded whatever the host does with its module handles, so the
        // entry points it installs stay valid. A module that cannot pin itself
        // could be unloaded under installed entry points, so it refuses to load.
        HMODULE self = nullptr;
        if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                                reinterpret_cast<LPCWSTR>(&DllMain), &self))
            return FALSE;
    }
    return TRUE;
}
