#pragma once

#include <string>

namespace qel {

// One feed server found by a scan; the scan fills only Address and Port.
struct TStreamInfo {
    std::string Address;
    std::string Port;
    std::string Machine;
    std::string Event;
    std::string Venue;
};

}  // namespace qel
