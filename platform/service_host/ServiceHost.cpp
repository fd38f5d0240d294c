#include "platform/service_host/ServiceHost.h"

#include <asio/signal_set.hpp>
#include <malloc.h>
#include <syslog.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "platform/service_host/ServiceHostCommon.h"
#include "platform/service_host/ServiceInstall.h"

namespace qel::svc {

namespace {

constexpr const char* kSyslogIdent = "QelCorvane";

using detail::TMode;

}  // namespace

void LogEvent(const std::string& text)
{
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    static const bool opened = (::openlog(kSyslogIdent, LOG_PID, LOG_DAEMON), true);
    (void)opened;
    ::syslog(LOG_ERR, "%s", text.c_str());
}

int RunServiceApplication(int argc, char** argv, net::EventLoop& loop, const std::function<std::unique_ptr<TService>()>& create)
{
#if defined(__GLIBC__)
    // Send queues for slow peers come and go in blocks of tens to hundreds
    // of KiB. Carved from the heap they leave holes that keep the process
    // far above the output budget; mapped one by one they go back to the
    // system as soon as they are freed.
    ::mallopt(M_MMAP_THRESHOLD, 64 * 1024);
#endif
    // A write to a peer or a file whose reader has gone fails with EPIPE
    // where it is made; it never ends the whole process.
    std::signal(SIGPIPE, SIG_IGN);
    detail::TSwitches switches;
    try {
        switches = detail::ParseSwitches(argc, argv, {{"INSTALL", TMode::Install}, {"UNINSTALL", TMode::Uninstall}});
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "%s: %s\n", argc > 0 ? argv[0] : "service", e.what());
        return 2;
    }

    // A stop request from here on, even during the settings load or the final
    // save, is taken up by the loop rather than killing the process.
    std::optional<asio::signal_set> signals;
    std::unique_ptr<TService> module;
    std::function<void(const std::error_code&, int)> onSignal = [&](const std::error_code& ec, int signal) {
        if (ec) return;
        if (module && signal == SIGHUP)
            module->ServiceReopenLogs();
        else if (module)
            module->Terminate();
        signals->async_wait(onSignal);
    };
    if (switches.mode == TMode::Run) {
        signals.emplace(loop.Context(), SIGTERM, SIGINT, SIGHUP);
        signals->async_wait(onSignal);
    }

    module = detail::CreateModule(create);
    if (!module)
        return 1;

    int exitCode = 0;
    switch (switches.mode) {
    case TMode::Run:
    case TMode::Console:  // not a switch here: the foreground run is the service
        exitCode = detail::RunService(*module) ? 0 : 1;
        break;
    case TMode::Install:
    case TMode::Uninstall:
        try {
            if (switches.mode == TMode::Install)
                InstallService(*module);
            else
                UninstallService(*module);
            if (!switches.silent)
                std::printf("%s\n", switches.mode == TMode::Install ? "Service installed successfully" : "Service uninstalled successfully");
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: service %s failed: %s\n", argv[0], switches.mode == TMode::Install ? "installation" : "removal",
                         e.what());
            exitCode = 1;
        }
        std::fflush(stdout);
        break;
    }

    // Destroyed here in every mode: the module's destructor makes the final save.
    module.reset();
    return exitCode;
}

}  // namespace qel::svc
