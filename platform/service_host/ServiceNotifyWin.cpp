// Windows: the service host reports start, running and stop to the service
// control manager itself (ServiceHostWin.cpp), which has no status line and
// no watchdog; nothing to send here.

#include "platform/service_host/ServiceNotify.h"

namespace qel::svc {

void NotifyReady(const std::string&) {}
void NotifyStatus(const std::string&) {}
void NotifyStopping() {}
void NotifyWatchdog() {}

}  // namespace qel::svc
