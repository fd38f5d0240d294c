// The service framework on Windows: the program connects to the service
// control manager, which starts the service on a thread of its own and sends
// stop and shutdown requests to the control handler. "-CONSOLE" runs the
// service in the foreground of a console window instead (Ctrl+C stops it).

#include "platform/service_host/ServiceHost.h"

#include <windows.h>

#include <cstdio>
#include <stdexcept>
#include <string_view>

#include "platform/service_host/RecoveryActionsWin.h"
#include "platform/service_host/ServiceHostCommon.h"
#include "platform/service_host/ServiceInstall.h"
#include "platform/system/System.h"

namespace qel::svc {

namespace {

enum class TMode { Run, Console, Install, Uninstall };

struct TSwitches {
    TMode mode = TMode::Run;
    bool silent = false;
};

// Switches start with '-' or '/' and match without regard to case; anything
// else on the command line is refused before the module exists.
TSwitches ParseSwitches(int argc, char** argv)
{
    TSwitches switches;
    int modes = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const std::string_view name = arg.size() > 1 && (arg[0] == '-' || arg[0] == '/') ? arg.substr(1) : std::string_view();
        if (detail::SameText(name, "INSTALL")) {
            switches.mode = TMode::Install;
            ++modes;
        } else if (detail::SameText(name, "UNINSTALL")) {
            switches.mode = TMode::Uninstall;
            ++modes;
        } else if (detail::SameText(name, "CONSOLE")) {
            switches.mode = TMode::Console;
            ++modes;
        } else if (detail::SameText(name, "SILENT")) {
            switches.silent = true;
        } else {
            throw std::invalid_argument("unknown argument \"" + std::string(arg) +
                                        "\"; the switches are -INSTALL, -UNINSTALL, -SILENT and -CONSOLE (--help says more)");
        }
    }
    if (modes > 1)
        throw std::invalid_argument("only one of -INSTALL, -UNINSTALL and -CONSOLE can be given");
    return switches;
}

// What the service control manager's threads need: the dispatcher calls
// ServiceMain on a thread of its own and the control handler on the main one.
struct TScmRun {
    TService* module = nullptr;
    SERVICE_STATUS_HANDLE handle = nullptr;
    SERVICE_STATUS status{};
    bool failed = false;
};
TScmRun scmRun;

void ReportStatus(DWORD state, DWORD exitCode = NO_ERROR)
{
    scmRun.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    scmRun.status.dwCurrentState = state;
    scmRun.status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    scmRun.status.dwWin32ExitCode = exitCode;
    scmRun.status.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 10000;
    scmRun.status.dwCheckPoint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : scmRun.status.dwCheckPoint + 1;
    SetServiceStatus(scmRun.handle, &scmRun.status);
}

DWORD WINAPI ServiceControl(DWORD control, DWORD, void*, void*)
{
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
        ReportStatus(SERVICE_STOP_PENDING);
        // The module lives on the service thread's loop: the stop runs there.
        TService* module = scmRun.module;
        module->Loop().Post([module] { module->Terminate(); });
        return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI ServiceMain(DWORD, wchar_t**)
{
    const std::wstring name = sys::Wide(scmRun.module->Name());
    scmRun.handle = RegisterServiceCtrlHandlerExW(name.c_str(), ServiceControl, nullptr);
    if (scmRun.handle == nullptr) {
        LogEvent("Service failed on start: cannot register the control handler");
        scmRun.failed = true;
        return;
    }
    ReportStatus(SERVICE_START_PENDING);
    EnsureOwnRecoveryActions(scmRun.module->Name());
    // Running is reported before the execute handler, which runs the loop
    // until the stop request; a failed start stops the service with an error.
    ReportStatus(SERVICE_RUNNING);
    scmRun.failed = !detail::RunService(*scmRun.module);
    ReportStatus(SERVICE_STOPPED, scmRun.failed ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR);
}

int RunUnderServiceManager(TService& module)
{
    scmRun.module = &module;
    std::wstring name = sys::Wide(module.Name());
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        const DWORD error = GetLastError();
        if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
            std::fprintf(stderr,
                         "This program is a Windows service: install it with -INSTALL and start it with "
                         "\"net start %s\", or run it in this window with -CONSOLE.\n",
                         module.Name().c_str());
        else
            LogEvent("Service failed on start: cannot connect to the service control manager (error " +
                     std::to_string(error) + ")");
        return 1;
    }
    return scmRun.failed ? 1 : 0;
}

TService* consoleModule = nullptr;

BOOL WINAPI ConsoleControl(DWORD)
{
    TService* module = consoleModule;
    if (module == nullptr)
        return FALSE;
    module->Loop().Post([module] { module->Terminate(); });
    return TRUE;
}

void ShowMessage(const std::string& text, bool error)
{
    const std::wstring wide = sys::Wide(text);
    MessageBoxW(nullptr, wide.c_str(), L"Qel Corvane", MB_OK | MB_SETFOREGROUND | (error ? MB_ICONERROR : MB_ICONINFORMATION));
}

}  // namespace

void LogEvent(const std::string& text)
{
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    const HANDLE source = RegisterEventSourceW(nullptr, L"QelCorvane");
    if (source == nullptr)
        return;
    const std::wstring wide = sys::Wide(text);
    const wchar_t* strings[] = {wide.c_str()};
    ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
}

// The module reaches the loop through Loop(): the service thread runs it.
int RunServiceApplication(int argc, char** argv, net::EventLoop&, const std::function<std::unique_ptr<TService>()>& create)
{
    TSwitches switches;
    try {
        switches = ParseSwitches(argc, argv);
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "%s: %s\n", argc > 0 ? argv[0] : "service", e.what());
        return 2;
    }

    std::unique_ptr<TService> module = detail::CreateModule(create);
    if (!module)
        return 1;

    int exitCode = 0;
    switch (switches.mode) {
    case TMode::Run:
        exitCode = RunUnderServiceManager(*module);
        break;
    case TMode::Console:
        consoleModule = module.get();
        SetConsoleCtrlHandler(ConsoleControl, TRUE);
        exitCode = detail::RunService(*module) ? 0 : 1;
        break;
    case TMode::Install:
    case TMode::Uninstall: {
        const bool install = switches.mode == TMode::Install;
        try {
            if (install)
                InstallService(*module);
            else
                UninstallService(*module);
            const std::string done = install ? "Service installed successfully" : "Service uninstalled successfully";
            if (!switches.silent) {
                std::printf("%s\n", done.c_str());
                ShowMessage(done, false);
            }
        } catch (const std::exception& e) {
            const std::string text = std::string("Service ") + (install ? "installation" : "removal") + " failed: " + e.what();
            std::fprintf(stderr, "%s: %s\n", argv[0], text.c_str());
            if (!switches.silent)
                ShowMessage(text, true);
            exitCode = 1;
        }
        std::fflush(stdout);
        break;
    }
    }

    // Destroyed here in every mode: the module's destructor makes the final save.
    consoleModule = nullptr;
    SetConsoleCtrlHandler(ConsoleControl, FALSE);
    module.reset();
    return exitCode;
}

}  // namespace qel::svc
