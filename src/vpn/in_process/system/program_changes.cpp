#include "vpn/in_process/system/program_changes.h"

#include "core/log.h"
#include "text/ascii.h"
#include "text/decimal.h"
#include "text/ip.h"
#include "text/ip_prefix.h"
#include "text/utf8.h"
#include "vpn/in_process/system/routing.h"

#include <algorithm>

namespace qirv::vpn::in_process {
namespace {

const log::Target logger{"qirv_lib::vpn::in_process::routing"};

inline constexpr std::string_view RECORD_PROGRAM = "program changes";

// Any /0 is the default route: one value of each family.
text::IpAddressWithLength named_dst(text::IpAddressWithLength dst) {
    if (dst.length == 0) dst.address = dst.network().network;
    return dst;
}

bool contains(const std::vector<SystemRoute>& list, const SystemRoute& r) {
    return std::find(list.begin(), list.end(), r) != list.end();
}

// An IPv4 address as route.exe prints it: four numbers.
std::optional<text::IpAddress> dotted(std::string_view s) {
    auto ip = text::parse_ip(s);
    if (!ip || !ip->is_v4()) return std::nullopt;
    return *ip;
}

// The prefix length of a netmask; none when its ones are not contiguous.
std::optional<unsigned> mask_bits(std::string_view s) {
    auto ip = dotted(s);
    if (!ip) return std::nullopt;
    return text::ipv4_netmask_length(*ip);
}

bool same_route(const SystemRoute& listed, const SystemRoute& named) {
    if (listed.dst != named.dst) return false;
    if (named.gateway && listed.gateway != named.gateway) return false;
    if (!std::holds_alternative<std::monostate>(named.dev) && listed.dev != named.dev) return false;
    if (named.metric && listed.metric.value_or(0) != *named.metric) return false;
    return true;
}

// "<net> MASK <mask>" as a destination.
text::IpAddressWithLength masked_dst(const text::IpAddress& net, unsigned bits) {
    return named_dst(*text::IpAddressWithLength::of(net, bits));
}

// The interface as route.exe (its address) or netsh (its index) takes it.
std::string interface_text(const RouteInterface& dev) {
    if (const auto* address = std::get_if<text::IpAddress>(&dev)) return address->to_string();
    if (const auto* index = std::get_if<std::uint32_t>(&dev)) return std::to_string(*index);
    return {};
}

// route.exe's or netsh's add or delete of a route as listed or named.
RecordedCommand windows_route_command(std::string verb, const SystemRoute& r) {
    if (r.v6()) {
        std::vector<std::string> args = {"interface", "ipv6", std::move(verb), "route", r.dst.to_string(),
                                         interface_text(r.dev)};
        if (r.gateway) args.push_back(r.gateway->to_string());
        // As openvpn adds and deletes its own: a route of this boot only is
        // deleted from that store.
        args.push_back("store=active");
        return RecordedCommand{"netsh", std::move(args), {}};
    }
    // route print's metric is the route's own plus its interface's while
    // route add's METRIC is the route's own: given, the interface's would
    // count twice, so an added route's is left to the system. An on-link
    // route goes through the interface's own address.
    // The destination as the route was named: a route openvpn named with
    // host bits was never added, and its delete must not take another's
    // network away.
    auto [net, mask] = route_args(r.dst);
    std::string through = r.gateway ? r.gateway->to_string() : interface_text(r.dev);
    return RecordedCommand{"route", {std::move(verb), net, "MASK", mask, std::move(through)}, {}};
}

// The system folder's path before "\route.exe": "C:\...", any case.
bool system_program(std::string_view field, std::string_view name) {
    if (field.size() < 3 + name.size() + 1) return false;
    const char drive = field[0];
    if (!((drive >= 'a' && drive <= 'z') || (drive >= 'A' && drive <= 'Z')) || field.substr(1, 2) != ":\\")
        return false;
    const auto tail = field.substr(field.size() - name.size() - 1);
    return tail[0] == '\\' && text::equals_ignoring_ascii_case(tail.substr(1), name);
}

std::optional<RouteLine> route_exe_line(const std::vector<std::string_view>& w) {
    // <path> ADD|DELETE <net> MASK <mask> <gateway> ...
    if (w.size() < 6 || w[3] != "MASK") return std::nullopt;
    RouteLine out;
    if (w[1] == "ADD")
        out.added = true;
    else if (w[1] != "DELETE")
        return std::nullopt;
    auto net = dotted(w[2]);
    auto bits = mask_bits(w[4]);
    auto gateway = dotted(w[5]);
    if (!net || !bits || !gateway) return std::nullopt;
    // Only an add names a metric or an interface, in this order.
    std::size_t i = 6;
    for (std::string_view key : {"METRIC", "IF"})
        if (out.added && i + 1 < w.size() && w[i] == key) {
            if (!text::parse_u32_decimal(w[i + 1])) return std::nullopt;
            i += 2;
        }
    if (i != w.size()) return std::nullopt;
    out.route.dst = masked_dst(*net, *bits);
    out.route.gateway = *gateway;
    return out;
}

std::optional<RouteLine> netsh_line(const std::vector<std::string_view>& w) {
    // <path> interface ipv6 add|delete route <prefix> <index> [<gateway>] store=active
    if ((w.size() != 8 && w.size() != 9) || w[1] != "interface" || w[2] != "ipv6" || w[4] != "route" ||
        w.back() != "store=active")
        return std::nullopt;
    RouteLine out;
    if (w[3] == "add")
        out.added = true;
    else if (w[3] != "delete")
        return std::nullopt;
    auto dst = text::parse_ip_address_with_length(w[5], text::PrefixSpelling::exact, text::BareAddress::refused);
    auto index = text::parse_u32_decimal(w[6]);
    if (!dst || !dst->is_v6() || !index) return std::nullopt;
    SystemRoute& r = out.route;
    r.dst = named_dst(*dst);
    r.dev = *index;
    if (w.size() == 9) {
        auto gw = text::parse_ip(w[7]);
        if (!gw || !gw->is_v6()) return std::nullopt;
        r.gateway = *gw;
    }
    return out;
}

}  // namespace

std::optional<RouteLine> parse_openvpn_windows_route_line(std::string_view line) {
    const auto w = text::split_fields(line);
    if (w.empty()) return std::nullopt;
    if (system_program(w[0], "route.exe")) return route_exe_line(w);
    if (system_program(w[0], "netsh.exe")) return netsh_line(w);
    return std::nullopt;
}

Result<std::vector<SystemRoute>> parse_route_print(std::string_view text) {
    std::vector<SystemRoute> out;
    for (std::string_view line : text::split_lines(text)) {
        const auto w = text::split_fields(line);
        if (w.size() < 5) continue;
        auto net = dotted(w[0]);
        auto bits = mask_bits(w[1]);
        auto iface = dotted(w[w.size() - 2]);
        auto metric = text::parse_u32_decimal(w.back());
        if (!net || !bits || !iface || !metric) continue;
        SystemRoute r;
        r.dst = masked_dst(*net, *bits);
        // Anything but an address is on-link, whatever the language calls it.
        if (auto gw = dotted(w[2]); gw && w.size() == 5) r.gateway = *gw;
        r.dev = *iface;
        r.metric = *metric;
        out.push_back(std::move(r));
    }
    if (out.empty()) return err("no active route in the listing");
    return out;
}

bool windows_route_names(const SystemRoute& listed, const SystemRoute& named) {
    if (same_route(listed, named)) return true;
    if (listed.v6() || listed.gateway || !named.gateway) return false;
    SystemRoute on_link = named;
    on_link.gateway.reset();
    return listed.dev == RouteInterface(*named.gateway) && same_route(listed, on_link);
}

RecordedCommand windows_route_delete(const SystemRoute& route) { return windows_route_command("delete", route); }

RecordedCommand windows_route_add(const SystemRoute& route) { return windows_route_command("add", route); }


std::shared_ptr<ProgramChanges> ProgramChanges::begin(std::string tag, SystemAccess access) {
    std::shared_ptr<ProgramChanges> c(new ProgramChanges(std::move(tag), std::move(access)));
    bool ok = false;
    auto listed = c->list(ok);
    std::lock_guard lock(c->mu_);
    c->listed_ = ok;
    if (ok)
        c->before_ = std::move(listed);
    else
        logger.warn("VPN({}): the routing table could not be listed; routes the program leaves behind cannot be told "
                    "from others",
                    c->tag_);
    c->save_locked();
    return c;
}

std::vector<SystemRoute> ProgramChanges::list(bool& ok) const {
    ok = false;
    auto out = run_system_command(access_, logger, "VPN: ", "route", {"print", "-4"});
    if (!out || out->exit_code != 0) return {};
    auto routes = parse_route_print(text::to_utf8_lossy(out->stdout_bytes));
    if (!routes) {
        logger.warn("VPN({}): cannot read the routing table: {}", tag_, routes.error().message);
        return {};
    }
    ok = true;
    return std::move(*routes);
}

bool ProgramChanges::was_there(const SystemRoute& named) const {
    return std::any_of(before_.begin(), before_.end(),
                       [&](const SystemRoute& b) { return windows_route_names(b, named); });
}

void ProgramChanges::route_line(const RouteLine& line) {
    std::lock_guard lock(mu_);
    if (done_) return;
    if (line.added) {
        if (!contains(added_, line.route)) added_.push_back(line.route);
    } else {
        std::erase(added_, line.route);
        // A route of the table before the start that openvpn took away.
        if (was_there(line.route) && !contains(removed_, line.route)) removed_.push_back(line.route);
    }
    // Hundreds of pushed routes come in a burst; each save writes the record.
    const auto now = std::chrono::steady_clock::now();
    if (now - saved_at_ < RECORD_INTERVAL) {
        unsaved_ = true;
        return;
    }
    save_locked();
}

void ProgramChanges::record_all() {
    std::lock_guard lock(mu_);
    if (unsaved_ && !done_) save_locked();
}

RecordEntry ProgramChanges::entry_locked() const {
    RecordEntry e;
    e.kind = std::string(RECORD_PROGRAM);
    for (bool v6 : {false, true}) {
        // A route that was there before stays (openvpn's add of it failed).
        for (const auto& r : added_)
            if (r.v6() == v6 && !was_there(r)) e.commands.push_back(windows_route_delete(r));
        for (const auto& named : removed_)
            for (const auto& b : before_)
                if (b.v6() == v6 && windows_route_names(b, named)) e.commands.push_back(windows_route_add(b));
    }
    return e;
}

void ProgramChanges::save_locked() {
    unsaved_ = false;
    if (!access_.record) return;
    auto e = entry_locked();
    if (e.commands.empty()) {
        if (record_id_) access_.record->remove(*record_id_);
        record_id_.reset();
        return;
    }
    saved_at_ = std::chrono::steady_clock::now();
    if (record_id_)
        access_.record->update(*record_id_, std::move(e));
    else
        record_id_ = access_.record->add(std::move(e));
}

std::optional<RecordEntry> ProgramChanges::recorded() const {
    std::lock_guard lock(mu_);
    auto e = entry_locked();
    if (e.commands.empty()) return std::nullopt;
    return e;
}

void ProgramChanges::put_back() {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    auto run = [&](const RecordedCommand& c) {
        (void)run_system_command(access_, logger, "VPN: ", c.program, c.args, c.input);
    };

    bool ok = false;
    const std::vector<SystemRoute> now = list(ok);
    std::size_t removed = 0, restored = 0;
    for (bool v6 : {false, true}) {
        if (!listed_ || !ok) break;
        std::vector<SystemRoute> gone, back;
        if (!v6) {
            for (const auto& listed : now) {
                if (contains(before_, listed)) continue;
                const bool named = std::any_of(added_.begin(), added_.end(),
                                               [&](const SystemRoute& a) { return windows_route_names(listed, a); });
                if (named && !contains(gone, listed)) gone.push_back(listed);
            }
        } else {
            // Not listed: what openvpn added goes as it named it.
            for (const auto& a : added_)
                if (a.v6() && !was_there(a)) gone.push_back(a);
        }
        // What was there before and openvpn took away comes back.
        for (const auto& b : before_) {
            if (b.v6() != v6 || contains(now, b)) continue;
            const bool taken = std::any_of(removed_.begin(), removed_.end(),
                                           [&](const SystemRoute& r) { return windows_route_names(b, r); });
            if (taken) back.push_back(b);
        }
        for (const auto& r : gone) {
            run(windows_route_delete(r));
            ++removed;
        }
        for (const auto& r : back) {
            run(windows_route_add(r));
            ++restored;
        }
    }
    if (removed || restored)
        logger.info("VPN({}): removed {} route(s) the program left and put back {} it took away", tag_, removed,
                    restored);
    if (record_id_ && access_.record) access_.record->remove(*record_id_);
    record_id_.reset();
}

UndoAction ProgramChanges::undo(std::shared_ptr<ProgramChanges> changes) {
    return UndoAction([changes = std::move(changes)] { changes->put_back(); });
}

}  // namespace qirv::vpn::in_process
