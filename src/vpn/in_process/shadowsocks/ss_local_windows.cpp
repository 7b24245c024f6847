/*
 * Picks the interface Windows would use to reach the VPN server and returns a callback that pins a
 * socket to it, so that tunnel routes added later do not capture the socket. The lookup runs once,
 * when the callback is made, so this must be called before the routes change; the callback carries
 * just the index and the address family.
 */
#include "vpn/in_process/shadowsocks/ss_local.h"

#include "core/log.h"

#include <fmt/format.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>

namespace qirv::vpn::in_process {
namespace {

const log::Target logger{"qirv_lib::vpn::in_process::ss"};

}  // namespace

shadowsocks::PrepareSocket socket_outside_tunnel(const text::IpAddress& server) {
    // The interface Windows sends to the server through now, before routing
    // changes.
    sockaddr_storage to{};
    if (server.is_v4()) {
        auto* a = reinterpret_cast<sockaddr_in*>(&to);
        a->sin_family = AF_INET;
        std::memcpy(&a->sin_addr, server.bytes.data(), 4);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&to);
        a->sin6_family = AF_INET6;
        std::memcpy(&a->sin6_addr, server.bytes.data(), 16);
    }
    DWORD index = 0;
    // Index 0 counts as not found too; the caller then gets a default-made PrepareSocket, not an
    // error.
    if (::GetBestInterfaceEx(reinterpret_cast<sockaddr*>(&to), &index) != NO_ERROR || index == 0) {
        logger.warn("VPN(ss): no interface found towards {}; the server's host route alone keeps it outside the tunnel",
                    server.to_string());
        return {};
    }
    logger.info("VPN(ss): sockets to the server sent through interface {}", index);
    const bool v4 = server.is_v4();
    return [index, v4](shadowsocks::NativeSocket s) -> Result<void> {
        // IPv4 takes the index in network byte order, IPv6 in host order.
        const DWORD value = v4 ? htonl(index) : index;
        const int level = v4 ? IPPROTO_IP : IPPROTO_IPV6;
        const int option = v4 ? IP_UNICAST_IF : IPV6_UNICAST_IF;
        if (::setsockopt(s, level, option, reinterpret_cast<const char*>(&value), sizeof value) != 0)
            return err(fmt::format("IP_UNICAST_IF {}: WSA error {}", index, ::WSAGetLastError()));
        return ok();
    };
}

}  // namespace qirv::vpn::in_process
