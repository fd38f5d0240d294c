/*
 * Names a socket's peer as address:port, or "unknown peer" when its remote endpoint cannot be
 * read.
 */
#include "tools/LineServer.h"

namespace qel::tools {

std::string PeerName(const asio::ip::tcp::socket& socket)
{
    std::error_code ec;
    auto peer = socket.remote_endpoint(ec);
    if (ec) return "unknown peer";
    return peer.address().to_string() + ":" + std::to_string(peer.port());
}

}  // namespace qel::tools
