/*
 * Sends traffic into or around a tunnel by running the system's own route programs, and hands back
 * what undoes it. Each system's installer reads the gateway and the interface index from command
 * output, wraps them in a RouteCommands and runs the one shared sequence, install_with. That
 * passes batches of routes to a ChangeList, which records a batch's removal for a crash before a
 * RouteProgram adds it, and then keeps an undo for it. Discovery has to come before the first
 * route, since the tunnel's routes would change its answers.
 */
#include "vpn/in_process/system/routing.h"

#include "core/log.h"
#include "text/ascii.h"
#include "text/decimal.h"
#include "text/utf8.h"
#include "vpn/in_process/system/crash_record.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace qirv::vpn::in_process {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

const log::Target log_routing{"qirv_lib::vpn::in_process::routing"};

// The pause lets a freshly created adapter show up in the route table.
constexpr auto ADAPTER_SETTLE = 500ms;

// The IPv4 default route's destination and netmask.
constexpr text::IpAddress ANY_V4 = text::IpAddress::v4(0, 0, 0, 0);

Result<platform::ProcessOutput> run(const SystemAccess& access, std::string_view name, Args args,
                                    std::optional<std::string> input = std::nullopt) {
    return run_system_command(access, log_routing, "VPN: ", name, std::move(args), std::move(input));
}

// A command that could not be run reads as empty text, in which the parsers find nothing. The exit
// code is not looked at.
std::string stdout_text(const Result<platform::ProcessOutput>& r) {
    return r ? text::to_utf8_lossy(r->stdout_bytes) : std::string();
}

// Joined by single spaces without quoting, so no argument may hold white space itself: "route",
// "add" becomes "route add".
std::string join_args(const Args& args) {
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
    return line;
}

// Runs one process for each route, so every route has its own result and a halt can take effect
// between two of them.
class WindowsRouteProgram final : public RouteProgram {
public:
    std::vector<bool> add(const SystemAccess& access, const std::vector<RouteChange>& changes,
                          const std::function<bool()>& halted) const override {
        std::vector<bool> took(changes.size(), false);
        for (std::size_t i = 0; i < changes.size(); ++i) {
            // The first route goes ahead without asking, as ChangeList::apply has just asked.
            // After a halt the remaining routes keep false and count as not added.
            if (i > 0 && halted()) break;
            took[i] = succeeded(run(access, changes[i].program, changes[i].add));
        }
        return took;
    }
    std::vector<RecordedCommand> removal(const std::vector<RouteChange>& changes) const override {
        std::vector<RecordedCommand> out;
        for (const auto& c : changes) out.push_back({c.program, c.del, std::nullopt});
        return out;
    }
    // The route.exe deletes name a destination but no gateway, so they could hit a route that was
    // there before. ChangeList::apply therefore undoes only the adds that succeeded.
    bool removes_only_ours() const override { return false; }
};

// Hands a whole batch to one ip process on its standard input, one route a line. With -force, ip
// goes on after a line that fails, so one refused route does not hold back the others. A halt is
// not asked for here, because the batch is a single run.
class LinuxRouteProgram final : public RouteProgram {
public:
    std::vector<bool> add(const SystemAccess& access, const std::vector<RouteChange>& changes,
                          const std::function<bool()>&) const override {
        std::string input;
        for (const auto& c : changes) input += join_args(c.add) + "\n";
        auto r = run(access, "ip", {"-force", "-batch", "-"}, std::move(input));
        // When ip could not be run at all, no route counts as added. Otherwise all count as added
        // until the error output names their line.
        std::vector<bool> took(changes.size(), r.has_value());
        if (r && r->exit_code != 0)
            for (std::size_t line : failed_batch_lines(r->stderr_bytes))
                if (line >= 1 && line <= took.size()) took[line - 1] = false;
        return took;
    }
    // The removal is one command however many routes there are, and -force lets it go past those
    // that have already gone.
    std::vector<RecordedCommand> removal(const std::vector<RouteChange>& changes) const override {
        std::string input;
        for (const auto& c : changes) input += join_args(c.del) + "\n";
        return {RecordedCommand{"ip", {"-force", "-batch", "-"}, std::move(input)}};
    }
    // The deletes built by linux_route name this program's route protocol, so a route of the same
    // destination from elsewhere does not match. An undo can thus cover adds that were reported as
    // failed too.
    bool removes_only_ours() const override { return true; }
};

