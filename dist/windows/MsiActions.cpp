// Custom actions of the installer, in a DLL that the package carries.
//
// StopServiceAndWait runs just before StopServices when the service's
// component is installed or removed: it stops the service and waits until
// its process has ended, at most 30 s. StopServices alone is not enough:
// wine's does not wait at all, and Windows waits only for the stopped state
// (reported after the final save), after which the process still has to
// end. A program still in use would be replaced only at the next reboot.
//
// QuoteServicePath runs after InstallServices when the service's component
// is installed: the installer registers the program's path as it is, and a
// path with blanks ("C:\Program Files\...") that is not quoted lets Windows
// try "C:\Program.exe" first. It puts the registered path in quotes; a
// failure fails the install.

#include <windows.h>

#include <string>
#include <vector>

namespace {

constexpr DWORD kLimitMs = 30000;
constexpr wchar_t kService[] = L"QelCorvane";

}  // namespace

extern "C" __declspec(dllexport) UINT __stdcall QuoteServicePath(unsigned long)
{
    const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    const SC_HANDLE service = manager ? OpenServiceW(manager, kService, SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG) : nullptr;
    UINT result = ERROR_INSTALL_FAILURE;
    DWORD size = 0;
    if (service != nullptr && !QueryServiceConfigW(service, nullptr, 0, &size) && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        std::vector<BYTE> buffer(size);
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
        if (QueryServiceConfigW(service, config, size, &size) && config->lpBinaryPathName != nullptr) {
            const std::wstring path = config->lpBinaryPathName;
            // The package registers the bare program, no arguments: all of it is the path.
            if (!path.empty() && path.front() == L'"') {
                result = ERROR_SUCCESS;
            } else if (!path.empty()) {
                const std::wstring quoted = L"\"" + path + L"\"";
                if (ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, quoted.c_str(),
                                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
                    result = ERROR_SUCCESS;
            }
        }
    }
    if (service != nullptr)
        CloseServiceHandle(service);
    if (manager != nullptr)
        CloseServiceHandle(manager);
    return result;
}

extern "C" __declspec(dllexport) UINT __stdcall StopServiceAndWait(unsigned long)
{
    const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    const SC_HANDLE service = manager ? OpenServiceW(manager, kService, SERVICE_QUERY_STATUS | SERVICE_STOP) : nullptr;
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
