/*
 * Turns a profile into a running WireGuard tunnel and the handle that controls it. The start runs
 * to completion first, routes and DNS included, and only then is the packet loop spawned on the
 * context's executor. The loop shares the device, session, socket and counters, while the handle
 * takes the stop sender, the task and the undo actions.
 */
#include "vpn/in_process/wireguard_loop/wireguard_bring_up.h"

#include "runtime/task.h"
#include "vpn/in_process/wireguard_loop/tunnel.h"

#include <utility>

namespace qirv::vpn::in_process {
namespace {

// Parameters are taken by value so the coroutine frame owns them; the loop outlives the call that
// spawns it.
asio::awaitable<Result<void>> wireguard_loop(std::shared_ptr<platform::TunDevice> device, text::SocketAddress endpoint,
                                             std::shared_ptr<SharedWireGuard> wg, std::shared_ptr<UdpSocket> socket,
                                             std::uint16_t mtu, ByteCounter rx, ByteCounter tx, StopReceiver stop) {
    co_await run_tunnel_loop(std::move(device), endpoint, std::move(wg), std::move(socket), mtu, std::move(rx),
                             std::move(tx), std::move(stop));
    // A stop, a failed device read and a failed receive all end here as success.
    co_return ok();
}

Result<EngineHandle> bring_up_wireguard(const WgConfig& config, const BringUpContext& ctx,
                                        const WireGuardSystem& system) {
    auto stop = rt::oneshot<void>();
    QIRV_TRY(auto tunnel, start_wireguard_tunnel(config, ctx.plan, ctx.executor, system, ctx.halted));
    auto name = tunnel.device->name();
    // The counters live as long as the engine or the loop, whichever is longer.
    ByteCounter rx(ctx.counters, &ctx.counters->rx);
    ByteCounter tx(ctx.counters, &ctx.counters->tx);
    EngineHandle h;
    // Dropping this sender ends the loop just as firing it does.
    h.stop.emplace(std::move(stop.first));
    h.task = rt::spawn(ctx.executor, wireguard_loop(tunnel.device, tunnel.endpoint, tunnel.wg, tunnel.socket,
                                                    tunnel.mtu, std::move(rx), std::move(tx), std::move(stop.second)));
    h.cleanup = std::move(tunnel.cleanup);
    h.tunnel_address = tunnel.address;
    // A failed name lookup doesn't fail the bring-up; the interface field just stays unset.
    if (name) h.tunnel_interface = *name;
    return h;
}

}  // namespace

// Kept apart from tunnel.cpp so that tests, which bring their own, link
// without the real device and session.
WireGuardSystem system_wireguard(RoutingStep install_routes, DnsStep apply_dns) {
    WireGuardSystem system;
    system.install_routes = std::move(install_routes);
    system.apply_dns = std::move(apply_dns);
    system.create_device = platform::create_tun_device;
    system.create_wireguard = [](const wireguard::TunnelConfig& config) { return wireguard::Tunnel::create(config); };
    return system;
}

WireGuardArm system_wireguard_arm(RoutingStep install_routing, DnsStep apply_dns) {
    // Copies of the returned callable share this one system, which lives until the last is gone.
    auto system = std::make_shared<WireGuardSystem>(system_wireguard(std::move(install_routing), std::move(apply_dns)));
    return [system](const WgConfig& config, const BringUpContext& ctx) {
        return bring_up_wireguard(config, ctx, *system);
    };
}

}  // namespace qirv::vpn::in_process
