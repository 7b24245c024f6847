#include "vpn/in_process/system/handed_network.h"

#include "core/log.h"
#include "vpn/in_process/system/crash_record.h"
#include "vpn/in_process/system/routing.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

namespace qirv::vpn::in_process {
namespace {

const log::Target log_routing{"qirv_lib::vpn::in_process::routing"};
// Which name servers go into resolv.conf is a DNS decision.
const log::Target log_dns{"qirv_lib::vpn::in_process::dns"};

Result<platform::ProcessOutput> run_ip(const SystemAccess& access, std::vector<std::string> args,
                                       std::optional<std::string> input = std::nullopt) {
    return run_system_command(access, log_routing, "VPN: ", "ip", std::move(args), std::move(input));
}

std::vector<text::IpPrefix> unique(std::vector<text::IpPrefix> list, const std::vector<text::IpPrefix>& taken) {
    std::vector<text::IpPrefix> out;
    std::set<text::IpPrefix> seen(taken.begin(), taken.end());
    for (auto& p : list)
        if (seen.insert(p).second) out.push_back(std::move(p));
    return out;
}

// What goes into the tunnel device: all of a family as two halves, then the
// routes into the tunnel, each once and none of `excluded`.
std::vector<text::IpPrefix> into_the_tunnel(const HandedNetwork& n, const std::vector<text::IpPrefix>& excluded) {
    std::vector<text::IpPrefix> wanted;
    if (n.all_v4) wanted.insert(wanted.end(), HALF_DEFAULTS_V4.begin(), HALF_DEFAULTS_V4.end());
    if (n.all_v6) wanted.insert(wanted.end(), HALF_DEFAULTS_V6.begin(), HALF_DEFAULTS_V6.end());
    wanted.insert(wanted.end(), n.into_tunnel.begin(), n.into_tunnel.end());
    return unique(std::move(wanted), excluded);
}

// The device is the run's own and goes with the program: what is set on it
// needs no undo.
bool set_up_device(const HandedNetwork& n, const SystemAccess& access) {
    std::string lines = n.mtu ? fmt::format("link set dev {} up mtu {}\n", n.device, *n.mtu)
                              : fmt::format("link set dev {} up\n", n.device);
    if (n.address4) lines += fmt::format("addr add {} dev {}\n", n.address4->host_route().to_string(), n.device);
    if (n.address6) lines += fmt::format("addr add {} dev {}\n", n.address6->to_string(), n.device);
    return succeeded(run_ip(access, {"-force", "-batch", "-"}, std::move(lines)));
}

// Why a name server cannot be asked through the tunnel alone, or nothing.
std::optional<std::string_view> not_through_the_tunnel(const text::IpAddress& a, const HandedNetwork& n,
                                                       const std::vector<InterfaceAddress>& own) {
    const auto& b = a.bytes;
    if (std::find(n.servers.begin(), n.servers.end(), a) != n.servers.end()) return "the VPN server's own address";
    for (const auto& i : own) {
        if (i.address.address == a) return "an address of this machine";
        if (i.address.broadcast() == a) return "a broadcast address";
    }
    if (a.is_v4()) {
        if (b[0] == 127) return "a loopback address";
        if (b[0] == 169 && b[1] == 254) return "a link-local address";
        if (b[0] >= 224 && b[0] <= 239) return "a multicast address";
        if (a == text::IpAddress::v4(255, 255, 255, 255)) return "a broadcast address";
        if (b[0] == 0) return "an unspecified address";
        return std::nullopt;
    }
    const bool zero_to_10 = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; });
    if (zero_to_10 && b[10] == 0xff && b[11] == 0xff) return "an IPv4-mapped address";
    if (zero_to_10 && std::all_of(b.begin() + 10, b.begin() + 15, [](std::uint8_t x) { return x == 0; })) {
        if (b[15] == 1) return "a loopback address";
        if (b[15] == 0) return "an unspecified address";
    }
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return "a link-local address";
    if (b[0] == 0xff) return "a multicast address";
    return std::nullopt;
}

}  // namespace

std::vector<text::IpAddress> tunnel_name_servers(const HandedNetwork& n, const std::vector<InterfaceAddress>& machine) {
    std::vector<InterfaceAddress> own = machine;
    for (const auto& a : {n.address4, n.address6})
        if (a) own.push_back({n.device, *a});
    std::vector<text::IpAddress> out;
    std::size_t beyond = 0;
    for (const auto& a : n.dns) {
        if (std::find(out.begin(), out.end(), a) != out.end()) continue;
        if (auto why = not_through_the_tunnel(a, n, own)) {
            log_dns.warn("VPN: handed-over name server {} left out: {} is not asked through the tunnel",
                         a.to_string(), *why);
            continue;
        }
        if (out.size() == RESOLV_CONF_NAME_SERVERS) {
            ++beyond;
            continue;
        }
        out.push_back(a);
    }
    if (beyond)
        log_dns.warn("VPN: {} handed-over name server(s) beyond the {} the resolver reads left out", beyond,
                     RESOLV_CONF_NAME_SERVERS);
    return out;
}

