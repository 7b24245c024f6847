/*
 * Steers traffic into or around a VPN tunnel by running the system's own route tools, and returns
 * the steps that undo it. An install function waits for the adapter, then looks up the default
 * gateway and the tunnel's interface index; when either is missing it warns and returns nullopt
 * before a route is touched. The findings go into a Windows or Linux RouteCommands object, which
 * builds command lines but runs none. install_with runs them in one shared order through a
 * ChangeList, with the server's own route first, so that the tunnel's packets still leave by the
 * old gateway once the wide routes are in.
 */
#include "vpn/in_process/routing.h"

#include "core/log.h"
#include "text/utf8.h"
#include "vpn/parser.h"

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

// A failed run gives empty text. The parsers find nothing in it, so a command that could not run
// ends in the same nullopt as output without a match.
std::string stdout_text(const Result<platform::ProcessOutput>& r) {
    return r ? text::to_utf8_lossy(r->stdout_bytes) : std::string();
}

// One route: the command that adds it and the one that takes it away again.
struct RouteChange {
    std::string program;
    Args add;
    Args del;
};

// How one system writes the routes of the sequence, once its gateway and
// the tunnel interface are known.
class RouteCommands {
public:
    virtual ~RouteCommands() = default;
    virtual std::string_view os() const = 0;
    // The info record on the discovered values.
    virtual std::string describe() const = 0;
    // nullopt means that this server needs no route of its own; install_with then goes on without
    // one.
    virtual std::optional<RouteChange> server_route(const text::IpAddress& endpoint) const = 0;
    virtual std::vector<RouteChange> half_defaults() const = 0;
    // nullopt here and from tunnel_route means a malformed CIDR, which apply_rules logs and skips.
    virtual std::optional<RouteChange> bypass_route(std::string_view cidr) const = 0;
    virtual std::optional<RouteChange> tunnel_route(std::string_view cidr) const = 0;
    // Halves for the same reason as in half_defaults: a /1 wins over the ::/0 default without
    // replacing it.
    virtual std::vector<RouteChange> ipv6_blackhole() const = 0;
    virtual const std::string& gateway() const = 0;
};

// Records the undo of every change that took effect: a route that was
// there before (its add failed) is never deleted later.
class ChangeList {
public:
    explicit ChangeList(const SystemSteps& steps) : steps_(steps) {}

    // Adds the routes; one undo step takes away those that were added, then
    // writes `record`. Yields how many were added.
    std::size_t apply(std::vector<RouteChange> changes, std::string record = {}) {
        std::vector<RouteChange> added;
        // The command gets a copy of c.add, so c is still whole when it moves into the undo list.
        for (auto& c : changes)
            if (succeeded(run(steps_, c.program, c.add))) added.push_back(std::move(c));
        // Counted before the lambda below takes the vector by move.
        const std::size_t n = added.size();
        // With nothing added there is no undo step and so no record either: if both half defaults
        // fail, teardown does not claim that routes were restored.
        if (n == 0) return 0;
        // Everything is captured by value, the steps included, because the undo runs after the
        // install call and its ChangeList are gone.
        undo_.push_back(UndoAction([steps = steps_, added = std::move(added), record = std::move(record)] {
            // The result is dropped on purpose: one delete that fails, say because the route went
            // away with its adapter, must not keep the next from running.
            for (const auto& c : added) (void)run(steps, c.program, c.del);
            if (!record.empty()) log_routing.info("{}", record);
        }));
        return n;
    }

    void push(UndoAction action) { undo_.push_back(std::move(action)); }
    // Call it last: it moves the collected steps out of the list.
    UndoAction finish() { return UndoAction::list(std::move(undo_)); }

private:
    // A reference is enough here, since the list lives no longer than the install call.
    const SystemSteps& steps_;
    std::vector<UndoAction> undo_;
};

// Each CIDR is applied on its own and gets its own undo step, so a malformed rule or a failed add
// does not stop the rules after it.
void apply_rules(ChangeList& changes, const std::vector<std::string>& cidrs, std::string_view kind,
                 const std::function<std::optional<RouteChange>(std::string_view)>& route) {
    for (const std::string& cidr : cidrs) {
        auto change = route(cidr);
        if (!change) {
            log_routing.warn("VPN: skipping malformed {} CIDR '{}'", kind, cidr);
            continue;
        }
        changes.apply({std::move(*change)});
    }
}

