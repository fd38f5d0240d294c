#pragma once
// The service's recovery actions on Windows: the service control manager
// restarts a service that ended without reporting a stop after 5 s, 10 s and
// 60 s, and counts failures afresh after a day without one (what
// Restart=on-failure does under systemd). -INSTALL sets them; the service
// sets them at start when they are missing, so a service registered by the
// installer, which cannot set them, has them too.

#include <windows.h>

#include <string>

namespace qel::svc {

// The two calls of the service control manager used here; tests put a store
// of their own in their place (wine accepts the change but keeps nothing).
struct TServiceConfigCalls {
    decltype(&QueryServiceConfig2W) query = QueryServiceConfig2W;
    decltype(&ChangeServiceConfig2W) change = ChangeServiceConfig2W;
};

// Sets the recovery actions; false, with the reason in GetLastError, when
// the manager refused.
bool SetRecoveryActions(SC_HANDLE service, const TServiceConfigCalls& calls = {});

// Sets them unless the service has failure actions already (ours, or the
// administrator's, which stay); a service whose actions cannot be read gets
// ours. false when they were missing and could not be set.
bool EnsureRecoveryActions(SC_HANDLE service, const TServiceConfigCalls& calls = {});

// EnsureRecoveryActions for the installed service of that name; a failure is
// written to the event log and the service goes on.
void EnsureOwnRecoveryActions(const std::string& serviceName);

}  // namespace qel::svc
