#pragma once
// Tells the system that runs the service what the service is doing. Under
// systemd (a unit of Type=notify) that is the notify socket named by
// NOTIFY_SOCKET; without that variable nothing is sent. On Windows the
// service host reports the states to the service control manager itself, so
// these do nothing there.

#include <string>

namespace qel::svc {

// The service listens and works: "READY=1", with its one-line status.
void NotifyReady(const std::string& status);
// What the service is doing now, one line ("STATUS=").
void NotifyStatus(const std::string& status);
// The stop has begun ("STOPPING=1").
void NotifyStopping();
// The event loop is alive ("WATCHDOG=1"); sent from its own tick, so a loop
// that stalls stops sending and the service manager restarts the service.
void NotifyWatchdog();

}  // namespace qel::svc
