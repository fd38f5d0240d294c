#pragma once
// Starting and stopping the relay service on Windows: "net start QelCorvane"
// or "net stop QelCorvane", run elevated ("runas", so Windows asks the
// operator's consent) and hidden, and watched through its process handle so
// that a refusal can be told in words.

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "console/core/Platform.h"

namespace qel::console::win {

// The program and parameters that ask the service control manager to
// "start" or "stop" the service: net <action> QelCorvane. A non-blank
// override (the value of QEL_SERVICE_CONTROL) replaces "net"; it is split on
// blanks, its first word the program.
struct ServiceCommandLine {
    std::wstring program;
    std::wstring parameters;
};
ServiceCommandLine ServiceCommand(const std::string& action, const std::wstring& override);

// Why the command failed, in words; empty when it succeeded. launchError:
// the error of ShellExecuteExW (0 when it started the program), exitCode the
// program's. installed: whether the service control manager knows the
// service.
std::string DescribeServiceFailure(DWORD launchError, DWORD exitCode, bool installed, const std::wstring& program);

// Whether the service control manager of this machine knows the service.
bool ServiceInstalled();

// Runs one service command at a time. The end of the command is posted to
// the window as message; the window procedure then calls Finished.
class ServiceControlWin : public IServiceControl {
public:
    ServiceControlWin(HWND window, UINT message);
    ~ServiceControlWin() override;
    ServiceControlWin(const ServiceControlWin&) = delete;
    ServiceControlWin& operator=(const ServiceControlWin&) = delete;

    // Starts the command and returns at once; false (and nothing started)
    // while an earlier command still runs. A command that cannot be started
    // at all (the consent declined, no such program) is reported through done
    // before Run returns.
    bool Run(Action action, Done done) override;
    bool Running() const { return process_ != nullptr; }
    // The window's part when message arrives.
    void Finished();

private:
    void Report(const std::string& failure);

    HWND window_;
    UINT message_;
    HANDLE process_ = nullptr;
    HANDLE wait_ = nullptr;
    // The window and the message, for the wait pool's callback.
    HWND waitContext_[2] = {};
    Done done_;
    std::wstring program_;
};

}  // namespace qel::console::win
