#pragma once
// What the Linux and Windows service hosts share beside the public interface.

#include <functional>
#include <memory>
#include <string_view>

#include "platform/service_host/ServiceHost.h"

namespace qel::svc::detail {

// Equal without regard to the case of ASCII letters (how switches match).
bool SameText(std::string_view a, std::string_view b);

// Start, then execute until the stop request. false when the start failed;
// the reason is in the event log.
bool RunService(TService& module);

// The module from create; nullptr, with the reason in the event log, when
// create throws or makes none.
std::unique_ptr<TService> CreateModule(const std::function<std::unique_ptr<TService>()>& create);

}  // namespace qel::svc::detail