namespace {

// The machine's default route of each family, IPv4 first; the tunnel's own
// left out.
using Gateways = std::array<std::optional<LinuxGateway>, 2>;

Gateways default_gateways(const HandedNetwork& n, const SystemAccess& access) {
    Gateways gw;
    for (int v6 = 0; v6 < 2; ++v6) gw[v6] = linux_default_gateway(access, n.device, std::nullopt, v6 == 1);
    log_routing.info("VPN: handed-over routing \xe2\x80\x94 dev={} gw4={} gw6={} servers={} all4={} all6={} "
                     "tunnel={} around={} dns={} domains={}",
                     n.device, gateway_text(gw[0]), gateway_text(gw[1]), n.servers.size(),
                     n.all_v4, n.all_v6, n.into_tunnel.size(), n.around_tunnel.size(), n.dns.size(),
                     n.domains.size());
    return gw;
}

// The servers keep the way they are reached now; one directly attached
// needs no route. Their host routes.
std::vector<text::IpPrefix> route_to_servers(const HandedNetwork& n, const SystemAccess& access, const Gateways& gw,
                                           ChangeList& step) {
    std::vector<text::IpPrefix> hosts;
    for (const auto& s : n.servers) {
        std::optional<LinuxGateway> path = gw[s.is_v6() ? 1 : 0];
        if (!path) {
            path = linux_route_to(access, s);
            if (!path || !path->gateway || path->dev == n.device) continue;
        }
        step.apply(linux_routes_through({text::IpPrefix::host(s)}, *path), "to the server");
        hosts.push_back(text::IpPrefix::host(s));
    }
    return hosts;
}

void route_around_tunnel(const HandedNetwork& n, const Gateways& gw, const std::vector<text::IpPrefix>& server_hosts,
                         ChangeList& step) {
    for (int v6 = 0; v6 < 2; ++v6) {
        std::vector<text::IpPrefix> around;
        for (const auto& p : n.around_tunnel)
            if (p.network.is_v6() == (v6 == 1)) around.push_back(p);
        around = unique(std::move(around), server_hosts);
        if (around.empty()) continue;
        if (!gw[v6]) {
            log_routing.warn("VPN: no IPv{} default gateway \xe2\x80\x94 {} route(s) around the tunnel not added",
                             v6 ? 6 : 4, around.size());
            continue;
        }
        step.apply(linux_routes_through(around, *gw[v6]), "around the tunnel");
    }
}

// A name server's way into the tunnel: the unreachable route under its
// host, among the destinations, and its route into the device, one of the
// routes into the tunnel or a host route of its own.
struct NameServerRoutes {
    text::IpAddress server;
    std::size_t fallback = 0;  // in the destinations
    bool own_route = false;    // a host route of its own, not one of the routes into the tunnel
    std::size_t route = 0;     // in that list
};

struct TunnelRoutes {
    // Of the routes into the tunnel, then of the name servers' own.
    std::vector<text::IpPrefix> destinations;
    bool wanted = false;  // routes into the tunnel were wanted
    bool in = false;      // and one of them went in
    // The name servers whose routes went in.
    std::vector<text::IpAddress> name_servers;
};

// The routes into the tunnel and each name server's (none of its own when a
// route into the tunnel is that already), each above an unreachable route
// that outlasts the device.
TunnelRoutes route_into_tunnel(const HandedNetwork& n, const std::vector<text::IpPrefix>& server_hosts,
                               const std::vector<InterfaceAddress>& machine, ChangeList& step) {
    TunnelRoutes out;
    const auto wanted = into_the_tunnel(n, server_hosts);
    std::vector<text::IpPrefix> hosts;
    std::vector<NameServerRoutes> name_servers;
    for (const auto& a : tunnel_name_servers(n, machine)) {
        NameServerRoutes ns{a};
        if (auto at = std::find(wanted.begin(), wanted.end(), text::IpPrefix::host(a)); at != wanted.end()) {
            ns.route = ns.fallback = static_cast<std::size_t>(at - wanted.begin());
        } else {
            ns.own_route = true;
            ns.route = hosts.size();
            ns.fallback = wanted.size() + hosts.size();
            hosts.push_back(text::IpPrefix::host(a));
        }
        name_servers.push_back(ns);
    }
    out.destinations = wanted;
    out.destinations.insert(out.destinations.end(), hosts.begin(), hosts.end());
    const auto held =
        step.apply(linux_unreachable_routes(out.destinations, TUNNEL_FALLBACK_METRIC), "under the tunnel's routes");
    const auto went = step.apply(linux_routes_into(wanted, n.device), "into the tunnel");
    const auto routed = step.apply(linux_routes_into(hosts, n.device), "to the name servers");
    auto went_in = [](const std::vector<bool>& took, std::size_t i) { return i < took.size() && took[i]; };
    for (const auto& ns : name_servers) {
        if (went_in(held, ns.fallback) && went_in(ns.own_route ? routed : went, ns.route))
            out.name_servers.push_back(ns.server);
        else if (!step.stopped())
            log_dns.warn("VPN: handed-over name server {} left out: its routes did not go in", ns.server.to_string());
    }
    out.wanted = !wanted.empty();
    out.in = std::find(went.begin(), went.end(), true) != went.end();
    return out;
}

// The tunnel's name servers into resolv.conf: over the DNS a replaced set
// left in force (`taken`), or set anew; its undo goes first. With none,
// the machine's own stay, or are put back.
std::shared_ptr<std::optional<DnsInForce>> place_dns(const DnsSettings& settings, const DnsOverride& dns,
                                                     std::optional<DnsInForce> taken, ChangeList& step) {
    auto in_force = std::make_shared<std::optional<DnsInForce>>();
    if (taken) {
        if (step.stopped())
            taken->put_back.run();
        else if (taken->rewrite(settings))
            *in_force = std::move(taken);
    } else if (!settings.servers.empty() && dns && !step.halt()) {
        *in_force = dns(settings);
    }
    if (*in_force)
        step.push(UndoAction([in_force] {
            if (auto set = std::exchange(*in_force, std::nullopt)) set->put_back.run();
        }));
    return in_force;
}

HandedOutcome set_up_network(const HandedNetwork& n, const HandedNetworkSystem& system, const HaltCheck& halted,
                             const std::vector<InterfaceAddress>& machine, std::optional<DnsInForce> taken) {
    HandedOutcome out;
    ChangeList step(system.access, linux_route_program(), halted);
    if (n.set_up_device && !step.halt() && !set_up_device(n, system.access)) {
        // None of the network went in, so none of its name servers either.
        if (taken) taken->put_back.run();
        out.error = fmt::format("{}: could not set up the tunnel device {}", TUNNEL_ROUTES_FAILED, n.device);
        return out;
    }
    const auto gateways = default_gateways(n, system.access);
    const auto server_hosts = route_to_servers(n, system.access, gateways, step);
    route_around_tunnel(n, gateways, server_hosts, step);
    auto routes = route_into_tunnel(n, server_hosts, machine, step);
    out.destinations = std::move(routes.destinations);
    DnsSettings settings;
    settings.servers = std::move(routes.name_servers);
    settings.domains = n.domains;
    settings.ipv6 = true;
    out.dns = place_dns(settings, system.dns, std::move(taken), step);
    out.undo = step.finish();
    if (step.stopped())
        out.error = step.stopped()->message;
    else if (routes.wanted && !routes.in)
        out.error = fmt::format("{}: every route into the tunnel was refused", TUNNEL_ROUTES_FAILED);
    return out;
}

std::vector<InterfaceAddress> machine_now(const HandedNetworkSystem& system) {
    return system.machine ? system.machine() : std::vector<InterfaceAddress>();
}

}  // namespace

