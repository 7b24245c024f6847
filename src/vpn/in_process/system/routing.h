#pragma once
// Routes around an in-process tunnel (WireGuard, Shadowsocks): the server
// kept on the physical network, the rest of IPv4 or the tunnel rules' networks
// sent into the tunnel device, bypass networks kept outside, IPv6 egress
// blackholed while everything goes into the tunnel, and the per-application
// filters. Every change that took effect gets an undo step; the one action
// returned runs them last-first.

#include "text/ip.h"
#include "text/ip_prefix.h"
#include "vpn/in_process/system/app_split.h"
#include "vpn/in_process/system/crash_record.h"
#include "vpn/in_process/system/split_plan.h"
#include "vpn/in_process/system/system_command.h"
#include "vpn/in_process/system/undo.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qirv::vpn::in_process {

struct RoutingRequest {
    std::string tun_name;      // the tunnel adapter's name (Windows: its alias)
    text::IpAddress endpoint;  // the tunnel server
    text::IpAddress tun_ip;    // the tunnel adapter's own IPv4 address
    SplitPlan plan;
    // Looked at before each command: the deadline, a cancelled bring-up.
    HaltCheck halted;
};

// What a routing step did: the undo of every change it made, also when it
// stopped part-way, and why the bring-up must fail, if it must (it was
// halted, or no route into the tunnel could be installed).
struct RoutingOutcome {
    std::optional<UndoAction> undo;
    std::optional<Error> error;
};

// A bring-up's routing step: install_routing, or a test's stand-in.
using RoutingStep = std::function<RoutingOutcome(const RoutingRequest& request)>;

// The start of the error when no route into the tunnel could be installed.
inline constexpr std::string_view TUNNEL_ROUTES_FAILED = "could not install the tunnel's routes";

// Linux: the routing protocol number our routes carry, so that removing one
// never takes away an equal route of someone else's.
inline constexpr std::string_view LINUX_ROUTE_PROTO = "75";

// The two halves of each family's space: together all of it, each more
// specific than any default route, which stays as it is.
inline constexpr std::array<text::IpPrefix, 2> HALF_DEFAULTS_V4 = {
    text::IpPrefix{text::IpAddress::v4(0, 0, 0, 0), 1}, text::IpPrefix{text::IpAddress::v4(128, 0, 0, 0), 1}};
inline constexpr std::array<text::IpPrefix, 2> HALF_DEFAULTS_V6 = {text::IpPrefix{text::IpAddress::v6({}), 1},
                                                                   text::IpPrefix{text::IpAddress::v6({0x80}), 1}};

// --- One route step: the engine's own routes and a handed-over network's ---

// One route: the command that adds it and the one that takes it away again.
struct RouteChange {
    std::string program;
    std::vector<std::string> add;
    std::vector<std::string> del;
    std::string device;  // the tunnel device it goes through, if it does
};

// How a system adds the routes of one step and takes them away again.
class RouteProgram {
public:
    virtual ~RouteProgram() = default;
    // Adds the routes, looking at `halted` between commands; which took effect.
    virtual std::vector<bool> add(const SystemAccess& access, const std::vector<RouteChange>& changes,
                                  const std::function<bool()>& halted) const = 0;
    // What takes the routes away again (run now, or replayed after a crash).
    virtual std::vector<RecordedCommand> removal(const std::vector<RouteChange>& changes) const = 0;
    // True when a removal takes away only a route of ours: then a route
    // whose add failed because it was there already (left by a crashed
    // run) is removed too, and an equal route of someone else's stays.
    virtual bool removes_only_ours() const = 0;
};

// Windows: route.exe or netsh, one run per route, the halt looked at before each.
const RouteProgram& windows_route_program();
// Linux: one `ip -force -batch -` per step, however many routes it holds;
// every route carries our protocol mark, and so does its removal.
const RouteProgram& linux_route_program();

// "route add <first> <rest> proto 75" and its "route del"; `device`: the
// tunnel device the route goes through, if it does.
RouteChange linux_route(std::string first, std::vector<std::string> rest, std::string device = {});

// The route steps of one bring-up. Each step's removal is written to the
// crash record before its routes go in; one undo step takes away what went
// in (and, where only ours can be taken, what failed too), then forgets the
// record. A route that was there before is never taken away otherwise.
// Stops at the first halt.
class ChangeList {
public:
    ChangeList(const SystemAccess& access, const RouteProgram& program, HaltCheck halted);

    // True (and the reason kept) once the bring-up must stop.
    bool halt();
    const std::optional<Error>& stopped() const { return stopped_; }