// The sequence both systems share, after discovery.
UndoAction install_with(const RoutingRequest& request, const SystemSteps& steps, const AppSplitStep& app_split,
                        const RouteCommands& commands) {
    const SplitPlan& plan = request.plan;
    log_routing.info("{}", commands.describe());
    ChangeList changes(steps);
    // Needed in include mode too: a tunnel rule that covers the server's address would otherwise
    // send the tunnel's own packets into the tunnel.
    if (auto server = commands.server_route(request.endpoint)) changes.apply({std::move(*server)});

    if (plan.tunnel_by_default) {
        changes.apply(commands.half_defaults(), fmt::format("VPN: {} routes restored", commands.os()));
        apply_rules(changes, plan.bypass_v4, "bypass", [&](std::string_view c) { return commands.bypass_route(c); });
        // The blackhole would also swallow the packets to an IPv6 server, so it is laid for an
        // IPv4 server only.
        if (request.endpoint.is_v4()) {
            auto blackhole = commands.ipv6_blackhole();
            // Read before the vector is moved away. If one of the two halves fails, the other
            // stays in place and is still undone later; just the success line is left out.
            const std::size_t wanted = blackhole.size();
            // Half a blackhole is no leak protection, so it is not reported as one.
            if (changes.apply(std::move(blackhole), "VPN: IPv6 blackhole removed") == wanted)
                log_routing.info("VPN: IPv6 egress blackholed (leak protection)");
            if (!plan.bypass_v6.empty())
                log_routing.warn(
                    "VPN: {} IPv6 bypass rule(s) not applied on {} — v6 stays blackholed (use OpenVPN/OpenConnect for "
                    "IPv6 split)",
                    plan.bypass_v6.size(), commands.os());
        }
    } else {
        // Include mode leaves the default route alone, so what no rule names keeps using the old
        // gateway.
        apply_rules(changes, plan.tunnel_v4, "tunnel", [&](std::string_view c) { return commands.tunnel_route(c); });
    }

    if (app_split) {
        AppSplitInput input{request.tun_name, plan.apps, commands.gateway(), plan.tunnel_by_default};
        // Comes after the routes, and its undo joins the same list. An empty result means there is
        // nothing to undo and does not fail the install.
        if (auto filters = app_split(input)) changes.push(std::move(*filters));
    }
    return changes.finish();
}

void warn_ipv6_tunnel_rules(const SplitPlan& plan) {
    if (!plan.tunnel_v6.empty())
        log_routing.warn(
            "VPN: {} IPv6 tunnel rule(s) ignored — the WireGuard/Shadowsocks TUN is IPv4-only; use OpenVPN/OpenConnect "
            "for IPv6 split",
            plan.tunnel_v6.size());
}

void start(const SplitPlan& plan, const SystemSteps& steps) {
    warn_ipv6_tunnel_rules(plan);
    steps.sleep(ADAPTER_SETTLE);
}

// Where the system can say when the device is up, the bring-up goes on as
// soon as it is, within the same bound as the fixed pause.
void start_when_up(const SplitPlan& plan, const SystemSteps& steps, std::string_view device) {
    // Without a device_up step the fixed pause is used; start writes the IPv6 warning itself, so
    // it appears once on either path.
    if (!steps.device_up) return start(plan, steps);
    warn_ipv6_tunnel_rules(plan);
    constexpr auto LOOK_EVERY = 5ms;
    // At most 100 sleeps of 5 ms, 500 ms in all, with one last look after the final sleep. The
    // count adds up the pauses asked for, not clock time. A device that is still down does not
    // stop the bring-up here; the interface lookup comes later.
    for (auto waited = 0ms; !steps.device_up(device) && waited < ADAPTER_SETTLE; waited += LOOK_EVERY)
        steps.sleep(LOOK_EVERY);
}

std::optional<UndoAction> no_gateway() {
    log_routing.warn("VPN: could not detect default gateway; skipping routing");
    return std::nullopt;
}

std::optional<UndoAction> no_interface(const std::string& name) {
    log_routing.warn("VPN: could not resolve interface index for '{}'; skipping routing", name);
    return std::nullopt;
}

// The log's word for the mode: "exclude" when everything but the bypass rules is tunnelled,
// "include" when just the tunnel rules are.
std::string_view mode_text(const SplitPlan& plan) { return plan.tunnel_by_default ? "exclude" : "include"; }

// --- route.exe and netsh ---

class WindowsRoutes final : public RouteCommands {
public:
    // Keeps a reference to the request, so the object must not outlive it. The index and the
    // tunnel address are turned into text once because several commands repeat them.
    WindowsRoutes(const RoutingRequest& r, std::string gateway, std::uint32_t index)
        : request_(r), gateway_(std::move(gateway)), index_(index), if_index_(std::to_string(index)),
          tun_ip_(r.tun_ip.to_string()) {}

