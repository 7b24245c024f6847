#include "vpn/in_process/routing.h"

#include "core/log.h"
#include "text/utf8.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace qirv::vpn::in_process {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

const log::Target log_routing{"qirv_lib::vpn::in_process::routing"};

// The pause lets a freshly created adapter show up in the route table.
constexpr auto ADAPTER_SETTLE = 500ms;

Result<platform::ProcessOutput> run(const SystemSteps& steps, std::string_view name, Args args) {
    return run_system_command(steps, log_routing, "VPN: ", name, std::move(args));
}

bool run_ok(const SystemSteps& steps, std::string_view name, Args args) {
    return succeeded(run(steps, name, std::move(args)));
}

// Undo steps run through the same logging; their failures are only logged.
void run_all(const SystemSteps& steps, std::string_view name, const std::vector<Args>& commands) {
    for (const Args& a : commands) (void)run(steps, name, a);
}

std::string stdout_text(const Result<platform::ProcessOutput>& r) {
    return r ? text::to_utf8_lossy(r->stdout_bytes) : std::string();
}

std::string_view mode_text(const SplitPlan& plan) { return plan.tunnel_by_default ? "exclude" : "include"; }

void warn_ipv6_tunnel_rules(const SplitPlan& plan) {
    if (!plan.tunnel_v6.empty())
        log_routing.warn(
            "VPN: {} IPv6 tunnel rule(s) ignored — the WireGuard/Shadowsocks TUN is IPv4-only; use OpenVPN/OpenConnect "
            "for IPv6 split",
            plan.tunnel_v6.size());
}

// The commands of one undo step whose adds succeeded, and an optional record
// after them.
UndoAction undo_commands(SystemSteps steps, std::string name, std::vector<Args> commands, std::string record = {}) {
    return UndoAction([steps = std::move(steps), name = std::move(name), commands = std::move(commands),
                       record = std::move(record)] {
        run_all(steps, name, commands);
        if (!record.empty()) log_routing.info("{}", record);
    });
}

}  // namespace

std::optional<RouteArgs> cidr_to_route_args(std::string_view cidr) {
    const auto slash = cidr.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view network = cidr.substr(0, slash);
    auto ip = text::parse_ip(network);
    if (!ip || !ip->is_v4()) return std::nullopt;
    auto prefix = parse_u32(cidr.substr(slash + 1));
    if (!prefix || *prefix > 32) return std::nullopt;
    const std::uint32_t mask = *prefix == 0 ? 0 : 0xffffffffu << (32 - *prefix);
    auto mask_ip = text::IpAddress::v4(static_cast<std::uint8_t>(mask >> 24), static_cast<std::uint8_t>(mask >> 16),
                                       static_cast<std::uint8_t>(mask >> 8), static_cast<std::uint8_t>(mask));
    return RouteArgs{std::string(network), mask_ip.to_string()};
}

std::optional<std::string> find_default_gateway(std::string_view route_print, std::string_view tun_ip) {
    std::optional<std::string> best;
    std::uint32_t best_metric = 0;
    for (std::string_view line : split_lines(route_print)) {
        const auto t = split_fields(line);
        if (t.size() < 5 || t[0] != "0.0.0.0" || t[1] != "0.0.0.0") continue;
        auto gw = text::parse_ip(t[2]);
        if (!gw || !gw->is_v4()) continue;
        if (t[3] == tun_ip || t[2] == tun_ip) continue;
        const std::uint32_t metric = parse_u32(t[4]).value_or(std::numeric_limits<std::uint32_t>::max());
        if (!best || metric < best_metric) {
            best = std::string(t[2]);
            best_metric = metric;
        }
    }
    return best;
}

