/*
 * Builds the service manager's command line for an action and launches it detached, choosing the
 * prefix by root and the environment's override.
 */
#include "console/ServiceControl.h"

#include <QProcess>
#include <QtGlobal>

#include <unistd.h>

namespace qel::console {

QStringList ServiceCommand(const QString& action, bool isRoot, const QString& override)
{
    // A blank override splits to nothing and falls back to the default prefix; "sudo systemctl"
    // with "stop" gives "sudo systemctl stop QelCorvane".
    QStringList command = override.split(' ', Qt::SkipEmptyParts);
    if (command.isEmpty()) {
        if (!isRoot)
            command << "pkexec";
        command << "systemctl";
    }
    command << action << kServiceName;
    return command;
}

bool RunElevated(const QString& action)
{
    QStringList command =
        ServiceCommand(action, ::geteuid() == 0, qEnvironmentVariable("QEL_SERVICE_CONTROL"));
    // The first word is the program; the rest go as its arguments.
    const QString program = command.takeFirst();
    return QProcess::startDetached(program, command);
}

}  // namespace qel::console
