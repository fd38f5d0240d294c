/*
 * Builds the service manager's command line, runs it as a child QProcess and turns its end into a
 * message for the caller. Run takes the program from the first word of ServiceCommand's list,
 * starts it with the remaining words as arguments, and keeps the Done callback. Qt's finished
 * signal, or errorOccurred when the program cannot start at all, leads to OnFinished. OnFinished
 * asks DescribeServiceFailure for the outcome and hands that text, empty on success, to the
 * callback once.
 */
#include "console/qt/ServiceControl.h"

#include <QtGlobal>

#include <utility>

#include "common/CorvaneProtocol.h"

namespace qel::console {

namespace {

// Exit codes of systemctl (LSB) and pkexec that have a meaning of their own.
constexpr int kSystemctlNoPermission = 4;
constexpr int kSystemctlNotInstalled = 5;
constexpr int kPkexecNotAuthorised = 126;
constexpr int kPkexecDismissed = 127;

}  // namespace

QStringList ServiceCommand(const QString& action, const QString& override)
{
    // Split on spaces with empty parts dropped, so an unset or all-blank override leaves the list
    // empty and systemctl is used. For example, "pkexec systemctl" with "stop" gives pkexec,
    // systemctl, stop and the service name.
    QStringList command = override.split(' ', Qt::SkipEmptyParts);
    if (command.isEmpty())
        command << "systemctl";
    command << action << QString::fromLatin1(protocol::kServiceName);
    return command;
}

QString DescribeServiceFailure(QProcess::ProcessError error, QProcess::ExitStatus status, int exitCode,
                               const QString& program)
{
    // Checked in this order: a failed start wins over the exit status, and a crash wins over the
    // exit code, which carries no meaning after a crash.
    if (error == QProcess::FailedToStart)
        return "command not found (" + program + ")";
    if (status == QProcess::CrashExit)
        return "the command " + program + " was ended";
    switch (exitCode) {
    case 0: return {};
    case kSystemctlNoPermission:
    case kPkexecNotAuthorised:
    case kPkexecDismissed: return "not authorised";
    case kSystemctlNotInstalled: return QString("no such service (%1)").arg(protocol::kServiceName);
    default: return QString("exit code %1").arg(exitCode);
    }
}

ServiceControl::ServiceControl(QObject* parent) : QObject(parent), process_(new QProcess(this))
{
    // The output is not shown; the exit code tells what went wrong.
    process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_->setStandardOutputFile(QProcess::nullDevice());
    connect(process_, &QProcess::finished, this, &ServiceControl::OnFinished);
    connect(process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // Only a failed start needs this path, because Qt emits no finished signal for a process
        // that never ran; other errors still end in finished.
        if (error != QProcess::FailedToStart)
            return;
        failedToStart_ = true;
        OnFinished();
    });
}

bool ServiceControl::Running() const
{
    return process_->state() != QProcess::NotRunning;
}

bool ServiceControl::Run(Action action, Done done)
{
    if (Running())
        return false;
    QStringList command =
        ServiceCommand(action == Action::Stop ? "stop" : "start", qEnvironmentVariable("QEL_SERVICE_CONTROL"));
    // The program is kept apart so that DescribeServiceFailure can name it; failedToStart_ is
    // reset so that a failure from an earlier run is not reported again.
    program_ = command.takeFirst();
    failedToStart_ = false;
    done_ = std::move(done);
    process_->start(program_, command);
    return true;
}

void ServiceControl::OnFinished()
{
    const QString failure =
        DescribeServiceFailure(failedToStart_ ? QProcess::FailedToStart : QProcess::UnknownError,
                               process_->exitStatus(), process_->exitCode(), program_);
    // done_ is emptied before the call, so the callback runs at most once per Run even if
    // OnFinished is reached twice.
    if (Done done = std::exchange(done_, {}))
        done(failure.toStdString());
}

}  // namespace qel::console
