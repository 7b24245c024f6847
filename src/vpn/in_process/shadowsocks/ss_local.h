#pragma once
// The Shadowsocks local service of this build: TUN mode over our own
// user-space TCP/IP stack (src/netstack) and AEAD client (src/shadowsocks).
//
// It owns the adapter named in its configuration; every TCP connection and
// every UDP association that the system routes into it is relayed through the
// server, to the destination the application addressed. The service runs on
// a thread of its own (lwIP is single-threaded); cancelling the task that
// awaits run() stops it, resets what is open and closes the adapter.

#include "netstack/netstack.h"
#include "shadowsocks/client.h"
#include "vpn/in_process/shadowsocks/ss.h"

#include <memory>
#include <string>

namespace qirv::vpn::in_process {

// What the service's loader makes of the configuration document.
struct SsLocalConfig final : SsLocalService::Loaded {
    shadowsocks::ServerParams server;  // the engine's resolved address, never looked up again
    std::string tun_name;
    text::IpAddressWithLength tun_address;  // the system's side, with the network's length
    text::IpAddress tun_peer;               // the stack's side
    bool tcp = true;
    bool udp = true;

    std::size_t server_count() const override { return 1; }
    std::size_t local_count() const override { return 1; }
};

// Reads the document (one server entry, one local entry in TUN mode) with
// the server reached at `server_ip`. Fails with a text naming what is wrong;
// an unsupported method fails as the client's make_server_params does.
Result<std::shared_ptr<SsLocalConfig>> read_ss_local_config(std::string_view json, const text::IpAddress& server_ip);

// Keeps the service's own sockets to `server` out of its tunnel, where the
// platform can (Linux: bound to the device that leads to the server now,
// before routing changes; Windows: IP_UNICAST_IF on that interface). An
// empty hook where nothing can be found; the host route that routing
// installs for the server does the rest.
shadowsocks::PrepareSocket socket_outside_tunnel(const text::IpAddress& server);

// The service with the stack's limits `limits` (tests shorten the UDP idle
// time-out).
std::shared_ptr<SsLocalService> shadowsocks_local_service(netstack::Limits limits = {});

}  // namespace qirv::vpn::in_process
