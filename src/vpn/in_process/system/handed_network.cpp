#include "vpn/in_process/system/handed_network.h"

#include "core/log.h"
#include "text/decimal.h"
#include "text/utf8.h"
#include "vpn/in_process/system/crash_record.h"
#include "vpn/in_process/system/routing.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace qirv::vpn::in_process {
namespace {

const log::Target log_routing{"qirv_lib::vpn::in_process::routing"};

std::string proto_mark() { return fmt::format("proto {}", LINUX_ROUTE_PROTO); }

std::string stdout_text(const Result<platform::ProcessOutput>& r) {
    return r ? text::to_utf8_lossy(r->stdout_bytes) : std::string();
}

using Gateway = LinuxGateway;

Result<platform::ProcessOutput> run_ip(const SystemSteps& steps, std::vector<std::string> args,
                                       std::optional<std::string> input = std::nullopt) {
    return run_system_command(steps, log_routing, "VPN: ", "ip", std::move(args), std::move(input));
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

RecordedCommand batch(const std::vector<std::string>& lines) {
    return RecordedCommand{"ip", {"-force", "-batch", "-"}, joined(lines)};
}

// The steps of one set-up: each step's removal is in the crash record
// before the step runs; a line that failed is left out of its undo.
class Steps {
public:
    Steps(const SystemSteps& steps, const HaltCheck& halted) : steps_(steps), halted_(halted) {}

    bool halt() {
        if (!stopped_ && halted_) stopped_ = halted_();
        return stopped_.has_value();
    }
    const std::optional<std::string>& stopped() const { return stopped_; }

    // Adds the routes; `device`: they go with that device, so a removal
    // after it is gone is skipped. How many went in.
    std::size_t routes(HandedRouteLines lines, std::string_view what, std::optional<std::string> device = std::nullopt) {
        if (lines.add.empty() || halt()) return 0;
        std::optional<CrashRecord::Id> id;
        if (steps_.record) {
            RecordEntry e;
            e.kind = std::string(RECORD_ROUTES);
            e.commands = {batch(lines.del)};
            id = steps_.record->add(std::move(e));
        }
        auto r = run_ip(steps_, {"-force", "-batch", "-"}, joined(lines.add));
        std::vector<bool> took(lines.add.size(), r.has_value());
        if (r && r->exit_code != 0)
            for (std::size_t n : failed_batch_lines(r->stderr_bytes))
                if (n >= 1 && n <= took.size()) took[n - 1] = false;
        std::vector<std::string> undo;
        std::size_t left_out = 0;
        for (std::size_t i = 0; i < took.size(); ++i) {
            if (took[i])
                undo.push_back(std::move(lines.del[i]));
            else
                ++left_out;
        }
        if (left_out)
            log_routing.warn("VPN: {} of {} route(s) {} not added: the destination is routed already, or the route "
                             "was refused",
                             left_out, took.size(), what);
        if (undo.empty()) {
            if (id) steps_.record->remove(*id);
            return 0;
        }
        if (id && left_out) {
            RecordEntry e;
            e.kind = std::string(RECORD_ROUTES);
            e.commands = {batch(undo)};
            steps_.record->update(*id, std::move(e));
        }
        const std::size_t added = undo.size();
        undo_.push_back(UndoAction([steps = steps_, lines = std::move(undo), id, device = std::move(device)] {
            // The kernel took the device's routes with it.
            const bool gone = device && steps.device_exists && !steps.device_exists(*device);
            if (!gone) (void)run_ip(steps, {"-force", "-batch", "-"}, joined(lines));
            if (steps.record && id) steps.record->remove(*id);
        }));
        return added;
    }

    void push(UndoAction a) { undo_.push_back(std::move(a)); }
    UndoAction finish() { return UndoAction::list(std::move(undo_)); }

private:
    const SystemSteps& steps_;
    const HaltCheck& halted_;
    std::optional<std::string> stopped_;
    std::vector<UndoAction> undo_;
};

std::vector<HandedPrefix> unique(std::vector<HandedPrefix> list, const std::vector<HandedPrefix>& taken) {
    std::vector<HandedPrefix> out;
    std::set<std::string> seen;
    for (const auto& t : taken) seen.insert(t.to_string());
    for (auto& p : list)
        if (seen.insert(p.to_string()).second) out.push_back(std::move(p));
    return out;
}

HandedPrefix host(const text::IpAddress& a) { return HandedPrefix{a, a.is_v4() ? 32u : 128u}; }

}  // namespace

std::string HandedPrefix::to_string() const { return fmt::format("{}/{}", network.to_string(), length); }

std::optional<HandedPrefix> handed_prefix(const text::IpAddress& address, unsigned length) {
    const unsigned bits = address.is_v4() ? 32 : 128;
    if (length > bits) return std::nullopt;
    HandedPrefix p{address, length};
    for (unsigned i = 0; i < bits / 8; ++i) {
        const int keep = std::clamp(static_cast<int>(length) - static_cast<int>(i * 8), 0, 8);
        p.network.bytes[i] &= static_cast<std::uint8_t>(0xff00u >> keep);
    }
    return p;
}

std::optional<HandedPrefix> parse_handed_prefix(std::string_view text) {
    const auto slash = text.find('/');
    auto ip = text::parse_ip(text.substr(0, slash));
    if (!ip) return std::nullopt;
    if (slash == std::string_view::npos) return host(*ip);
    const auto digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    auto length = text::parse_u32_decimal(digits);
    if (!length) return std::nullopt;
    return handed_prefix(*ip, *length);
}

std::optional<unsigned> netmask_length(const text::IpAddress& mask) {
    if (!mask.is_v4()) return std::nullopt;
    const std::uint32_t m = (std::uint32_t{mask.bytes[0]} << 24) | (std::uint32_t{mask.bytes[1]} << 16) |
                            (std::uint32_t{mask.bytes[2]} << 8) | mask.bytes[3];
    unsigned ones = 0;
    while (ones < 32 && (m & (0x80000000u >> ones))) ++ones;
    const std::uint32_t expect = ones == 0 ? 0 : ~std::uint32_t{0} << (32 - ones);
    if (m != expect) return std::nullopt;
    return ones;
}

HandedRouteLines tunnel_route_lines(const std::vector<HandedPrefix>& prefixes, std::string_view device) {
    HandedRouteLines out;
    for (const auto& p : prefixes) {
        const std::string rest = fmt::format("{} dev {} {}", p.to_string(), device, proto_mark());
        out.add.push_back("route add " + rest);
        out.del.push_back("route del " + rest);
    }
    return out;
}

HandedRouteLines gateway_route_lines(const std::vector<HandedPrefix>& prefixes, std::string_view gateway,
                                     std::string_view dev) {
    HandedRouteLines out;
    for (const auto& p : prefixes) {
        const std::string via = gateway.empty() ? std::string() : fmt::format("via {} ", gateway);
        const std::string rest = fmt::format("{} {}dev {} {}", p.to_string(), via, dev, proto_mark());
        out.add.push_back("route add " + rest);
        out.del.push_back("route del " + rest);
    }
    return out;
}

std::vector<std::string> device_lines(const HandedNetwork& n) {
    std::vector<std::string> out;
    if (n.mtu)
        out.push_back(fmt::format("link set dev {} up mtu {}", n.device, *n.mtu));
    else
        out.push_back(fmt::format("link set dev {} up", n.device));
    if (n.address4) out.push_back(fmt::format("addr add {}/32 dev {}", n.address4->address.to_string(), n.device));
    if (n.address6)
        out.push_back(fmt::format("addr add {}/{} dev {}", n.address6->address.to_string(), n.address6->length,
                                  n.device));
    return out;
}

HandedOutcome set_up_handed_network(const HandedNetwork& n, const SystemSteps& steps, const HaltCheck& halted,
                                    const DnsStep& dns) {
    HandedOutcome out;
    Steps step(steps, halted);
    // The device is the run's own and goes with the program: what is set
    // on it needs no undo.
    if (n.set_up_device && !step.halt()) {
        auto r = run_ip(steps, {"-force", "-batch", "-"}, joined(device_lines(n)));
        if (!succeeded(r)) {
            out.error = fmt::format("{}: could not set up the tunnel device {}", TUNNEL_ROUTES_FAILED, n.device);
            return out;
        }
    }

    std::optional<Gateway> gw[2];
    for (int v6 = 0; v6 < 2; ++v6)
        gw[v6] = find_linux_default_gateway(
            stdout_text(run_ip(steps, {"-j", v6 ? "-6" : "-4", "route", "show", "default"})), n.device, {}, v6 == 1);
    log_routing.info("VPN: handed-over routing \xe2\x80\x94 dev={} gw4={} gw6={} servers={} all4={} all6={} "
                     "tunnel={} around={} dns={}",
                     n.device, gw[0] ? gw[0]->gateway : "none", gw[1] ? gw[1]->gateway : "none", n.servers.size(),
                     n.all_v4, n.all_v6, n.into_tunnel.size(), n.around_tunnel.size(), n.dns.size());

    // The servers keep the way they are reached now; one directly attached
    // needs no route.
    std::vector<HandedPrefix> server_hosts;
    for (const auto& s : n.servers) {
        const auto& g = gw[s.is_v6() ? 1 : 0];
        if (g) {
            step.routes(gateway_route_lines({host(s)}, g->gateway, g->dev), "to the server");
            server_hosts.push_back(host(s));
            continue;
        }
        auto path = stdout_text(run_ip(steps, {"-j", s.is_v6() ? "-6" : "-4", "route", "get", s.to_string()}));
        if (auto p = parse_linux_route_get(path); p && !p->gateway.empty() && p->dev != n.device) {
            step.routes(gateway_route_lines({host(s)}, p->gateway, p->dev), "to the server");
            server_hosts.push_back(host(s));
        }
    }

    for (int v6 = 0; v6 < 2; ++v6) {
        std::vector<HandedPrefix> around;
        for (const auto& p : n.around_tunnel)
            if (p.network.is_v6() == (v6 == 1)) around.push_back(p);
        around = unique(std::move(around), server_hosts);
        if (around.empty()) continue;
        if (!gw[v6]) {
            log_routing.warn("VPN: no IPv{} default gateway \xe2\x80\x94 {} route(s) around the tunnel not added",
                             v6 ? 6 : 4, around.size());
            continue;
        }
        step.routes(gateway_route_lines(around, gw[v6]->gateway, gw[v6]->dev), "around the tunnel");
    }

    std::vector<HandedPrefix> into;
    if (n.all_v4)
        for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) into.push_back(*parse_handed_prefix(half));
    if (n.all_v6)
        for (const char* half : {"::/1", "8000::/1"}) into.push_back(*parse_handed_prefix(half));
    into.insert(into.end(), n.into_tunnel.begin(), n.into_tunnel.end());
    into = unique(std::move(into), server_hosts);
    const std::size_t wanted = into.size();
    const std::size_t went = step.routes(tunnel_route_lines(into, n.device), "into the tunnel", n.device);

    if (!n.dns.empty() && dns && !step.halt())
        if (auto undo = dns(n.dns)) step.push(std::move(*undo));

    out.undo = step.finish();
    if (step.stopped())
        out.error = *step.stopped();
    else if (wanted > 0 && went == 0)
        out.error = fmt::format("{}: every route into the tunnel was refused", TUNNEL_ROUTES_FAILED);
    return out;
}

}  // namespace qirv::vpn::in_process