// How one system writes the routes of the sequence, once its gateway and
// the tunnel interface are known.
class RouteCommands {
public:
    virtual ~RouteCommands() = default;
    virtual std::string_view os() const = 0;
    // The info record on the discovered values.
    virtual std::string describe() const = 0;
    // None when the server needs no route of its own or there is no gateway to send it through.
    virtual std::optional<RouteChange> server_route(const text::IpAddress& endpoint) const = 0;
    // Through the default gateway: only when there is one.
    virtual RouteChange bypass_route(const text::IpPrefix& network) const = 0;
    virtual RouteChange tunnel_route(const text::IpPrefix& network) const = 0;
    virtual std::vector<RouteChange> ipv6_blackhole() const = 0;
    virtual const std::optional<text::IpAddress>& gateway() const = 0;
    virtual const RouteProgram& program() const = 0;
};

std::size_t count_added(const std::vector<bool>& took) {
    return static_cast<std::size_t>(std::count(took.begin(), took.end(), true));
}

// A route for each network of the list.
std::vector<RouteChange> routes_to(const std::vector<text::IpPrefix>& networks,
                                   const std::function<RouteChange(const text::IpPrefix&)>& route) {
    std::vector<RouteChange> out;
    for (const auto& network : networks) out.push_back(route(network));
    return out;
}

// The sequence both systems share, after discovery.
RoutingOutcome install_with(const RoutingRequest& request, const SystemAccess& access, const AppSplitStep& app_split,
                            const RouteCommands& commands) {
    const SplitPlan& plan = request.plan;
    log_routing.info("{}", commands.describe());
    ChangeList changes(access, commands.program(), request.halted);
    // The server's route goes in first. Once the tunnel takes the default traffic, its own packets
    // to the server would otherwise be drawn into the tunnel as well.
    if (auto server = commands.server_route(request.endpoint)) changes.apply({std::move(*server)}, "to the server");

    // The routes that send traffic into the tunnel: without one the tunnel
    // would carry nothing while the user believes it protects them.
    std::size_t wanted = 0;
    std::size_t into_tunnel = 0;
    if (plan.tunnel_by_default) {
        // The halves together cover what the default route covers but are more specific, so they
        // win over it. The default route itself is not touched and is in force again once they are
        // gone.
        auto halves = routes_to({HALF_DEFAULTS_V4.begin(), HALF_DEFAULTS_V4.end()},
                                [&](const text::IpPrefix& p) { return commands.tunnel_route(p); });
        // Counted here because the next statement moves the list away.
        wanted = halves.size();
        into_tunnel = count_added(
            changes.apply(std::move(halves), "into the tunnel", fmt::format("VPN: {} routes restored", commands.os())));
        // bypass_route dereferences the gateway, so without one the rules can only be reported.
        if (!commands.gateway()) {
            if (!plan.bypass_v4.empty())
                log_routing.warn("VPN: no default gateway — {} bypass rule(s) not applied", plan.bypass_v4.size());
        } else {
            changes.apply(routes_to(plan.bypass_v4, [&](const text::IpPrefix& p) { return commands.bypass_route(p); }),
                          "around the tunnel");
        }
        // Only for an IPv4 server: with an IPv6 one the blackhole would also cover the way to the
        // server.
        if (request.endpoint.is_v4()) {
            auto blackhole = commands.ipv6_blackhole();
            // Compared with the number added below. After a halt apply returns an empty list,
            // which counts as 0, and nothing is reported as blackholed.
            const std::size_t halves6 = blackhole.size();
            // Half a blackhole is no leak protection, so it is not reported as one.
            if (count_added(changes.apply(std::move(blackhole), "of the IPv6 blackhole", "VPN: IPv6 blackhole removed")) ==
                halves6)
                log_routing.info("VPN: IPv6 egress blackholed (leak protection)");
            if (!plan.bypass_v6.empty())
                log_routing.warn(
                    "VPN: {} IPv6 bypass rule(s) not applied on {} — v6 stays blackholed (use OpenVPN/OpenConnect for "
                    "IPv6 split)",
                    plan.bypass_v6.size(), commands.os());
        }
    } else {
        // Only the listed networks enter the tunnel; the default route and IPv6 are left as they
        // are. An empty list gives wanted = 0, which is not treated as a failure at the end.
        auto routes = routes_to(plan.tunnel_v4, [&](const text::IpPrefix& p) { return commands.tunnel_route(p); });
        wanted = routes.size();
        into_tunnel = count_added(changes.apply(std::move(routes), "into the tunnel"));
    }

    // The app filters come last and join the same list, so one undo covers them and the routes.
    // The halt is asked again because the last batch may have taken a while.
    if (app_split && !changes.halt()) {
        AppSplitInput input{request.tun_name, plan.apps, commands.gateway(), plan.tunnel_by_default};
        if (auto filters = app_split(input)) changes.push(std::move(*filters));
    }
    // The undo is handed over even when an error is set below, so what went in before a halt or a
    // refusal can still be put back.
    RoutingOutcome out;
    out.undo = changes.finish();
    // A halt is reported ahead of refused routes. Otherwise only a complete refusal is an error:
    // with 2 routes wanted, 1 added gives a warning from apply, while 0 added fails the bring-up.
    if (changes.stopped())
        out.error = *changes.stopped();
    else if (wanted > 0 && into_tunnel == 0)
        out.error = err(fmt::format("{}: every route into the tunnel was refused", TUNNEL_ROUTES_FAILED));
    return out;
}

