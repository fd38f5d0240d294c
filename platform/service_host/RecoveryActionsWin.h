#pragma once
// The service's recovery actions on Windows: the service control manager
// restarts a service that ended without reporting a stop, or that stopped
// with an error (a failed start, a fatal error), after 5 s, 10 s and 60 s,
// and counts failures afresh after a day without one (what
// Restart=on-failure does under systemd). -INSTALL sets them; the service
// sets them at start when they are missing, so a service registered by the
// installer, which cannot set them, has them too.
//
// The service also asks for the shutdown notice that comes before the
// system's (preshutdown), with a time-out that covers its final save.

#include <windows.h>

#include <string>

namespace qel::svc {

// The two calls of the service control manager used here; tests put a store
// of their own in their place (wine accepts the failure actions but keeps
// nothing, and refuses the flag for a stop with an error).
struct TServiceConfigCalls {
    decltype(&QueryServiceConfig2W) query = QueryServiceConfig2W;
    decltype(&ChangeServiceConfig2W) change = ChangeServiceConfig2W;
};

// How long the system waits for the service after the preshutdown notice:
// long enough for the final save.
inline constexpr DWORD kPreshutdownTimeoutMs = 30000;

// Sets the recovery actions; false, with the reason in GetLastError, when
// the manager refused.
bool SetRecoveryActions(SC_HANDLE service, const TServiceConfigCalls& calls = {});

// Has the recovery actions apply to a stop with an error too; false, with
// the reason in GetLastError, when the manager refused (wine, or a system
// older than Vista).
bool SetRestartAfterFailedStop(SC_HANDLE service, const TServiceConfigCalls& calls = {});

// Sets ours unless the service has failure actions already: an
// administrator's stay as they are, flag included; ours from an earlier
// version get the flag. A service whose actions cannot be read gets ours.
// false when something missing could not be set (the rest is set all the
// same).
bool EnsureRecoveryActions(SC_HANDLE service, const TServiceConfigCalls& calls = {});

// Makes the preshutdown time-out at least kPreshutdownTimeoutMs (a longer
// one stays). true when the system offers the preshutdown notice with it.
bool EnsurePreshutdownTimeout(SC_HANDLE service, const TServiceConfigCalls& calls = {});

// Both of the above for the installed service of that name, at its start; a
// failure is written to the event log and the service goes on. Returns
// whether the service is to accept the preshutdown notice (otherwise the
// shutdown notice).
bool EnsureOwnServiceConfig(const std::string& serviceName);

}  // namespace qel::svc
