/*
 * Finds the network device through which the system reaches the server at this moment, and returns
 * a hook that binds a socket to it. The lookup is made once, when the hook is created, so it must
 * come before the tunnel's routes are installed; sockets opened later keep using the device found
 * then. When the lookup fails, the hook is empty and sockets are left unbound.
 */
#include "vpn/in_process/shadowsocks/ss_local.h"

#include "core/log.h"
#include "vpn/in_process/system/interfaces.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qirv::vpn::in_process {
namespace {

const log::Target logger{"qirv_lib::vpn::in_process::ss"};

// The device the system sends to `server` through now: the one holding the
// source address a connected datagram socket gets.
std::string device_towards(const text::IpAddress& server) {
    sockaddr_storage to{};
    socklen_t len = 0;
    if (server.is_v4()) {
        auto* a = reinterpret_cast<sockaddr_in*>(&to);
        a->sin_family = AF_INET;
        a->sin_port = htons(9);
        std::memcpy(&a->sin_addr, server.bytes.data(), 4);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&to);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(9);
        std::memcpy(&a->sin6_addr, server.bytes.data(), 16);
        len = sizeof *a;
    }
    const int fd = ::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    // Connecting a datagram socket sends no packet; it only makes the kernel choose a route and
    // with it the source address that getsockname reads. The result is kept in a flag so that the
    // socket is closed on failure too.
    const bool found = ::connect(fd, reinterpret_cast<sockaddr*>(&to), len) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0;
    ::close(fd);
    if (!found) return {};

    text::IpAddress source;
    if (local.ss_family == AF_INET) {
        std::memcpy(source.bytes.data(), &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, 4);
    } else {
        // Only this branch sets the family; the IPv4 one relies on the default of IpAddress.
        source.family = text::IpAddress::Family::v6;
        std::memcpy(source.bytes.data(), &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr, 16);
    }
    // An address that no interface holds gives the same empty name as a failed socket call, so the
    // caller has one case to check.
    return device_holding(interface_addresses(), source).value_or(std::string());
}

}  // namespace

shadowsocks::PrepareSocket socket_outside_tunnel(const text::IpAddress& server) {
    std::string device = device_towards(server);
    if (device.empty()) {
        logger.warn("VPN(ss): no device found towards {}; the server's host route alone keeps it outside the tunnel",
                    server.to_string());
        return {};
    }
    logger.info("VPN(ss): sockets to the server bound to device '{}'", device);
    // The name is captured by value because the hook outlives this call. A failed bind is returned
    // as an error, so the socket is not silently left to the routing table.
    return [device](shadowsocks::NativeSocket s) -> Result<void> {
        if (::setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), static_cast<socklen_t>(device.size())) != 0)
            return err(fmt::format("SO_BINDTODEVICE {}: {}", device, std::strerror(errno)));
        return ok();
    };
}

}  // namespace qirv::vpn::in_process
