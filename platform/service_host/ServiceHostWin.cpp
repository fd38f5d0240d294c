// The service framework on Windows: the program connects to the service
// control manager, which starts the service on a thread of its own and sends
// stop, shutdown, pause and continue requests to the control handler.
// "-CONSOLE" runs the service in the foreground of a console window instead
// (Ctrl+C stops it).
//
// Pause holds the service thread's loop still: no socket event, no timer tick
// runs until continue, and the kernel keeps what peers send meanwhile. The
// health check's tick holds still with the sockets, so a pause is not counted
// as silence and does not close every connection when it ends.
//
//   running --pause--> pause pending --(loop holds)--> paused
//   paused --continue--> continue pending --(loop runs)--> running
//   any --stop, preshutdown or shutdown--> stop pending (a paused loop wakes
//       to stop) --(module destroyed: final save, logs closed)--> stopped

#include "platform/service_host/ServiceHost.h"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "platform/service_host/RecoveryActionsWin.h"
#include "platform/service_host/ReplaceableProgramWin.h"
#include "platform/service_host/ServiceHostCommon.h"
#include "platform/service_host/ServiceInstall.h"
#include "platform/system/System.h"

namespace qel::svc {

namespace {

using detail::TMode;

// What the service control manager's threads need: the dispatcher calls
// ServiceMain on a thread of its own and the control handler on the main one.
// The status is reported from both, under the lock. The module belongs to
// the service thread, which runs its loop and destroys it; the control
// handler reaches it only through the loop.
struct TScmRun {
    std::unique_ptr<TService> module;
    net::EventLoop* loop = nullptr;
    SERVICE_STATUS_HANDLE handle = nullptr;
    SERVICE_STATUS status{};
    // The shutdown notice the service takes: preshutdown where the system
    // offers it with time enough for the final save, shutdown otherwise.
    DWORD shutdownControl = SERVICE_ACCEPT_SHUTDOWN;
    bool failed = false;
    std::mutex lock;
    // Signalled except while paused; the held loop waits on it.
    HANDLE resume = nullptr;
};
TScmRun scmRun;

// The stop's wait hint, and how long the stop may take in all before the
// checkpoints stop advancing (the manager then takes the service for hung).
constexpr DWORD kStopWaitHintMs = 5000;
constexpr std::chrono::milliseconds kCheckpointEvery{1000};
constexpr std::chrono::milliseconds kStopLimit{kPreshutdownTimeoutMs};

bool Settled(DWORD state) { return state == SERVICE_RUNNING || state == SERVICE_PAUSED || state == SERVICE_STOPPED; }

// Sets the state unless a stop is under way (then only stopped follows, and
// stop pending again to advance the checkpoint). Returns the state the
// service is in afterwards.
DWORD ReportStatus(DWORD state, DWORD exitCode = NO_ERROR)
{
    const std::lock_guard<std::mutex> hold(scmRun.lock);
    SERVICE_STATUS& status = scmRun.status;
    if (status.dwCurrentState == SERVICE_STOP_PENDING && state != SERVICE_STOP_PENDING && state != SERVICE_STOPPED)
        return status.dwCurrentState;
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING || state == SERVICE_PAUSED
                                    ? SERVICE_ACCEPT_STOP | scmRun.shutdownControl | SERVICE_ACCEPT_PAUSE_CONTINUE
                                    : 0;
    status.dwWin32ExitCode = exitCode;
    status.dwWaitHint = Settled(state) ? 0 : state == SERVICE_STOP_PENDING ? kStopWaitHintMs : 10000;
    status.dwCheckPoint = Settled(state) ? 0 : status.dwCheckPoint + 1;
    SetServiceStatus(scmRun.handle, &status);
    return state;
}

DWORD CurrentState()
{
    const std::lock_guard<std::mutex> hold(scmRun.lock);
    return scmRun.status.dwCurrentState;
}

// Reports stop pending unless a stop is under way already; true when this
// call began it.
bool BeginStop()
{
    {
        const std::lock_guard<std::mutex> hold(scmRun.lock);
        const DWORD state = scmRun.status.dwCurrentState;
        if (state == SERVICE_STOP_PENDING || state == SERVICE_STOPPED)
            return false;
    }
    ReportStatus(SERVICE_STOP_PENDING);
    return true;
}

// While the module is taken down and makes its final save, advances the
// stop's checkpoint every second, for at most kStopLimit: a save that hangs
// longer is left to the manager's judgement.
class TStopProgress {
public:
    TStopProgress()
        : ticker_([this] {
              std::unique_lock<std::mutex> hold(lock_);
              const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
              while (!done_ && std::chrono::steady_clock::now() < deadline) {
                  if (!wake_.wait_for(hold, kCheckpointEvery, [this] { return done_; }))
                      ReportStatus(SERVICE_STOP_PENDING);
              }
          })
    {
    }
    ~TStopProgress()
    {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            done_ = true;
        }
        wake_.notify_one();
        ticker_.join();
    }
    TStopProgress(const TStopProgress&) = delete;
    TStopProgress& operator=(const TStopProgress&) = delete;

private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread ticker_;
};

// Runs on the loop: the stop request, unless the module is gone already.
void TerminateModule()
{
    if (scmRun.module)
        scmRun.module->Terminate();
}

// Runs on the loop: holds the service thread until continue or stop. A
// continue or stop that came before it began holds nothing.
void HoldStill()
{
    if (CurrentState() == SERVICE_PAUSE_PENDING) {
        ReportStatus(SERVICE_PAUSED);
        WaitForSingleObject(scmRun.resume, INFINITE);
    }
    ReportStatus(SERVICE_RUNNING);
}

DWORD WINAPI ServiceControl(DWORD control, DWORD, void*, void*)
{
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_PRESHUTDOWN:
    case SERVICE_CONTROL_SHUTDOWN:
        // The module lives on the service thread's loop: the stop runs there.
        if (BeginStop())
            scmRun.loop->Post(TerminateModule);
        SetEvent(scmRun.resume);
        return NO_ERROR;
    case SERVICE_CONTROL_PAUSE:
        if (CurrentState() == SERVICE_RUNNING && ReportStatus(SERVICE_PAUSE_PENDING) == SERVICE_PAUSE_PENDING) {
            ResetEvent(scmRun.resume);
            scmRun.loop->Post(HoldStill);
        }
        return NO_ERROR;
    case SERVICE_CONTROL_CONTINUE:
        if (CurrentState() == SERVICE_PAUSED || CurrentState() == SERVICE_PAUSE_PENDING) {
            ReportStatus(SERVICE_CONTINUE_PENDING);
            SetEvent(scmRun.resume);
        }
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// The service runs as LocalSystem: a program that someone other than an
// administrator may replace is not run. Returns false, with the reason in
// the event log and the module's activity log, when it is refused.
bool ProgramIsProtected(TService& module)
{
    const std::string why = ReplaceableBy(std::filesystem::path(sys::Wide(sys::ExecutablePath())));
    if (why.empty())
        return true;
    const std::string text = "Service " + module.Name() + " refused to start: " + why +
                             ", so a user who is not an administrator could replace the program it runs; give the folder "
                             "the permissions of C:\\Program Files (only administrators and SYSTEM write) or install "
                             "into C:\\Program Files, then start the service again";
    LogEvent(text);
    module.ServiceRefused(text);
    return false;
}

void WINAPI ServiceMain(DWORD, wchar_t**)
{
    TService& module = *scmRun.module;
    const std::wstring name = sys::Wide(module.Name());
    scmRun.handle = RegisterServiceCtrlHandlerExW(name.c_str(), ServiceControl, nullptr);
    if (scmRun.handle == nullptr) {
        LogEvent("Service failed on start: cannot register the control handler");
        scmRun.failed = true;
        return;
    }
    ReportStatus(SERVICE_START_PENDING);
    if (EnsureOwnServiceConfig(module.Name()))
        scmRun.shutdownControl = SERVICE_ACCEPT_PRESHUTDOWN;
    if (!ProgramIsProtected(module)) {
        scmRun.failed = true;
    } else {
        // Running is reported before the execute handler, which runs the loop
        // until the stop request; a failed start stops the service with an error.
        ReportStatus(SERVICE_RUNNING);
        scmRun.failed = !detail::RunService(module);
    }
    // Windows allows no work after "stopped" (at a system shutdown the
    // process may be ended right then): the module, whose destructor makes
    // the final save and closes the logs, goes while the stop is pending.
    BeginStop();
    {
        const TStopProgress progress;
        scmRun.module.reset();
    }
    ReportStatus(SERVICE_STOPPED, scmRun.failed ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR);
}

// Hands the module to the service thread; it is destroyed there before
// "stopped" is reported, so module is empty afterwards.
int RunUnderServiceManager(std::unique_ptr<TService>& module)
{
    const std::string serviceName = module->Name();
    scmRun.loop = &module->Loop();
    scmRun.module = std::move(module);
    scmRun.resume = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    if (scmRun.resume == nullptr) {
        LogEvent("Service failed on start: cannot create an event (error " + std::to_string(GetLastError()) + ")");
        scmRun.module.reset();
        return 1;
    }
    std::wstring name = sys::Wide(serviceName);
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
    const bool dispatched = StartServiceCtrlDispatcherW(table) != FALSE;
    const DWORD error = GetLastError();
    CloseHandle(scmRun.resume);
    // Not run by the manager (or ServiceMain never came): the module goes here.
    scmRun.module.reset();
    if (!dispatched) {
        if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
            std::fprintf(stderr,
                         "This program is a Windows service: install it with -INSTALL and start it with "
                         "\"net start %s\", or run it in this window with -CONSOLE.\n",
                         serviceName.c_str());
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
    detail::TSwitches switches;
    try {
        switches = detail::ParseSwitches(argc, argv, {{"INSTALL", TMode::Install}, {"UNINSTALL", TMode::Uninstall},
                                                      {"CONSOLE", TMode::Console}});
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
        exitCode = RunUnderServiceManager(module);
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

    // Destroyed here in every other mode: the module's destructor makes the final save.
    consoleModule = nullptr;
    SetConsoleCtrlHandler(ConsoleControl, FALSE);
    module.reset();
    return exitCode;
}

}  // namespace qel::svc