    std::string_view os() const override { return "Windows"; }
    const std::string& gateway() const override { return gateway_; }
    std::string describe() const override {
        const SplitPlan& plan = request_.plan;
        return fmt::format(
            "VPN: Windows routing — gw={} endpoint={} iface={} ifIdx={} tunIp={} mode={} bypass={} tunnel={}",
            gateway_, request_.endpoint.to_string(), request_.tun_name, index_, tun_ip_, mode_text(plan),
            plan.bypass_v4.size(), plan.tunnel_v4.size());
    }
    std::optional<RouteChange> server_route(const text::IpAddress& endpoint) const override {
        const std::string ep = endpoint.to_string();
        // The full mask makes this a route to one host, which wins over the half defaults and over
        // wider tunnel rules.
        return RouteChange{"route", {"add", ep, "MASK", "255.255.255.255", gateway_, "METRIC", "1"}, {"delete", ep}};
    }
    std::vector<RouteChange> half_defaults() const override {
        std::vector<RouteChange> out;
        for (const char* half : {"0.0.0.0", "128.0.0.0"})
            out.push_back({"route",
                           {"add", half, "MASK", "128.0.0.0", tun_ip_, "METRIC", "1", "IF", if_index_},
                           {"delete", half, "MASK", "128.0.0.0"}});
        return out;
    }
    std::optional<RouteChange> bypass_route(std::string_view cidr) const override {
        auto a = cidr_to_route_args(cidr);
        if (!a) return std::nullopt;
        return RouteChange{"route",
                           {"add", a->network, "MASK", a->mask, gateway_, "METRIC", "1"},
                           {"delete", a->network, "MASK", a->mask}};
    }
    std::optional<RouteChange> tunnel_route(std::string_view cidr) const override {
        auto a = cidr_to_route_args(cidr);
        if (!a) return std::nullopt;
        return RouteChange{"route",
                           {"add", a->network, "MASK", a->mask, tun_ip_, "METRIC", "1", "IF", if_index_},
                           {"delete", a->network, "MASK", a->mask}};
    }
    // The two halves of the IPv6 space on the loopback interface (index 1),
    // until the next restart.
    std::vector<RouteChange> ipv6_blackhole() const override {
        std::vector<RouteChange> out;
        for (const char* half : {"::/1", "8000::/1"})
            out.push_back({"netsh",
                           {"interface", "ipv6", "add", "route", half, "interface=1", "store=active"},
                           {"interface", "ipv6", "delete", "route", half, "interface=1"}});
        return out;
    }

private:
    const RoutingRequest& request_;
    std::string gateway_;
    std::uint32_t index_;
    std::string if_index_;
    std::string tun_ip_;
};

// --- ip ---

// `ip route` wants the network without host bits: 10.1.2.3/8 is 10.0.0.0/8.
std::optional<std::string> linux_network(std::string_view cidr) {
    auto args = cidr_to_route_args(cidr);
    if (!args) return std::nullopt;
    // cidr_to_route_args has parsed the one text and formatted the other from an address, so both
    // parse again and value() has something to give.
    auto net = text::parse_ip(args->network).value();
    auto mask = text::parse_ip(args->mask).value();
    for (int i = 0; i < 4; ++i) net.bytes[i] &= mask.bytes[i];
    return net.to_string() + std::string(cidr.substr(cidr.find('/')));
}

class LinuxRoutes final : public RouteCommands {
public:
    LinuxRoutes(const RoutingRequest& r, LinuxGateway gateway, std::uint32_t index)
        : request_(r), gw_(std::move(gateway)), index_(index) {}

