// Custom actions of the installer, in a DLL that the package carries.
//
// StopServiceAndWait runs just before StopServices when the service's
// component is installed or removed: it stops the service and waits until
// its process has ended, at most 30 s. StopServices alone is not enough:
// wine's does not wait at all, and Windows waits only for the stopped state,
// after which the process still saves the settings and ends. A program still
// in use would be replaced only at the next reboot, and a save that comes
// after DeleteServices would make the removed service's key again.

#include <windows.h>

namespace {

constexpr DWORD kLimitMs = 30000;

}  // namespace

extern "C" __declspec(dllexport) UINT __stdcall StopServiceAndWait(unsigned long)
{
    const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    const SC_HANDLE service = manager ? OpenServiceW(manager, L"QelCorvane", SERVICE_QUERY_STATUS | SERVICE_STOP) : nullptr;
    SERVICE_STATUS_PROCESS status{};
    DWORD size = 0;
    if (service != nullptr &&
        QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status, &size) &&
        status.dwCurrentState != SERVICE_STOPPED && status.dwProcessId != 0) {
        const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, status.dwProcessId);
        SERVICE_STATUS stopping{};
        if (status.dwCurrentState != SERVICE_STOP_PENDING)
            ControlService(service, SERVICE_CONTROL_STOP, &stopping);
        if (process != nullptr) {
            WaitForSingleObject(process, kLimitMs);
            CloseHandle(process);
        }
    }
    if (service != nullptr)
        CloseServiceHandle(service);
    if (manager != nullptr)
        CloseServiceHandle(manager);
    return ERROR_SUCCESS;
}
