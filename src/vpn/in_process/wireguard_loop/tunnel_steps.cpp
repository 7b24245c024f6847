// The real implementations behind the WireGuard start. Kept apart from
// tunnel.cpp so that tests, which bring their own, link without them.

#include "vpn/in_process/wireguard_loop/tunnel.h"

namespace qirv::vpn::in_process {

TunnelSteps system_tunnel_steps(decltype(TunnelSteps::install_routes) install_routes,
                                decltype(TunnelSteps::apply_dns) apply_dns) {
    TunnelSteps steps;
    steps.install_routes = std::move(install_routes);
    steps.apply_dns = std::move(apply_dns);
    steps.create_device = platform::create_tun_device;
    steps.create_wireguard = [](const wireguard::TunnelConfig& config) { return wireguard::Tunnel::create(config); };
    return steps;
}

}  // namespace qirv::vpn::in_process