std::optional<std::uint32_t> find_interface_index(std::string_view netsh_interfaces, std::string_view name) {
    for (std::string_view raw : split_lines(netsh_interfaces)) {
        const std::string_view line = text::trim_white_space(raw);
        if (line.empty()) continue;
        if (line.size() >= 3 && (line.substr(0, 3) == "Idx" || line.substr(0, 3) == "---")) continue;
        const auto t = split_fields(line);
        if (t.size() < 5) continue;
        auto index = parse_u32(t[0]);
        if (!index) continue;
        std::string listed;
        for (std::size_t i = 4; i < t.size(); ++i) {
            if (i > 4) listed += ' ';
            listed += t[i];
        }
        if (equals_ignoring_ascii_case(listed, name)) return index;
    }
    return std::nullopt;
}

std::optional<UndoAction> install_windows_routing(const RoutingRequest& request, const SystemSteps& steps,
                                                  const AppSplitStep& app_split) {
    const SplitPlan& plan = request.plan;
    warn_ipv6_tunnel_rules(plan);
    steps.sleep(ADAPTER_SETTLE);
    const std::string endpoint = request.endpoint.to_string();
    const std::string tun_ip = request.tun_ip.to_string();

    auto gateway = find_default_gateway(stdout_text(run(steps, "route", {"print", "-4", "0.0.0.0"})), tun_ip);
    if (!gateway) {
        log_routing.warn("VPN: could not detect default gateway; skipping routing");
        return std::nullopt;
    }
    const std::string gw = *gateway;
    auto index = find_interface_index(stdout_text(run(steps, "netsh", {"interface", "ipv4", "show", "interfaces"})),
                                      request.tun_name);
    if (!index) {
        log_routing.warn("VPN: could not resolve interface index for '{}'; skipping routing", request.tun_name);
        return std::nullopt;
    }
    const std::string if_index = std::to_string(*index);
    log_routing.info(
        "VPN: Windows routing — gw={} endpoint={} iface={} ifIdx={} tunIp={} mode={} bypass={} tunnel={}", gw,
        endpoint, request.tun_name, *index, tun_ip, mode_text(plan), plan.bypass_v4.size(), plan.tunnel_v4.size());

    // A route that was there before (its add failed) is never deleted later.
    std::vector<UndoAction> undo;
    if (run_ok(steps, "route", {"add", endpoint, "MASK", "255.255.255.255", gw, "METRIC", "1"}))
        undo.push_back(undo_commands(steps, "route", {{"delete", endpoint}}));

    if (plan.tunnel_by_default) {
        std::vector<Args> deletes;
        for (const char* half : {"0.0.0.0", "128.0.0.0"})
            if (run_ok(steps, "route", {"add", half, "MASK", "128.0.0.0", tun_ip, "METRIC", "1", "IF", if_index}))
                deletes.push_back({"delete", half, "MASK", "128.0.0.0"});
        if (!deletes.empty())
            undo.push_back(undo_commands(steps, "route", std::move(deletes), "VPN: Windows routes restored"));

        for (const std::string& cidr : plan.bypass_v4) {
            auto args = cidr_to_route_args(cidr);
            if (!args) {
                log_routing.warn("VPN: skipping malformed bypass CIDR '{}'", cidr);
                continue;
            }
            if (run_ok(steps, "route", {"add", args->network, "MASK", args->mask, gw, "METRIC", "1"}))
                undo.push_back(undo_commands(steps, "route", {{"delete", args->network, "MASK", args->mask}}));
        }

        if (request.endpoint.is_v4()) {
            std::vector<Args> deletes6;
            for (const char* half : {"::/1", "8000::/1"})
                if (run_ok(steps, "netsh", {"interface", "ipv6", "add", "route", half, "interface=1", "store=active"}))
                    deletes6.push_back({"interface", "ipv6", "delete", "route", half, "interface=1"});
            if (deletes6.size() == 2) log_routing.info("VPN: IPv6 egress blackholed (leak protection)");
            if (!deletes6.empty())
                undo.push_back(undo_commands(steps, "netsh", std::move(deletes6), "VPN: IPv6 blackhole removed"));
            if (!plan.bypass_v6.empty())
                log_routing.warn(
                    "VPN: {} IPv6 bypass rule(s) not applied on Windows — v6 stays blackholed (use OpenVPN/OpenConnect "
                    "for IPv6 split)",
                    plan.bypass_v6.size());
        }
    } else {
        for (const std::string& cidr : plan.tunnel_v4) {
            auto args = cidr_to_route_args(cidr);
            if (!args) {
                log_routing.warn("VPN: skipping malformed tunnel CIDR '{}'", cidr);
                continue;
            }
            if (run_ok(steps, "route",
                       {"add", args->network, "MASK", args->mask, tun_ip, "METRIC", "1", "IF", if_index}))
                undo.push_back(undo_commands(steps, "route", {{"delete", args->network, "MASK", args->mask}}));
        }
    }

    if (app_split) {
        AppSplitInput input{request.tun_name, plan.apps, gw, plan.tunnel_by_default};
        if (auto filters = app_split(input)) undo.push_back(std::move(*filters));
    }
    return UndoAction::list(std::move(undo));
}

