// zefr_test_crashing_dll.dll: its entry routine crashes when the DLL is
// loaded, so the crash is handled while the loader lock is held.
//
// Wine's loader catches exceptions raised in an entry routine (the load then
// fails with error 998), so a real fault would never reach the process's
// unhandled-exception filter there. The routine hands a made-up access
// violation to the system's UnhandledExceptionFilter instead, as the system
// does for a fault that nothing catches, and then ends the process as the
// system would.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        EXCEPTION_RECORD record{};
        CONTEXT context{};
        RtlCaptureContext(&context);
        record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
        record.ExceptionAddress = reinterpret_cast<void*>(context.Rip);
        record.NumberParameters = 2;
        record.ExceptionInformation[0] = 1;
        record.ExceptionInformation[1] = 0x20;
        EXCEPTION_POINTERS pointers{&record, &context};
        UnhandledExceptionFilter(&pointers);
        TerminateProcess(GetCurrentProcess(), EXCEPTION_ACCESS_VIOLATION);
    }
    return TRUE;
}
