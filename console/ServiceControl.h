#pragma once
// Starting and stopping the relay service through the system's service
// command, run with elevation and without a window.

#include <QString>
#include <QStringList>

namespace qel::console {

// The service's name for the service manager.
inline constexpr char kServiceName[] = "QelCorvane";

// The command line that asks the service manager to "stop" or "start" the
// service: "pkexec systemctl <action> QelCorvane", plain "systemctl" for root.
// A non-blank override (the value of QEL_SERVICE_CONTROL) replaces the
// "pkexec systemctl" prefix; it is split on blanks.
QStringList ServiceCommand(const QString& action, bool isRoot, const QString& override);

// Starts ServiceCommand(action, ...) for this process detached and returns at
// once; true when the program could be started. Nothing waits for it.
bool RunElevated(const QString& action);

}  // namespace qel::console