void warn_ipv6_tunnel_rules(const SplitPlan& plan) {
    if (!plan.tunnel_v6.empty())
        log_routing.warn(
            "VPN: {} IPv6 tunnel rule(s) ignored — the WireGuard/Shadowsocks TUN is IPv4-only; use OpenVPN/OpenConnect "
            "for IPv6 split",
            plan.tunnel_v6.size());
}

void start(const SplitPlan& plan, const SystemAccess& access) {
    warn_ipv6_tunnel_rules(plan);
    access.sleep(ADAPTER_SETTLE);
}

// Where the system can say when the device is up, the bring-up goes on as
// soon as it is, within the same bound as the fixed pause.
void start_when_up(const SplitPlan& plan, const SystemAccess& access, std::string_view device) {
    // Without a way to ask whether the device is up, the fixed pause is used.
    if (!access.device_up) return start(plan, access);
    warn_ipv6_tunnel_rules(plan);
    constexpr auto LOOK_EVERY = 5ms;
    // A device that is up already costs no sleep, and one that never comes up costs 500 / 5 = 100
    // sleeps. The sequence goes on even then, and the interface lookup decides whether the device
    // is there. The bound adds up the sleeps asked for, not the time the checks take.
    for (auto waited = 0ms; !access.device_up(device) && waited < ADAPTER_SETTLE; waited += LOOK_EVERY)
        access.sleep(LOOK_EVERY);
}

void no_gateway() {
    log_routing.warn("VPN: could not detect default gateway; the tunnel's routes go in without it");
}

// A missing interface ends the bring-up, where a missing gateway does not. No route has been added
// at this point, so the outcome carries an error and no undo.
RoutingOutcome no_interface(const std::string& name) {
    log_routing.warn("VPN: could not resolve interface index for '{}'; skipping routing", name);
    RoutingOutcome out;
    out.error = err(fmt::format("{}: no interface '{}'", TUNNEL_ROUTES_FAILED, name));
    return out;
}

// Catches a halt that came during the wait for the adapter, before the route table is read. A
// request without a halt check goes on.
std::optional<RoutingOutcome> halted_outcome(const RoutingRequest& request) {
    if (!request.halted) return std::nullopt;
    auto why = request.halted();
    if (!why) return std::nullopt;
    RoutingOutcome out;
    out.error = std::move(why);
    return out;
}

std::string_view mode_text(const SplitPlan& plan) { return plan.tunnel_by_default ? "exclude" : "include"; }

// --- route.exe and netsh ---

class WindowsRoutes final : public RouteCommands {
public:
    WindowsRoutes(const RoutingRequest& r, std::optional<text::IpAddress> gateway, std::uint32_t index)
        : request_(r), gateway_(std::move(gateway)), index_(index), if_index_(std::to_string(index)),
          tun_ip_(r.tun_ip.to_string()) {}

