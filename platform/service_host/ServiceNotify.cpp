// systemd's notify protocol: one datagram of "KEY=value" lines to the
// AF_UNIX socket named by NOTIFY_SOCKET (a path, or "@" for the abstract
// namespace).

#include "platform/service_host/ServiceNotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace qel::svc {

namespace {

// Sends message when a service manager listens. The socket does not block:
// a service manager that reads nothing must never stall the event loop, and
// a lost datagram is repeated by the next status change or tick.
void Notify(std::string_view message)
{
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || (name[0] != '/' && name[0] != '@')) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(name);
    if (length >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, name, length);
    if (name[0] == '@') address.sun_path[0] = '\0';
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
    ::close(fd);
}

// One line of status: a line end in it would start a line of its own.
std::string StatusLine(const std::string& status)
{
    std::string line = "STATUS=" + status;
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    return line;
}

}  // namespace

void NotifyReady(const std::string& status) { Notify("READY=1\n" + StatusLine(status)); }
void NotifyStatus(const std::string& status) { Notify(StatusLine(status)); }
void NotifyStopping() { Notify("STOPPING=1"); }
void NotifyWatchdog() { Notify("WATCHDOG=1"); }

}  // namespace qel::svc
