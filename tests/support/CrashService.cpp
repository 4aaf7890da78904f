/*
 * Queries the service's state afresh through the service manager on each call, and builds the rest
 * on that query: the wait polls it, and the removal object's destructor asks it whether an
 * uninstall is needed. Control and uninstall run as child programs with a time bound.
 */
#include "tests/support/CrashService.h"

#include "tests/support/Deadline.h"

namespace zefr_test {

namespace {

const wchar_t ServiceName[] = L"zefrCrashServer";

// One service manager handle, closed on every way out.
struct ServiceHandle {
    SC_HANDLE handle;
    explicit ServiceHandle(SC_HANDLE value) : handle(value) {}
    ~ServiceHandle() {
        if (handle != nullptr) CloseServiceHandle(handle);
    }
    // A copy would close the same handle a second time.
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;
};

}  // namespace

DWORD crashServiceState() {
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (manager.handle == nullptr) return 0;
    ServiceHandle service(OpenServiceW(manager.handle, ServiceName, SERVICE_QUERY_STATUS));
    SERVICE_STATUS status = {};
    // Real states start at SERVICE_STOPPED (1), so 0 is free to stand for any failure to open or
    // query.
    if (service.handle == nullptr || !QueryServiceStatus(service.handle, &status)) return 0;
    return status.dwCurrentState;
}

bool waitForCrashServiceState(DWORD state, DWORD bound) {
    const ULONGLONG end = GetTickCount64() + boundWithinTest(bound);
    // The state is read before the clock, so even a bound cut to 0 gets one query.
    while (crashServiceState() != state) {
        if (GetTickCount64() >= end) return false;
        Sleep(100);
    }
    return true;
}

ChildResult runServiceControl(const std::vector<std::wstring>& arguments) {
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    return runChild(std::wstring(system) + L"\\sc.exe", arguments, 60000);
}

CrashServiceRemoval::~CrashServiceRemoval() {
    if (crashServiceState() != 0)
        runChild(programBesideThisOne(L"zefrCrashServer.exe"), {L"--uninstall-service"}, 120000);
}

}  // namespace zefr_test