HandedOutcome set_up_handed_network(const HandedNetwork& n, const HandedNetworkSystem& system,
                                    const HaltCheck& halted) {
    return set_up_network(n, system, halted, machine_now(system), std::nullopt);
}

HandedOutcome replace_handed_network(HandedOutcome in_place, const HandedNetwork& network,
                                     const HandedNetworkSystem& system) {
    const auto machine = machine_now(system);
    std::vector<text::IpPrefix> servers;
    for (const auto& s : network.servers) servers.push_back(text::IpPrefix::host(s));
    auto holding = in_place.destinations;
    for (auto& p : unique(into_the_tunnel(network, servers), in_place.destinations)) holding.push_back(std::move(p));
    ChangeList hold(system.access, linux_route_program(), nullptr);
    (void)hold.apply(linux_unreachable_routes(holding, TUNNEL_HOLD_METRIC), "held while the tunnel's network changes");
    // resolv.conf keeps the old set's name servers, held with the rest, until
    // the new set writes its own in their place: the old set's undo leaves it.
    std::optional<DnsInForce> taken;
    if (in_place.dns) taken = std::exchange(*in_place.dns, std::nullopt);
    // Routes through the device the kernel took with the old one: their
    // removal fails, which passes.
    if (in_place.undo) in_place.undo->run();
    auto out = set_up_network(network, system, nullptr, machine, std::move(taken));
    hold.finish().run();
    return out;
}

}  // namespace qirv::vpn::in_process
