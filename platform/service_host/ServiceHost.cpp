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

enum class TMode { Run, Install, Uninstall };

struct TSwitches {
    TMode mode = TMode::Run;
    bool silent = false;
};

// Switches start with '-' or '/' and match without regard to case; anything
// else on the command line is refused before the module exists.
TSwitches ParseSwitches(int argc, char** argv)
{
    TSwitches switches;
    std::string_view install;
    std::string_view uninstall;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const std::string_view name = arg.size() > 1 && (arg[0] == '-' || arg[0] == '/') ? arg.substr(1) : std::string_view();
        if (detail::SameText(name, "INSTALL"))
            install = arg;
        else if (detail::SameText(name, "UNINSTALL"))
            uninstall = arg;
        else if (detail::SameText(name, "SILENT"))
            switches.silent = true;
        else
            throw std::invalid_argument("unknown argument \"" + std::string(arg) + "\"; the switches are -INSTALL, -UNINSTALL and -SILENT (--help says more)");
    }
    if (!install.empty() && !uninstall.empty())
        throw std::invalid_argument("\"" + std::string(install) + "\" and \"" + std::string(uninstall) + "\" cannot be given together");
    switches.mode = !install.empty() ? TMode::Install : !uninstall.empty() ? TMode::Uninstall : TMode::Run;
    return switches;
}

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
    TSwitches switches;
    try {
        switches = ParseSwitches(argc, argv);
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