    std::string_view os() const override { return "Windows"; }
    const std::optional<text::IpAddress>& gateway() const override { return gateway_; }
    std::string describe() const override {
        const SplitPlan& plan = request_.plan;
        return fmt::format(
            "VPN: Windows routing — gw={} endpoint={} iface={} ifIdx={} tunIp={} mode={} bypass={} tunnel={}",
            gateway_ ? gateway_->to_string() : "none", request_.endpoint.to_string(), request_.tun_name, index_, tun_ip_,
            mode_text(plan), plan.bypass_v4.size(), plan.tunnel_v4.size());
    }
    // Without a default gateway the server is reached by a route more
    // specific than the half-default routes, which stays in force.
    std::optional<RouteChange> server_route(const text::IpAddress& endpoint) const override {
        // None here means that install_with adds no server route at all.
        if (!gateway_) return std::nullopt;
        auto [ep, mask] = route_args(text::IpPrefix::host(endpoint));
        return RouteChange{"route", {"add", ep, "MASK", mask, gateway_->to_string(), "METRIC", "1"}, {"delete", ep}};
    }
    // Needs a gateway, which is dereferenced unchecked: install_with asks for these routes only
    // when gateway() holds one.
    RouteChange bypass_route(const text::IpPrefix& network) const override {
        auto [net, mask] = route_args(network);
        return RouteChange{
            "route", {"add", net, "MASK", mask, gateway_->to_string(), "METRIC", "1"}, {"delete", net, "MASK", mask}};
    }
    // The tunnel's own address stands as the gateway, which makes the route on-link there. IF pins
    // it to the tunnel's adapter instead of leaving route.exe to choose an interface by the
    // gateway.
    RouteChange tunnel_route(const text::IpPrefix& network) const override {
        auto [net, mask] = route_args(network);
        return RouteChange{"route",
                           {"add", net, "MASK", mask, tun_ip_, "METRIC", "1", "IF", if_index_},
                           {"delete", net, "MASK", mask}};
    }
    // The two halves of the IPv6 space on the loopback interface (index 1),
    // until the next restart.
    std::vector<RouteChange> ipv6_blackhole() const override {
        std::vector<RouteChange> out;
        for (const auto& half : HALF_DEFAULTS_V6)
            out.push_back({"netsh",
                           {"interface", "ipv6", "add", "route", half.to_string(), "interface=1", "store=active"},
                           {"interface", "ipv6", "delete", "route", half.to_string(), "interface=1"}});
        return out;
    }
    const RouteProgram& program() const override { return windows_route_program(); }

private:
    // Held by reference: the request must outlive this object, which is a temporary that lives for
    // the one install_with call.
    const RoutingRequest& request_;
    std::optional<text::IpAddress> gateway_;
    std::uint32_t index_;
    std::string if_index_;
    std::string tun_ip_;
};

// --- ip ---

class LinuxRoutes final : public RouteCommands {
public:
    // `server_path`: how the server is reached when there is no default
    // gateway (its gateway is empty for a directly attached network).
    LinuxRoutes(const RoutingRequest& r, std::optional<LinuxGateway> gateway, std::optional<LinuxGateway> server_path,
                std::uint32_t index)
        : request_(r), gw_(std::move(gateway)), server_path_(std::move(server_path)), index_(index) {
        // Only the default gateway is offered to install_with. The path to the server stays out of
        // gateway(), so bypass rules are not sent along a way known to lead to the server alone.
        if (gw_) gateway_ = gw_->gateway;
    }

    std::string_view os() const override { return "Linux"; }
    const std::optional<text::IpAddress>& gateway() const override { return gateway_; }
    std::string describe() const override {
        const SplitPlan& plan = request_.plan;
        return fmt::format(
            "VPN: Linux routing — gw={} dev={} endpoint={} iface={} ifIdx={} tunIp={} mode={} bypass={} tunnel={}",
            gateway_text(gw_), gw_ ? gw_->dev : "none", request_.endpoint.to_string(), request_.tun_name,
            index_, request_.tun_ip.to_string(), mode_text(plan), plan.bypass_v4.size(), plan.tunnel_v4.size());
    }
    // An IPv6 server is reached over the IPv6 routes, which stay as they are.
    // Without a default gateway the server keeps the way it is reached
    // now; a directly attached one needs no route.
    std::optional<RouteChange> server_route(const text::IpAddress& endpoint) const override {
        if (!endpoint.is_v4()) return std::nullopt;
        // The path found for the server counts only when there is no default gateway; the
        // installer does not even look it up otherwise.
        const auto& path = gw_ ? gw_ : server_path_;
        if (!path || !path->gateway) return std::nullopt;
        return linux_route_through(text::IpPrefix::host(endpoint), *path);
    }
    // As on Windows, this may be called only when there is a default gateway, as gw_ is
    // dereferenced unchecked.
    RouteChange bypass_route(const text::IpPrefix& network) const override {
        return linux_route_through(network, *gw_);
    }
    RouteChange tunnel_route(const text::IpPrefix& network) const override {
        return linux_route_into(network, request_.tun_name);
    }
    // The route type stands where other routes have their destination: "route add blackhole <half>
    // proto ...". The kernel drops what matches such a route without an answer.
    std::vector<RouteChange> ipv6_blackhole() const override {
        std::vector<RouteChange> out;
        for (const auto& half : HALF_DEFAULTS_V6) out.push_back(linux_route("blackhole", {half.to_string()}));
        return out;
    }
    const RouteProgram& program() const override { return linux_route_program(); }

private:
    const RoutingRequest& request_;
    std::optional<LinuxGateway> gw_;
    std::optional<LinuxGateway> server_path_;
    std::optional<text::IpAddress> gateway_;
    // Used for the log line only, since ip takes the device by its name.
    std::uint32_t index_;
};

}  // namespace