    // Adds the routes of one step (`what` names them in the warning on those
    // that did not go in); its undo logs `restored` once it has run. Which
    // went in, in order; none when the step was not tried.
    std::vector<bool> apply(std::vector<RouteChange> changes, std::string_view what, std::string restored = {});

    void push(UndoAction action) { undo_.push_back(std::move(action)); }
    UndoAction finish() { return UndoAction::list(std::move(undo_)); }

private:
    RecordEntry entry(const std::vector<RouteChange>& changes) const;

    const SystemAccess& access_;
    const RouteProgram& program_;
    HaltCheck halted_;
    std::optional<Error> stopped_;
    std::vector<UndoAction> undo_;
};

// This system's routing step (Windows: route and netsh; Linux: ip). Without
// a default gateway the routes into the tunnel still go in; bypass routes,
// which need it, are left out. Blocks.
RoutingOutcome install_routing(const RoutingRequest& request);

// --- Windows: route.exe and netsh ---

// An IPv4 destination as route.exe and openvpn's route option take it.
struct RouteArgs {
    std::string network;  // dotted decimal
    std::string mask;     // dotted decimal
    friend bool operator==(const RouteArgs&, const RouteArgs&) = default;
};

// 10.0.0.0/8 gives 10.0.0.0 and 255.0.0.0; an address with host bits
// (10.1.2.3/8) keeps them: 10.1.2.3 and 255.0.0.0.
RouteArgs route_args(const text::IpPrefix& v4);
RouteArgs route_args(const text::IpAddressWithLength& v4);

// The gateway of the IPv4 default route with the lowest metric in the output
// of `route print -4 0.0.0.0`, routes through the tunnel address left out.
std::optional<text::IpAddress> find_default_gateway(std::string_view route_print, const text::IpAddress& tun_ip);

// The index of the named interface in `netsh interface ipv4 show interfaces`.
std::optional<std::uint32_t> find_interface_index(std::string_view netsh_interfaces, std::string_view name);

RoutingOutcome install_windows_routing(const RoutingRequest& request, const SystemAccess& access,
                                       const AppSplitStep& app_split);

// --- Linux: ip ---

struct LinuxGateway {
    std::optional<text::IpAddress> gateway;  // none for a directly attached network
    std::string dev;
    friend bool operator==(const LinuxGateway&, const LinuxGateway&) = default;
};

// The gateway as the log names it: "none" without a way at all, empty for a
// directly attached network.
std::string gateway_text(const std::optional<LinuxGateway>& path);

// The default route with the lowest metric in `ip -j -4 route show default`,
// routes through the tunnel device or address left out.
// `v6`: of `ip -j -6 route show default`.
std::optional<LinuxGateway> find_linux_default_gateway(std::string_view ip_json, std::string_view tun_name,
                                                       const std::optional<text::IpAddress>& tun_ip, bool v6 = false);
// The same, asked of the system now.
std::optional<LinuxGateway> linux_default_gateway(const SystemAccess& access, std::string_view tun_name,
                                                  const std::optional<text::IpAddress>& tun_ip, bool v6 = false);

// The interface index in `ip -j link show dev <name>`.
std::optional<std::uint32_t> find_linux_interface_index(std::string_view ip_json, std::string_view name);

// The route `ip -j route get <address>` names: its gateway, if any, and
// device; nothing when the gateway it names is no address.
std::optional<LinuxGateway> parse_linux_route_get(std::string_view ip_json);
// The way the system reaches `address` now (`ip -j -4|-6 route get`).
std::optional<LinuxGateway> linux_route_to(const SystemAccess& access, const text::IpAddress& address);

// A route of ours to `prefix`: into the tunnel device (it goes with it), or
// through `path`'s gateway (directly on its device when it has none).
RouteChange linux_route_into(const text::IpPrefix& prefix, const std::string& device);
RouteChange linux_route_through(const text::IpPrefix& prefix, const LinuxGateway& path);
// Those routes to each prefix, or unreachable ones at `metric`.
std::vector<RouteChange> linux_routes_into(const std::vector<text::IpPrefix>& prefixes, const std::string& device);
std::vector<RouteChange> linux_routes_through(const std::vector<text::IpPrefix>& prefixes, const LinuxGateway& path);
std::vector<RouteChange> linux_unreachable_routes(const std::vector<text::IpPrefix>& prefixes,
                                                  std::string_view metric);

// Failed lines of an `ip -force -batch -` run, from its standard error
// ("Command failed -:N"), counted from 1.
std::vector<std::size_t> failed_batch_lines(std::string_view stderr_text);

RoutingOutcome install_linux_routing(const RoutingRequest& request, const SystemAccess& access,
                                     const AppSplitStep& app_split);

}  // namespace qirv::vpn::in_process