// --- Linux ---

std::optional<LinuxGateway> find_linux_default_gateway(std::string_view ip_json, std::string_view tun_name,
                                                       std::string_view tun_ip) {
    const auto routes = nlohmann::json::parse(ip_json, nullptr, /*allow_exceptions=*/false);
    if (!routes.is_array()) return std::nullopt;
    std::optional<LinuxGateway> best;
    std::uint64_t best_metric = 0;
    for (const auto& r : routes) {
        if (!r.is_object() || r.value("dst", std::string()) != "default") continue;
        const auto gw = r.find("gateway");
        const auto dev = r.find("dev");
        if (gw == r.end() || !gw->is_string() || dev == r.end() || !dev->is_string()) continue;
        const std::string gw_text = gw->get<std::string>();
        auto ip = text::parse_ip(gw_text);
        if (!ip || !ip->is_v4()) continue;
        if (dev->get<std::string>() == tun_name || gw_text == tun_ip) continue;
        // No metric in the output means metric 0.
        std::uint64_t metric = 0;
        if (auto m = r.find("metric"); m != r.end() && m->is_number_unsigned()) metric = m->get<std::uint64_t>();
        if (!best || metric < best_metric) {
            best = LinuxGateway{gw_text, dev->get<std::string>()};
            best_metric = metric;
        }
    }
    return best;
}

std::optional<std::uint32_t> find_linux_interface_index(std::string_view ip_json, std::string_view name) {
    const auto links = nlohmann::json::parse(ip_json, nullptr, /*allow_exceptions=*/false);
    if (!links.is_array()) return std::nullopt;
    for (const auto& l : links) {
        if (!l.is_object() || l.value("ifname", std::string()) != name) continue;
        if (auto i = l.find("ifindex"); i != l.end() && i->is_number_unsigned() && i->get<std::uint64_t>() <= 0xffffffffu)
            return static_cast<std::uint32_t>(i->get<std::uint64_t>());
    }
    return std::nullopt;
}

namespace {

// `ip route` wants the network without host bits: 10.1.2.3/8 is 10.0.0.0/8.
std::optional<std::string> linux_network(std::string_view cidr) {
    auto args = cidr_to_route_args(cidr);
    if (!args) return std::nullopt;
    auto net = text::parse_ip(args->network).value();
    auto mask = text::parse_ip(args->mask).value();
    for (int i = 0; i < 4; ++i) net.bytes[i] &= mask.bytes[i];
    return net.to_string() + std::string(cidr.substr(cidr.find('/')));
}

}  // namespace