// Built at the first call and kept until the process ends, so a ChangeList can hold on to the
// reference. The program has no state of its own and can be shared.
const RouteProgram& windows_route_program() {
    static const WindowsRouteProgram program;
    return program;
}

const RouteProgram& linux_route_program() {
    static const LinuxRouteProgram program;
    return program;
}

// Builds an add and a delete with the same arguments, so the delete names exactly the route that
// was added. `first` is a destination or a route type: a prefix P with "dev", "tun0" gives "route
// add P dev tun0 proto <ours>" and the same with "del". `device` does not enter the commands; it
// tells the undo with which device the route would vanish.
RouteChange linux_route(std::string first, std::vector<std::string> rest, std::string device) {
    // Copied here because the next line moves from `first`.
    Args add = {"route", "add", first};
    Args del = {"route", "del", std::move(first)};
    rest.push_back("proto");
    rest.push_back(std::string(LINUX_ROUTE_PROTO));
    add.insert(add.end(), rest.begin(), rest.end());
    del.insert(del.end(), rest.begin(), rest.end());
    return {"ip", std::move(add), std::move(del), std::move(device)};
}

ChangeList::ChangeList(const SystemAccess& access, const RouteProgram& program, HaltCheck halted)
    : access_(access), program_(program), halted_(std::move(halted)) {}

// The first reason is kept: once stopped, the check is not asked again and the list stays stopped,
// even if the check would answer differently later. Without a check nothing halts.
bool ChangeList::halt() {
    if (!stopped_ && halted_) stopped_ = halted_();
    return stopped_.has_value();
}

RecordEntry ChangeList::entry(const std::vector<RouteChange>& changes) const {
    RecordEntry e;
    e.kind = std::string(RECORD_ROUTES);
    e.commands = program_.removal(changes);
    return e;
}

// Records, adds, then narrows the record to what has to be undone. With 3 routes of which 2 went
// in, Windows keeps 2 removals and Linux all 3, as its removals cannot hit foreign routes. An
// empty result means nothing was tried, and callers count it as 0 added.
std::vector<bool> ChangeList::apply(std::vector<RouteChange> changes, std::string_view what, std::string restored) {
    if (changes.empty() || halt()) return {};
    std::optional<CrashRecord::Id> id;
    // Before the first add: after a crash in the middle of the batch, the record already holds the
    // removal of every route that may have gone in.
    if (access_.record) id = access_.record->add(entry(changes));
    // A halt seen by the program between two routes is kept in stopped_, which the warning below
    // and install_with read.
    const auto took = program_.add(access_, changes, [this] { return halt(); });
    const std::size_t added = count_added(took);
    // A halt between two routes is no refusal.
    if (added < changes.size() && !stopped_)
        log_routing.warn("VPN: {} of {} route(s) {} not added: the destination is routed already, or the route was "
                         "refused",
                         changes.size() - added, changes.size(), what);
    std::vector<RouteChange> undo;
    for (std::size_t i = 0; i < changes.size(); ++i)
        // A route that was there before (its add failed) is never taken
        // away, unless only ours can be.
        if (took[i] || program_.removes_only_ours()) undo.push_back(std::move(changes[i]));
    // Nothing went in, so the entry must go too: replayed after a crash, it would delete routes
    // that were there before.
    if (undo.empty()) {
        if (id) access_.record->remove(*id);
        return took;
    }
    // Rewritten only when some routes were left out. Moving items out of `changes` does not alter
    // its size, so the comparison still holds.
    if (id && undo.size() != changes.size()) access_.record->update(*id, entry(undo));
    // A tunnel device takes its routes with it when it goes, and at a
    // tear-down the tunnel, and its device, end before the routes are
    // undone: then there is nothing of those left to remove.
    std::string device = undo.front().device;
    // One route with another device clears the name, and the batch is then undone by its commands
    // in any case.
    for (const auto& c : undo)
        if (c.device != device) device.clear();
    // The action holds its own copies of the access and the commands, because it may run long
    // after this list is gone.
    undo_.push_back(UndoAction([access = access_, commands = program_.removal(undo), id, restored = std::move(restored),
                                device = std::move(device)] {
        // The commands are skipped only when the batch belongs to one named device and the system
        // can say that it is gone. If either is unknown, they run.
        const bool gone = !device.empty() && access.device_exists && !access.device_exists(device);
        if (!gone)
            for (const auto& c : commands) (void)run(access, c.program, c.args, c.input);
        // The entry goes last, so a crash during the removal still finds it and the routes are
        // taken away at the next start.
        if (access.record && id) access.record->remove(*id);
        if (!restored.empty()) log_routing.info("{}", restored);
    }));
    return took;
}

