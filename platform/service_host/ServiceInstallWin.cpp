// INSTALL and UNINSTALL through the service control manager.

#include "platform/service_host/ServiceInstall.h"

#include <windows.h>

#include <memory>
#include <stdexcept>

#include "platform/system/System.h"

namespace qel::svc {

namespace {

std::string ErrorText(DWORD error)
{
    char* buffer = nullptr;
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, error, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
    std::string text = n ? std::string(buffer, n) : "error " + std::to_string(error);
    LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
        text.pop_back();
    return text + " (" + std::to_string(error) + ")";
}

struct TScHandleClose {
    void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using TScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, TScHandleClose>;

TScHandle OpenManager(DWORD access)
{
    TScHandle manager(OpenSCManagerW(nullptr, nullptr, access));
    if (!manager)
        throw std::runtime_error("cannot open the service control manager: " + ErrorText(GetLastError()));
    return manager;
}

}  // namespace

// There is no unit file on Windows: the service control manager keeps the entry.
std::string UnitFilePath(const std::string&) { return {}; }

void InstallService(TService& module)
{
    const std::string exe = sys::ExecutablePath();
    if (exe.empty())
        throw std::runtime_error("cannot find the path of this program");
    const TScHandle manager = OpenManager(SC_MANAGER_CREATE_SERVICE);
    const std::wstring name = sys::Wide(module.Name());
    const std::wstring display = sys::Wide(module.DisplayName());
    const std::wstring command = L"\"" + sys::Wide(exe) + L"\"";
    const TScHandle service(CreateServiceW(manager.get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                           SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS, SERVICE_AUTO_START,
                                           SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr, nullptr,
                                           nullptr));
    if (!service)
        throw std::runtime_error("cannot create service " + module.Name() + ": " + ErrorText(GetLastError()));
    module.ServiceAfterInstall();
}

void UninstallService(const TService& module)
{
    const TScHandle manager = OpenManager(SC_MANAGER_CONNECT);
    const TScHandle service(OpenServiceW(manager.get(), sys::Wide(module.Name()).c_str(), DELETE));
    if (!service)
        throw std::runtime_error("cannot open service " + module.Name() + ": " + ErrorText(GetLastError()));
    if (!DeleteService(service.get()))
        throw std::runtime_error("cannot remove service " + module.Name() + ": " + ErrorText(GetLastError()));
}

}  // namespace qel::svc
