#pragma once
// Starting and stopping the relay service through the system's service
// command, run as the console's own child process and watched to its end:
// pkexec and polkit refuse to act for a process whose parent has gone.

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include "console/core/Platform.h"

namespace qel::console {

// The command line that asks the service manager to "stop" or "start" the
// service: "systemctl <action> QelCorvane" (systemctl asks the desktop's
// polkit agent itself). A non-blank override (the value of
// QEL_SERVICE_CONTROL) replaces the "systemctl" prefix; it is split on blanks.
QStringList ServiceCommand(const QString& action, const QString& override);

// Why a finished service command failed, in words; empty when it succeeded.
// systemctl exits with 4 when refused and 5 for an unknown unit; pkexec with
// 126 or 127 when the authorisation was refused or dismissed.
QString DescribeServiceFailure(QProcess::ProcessError error, QProcess::ExitStatus status, int exitCode,
                               const QString& program);

// Runs one service command at a time and reports its outcome.
class ServiceControl : public QObject, public IServiceControl {
    Q_OBJECT
public:
    explicit ServiceControl(QObject* parent);

    // Starts ServiceCommand(action, $QEL_SERVICE_CONTROL) and returns at once;
    // false (and nothing started) while an earlier command still runs.
    bool Run(Action action, Done done) override;
    bool Running() const;

private:
    void OnFinished();

    QProcess* process_;
    QString program_;
    bool failedToStart_ = false;
    Done done_;
};

}  // namespace qel::console
