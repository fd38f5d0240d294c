/*
 * Builds and runs the elevated command that starts or stops the relay service, and puts its
 * outcome into words. Run launches it through ShellExecuteExW with the "runas" verb, keeps the
 * process handle and registers a one-shot wait on it. When the process ends, CommandEnded runs on
 * a pool thread and posts the stored message to the window, whose procedure then calls Finished on
 * the window's thread. Finished reads the exit code, and Report passes the description to the done
 * callback at most once. process_ stays set only while a command is being watched, which is what
 * Running reports.
 */
#include "console/win/ServiceControlWin.h"

#include <shellapi.h>

#include <sstream>
#include <utility>

#include "common/CorvaneProtocol.h"
#include "console/win/WideText.h"

namespace qel::console::win {

namespace {

// Runs on a thread of the system's wait pool when the command has ended.
void CALLBACK CommandEnded(void* context, BOOLEAN)
{
    // The context is waitContext_: the window, plus the message id cast into the second HWND slot;
    // the array lives in the object, which outlives the registered wait.
    const auto* control = static_cast<const HWND*>(context);
    PostMessageW(control[0], static_cast<UINT>(reinterpret_cast<UINT_PTR>(control[1])), 0, 0);
}

}  // namespace

ServiceCommandLine ServiceCommand(const std::string& action, const std::wstring& override)
{
    // Splits on whitespace: the first word is the program and each later word is kept with a
    // trailing space. For example, "cmd /c net" gives program "cmd" and parameters "/c net ", then
    // the action and service name are appended.
    std::wistringstream words(override);
    std::wstring word;
    ServiceCommandLine command;
    while (words >> word) {
        if (command.program.empty())
            command.program = word;
        else
            command.parameters += word + L" ";
    }
    // An empty or all-blank override falls back to net.
    if (command.program.empty())
        command.program = L"net";
    command.parameters += Wide(action) + L" " + Wide(protocol::kServiceName);
    return command;
}

std::string DescribeServiceFailure(DWORD launchError, DWORD exitCode, bool installed, const std::wstring& program)
{
    switch (launchError) {
    case 0: break;
    case ERROR_CANCELLED: return "the elevation was declined";
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "command not found (" + Utf8(program) + ")";
    case ERROR_ACCESS_DENIED: return "not authorised";
    default: return "the command " + Utf8(program) + " could not be started (error " + std::to_string(launchError) + ")";
    }
    if (exitCode == 0)
        return {};
    // A nonzero exit while the service is unknown reports the missing service instead of a bare
    // code.
    if (!installed)
        return std::string("no such service (") + protocol::kServiceName + ")";
    return "exit code " + std::to_string(exitCode);
}

bool ServiceInstalled()
{
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr)
        return true;  // cannot tell: say nothing about it
    SC_HANDLE service = OpenServiceW(manager, Wide(protocol::kServiceName).c_str(), SERVICE_QUERY_STATUS);
    // Any open failure other than "does not exist" (access denied, say) still counts as installed,
    // so only a definite absence changes the message.
    const bool installed = service != nullptr || GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST;
    if (service != nullptr)
        CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return installed;
}

ServiceControlWin::ServiceControlWin(HWND window, UINT message) : window_(window), message_(message) {}

ServiceControlWin::~ServiceControlWin()
{
    // INVALID_HANDLE_VALUE makes the call wait for a callback already running, so it cannot read
    // waitContext_ after destruction.
    if (wait_ != nullptr)
        UnregisterWaitEx(wait_, INVALID_HANDLE_VALUE);
    if (process_ != nullptr)
        CloseHandle(process_);
}

bool ServiceControlWin::Run(Action action, Done done)
{
    if (Running())
        return false;
    done_ = std::move(done);
    // The buffer starts empty, so an unset variable leads to the default program.
    wchar_t override[512] = L"";
    GetEnvironmentVariableW(L"QEL_SERVICE_CONTROL", override, static_cast<DWORD>(std::size(override)));
    const ServiceCommandLine command = ServiceCommand(action == Action::Start ? "start" : "stop", override);
    program_ = command.program;

    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // The process handle is kept to learn the outcome; no error box of the
    // shell's own: the window says what went wrong.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.hwnd = window_;
    info.lpVerb = L"runas";
    info.lpFile = command.program.c_str();
    info.lpParameters = command.parameters.c_str();
    info.nShow = SW_HIDE;
    if (!ShellExecuteExW(&info)) {
        // A launch error returns from the switch before installed is used, so true here only fills
        // the slot.
        Report(DescribeServiceFailure(GetLastError(), 0, true, program_));
        return true;
    }
    if (info.hProcess == nullptr) {
        // Handed to a running program instead of a new process: nothing to watch.
        Report({});
        return true;
    }
    process_ = info.hProcess;
    static_assert(sizeof(HWND) == sizeof(void*));
    waitContext_[0] = window_;
    waitContext_[1] = reinterpret_cast<HWND>(static_cast<UINT_PTR>(message_));
    if (!RegisterWaitForSingleObject(&wait_, process_, CommandEnded, waitContext_, INFINITE, WT_EXECUTEONLYONCE)) {
        // Cannot be watched: the poll shows what became of it.
        wait_ = nullptr;
        CloseHandle(process_);
        process_ = nullptr;
        Report({});
    }
    return true;
}

void ServiceControlWin::Finished()
{
    if (process_ == nullptr)
        return;
    if (wait_ != nullptr) {
        UnregisterWaitEx(wait_, INVALID_HANDLE_VALUE);
        wait_ = nullptr;
    }
    DWORD exitCode = 0;
    // If the process has not ended yet or its code cannot be read, process_ is kept, so Running
    // stays true.
    if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0 || !GetExitCodeProcess(process_, &exitCode))
        return;
    CloseHandle(process_);
    process_ = nullptr;
    // The short-circuit queries the service manager only for a nonzero exit.
    Report(DescribeServiceFailure(0, exitCode, exitCode == 0 || ServiceInstalled(), program_));
}

void ServiceControlWin::Report(const std::string& failure)
{
    // done_ is cleared before the call, so a second Report does nothing and the callback may start
    // a new Run.
    if (const Done done = std::exchange(done_, nullptr))
        done(failure);
}

}  // namespace qel::console::win
