#pragma once
// Stand-in for the service framework and the service control manager. Without
// a switch the program runs the service in the foreground (what systemd starts);
// SIGTERM and SIGINT are the stop request, SIGHUP asks it to reopen its logs. "-INSTALL"/"/INSTALL" writes the
// systemd unit and creates the service's registry key; "UNINSTALL" removes
// both; "SILENT" suppresses the success message.

#include <functional>
#include <memory>
#include <string>

#include "platform/net/EventLoop.h"

namespace qel::svc {

// The service module: one object, created at program start and destroyed at
// program end in every mode.
class TService {
public:
    TService(std::string name, std::string displayName, net::EventLoop& loop);
    virtual ~TService();

    const std::string& Name() const { return name_; }
    const std::string& DisplayName() const { return displayName_; }
    net::EventLoop& Loop() const { return loop_; }

    // After INSTALL has created the service's key.
    virtual void ServiceAfterInstall() {}
    // The systemd unit that INSTALL writes; "@EXECUTABLE@" stands for the
    // program's path.
    virtual std::string UnitTemplate() const = 0;
    // Sets started to false to refuse the start.
    virtual void ServiceStart(bool& started) { started = true; }
    // The service's main sequence: runs the loop until Terminated(). An
    // exception escaping it is a failed start ("Service failed on execute: ").
    virtual void ServiceExecute() = 0;

    // The service host refused to run the service (why says so, as the event
    // log has it): the module notes it in its own log too.
    virtual void ServiceRefused(const std::string& /*why*/) {}

    // The logs were moved away (logrotate sends SIGHUP): open them anew.
    virtual void ServiceReopenLogs() {}

    // True once the stop request came.
    bool Terminated() const { return terminated_; }
    // The stop request: sets Terminated and stops the loop.
    void Terminate();

private:
    std::string name_;
    std::string displayName_;
    net::EventLoop& loop_;
    bool terminated_ = false;
};

// The registry key the service control manager keeps for a service.
std::string ServiceKey(const std::string& serviceName);

// Runs the program: the module is made by create (after the loop exists) and
// destroyed before this returns, in every mode. Returns the exit code: 0, 1
// when the run, install or uninstall failed, 2 for an unknown argument (the
// module is not created then).
int RunServiceApplication(int argc, char** argv, net::EventLoop& loop,
                          const std::function<std::unique_ptr<TService>()>& create);

// Reports to the "system event log": standard error and syslog.
void LogEvent(const std::string& text);
// Reports what the service is doing: one line to standard error only (the
// journal under systemd).
void LogProgress(const std::string& text);

}  // namespace qel::svc
