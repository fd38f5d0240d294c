// INSTALL and UNINSTALL through the service control manager.

#include "platform/service_host/ServiceInstall.h"

#include <windows.h>

#include <iterator>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/service_host/RecoveryActionsWin.h"

#include "platform/system/System.h"

namespace qel::svc {

namespace {

// Asks the system for the message of error, with FormatMessageA allocating the buffer itself. When
// there is no text (n is 0), it falls back to "error N". It trims trailing line ends and periods
// so the text fits inside a longer sentence, then always appends the number in parentheses:
// "...denied.\r\n" for code N becomes "...denied (N)".
std::string ErrorText(DWORD error)
{
    char* buffer = nullptr;
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, error, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
    std::string text = n ? std::string(buffer, n) : "error " + std::to_string(error);
    // When FormatMessageA fails, buffer is still nullptr, which LocalFree ignores.
    LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
        text.pop_back();
    return text + " (" + std::to_string(error) + ")";
}

// The deleter that lets a TScHandle close its handle with CloseServiceHandle on every exit,
// including when a later step throws.
struct TScHandleClose {
    void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using TScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, TScHandleClose>;

// Opens the local manager with the given access rights. It throws instead of returning an empty
// handle, so callers use the result without checking it.
TScHandle OpenManager(DWORD access)
{
    TScHandle manager(OpenSCManagerW(nullptr, nullptr, access));
    if (!manager)
        throw std::runtime_error("cannot open the service control manager: " + ErrorText(GetLastError()));
    return manager;
}

// After a day with no failure the manager sets the failure count back to zero, so the next failure
// again gets the first delay.
constexpr DWORD kFailureCountReset = 24 * 60 * 60;  // seconds
// One restart action per entry: the first failure restarts after 5 s, the second after 10 s, the
// third after 60 s.
constexpr DWORD kRestartDelays[] = {5000, 10000, 60000};  // milliseconds

// The answer of QueryServiceConfig2W at that level in buffer; false when
// the manager has none.
bool QueryConfig(SC_HANDLE service, DWORD level, std::vector<BYTE>& buffer, const TServiceConfigCalls& calls)
{
    // The first call has no buffer and only learns the size needed. A size of 0 means the call
    // failed for another reason, and this reports it as "none".
    DWORD size = 0;
    calls.query(service, level, nullptr, 0, &size);
    if (size == 0)
        return false;
    buffer.assign(size, 0);
    return calls.query(service, level, buffer.data(), size, &size) != FALSE;
}

// The restarts this service sets, whatever the reset period.
bool AreOurs(const SERVICE_FAILURE_ACTIONSW& config)
{
    // Matches only a list of exactly three restart actions with these delays in this order. A list
    // whose delays were changed, or one with a different action type, fails and counts as someone
    // else's.
    if (config.cActions != std::size(kRestartDelays) || config.lpsaActions == nullptr)
        return false;
    for (std::size_t i = 0; i < std::size(kRestartDelays); ++i)
        if (config.lpsaActions[i].Type != SC_ACTION_RESTART || config.lpsaActions[i].Delay != kRestartDelays[i])
            return false;
    return true;
}

}  // namespace

// Builds the three restart actions on the stack; config points at them only for the duration of
// the change call. Callers read GetLastError right after a false result to say why it failed.
bool SetRecoveryActions(SC_HANDLE service, const TServiceConfigCalls& calls)
{
    SC_ACTION actions[std::size(kRestartDelays)];
    for (std::size_t i = 0; i < std::size(kRestartDelays); ++i)
        actions[i] = {SC_ACTION_RESTART, kRestartDelays[i]};
    SERVICE_FAILURE_ACTIONSW config{};
    config.dwResetPeriod = kFailureCountReset;
    config.cActions = static_cast<DWORD>(std::size(actions));
    config.lpsaActions = actions;
    return calls.change(service, SERVICE_CONFIG_FAILURE_ACTIONS, &config) != FALSE;
}

// Sets the flag that makes the failure actions also apply when the service stops itself with an
// error, not only when its process ends without reporting a stop.
bool SetRestartAfterFailedStop(SC_HANDLE service, const TServiceConfigCalls& calls)
{
    SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
    return calls.change(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag) != FALSE;
}

// Leaves any non-empty action list that AreOurs rejects as it is, flag included. When our list is
// already there, it only adds a missing flag. When there are no actions, or the answer is too
// short to read, it writes both. It returns false as soon as a write fails.
bool EnsureRecoveryActions(SC_HANDLE service, const TServiceConfigCalls& calls)
{
    std::vector<BYTE> buffer;
    // An answer shorter than the structure is treated like no answer at all.
    if (QueryConfig(service, SERVICE_CONFIG_FAILURE_ACTIONS, buffer, calls) && buffer.size() >= sizeof(SERVICE_FAILURE_ACTIONSW)) {
        const auto* config = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer.data());
        if (config->cActions > 0 && !AreOurs(*config))
            return true;
        if (config->cActions > 0) {
            // Ours, from a version that did not set the flag yet.
            if (QueryConfig(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, buffer, calls) &&
                buffer.size() >= sizeof(SERVICE_FAILURE_ACTIONS_FLAG) &&
                reinterpret_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(buffer.data())->fFailureActionsOnNonCrashFailures)
                return true;
            return SetRestartAfterFailedStop(service, calls);
        }
    }
    // The flag is written only after the actions succeeded, so a false result here leaves
    // GetLastError from whichever call failed.
    if (!SetRecoveryActions(service, calls))
        return false;
    return SetRestartAfterFailedStop(service, calls);
}

// Keeps a timeout already at or above kPreshutdownTimeoutMs, even a longer one set by hand. A
// shorter or unreadable timeout is raised to exactly that value.
bool EnsurePreshutdownTimeout(SC_HANDLE service, const TServiceConfigCalls& calls)
{
    std::vector<BYTE> buffer;
    if (QueryConfig(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, buffer, calls) && buffer.size() >= sizeof(SERVICE_PRESHUTDOWN_INFO) &&
        reinterpret_cast<const SERVICE_PRESHUTDOWN_INFO*>(buffer.data())->dwPreshutdownTimeout >= kPreshutdownTimeoutMs)
        return true;
    SERVICE_PRESHUTDOWN_INFO info{kPreshutdownTimeoutMs};
    return calls.change(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, &info) != FALSE;
}

// Never throws. A failure to open the manager or the entry is logged and returns false. A recovery
// action failure is only logged, so the result reports just the preshutdown timeout.
bool EnsureOwnServiceConfig(const std::string& serviceName)
{
    TScHandle service;
    try {
        const TScHandle manager = OpenManager(SC_MANAGER_CONNECT);
        // Restart actions need the right to start the service.
        service.reset(OpenServiceW(manager.get(), sys::Wide(serviceName).c_str(),
                                   SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG | SERVICE_START));
        if (!service)
            throw std::runtime_error(ErrorText(GetLastError()));
    } catch (const std::exception& e) {
        LogEvent("Service " + serviceName + " cannot read its configuration: " + e.what());
        return false;
    }
    // GetLastError is read straight after the failing call so that no other call overwrites it
    // first.
    if (!EnsureRecoveryActions(service.get()))
        LogEvent("Service " + serviceName + " cannot set its recovery actions in full: " + ErrorText(GetLastError()));
    return EnsurePreshutdownTimeout(service.get());
}

// There is no unit file on Windows: the service control manager keeps the entry.
std::string UnitFilePath(const std::string&) { return {}; }

// The service is created to start automatically in a process of its own. A failure to set recovery
// actions does not undo the creation: it is logged, and ServiceAfterInstall still runs.
void InstallService(TService& module)
{
    const std::string exe = sys::ExecutablePath();
    if (exe.empty())
        throw std::runtime_error("cannot find the path of this program");
    const TScHandle manager = OpenManager(SC_MANAGER_CREATE_SERVICE);
    const std::wstring name = sys::Wide(module.Name());
    const std::wstring display = sys::Wide(module.DisplayName());
    // The quotes keep a path with spaces from being split into a program and its arguments.
    const std::wstring command = L"\"" + sys::Wide(exe) + L"\"";
    const TScHandle service(CreateServiceW(manager.get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                           SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS, SERVICE_AUTO_START,
                                           SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr, nullptr,
                                           nullptr));
    // CreateServiceW also fails when a service of that name already exists; the system's text for
    // that case ends up in the message.
    if (!service)
        throw std::runtime_error("cannot create service " + module.Name() + ": " + ErrorText(GetLastError()));
    // The flag is only attempted when the actions were set, so at most one of the two messages is
    // logged.
    if (!SetRecoveryActions(service.get()))
        LogProgress("cannot set the recovery actions (" + ErrorText(GetLastError()) + "); the service sets them when it starts");
    else if (!SetRestartAfterFailedStop(service.get()))
        LogProgress("cannot have a stop with an error restart the service (" + ErrorText(GetLastError()) +
                    "); the service tries again when it starts");
    module.ServiceAfterInstall();
}

// Needs only DELETE access. DeleteService marks the entry, and the manager removes it once the
// service has stopped and every handle to it is closed.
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