std::optional<UndoAction> install_linux_routing(const RoutingRequest& request, const SystemSteps& steps,
                                                const AppSplitStep& app_split) {
    const SplitPlan& plan = request.plan;
    warn_ipv6_tunnel_rules(plan);
    steps.sleep(ADAPTER_SETTLE);
    const std::string endpoint = request.endpoint.to_string();
    const std::string tun_ip = request.tun_ip.to_string();
    const std::string& dev = request.tun_name;

    auto gateway = find_linux_default_gateway(stdout_text(run(steps, "ip", {"-j", "-4", "route", "show", "default"})),
                                              dev, tun_ip);
    if (!gateway) {
        log_routing.warn("VPN: could not detect default gateway; skipping routing");
        return std::nullopt;
    }
    auto index = find_linux_interface_index(stdout_text(run(steps, "ip", {"-j", "link", "show", "dev", dev})), dev);
    if (!index) {
        log_routing.warn("VPN: could not resolve interface index for '{}'; skipping routing", dev);
        return std::nullopt;
    }
    const std::string gw = gateway->gateway;
    const std::string gw_dev = gateway->dev;
    log_routing.info(
        "VPN: Linux routing — gw={} gwDev={} endpoint={} iface={} ifIdx={} tunIp={} mode={} bypass={} tunnel={}", gw,
        gw_dev, endpoint, dev, *index, tun_ip, mode_text(plan), plan.bypass_v4.size(), plan.tunnel_v4.size());

    std::vector<UndoAction> undo;
    auto add_v4 = [&](Args route) {
        Args add = {"-4", "route", "add"};
        add.insert(add.end(), route.begin(), route.end());
        if (!run_ok(steps, "ip", std::move(add))) return;
        Args del = {"-4", "route", "del"};
        del.insert(del.end(), route.begin(), route.end());
        undo.push_back(undo_commands(steps, "ip", {std::move(del)}));
    };

    // An IPv6 server is reached over the IPv6 routes, which stay as they are.
    if (request.endpoint.is_v4()) add_v4({endpoint + "/32", "via", gw, "dev", gw_dev});

    if (plan.tunnel_by_default) {
        std::vector<Args> deletes;
        for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"})
            if (run_ok(steps, "ip", {"-4", "route", "add", half, "dev", dev}))
                deletes.push_back({"-4", "route", "del", half, "dev", dev});
        if (!deletes.empty())
            undo.push_back(undo_commands(steps, "ip", std::move(deletes), "VPN: Linux routes restored"));

        for (const std::string& cidr : plan.bypass_v4) {
            auto net = linux_network(cidr);
            if (!net) {
                log_routing.warn("VPN: skipping malformed bypass CIDR '{}'", cidr);
                continue;
            }
            add_v4({*net, "via", gw, "dev", gw_dev});
        }

        if (request.endpoint.is_v4()) {
            std::vector<Args> deletes6;
            for (const char* half : {"::/1", "8000::/1"})
                if (run_ok(steps, "ip", {"-6", "route", "add", "blackhole", half}))
                    deletes6.push_back({"-6", "route", "del", "blackhole", half});
            if (deletes6.size() == 2) log_routing.info("VPN: IPv6 egress blackholed (leak protection)");
            if (!deletes6.empty())
                undo.push_back(undo_commands(steps, "ip", std::move(deletes6), "VPN: IPv6 blackhole removed"));
            if (!plan.bypass_v6.empty())
                log_routing.warn(
                    "VPN: {} IPv6 bypass rule(s) not applied — v6 stays blackholed (use OpenVPN/OpenConnect for IPv6 "
                    "split)",
                    plan.bypass_v6.size());
        }
    } else {
        for (const std::string& cidr : plan.tunnel_v4) {
            auto net = linux_network(cidr);
            if (!net) {
                log_routing.warn("VPN: skipping malformed tunnel CIDR '{}'", cidr);
                continue;
            }
            add_v4({*net, "dev", dev});
        }
    }

    if (app_split) {
        AppSplitInput input{request.tun_name, plan.apps, gw, plan.tunnel_by_default};
        if (auto filters = app_split(input)) undo.push_back(std::move(*filters));
    }
    return UndoAction::list(std::move(undo));
}

}  // namespace qirv::vpn::in_process
