// The parts of the service framework that do not depend on the system.

#include "platform/service_host/ServiceHostCommon.h"

#include <cstdio>
#include <exception>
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
    if (!terminated_) NotifyStopping();
    terminated_ = true;
    loop_.Stop();
}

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
        const auto fold = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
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
    if (!module)
        LogEvent("Service failed on create: no service module");
    return module;
}

}  // namespace detail

}  // namespace qel::svc
