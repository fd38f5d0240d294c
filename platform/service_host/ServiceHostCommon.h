#pragma once
// What the Linux and Windows service hosts share beside the public interface.

#include <functional>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/service_host/ServiceHost.h"

namespace qel::svc::detail {

// Equal without regard to the case of ASCII letters (how switches match).
bool SameText(std::string_view a, std::string_view b);

// What the program is to do, from its switches.
enum class TMode { Run, Console, Install, Uninstall };
struct TSwitches {
    TMode mode = TMode::Run;
    bool silent = false;
};

// Switches start with '-' or '/' and match without regard to case: at most
// one of modes (each a switch name and its mode), and "SILENT". Anything
// else throws std::invalid_argument, before the module exists.
TSwitches ParseSwitches(int argc, char** argv, std::initializer_list<std::pair<const char*, TMode>> modes);

// Start, then execute until the stop request. false when the start failed;
// the reason is in the event log.
bool RunService(TService& module);

// The module from create; nullptr, with the reason in the event log, when
// create throws or makes none.
std::unique_ptr<TService> CreateModule(const std::function<std::unique_ptr<TService>()>& create);

}  // namespace qel::svc::detail