RouteArgs route_args(const text::IpPrefix& v4) { return route_args(text::IpAddressWithLength{v4.network, v4.length}); }

// Only the mask is derived, so length 24 gives 255.255.255.0. The address is written as it stands,
// host bits included, which windows_route_command relies on for its deletes.
RouteArgs route_args(const text::IpAddressWithLength& v4) {
    return RouteArgs{v4.address.to_string(), text::ipv4_netmask(v4.length).to_string()};
}

// Reads rows of destination, netmask, gateway, interface and metric, and takes the default route
// with the lowest metric that is not the tunnel's own. Of equal metrics the first row wins: 35,
// 25, 25 gives the second row.
std::optional<text::IpAddress> find_default_gateway(std::string_view route_print, const text::IpAddress& tun_ip) {
    const auto is = [](std::string_view field, const text::IpAddress& address) {
        const auto read = text::parse_ip(field);
        return read && *read == address;
    };
    std::optional<text::IpAddress> best;
    std::uint32_t best_metric = 0;
    for (std::string_view line : text::split_lines(route_print)) {
        const auto t = text::split_fields(line);
        // The mask has to be zero as well: a half-default route can share the zero destination,
        // but its mask differs. Rows with fewer than five fields lack the interface column and are
        // passed over.
        if (t.size() < 5 || !is(t[0], ANY_V4) || !is(t[1], ANY_V4)) continue;
        auto gw = text::parse_ip(t[2]);
        // An on-link row has a word instead of an address here and offers no gateway to route
        // through.
        if (!gw || !gw->is_v4()) continue;
        // The tunnel's own default route, known by its interface or its gateway, would lead bypass
        // traffic and the server's packets back into the tunnel.
        if (is(t[3], tun_ip) || *gw == tun_ip) continue;
        // An unreadable metric counts as the highest, so the row is used only when no better one
        // turns up.
        const std::uint32_t metric = text::parse_u32_decimal(t[4]).value_or(std::numeric_limits<std::uint32_t>::max());
        if (!best || metric < best_metric) {
            best = *gw;
            best_metric = metric;
        }
    }
    return best;
}

// The index is the first column and the name starts at the fifth, as it may hold spaces. A row "12
// 25 1500 connected My VPN" gives the name "My VPN" and the index 12.
std::optional<std::uint32_t> find_interface_index(std::string_view netsh_interfaces, std::string_view name) {
    for (std::string_view raw : text::split_lines(netsh_interfaces)) {
        const std::string_view line = text::trim_white_space(raw);
        if (line.empty()) continue;
        if (line.size() >= 3 && (line.substr(0, 3) == "Idx" || line.substr(0, 3) == "---")) continue;
        const auto t = text::split_fields(line);
        if (t.size() < 5) continue;
        auto index = text::parse_u32_decimal(t[0]);
        // Any other row that does not begin with a number is no interface either.
        if (!index) continue;
        std::string listed;
        for (std::size_t i = 4; i < t.size(); ++i) {
            if (i > 4) listed += ' ';
            listed += t[i];
        }
        // The whole name has to match, so "VPN" does not find "VPN 2"; only ASCII case is ignored.
        if (text::equals_ignoring_ascii_case(listed, name)) return index;
    }
    return std::nullopt;
}

