#pragma once
// INSTALL and UNINSTALL: the systemd unit stands in for the service control
// manager's entry, and the registry key is the one that manager would keep.

#include <string>

#include "platform/service_host/ServiceHost.h"

namespace qel::svc {

// The unit file: QEL_SYSTEMD_DIR (else /etc/systemd/system) / name + ".service".
std::string UnitFilePath(const std::string& serviceName);

// Writes the unit, creates the key with its values, then runs ServiceAfterInstall.
// Refuses a program that a user other than root could replace. Throws with a
// message naming what failed.
void InstallService(TService& module);

// Removes the unit and the key; throws when neither was there.
void UninstallService(const TService& module);

}  // namespace qel::svc
