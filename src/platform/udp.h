#pragma once
// UDP socket settings the tunnel needs on one platform only.

#include "core/result.h"

#include <asio/ip/udp.hpp>

namespace qirv::platform {

// Keeps an ICMP "port unreachable" for an earlier datagram from failing the
// next receive. Windows reports it on unconnected sockets as WSAECONNRESET,
// which would end a packet loop over a peer that merely restarted; Linux
// reports it only on connected sockets, so there this does nothing.
Result<void> ignore_port_unreachable(asio::ip::udp::socket& socket);

}  // namespace qirv::platform