// "none" stands for no path at all, while an empty text is a path without a gateway, as to a
// directly attached network.
std::string gateway_text(const std::optional<LinuxGateway>& path) {
    if (!path) return "none";
    return path->gateway ? path->gateway->to_string() : std::string();
}

std::optional<LinuxGateway> find_linux_default_gateway(std::string_view ip_json, std::string_view tun_name,
                                                       const std::optional<text::IpAddress>& tun_ip, bool v6) {
    // With exceptions off, empty or broken output gives a value that is not an array, and so no
    // gateway.
    const auto routes = nlohmann::json::parse(ip_json, nullptr, /*allow_exceptions=*/false);
    if (!routes.is_array()) return std::nullopt;
    std::optional<LinuxGateway> best;
    std::uint64_t best_metric = 0;
    for (const auto& r : routes) {
        if (!r.is_object() || r.value("dst", std::string()) != "default") continue;
        const auto gw = r.find("gateway");
        const auto dev = r.find("dev");
        // A default route straight over a device has no gateway address and is passed over. When
        // no other is left, install_linux_routing asks for the path to the server instead.
        if (gw == r.end() || !gw->is_string() || dev == r.end() || !dev->is_string()) continue;
        auto ip = text::parse_ip(gw->get<std::string>());
        if (!ip || ip->is_v6() != v6) continue;
        // Leaves out the tunnel's own route, by device or by address. When no tunnel address is
        // given, the second test matches nothing.
        if (dev->get<std::string>() == tun_name || *ip == tun_ip) continue;
        // No metric in the output means metric 0.
        std::uint64_t metric = 0;
        if (auto m = r.find("metric"); m != r.end() && m->is_number_unsigned()) metric = m->get<std::uint64_t>();
        // The lowest metric wins, and the first of equals. Of the metrics 100, none and 600, the
        // route with none is taken, since it counts as 0.
        if (!best || metric < best_metric) {
            best = LinuxGateway{*ip, dev->get<std::string>()};
            best_metric = metric;
        }
    }
    return best;
}

std::optional<std::uint32_t> find_linux_interface_index(std::string_view ip_json, std::string_view name) {
    const auto links = nlohmann::json::parse(ip_json, nullptr, /*allow_exceptions=*/false);
    if (!links.is_array()) return std::nullopt;
    for (const auto& l : links) {
        // The name has to match exactly, case included, unlike the lookup for Windows.
        if (!l.is_object() || l.value("ifname", std::string()) != name) continue;
        // The range is checked on the 64-bit value, before the cast would cut it down to 32 bits.
        if (auto i = l.find("ifindex"); i != l.end() && i->is_number_unsigned() && i->get<std::uint64_t>() <= 0xffffffffu)
            return static_cast<std::uint32_t>(i->get<std::uint64_t>());
    }
    return std::nullopt;
}

RoutingOutcome install_windows_routing(const RoutingRequest& request, const SystemAccess& access,
                                       const AppSplitStep& app_split) {
    // The pause comes first, so that the adapter can be seen by both listings below.
    start(request.plan, access);
    if (auto h = halted_outcome(request)) return std::move(*h);
    // Naming the zero destination narrows the listing to the default routes. If the command fails
    // the text is empty, and the sequence goes on without a gateway.
    auto gateway =
        find_default_gateway(stdout_text(run(access, "route", {"print", "-4", ANY_V4.to_string()})), request.tun_ip);
    if (!gateway) no_gateway();
    auto index = find_interface_index(stdout_text(run(access, "netsh", {"interface", "ipv4", "show", "interfaces"})),
                                      request.tun_name);
    if (!index) return no_interface(request.tun_name);
    return install_with(request, access, app_split, WindowsRoutes(request, std::move(gateway), *index));
}

// Reads the answer for a single address, of which only the first element counts. A device is
// required; a gateway is optional, and its absence means a directly attached destination.
std::optional<LinuxGateway> parse_linux_route_get(std::string_view ip_json) {
    const auto routes = nlohmann::json::parse(ip_json, nullptr, /*allow_exceptions=*/false);
    if (!routes.is_array() || routes.empty() || !routes[0].is_object()) return std::nullopt;
    const auto& r = routes[0];
    const auto dev = r.find("dev");
    if (dev == r.end() || !dev->is_string()) return std::nullopt;
    LinuxGateway out;
    out.dev = dev->get<std::string>();
    if (auto gw = r.find("gateway"); gw != r.end() && gw->is_string()) {
        auto ip = text::parse_ip(gw->get<std::string>());
        // A gateway that cannot be read gives no path at all. Left empty, it would look like a
        // directly attached network.
        if (!ip) return std::nullopt;
        out.gateway = *ip;
    }
    return out;
}