    std::string_view os() const override { return "Linux"; }
    const std::string& gateway() const override { return gw_.gateway; }
    std::string describe() const override {
        const SplitPlan& plan = request_.plan;
        return fmt::format(
            "VPN: Linux routing — gw={} dev={} endpoint={} iface={} ifIdx={} tunIp={} mode={} bypass={} tunnel={}",
            gw_.gateway, gw_.dev, request_.endpoint.to_string(), request_.tun_name, index_,
            request_.tun_ip.to_string(), mode_text(plan), plan.bypass_v4.size(), plan.tunnel_v4.size());
    }
    // An IPv6 server is reached over the IPv6 routes, which stay as they are.
    std::optional<RouteChange> server_route(const text::IpAddress& endpoint) const override {
        if (!endpoint.is_v4()) return std::nullopt;
        return via_gateway(endpoint.to_string() + "/32");
    }
    std::vector<RouteChange> half_defaults() const override {
        return {through_tunnel("0.0.0.0/1"), through_tunnel("128.0.0.0/1")};
    }
    std::optional<RouteChange> bypass_route(std::string_view cidr) const override {
        auto net = linux_network(cidr);
        if (!net) return std::nullopt;
        return via_gateway(*net);
    }
    std::optional<RouteChange> tunnel_route(std::string_view cidr) const override {
        auto net = linux_network(cidr);
        if (!net) return std::nullopt;
        return through_tunnel(*net);
    }
    std::vector<RouteChange> ipv6_blackhole() const override {
        // A blackhole route drops packets in the kernel and needs no device, so no interface is
        // named.
        std::vector<RouteChange> out;
        for (const char* half : {"::/1", "8000::/1"})
            out.push_back({"ip", {"-6", "route", "add", "blackhole", half}, {"-6", "route", "del", "blackhole", half}});
        return out;
    }

private:
    // The add and the delete differ in their verb alone. The delete thus names the gateway and
    // device too, and does not take away another route to the same network.
    static RouteChange v4(Args route) {
        Args add = {"-4", "route", "add"};
        Args del = {"-4", "route", "del"};
        add.insert(add.end(), route.begin(), route.end());
        del.insert(del.end(), route.begin(), route.end());
        return {"ip", std::move(add), std::move(del)};
    }
    RouteChange via_gateway(const std::string& net) const { return v4({net, "via", gw_.gateway, "dev", gw_.dev}); }
    // No "via": the tunnel device takes the packets itself, so there is no next hop to name.
    RouteChange through_tunnel(const std::string& net) const { return v4({net, "dev", request_.tun_name}); }

    const RoutingRequest& request_;
    LinuxGateway gw_;
    // Used for the log line alone; the ip commands name the device.
    std::uint32_t index_;
};

}  // namespace

// Splits "network/prefix" into the network and a dotted mask. The network comes back as written,
// host bits included. A missing slash, a network that is not IPv4, or a prefix that is no number
// or above 32 gives nullopt.
std::optional<RouteArgs> cidr_to_route_args(std::string_view cidr) {
    const auto slash = cidr.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view network = cidr.substr(0, slash);
    auto ip = text::parse_ip(network);
    if (!ip || !ip->is_v4()) return std::nullopt;
    auto prefix = parse_u32_decimal(cidr.substr(slash + 1));
    if (!prefix || *prefix > 32) return std::nullopt;
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. For /20 the
    // shift is 12, giving 0xfffff000, or 255.255.240.0.
    const std::uint32_t mask = *prefix == 0 ? 0 : 0xffffffffu << (32 - *prefix);
    auto mask_ip = text::IpAddress::v4(static_cast<std::uint8_t>(mask >> 24), static_cast<std::uint8_t>(mask >> 16),
                                       static_cast<std::uint8_t>(mask >> 8), static_cast<std::uint8_t>(mask));
    return RouteArgs{std::string(network), mask_ip.to_string()};
}

// Picks the IPv4 default route with the lowest metric from the output of "route print", whose
// columns are destination, mask, gateway, interface address and metric.
std::optional<std::string> find_default_gateway(std::string_view route_print, std::string_view tun_ip) {
    std::optional<std::string> best;
    std::uint32_t best_metric = 0;
    for (std::string_view line : split_lines(route_print)) {
        const auto t = split_fields(line);
        // Headers and routes to other networks fall out here, as do rows with fewer than five
        // columns.
        if (t.size() < 5 || t[0] != "0.0.0.0" || t[1] != "0.0.0.0") continue;
        auto gw = text::parse_ip(t[2]);
        // A route without a next hop shows a word such as "On-link" in this column, which does not
        // parse as an address.
        if (!gw || !gw->is_v4()) continue;
        // The tunnel's own default route must not be chosen, or the server's route would lead back
        // into the tunnel.
        if (t[3] == tun_ip || t[2] == tun_ip) continue;
        // An unreadable metric counts as the highest, so such a row gives way to one with a
        // smaller number.
        const std::uint32_t metric = parse_u32_decimal(t[4]).value_or(std::numeric_limits<std::uint32_t>::max());
        // Strictly less, so of two rows with equal metrics the first stays.
        if (!best || metric < best_metric) {
            best = std::string(t[2]);
            best_metric = metric;
        }
    }
    return best;
}

