#pragma once
// The in-process WireGuard tunnel: a TUN device, one UDP socket and one
// WireGuard peer session, moved between by one packet loop.
//
//     auto t = start_wireguard_tunnel(config, plan, ex, system);   // on the connect task
//     auto task = rt::spawn(ex, run_tunnel_loop(std::move(t->device), ...));
//
// The start installs the tunnel's routes and DNS servers through the engine's
// steps and hands back their undo actions; the loop never runs them.

#include "core/result.h"
#include "platform/tun.h"
#include "platform/udp.h"
#include "runtime/channel.h"
#include "text/ip.h"
#include "vpn/config.h"
#include "vpn/in_process/system/dns.h"
#include "vpn/in_process/system/routing.h"
#include "vpn/in_process/system/split_plan.h"
#include "vpn/in_process/system/undo.h"
#include "wireguard/tunnel.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qirv::vpn::in_process {

inline constexpr std::uint16_t DEFAULT_MTU = 1420;
// The device address is always a single host, whatever prefix the profile gives.
inline constexpr unsigned DEVICE_PREFIX_LENGTH = 32;
inline constexpr std::chrono::milliseconds TIMER_PERIOD{250};
// Where the socket to the peer is bound: any address, a port the system picks.
inline constexpr text::SocketAddress IPV4_SOCKET_ADDRESS{text::IpAddress::v4(0, 0, 0, 0), 0};
inline constexpr text::SocketAddress IPV6_SOCKET_ADDRESS{text::IpAddress::v6({}), 0};

// Size of each of the loop's three buffers: the larger of the MTU and 1500,
// plus room for the WireGuard header and tag.
constexpr std::size_t buffer_size(std::uint16_t mtu) { return (mtu > 1500 ? mtu : 1500) + 64; }

// 32 key bytes from Base64 text (standard alphabet, padding required, white
// space at the ends ignored): "base64 key: {}" or "expected 32-byte key, got {}".
Result<wireguard::Key> decode_wg_key(std::string_view text);

// The peer session behind the lock the loop takes for one operation at a time.
struct SharedWireGuard {
    std::mutex mu;
    std::unique_ptr<wireguard::Tunnel> tunnel;
};

using ByteCounter = std::shared_ptr<std::atomic<std::uint64_t>>;
using UdpSocket = platform::UdpSocket;

struct WgTunnel {
    std::shared_ptr<platform::TunDevice> device;
    text::SocketAddress endpoint;
    std::shared_ptr<SharedWireGuard> wg;
    std::shared_ptr<UdpSocket> socket;
    std::uint16_t mtu = DEFAULT_MTU;
    text::IpAddress address;  // the device's own (wireguard_device_address)
    std::vector<UndoAction> cleanup;  // routing's, then DNS's
};

// What the start does to the system and which implementations it uses; the
// engine fills it with the real ones (system_wireguard), tests with fakes.
struct WireGuardSystem {
    // Routing: the device, the endpoint, the device's address, the plan and
    // the halt check; it reports its own failures.
    RoutingStep install_routes;
    // DNS override with the profile's servers; called only with a non-empty list.
    DnsStep apply_dns;
    std::function<Result<std::shared_ptr<platform::TunDevice>>(const asio::any_io_executor& ex,
                                                               const platform::TunConfig& config)>
        create_device;
    std::function<std::unique_ptr<wireguard::Tunnel>(const wireguard::TunnelConfig& config)> create_wireguard;
};

// The TUN facility and the WireGuard engine, with the given routing and DNS steps.
WireGuardSystem system_wireguard(RoutingStep install_routes, DnsStep apply_dns);

// The device's own address: the first of the profile's addresses
// ("10.0.0.2/32, fd00::2/128", each length optional) that is IPv4; an entry
// that is no address is passed over.
std::optional<text::IpAddress> wireguard_device_address(const std::vector<std::string>& addresses);

// Creates the session, the device and the socket, then routes and DNS. Blocks
// while the routing and DNS steps wait for their commands, and stops between
// them once `halted` names a reason, which is then the error. On failure
// nothing is left installed and what was created is released.
Result<WgTunnel> start_wireguard_tunnel(const WgConfig& config, const SplitPlan& plan, const asio::any_io_executor& ex,
                                        const WireGuardSystem& system, const HaltCheck& halted = {});

// Moves packets until `stop` fires (or its sender is dropped), the device
// fails a read or the socket fails a receive. Adds datagram sizes to `rx`
// and `tx`.
asio::awaitable<void> run_tunnel_loop(std::shared_ptr<platform::TunDevice> device, text::SocketAddress endpoint,
                                      std::shared_ptr<SharedWireGuard> wg, std::shared_ptr<UdpSocket> socket,
                                      std::uint16_t mtu, ByteCounter rx, ByteCounter tx,
                                      rt::OneshotReceiver<void> stop);

}  // namespace qirv::vpn::in_process