// Finds the batch lines that ip reports as failed, where "-" is its name for standard input:
// "Command failed -:3" gives 3. Lines without the mark, or without a plain number after it, are
// skipped.
std::vector<std::size_t> failed_batch_lines(std::string_view stderr_text) {
    std::vector<std::size_t> out;
    constexpr std::string_view mark = "Command failed -:";
    for (std::string_view line : text::split_lines(stderr_text)) {
        const auto at = line.find(mark);
        if (at == std::string_view::npos) continue;
        if (auto n = text::parse_u32_decimal(text::trim_white_space(line.substr(at + mark.size())))) out.push_back(*n);
    }
    return out;
}

std::optional<LinuxGateway> linux_default_gateway(const SystemAccess& access, std::string_view tun_name,
                                                  const std::optional<text::IpAddress>& tun_ip, bool v6) {
    return find_linux_default_gateway(
        stdout_text(run(access, "ip", {"-j", v6 ? "-6" : "-4", "route", "show", "default"})), tun_name, tun_ip, v6);
}

// Asks the kernel which way it would choose now. This has to happen before the tunnel's routes go
// in, or the answer could be the tunnel itself.
std::optional<LinuxGateway> linux_route_to(const SystemAccess& access, const text::IpAddress& address) {
    return parse_linux_route_get(
        stdout_text(run(access, "ip", {"-j", address.is_v6() ? "-6" : "-4", "route", "get", address.to_string()})));
}

// The device is given twice: as an argument for ip, and as the one whose end takes the route with
// it, so that the undo can skip its commands.
RouteChange linux_route_into(const text::IpPrefix& prefix, const std::string& device) {
    return linux_route(prefix.to_string(), {"dev", device}, device);
}

// The gateway, when there is one, goes ahead of the device: "via <gateway> dev <device>". Without
// one the destination is taken as directly attached.
RouteChange linux_route_through(const text::IpPrefix& prefix, const LinuxGateway& path) {
    Args rest = {"dev", path.dev};
    if (path.gateway) rest.insert(rest.begin(), {"via", path.gateway->to_string()});
    return linux_route(prefix.to_string(), std::move(rest));
}

std::vector<RouteChange> linux_routes_into(const std::vector<text::IpPrefix>& prefixes, const std::string& device) {
    return routes_to(prefixes, [&](const text::IpPrefix& p) { return linux_route_into(p, device); });
}

std::vector<RouteChange> linux_routes_through(const std::vector<text::IpPrefix>& prefixes, const LinuxGateway& path) {
    return routes_to(prefixes, [&](const text::IpPrefix& p) { return linux_route_through(p, path); });
}

// An unreachable route refuses packets with an error to the sender, where a blackhole drops them
// silently. The metric ranks it against other routes to the same prefix, of which the lowest wins.
std::vector<RouteChange> linux_unreachable_routes(const std::vector<text::IpPrefix>& prefixes,
                                                  std::string_view metric) {
    return routes_to(prefixes, [&](const text::IpPrefix& p) {
        return linux_route("unreachable", {p.to_string(), "metric", std::string(metric)});
    });
}

RoutingOutcome install_linux_routing(const RoutingRequest& request, const SystemAccess& access,
                                     const AppSplitStep& app_split) {
    start_when_up(request.plan, access, request.tun_name);
    if (auto h = halted_outcome(request)) return std::move(*h);
    const std::string& dev = request.tun_name;
    auto gateway = linux_default_gateway(access, dev, request.tun_ip);
    std::optional<LinuxGateway> server_path;
    if (!gateway) {
        no_gateway();
        // Looked up for an IPv4 server only, as server_route adds nothing for an IPv6 one.
        if (request.endpoint.is_v4()) server_path = linux_route_to(access, request.endpoint);
    }
    // The routes use the name, not the index. The lookup still matters, because it ends the
    // bring-up when the device does not exist.
    auto index = find_linux_interface_index(stdout_text(run(access, "ip", {"-j", "link", "show", "dev", dev})), dev);
    if (!index) return no_interface(dev);
    return install_with(request, access, app_split, LinuxRoutes(request, std::move(gateway), std::move(server_path), *index));
}

}  // namespace qirv::vpn::in_process