// Finds an adapter by name in netsh's table, whose columns are index, metric, MTU, state and name.
std::optional<std::uint32_t> find_interface_index(std::string_view netsh_interfaces, std::string_view name) {
    for (std::string_view raw : split_lines(netsh_interfaces)) {
        const std::string_view line = text::trim_white_space(raw);
        if (line.empty()) continue;
        if (line.size() >= 3 && (line.substr(0, 3) == "Idx" || line.substr(0, 3) == "---")) continue;
        const auto t = split_fields(line);
        if (t.size() < 5) continue;
        auto index = parse_u32_decimal(t[0]);
        // Also drops header rows that the test above does not know, as long as their first field
        // is no number.
        if (!index) continue;
        std::string listed;
        // The name is the last column and may contain spaces, so its fields are joined again: "12
        // 25 1500 connected Local Area Connection" has seven fields, and fields 4 to 6 give "Local
        // Area Connection".
        for (std::size_t i = 4; i < t.size(); ++i) {
            if (i > 4) listed += ' ';
            listed += t[i];
        }
        if (equals_ignoring_ascii_case(listed, name)) return index;
    }
    return std::nullopt;
}

std::optional<LinuxGateway> find_linux_default_gateway(std::string_view ip_json, std::string_view tun_name,
                                                       std::string_view tun_ip) {
    // With exceptions off, text that is no JSON, the empty text of a failed command included,
    // gives a value that is not an array and so ends in nullopt.
    const auto routes = nlohmann::json::parse(ip_json, nullptr, /*allow_exceptions=*/false);
    if (!routes.is_array()) return std::nullopt;
    std::optional<LinuxGateway> best;
    std::uint64_t best_metric = 0;
    for (const auto& r : routes) {
        if (!r.is_object() || r.value("dst", std::string()) != "default") continue;
        const auto gw = r.find("gateway");
        const auto dev = r.find("dev");
        // A default route without a gateway, such as that of a point-to-point link, has no next
        // hop for "via", so it is passed over.
        if (gw == r.end() || !gw->is_string() || dev == r.end() || !dev->is_string()) continue;
        const std::string gw_text = gw->get<std::string>();
        auto ip = text::parse_ip(gw_text);
        if (!ip || !ip->is_v4()) continue;
        // Skips the tunnel's own default route, known by its device or by its gateway address.
        if (dev->get<std::string>() == tun_name || gw_text == tun_ip) continue;
        // No metric in the output means metric 0.
        std::uint64_t metric = 0;
        if (auto m = r.find("metric"); m != r.end() && m->is_number_unsigned()) metric = m->get<std::uint64_t>();
        // The lowest metric wins, and the first route does among equals. best_metric means nothing
        // until best is set, hence the test on best first.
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
        // The range is checked before the cast, so a larger number is treated as not found and not
        // cut down to a wrong index.
        if (auto i = l.find("ifindex"); i != l.end() && i->is_number_unsigned() && i->get<std::uint64_t>() <= 0xffffffffu)
            return static_cast<std::uint32_t>(i->get<std::uint64_t>());
    }
    return std::nullopt;
}

std::optional<UndoAction> install_windows_routing(const RoutingRequest& request, const SystemSteps& steps,
                                                  const AppSplitStep& app_split) {
    start(request.plan, steps);
    auto gateway = find_default_gateway(stdout_text(run(steps, "route", {"print", "-4", "0.0.0.0"})),
                                        request.tun_ip.to_string());
    if (!gateway) return no_gateway();
    auto index = find_interface_index(stdout_text(run(steps, "netsh", {"interface", "ipv4", "show", "interfaces"})),
                                      request.tun_name);
    if (!index) return no_interface(request.tun_name);
    // The temporary refers to the request and lives until install_with returns; the undo steps for
    // the routes hold their own copies of the commands.
    return install_with(request, steps, app_split, WindowsRoutes(request, *gateway, *index));
}

std::optional<UndoAction> install_linux_routing(const RoutingRequest& request, const SystemSteps& steps,
                                                const AppSplitStep& app_split) {
    start_when_up(request.plan, steps, request.tun_name);
    const std::string& dev = request.tun_name;
    auto gateway = find_linux_default_gateway(stdout_text(run(steps, "ip", {"-j", "-4", "route", "show", "default"})),
                                              dev, request.tun_ip.to_string());
    if (!gateway) return no_gateway();
    auto index = find_linux_interface_index(stdout_text(run(steps, "ip", {"-j", "link", "show", "dev", dev})), dev);
    // The routes do not use the index, but a device that ip does not list stops the install here,
    // before the first change.
    if (!index) return no_interface(dev);
    return install_with(request, steps, app_split, LinuxRoutes(request, *gateway, *index));
}

}  // namespace qirv::vpn::in_process
