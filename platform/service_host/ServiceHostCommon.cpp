// The parts of the service framework that do not depend on the system.

#include "platform/service_host/ServiceHostCommon.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/service_host/ServiceNotify.h"

namespace qel::svc {

TService::TService(std::string name, std::string displayName, net::EventLoop& loop)
    : name_(std::move(name)), displayName_(std::move(displayName)), loop_(loop)
{
}

TService::~TService() = default;

void TService::Terminate()
{
    // Only the first call sends the stopping notice; a repeated stop request, such as a second
    // Ctrl+C, just stops the loop again.
    if (!terminated_) NotifyStopping();
    terminated_ = true;
    loop_.Stop();
}

// For the service name "Qel" this gives \SYSTEM\CurrentControlSet\Services\Qel, which INSTALL
// creates and UNINSTALL deletes.
std::string ServiceKey(const std::string& serviceName) { return "\\SYSTEM\\CurrentControlSet\\Services\\" + serviceName; }

// Under systemd standard error is the journal; under the Windows service
// control manager it goes nowhere, in a console window (-CONSOLE) it is the
// window.
void LogProgress(const std::string& text)
{
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

namespace detail {

bool SameText(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only a to z are folded to upper case, so "install" matches "INSTALL"; every other byte
        // must match exactly.
        const auto fold = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

TSwitches ParseSwitches(int argc, char** argv, std::initializer_list<std::pair<const char*, TMode>> modes)
{
    std::string names;
    // Builds the list for error messages, e.g. "-INSTALL, -UNINSTALL, -CONSOLE" for the Windows
    // host's three modes.
    for (const auto& [name, mode] : modes) names += std::string(names.empty() ? "-" : ", -") + name;
    TSwitches switches;
    std::string_view chosen;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // An argument without a leading '-' or '/', or one of a single character, gets an empty
        // name, so it is not "SILENT" and is rejected below unless a mode has an empty name.
        const std::string_view name = arg.size() > 1 && (arg[0] == '-' || arg[0] == '/') ? arg.substr(1) : std::string_view();
        if (SameText(name, "SILENT")) {
            switches.silent = true;
            continue;
        }
        const auto* match = std::find_if(modes.begin(), modes.end(), [&](const auto& mode) { return SameText(name, mode.first); });
        if (match == modes.end())
            throw std::invalid_argument("unknown argument \"" + std::string(arg) + "\"; the switches are " + names +
                                        " and -SILENT (--help says more)");
        // A second mode switch throws even when it repeats the first one (e.g. "-INSTALL
        // /install"); SILENT may appear any number of times.
        if (!chosen.empty())
            throw std::invalid_argument("\"" + std::string(chosen) + "\" and \"" + std::string(arg) +
                                        "\" cannot be given together: one of " + names);
        chosen = arg;
        switches.mode = match->second;
    }
    // With no mode switch, the mode stays at its default, TMode::Run.
    return switches;
}

bool RunService(TService& module)
{
    bool started = true;
    try {
        module.ServiceStart(started);
    } catch (const std::exception& e) {
        LogEvent(std::string("Service failed on start: ") + e.what());
        return false;
    }
    // A start that returns false without throwing is still a failed start, so ServiceExecute never
    // runs.
    if (!started) {
        LogEvent("Service " + module.Name() + " refused to start");
        return false;
    }
    try {
        module.ServiceExecute();
    } catch (const std::exception& e) {
        LogEvent(std::string("Service failed on execute: ") + e.what());
        return false;
    } catch (...) {
        LogEvent("Service failed on execute: unknown error");
        return false;
    }
    return true;
}

std::unique_ptr<TService> CreateModule(const std::function<std::unique_ptr<TService>()>& create)
{
    std::unique_ptr<TService> module;
    try {
        module = create();
    } catch (const std::exception& e) {
        LogEvent(std::string("Service failed on create: ") + e.what());
        return nullptr;
    }
    // An empty result is returned as it is; the caller checks for nullptr and exits with 1.
    if (!module)
        LogEvent("Service failed on create: no service module");
    return module;
}

}  // namespace detail

}  // namespace qel::svc
