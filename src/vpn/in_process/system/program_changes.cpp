#include "vpn/in_process/system/program_changes.h"

#include "core/log.h"
#include "platform/files.h"
#include "text/ascii.h"
#include "text/decimal.h"
#include "text/ip.h"
#include "text/utf8.h"
#include "vpn/in_process/system/routing.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace qirv::vpn::in_process {
namespace {

const log::Target logger{"qirv_lib::vpn::in_process::routing"};

inline constexpr std::string_view RECORD_PROGRAM = "program changes";

// "0.0.0.0/0" and "::/0" are the default; a host route is its address alone;
// addresses in one spelling.
std::string normal_dst(std::string_view dst, bool v6) {
    if (dst == "default") return "default";
    const auto slash = dst.find('/');
    auto ip = text::parse_ip(dst.substr(0, slash));
    if (!ip) return std::string(dst);
    const std::string_view bits = slash == std::string_view::npos ? std::string_view{} : dst.substr(slash + 1);
    auto prefix = text::parse_u32_decimal(bits);
    if (bits.empty() || (prefix && *prefix == (v6 ? 128u : 32u))) return ip->to_string();
    if (prefix && *prefix == 0) return "default";
    return ip->to_string() + "/" + std::string(bits);
}

std::string normal_address(std::string_view a) {
    auto ip = text::parse_ip(a);
    return ip ? ip->to_string() : std::string(a);
}

// openvpn's table numbers as ip names them.
std::string table_name(std::string_view number) {
    if (number == "0" || number == "254") return "main";
    if (number == "255") return "local";
    if (number == "253") return "default";
    return std::string(number);
}

std::string text_member(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The fields that name a route in an `ip route` line.
std::string route_words(const SystemRoute& r, bool exact) {
    std::string out;
    if (!r.type.empty()) out += r.type + " ";
    out += r.dst;
    if (!r.gateway.empty()) out += " via " + r.gateway;
    if (!r.dev.empty()) out += " dev " + r.dev;
    out += " table " + (r.table.empty() ? std::string("main") : r.table);
    if (exact) out += " proto " + (r.protocol.empty() ? std::string("boot") : r.protocol);
    if (r.metric) out += " metric " + std::to_string(*r.metric);
    return out;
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
std::optional<std::uint32_t> mask_bits(std::string_view s) {
    auto ip = dotted(s);
    if (!ip) return std::nullopt;
    const std::uint32_t m = (std::uint32_t{ip->bytes[0]} << 24) | (std::uint32_t{ip->bytes[1]} << 16) |
                            (std::uint32_t{ip->bytes[2]} << 8) | ip->bytes[3];
    const std::uint32_t hosts = ~m;
    if ((hosts & (hosts + 1)) != 0) return std::nullopt;
    std::uint32_t bits = 0;
    for (std::uint32_t v = m; v != 0; v <<= 1) ++bits;
    return bits;
}

// "<net> MASK <mask>" as a destination in our form.
std::string masked_dst(std::string_view net, std::uint32_t bits) {
    return normal_dst(std::string(net) + "/" + std::to_string(bits), false);
}

// A destination in our form as route.exe's network and mask.
RouteArgs route_exe_dst(const SystemRoute& r) {
    std::string cidr = r.dst == "default" ? std::string("0.0.0.0/0") : r.dst;
    if (cidr.find('/') == std::string::npos) cidr += "/32";
    return cidr_to_route_args(cidr).value_or(RouteArgs{r.dst, "255.255.255.255"});
}

std::string netsh_prefix(const SystemRoute& r) {
    if (r.dst == "default") return "::/0";
    return r.dst.find('/') == std::string::npos ? r.dst + "/128" : r.dst;
}

// route.exe's or netsh's add or delete of a route as listed or named.
RecordedCommand windows_route_command(std::string verb, const SystemRoute& r) {
    if (r.v6) {
        std::vector<std::string> args = {"interface", "ipv6", std::move(verb), "route", netsh_prefix(r), r.dev};
        if (!r.gateway.empty()) args.push_back(r.gateway);
        // As openvpn adds and deletes its own: a route of this boot only is
        // deleted from that store.
        args.push_back("store=active");
        return RecordedCommand{"netsh", std::move(args), {}};
    }
    // route print's metric is the route's own plus its interface's while
    // route add's METRIC is the route's own: given, the interface's would
    // count twice, so an added route's is left to the system. An on-link
    // route goes through the interface's own address.
    auto [net, mask] = route_exe_dst(r);
    return RecordedCommand{"route", {std::move(verb), net, "MASK", mask, r.gateway.empty() ? r.dev : r.gateway}, {}};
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
    auto bits = mask_bits(w[4]);
    if (!dotted(w[2]) || !bits || !dotted(w[5])) return std::nullopt;
    // Only an add names a metric or an interface, in this order.
    std::size_t i = 6;
    for (std::string_view key : {"METRIC", "IF"})
        if (out.added && i + 1 < w.size() && w[i] == key) {
            if (!text::parse_u32_decimal(w[i + 1])) return std::nullopt;
            i += 2;
        }
    if (i != w.size()) return std::nullopt;
    out.route.dst = masked_dst(w[2], *bits);
    out.route.gateway = dotted(w[5])->to_string();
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
    auto dst = w[5].find('/') == std::string_view::npos ? std::nullopt : route_to(w[5]);
    auto index = text::parse_u32_decimal(w[6]);
    if (!dst || !dst->v6 || !index) return std::nullopt;
    SystemRoute& r = out.route;
    r = std::move(*dst);
    r.dev = std::to_string(*index);
    if (w.size() == 9) {
        auto gw = text::parse_ip(w[7]);
        if (!gw || !gw->is_v6()) return std::nullopt;
        r.gateway = gw->to_string();
    }
    return out;
}

class LinuxRouteDialect final : public RouteDialect {
public:
    std::optional<RecordedCommand> list_command(bool v6) const override {
        return RecordedCommand{"ip", {"-j", v6 ? "-6" : "-4", "route", "show", "table", "all"}, {}};
    }
    Result<std::vector<SystemRoute>> parse_list(std::string_view output, bool v6) const override {
        return parse_ip_routes(output, v6);
    }
    std::optional<RouteLine> openvpn_route_line(std::string_view line) const override {
        return parse_openvpn_route_line(line);
    }
    bool names(const SystemRoute& listed, const SystemRoute& named) const override {
        return route_names(listed, named);
    }
    std::vector<RecordedCommand> changes(bool v6, const std::vector<SystemRoute>& gone,
                                         const std::vector<SystemRoute>& back) const override {
        std::string lines;
        for (const auto& r : gone) lines += route_delete_line(r);
        for (const auto& r : back) lines += route_add_line(r);
        if (lines.empty()) return {};
        return {route_batch(v6, std::move(lines))};
    }
};

// IPv6 is not listed: openvpn's IPv6 routes go on its own new adapter, or
// are the host route to its server, neither of which was there before; one
// gone with the adapter only makes netsh's delete fail.
class WindowsRouteDialect final : public RouteDialect {
public:
    std::optional<RecordedCommand> list_command(bool v6) const override {
        if (v6) return std::nullopt;
        return RecordedCommand{"route", {"print", "-4"}, {}};
    }
    Result<std::vector<SystemRoute>> parse_list(std::string_view output, bool) const override {
        return parse_route_print(output);
    }
    std::optional<RouteLine> openvpn_route_line(std::string_view line) const override {
        return parse_openvpn_windows_route_line(line);
    }
    bool names(const SystemRoute& listed, const SystemRoute& named) const override {
        return windows_route_names(listed, named);
    }
    std::vector<RecordedCommand> changes(bool, const std::vector<SystemRoute>& gone,
                                         const std::vector<SystemRoute>& back) const override {
        std::vector<RecordedCommand> out;
        for (const auto& r : gone) out.push_back(windows_route_delete(r));
        for (const auto& r : back) out.push_back(windows_route_add(r));
        return out;
    }
};

}  // namespace

const RouteDialect& linux_route_dialect() {
    static const LinuxRouteDialect dialect;
    return dialect;
}

const RouteDialect& windows_route_dialect() {
    static const WindowsRouteDialect dialect;
    return dialect;
}

Result<std::vector<SystemRoute>> parse_ip_routes(std::string_view json, bool v6) {
    const auto all = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
    if (!all.is_array()) return err("not a route list");
    std::vector<SystemRoute> out;
    for (const auto& j : all) {
        if (!j.is_object()) return err("not a route list");
        SystemRoute r;
        r.v6 = v6;
        r.type = text_member(j, "type");
        if (r.type == "unicast") r.type.clear();
        r.dst = text_member(j, "dst");
        if (r.dst.empty()) return err("a route without a destination");
        r.gateway = text_member(j, "gateway");
        r.dev = text_member(j, "dev");
        r.table = text_member(j, "table");
        if (r.table.empty()) r.table = "main";
        r.protocol = text_member(j, "protocol");
        if (r.protocol == "boot") r.protocol.clear();
        if (auto m = j.find("metric"); m != j.end() && m->is_number_unsigned()) r.metric = m->get<std::uint32_t>();
        r.scope = text_member(j, "scope");
        if (r.scope == "global" || r.scope == "universe") r.scope.clear();
        r.prefsrc = text_member(j, "prefsrc");
        out.push_back(std::move(r));
    }
    return out;
}

std::optional<RouteLine> parse_openvpn_route_line(std::string_view line) {
    // net_route_v4_add: 198.51.100.9/32 via 10.77.0.9 dev [NULL] table 0 metric -1
    const auto w = text::split_fields(line);
    if (w.size() != 10 || w[2] != "via" || w[4] != "dev" || w[6] != "table" || w[8] != "metric") return std::nullopt;
    RouteLine out;
    if (w[0] == "net_route_v4_add:" || w[0] == "net_route_v6_add:")
        out.added = true;
    else if (w[0] != "net_route_v4_del:" && w[0] != "net_route_v6_del:")
        return std::nullopt;
    // "<network>/<bits>" always.
    auto dst = w[1].find('/') == std::string_view::npos ? std::nullopt : route_to(w[1]);
    if (!dst || dst->v6 != w[0].starts_with("net_route_v6")) return std::nullopt;
    SystemRoute& r = out.route;
    r = std::move(*dst);
    if (w[3] != "[NULL]") {
        auto gw = text::parse_ip(w[3]);
        if (!gw || gw->is_v6() != r.v6) return std::nullopt;
        const bool unspecified = std::all_of(gw->bytes.begin(), gw->bytes.begin() + (r.v6 ? 16 : 4),
                                             [](std::uint8_t b) { return b == 0; });
        if (!unspecified) r.gateway = gw->to_string();
    }
    if (w[5] != "[NULL]") {
        // A device name as the kernel allows it.
        const auto dev = w[5];
        if (dev.size() > 15 || !std::all_of(dev.begin(), dev.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.';
            }))
            return std::nullopt;
        r.dev = std::string(dev);
    }
    if (!text::parse_u32_decimal(w[7])) return std::nullopt;
    r.table = table_name(w[7]);
    if (w[9] != "-1") {
        auto metric = text::parse_u32_decimal(w[9]);
        if (!metric) return std::nullopt;
        r.metric = *metric;
    }
    return out;
}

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
        auto bits = mask_bits(w[1]);
        auto iface = dotted(w[w.size() - 2]);
        auto metric = text::parse_u32_decimal(w.back());
        if (!dotted(w[0]) || !bits || !iface || !metric) continue;
        SystemRoute r;
        r.dst = masked_dst(w[0], *bits);
        // Anything but an address is on-link, whatever the language calls it.
        if (auto gw = dotted(w[2]); gw && w.size() == 5) r.gateway = gw->to_string();
        r.dev = iface->to_string();
        r.metric = *metric;
        out.push_back(std::move(r));
    }
    if (out.empty()) return err("no active route in the listing");
    return out;
}

std::optional<SystemRoute> route_to(std::string_view destination) {
    const auto slash = destination.find('/');
    auto ip = text::parse_ip(destination.substr(0, slash));
    if (!ip) return std::nullopt;
    SystemRoute r;
    r.v6 = ip->is_v6();
    if (slash != std::string_view::npos) {
        const auto bits = destination.substr(slash + 1);
        auto prefix = text::parse_u32_decimal(bits);
        if (!prefix || bits.empty() || bits.front() == '+' || *prefix > (r.v6 ? 128u : 32u)) return std::nullopt;
    }
    r.dst = normal_dst(destination, r.v6);
    return r;
}

bool route_names(const SystemRoute& listed, const SystemRoute& named) {
    if (listed.v6 != named.v6 || listed.type != named.type) return false;
    if (normal_dst(listed.dst, listed.v6) != normal_dst(named.dst, named.v6)) return false;
    if (!named.gateway.empty() && normal_address(listed.gateway) != normal_address(named.gateway)) return false;
    if (!named.dev.empty() && listed.dev != named.dev) return false;
    if (!named.table.empty() && listed.table != named.table) return false;
    if (named.metric && listed.metric.value_or(0) != *named.metric) return false;
    return true;
}

bool windows_route_names(const SystemRoute& listed, const SystemRoute& named) {
    if (route_names(listed, named)) return true;
    if (listed.v6 || !listed.gateway.empty() || named.gateway.empty()) return false;
    SystemRoute on_link = named;
    on_link.gateway.clear();
    return normal_address(named.gateway) == listed.dev && route_names(listed, on_link);
}

std::string route_delete_line(const SystemRoute& route) { return "route del " + route_words(route, false) + "\n"; }

std::string route_add_line(const SystemRoute& route) {
    std::string line = "route add " + route_words(route, true);
    if (!route.scope.empty()) line += " scope " + route.scope;
    if (!route.prefsrc.empty()) line += " src " + route.prefsrc;
    return line + "\n";
}

RecordedCommand route_batch(bool v6, std::string lines) {
    return RecordedCommand{"ip", {v6 ? "-6" : "-4", "-force", "-batch", "-"}, std::move(lines)};
}

RecordedCommand windows_route_delete(const SystemRoute& route) { return windows_route_command("delete", route); }

RecordedCommand windows_route_add(const SystemRoute& route) { return windows_route_command("add", route); }

bool resolv_conf_left_by_program(std::string_view now, std::string_view original) {
    if (now == original) return false;
    for (auto line : text::split_lines(now))
        if (line.starts_with(VPNC_RESOLV_MARK)) return true;
    return false;
}

std::shared_ptr<ProgramChanges> ProgramChanges::begin(Setup setup, SystemSteps steps) {
    std::shared_ptr<ProgramChanges> c(new ProgramChanges(std::move(setup), std::move(steps)));
    if (!c->tracks()) return c;
    bool ok4 = false, ok6 = false;
    auto v4 = c->list(false, ok4);
    auto v6 = c->list(true, ok6);
    std::lock_guard lock(c->mu_);
    c->listed_ = ok4 && ok6;
    if (c->listed_) {
        c->before_ = std::move(v4);
        c->before_.insert(c->before_.end(), v6.begin(), v6.end());
    } else {
        logger.warn("VPN({}): the routing tables could not be listed; routes the program leaves behind cannot be told "
                    "from others",
                    c->setup_.tag);
    }
    if (c->setup_.resolv_conf) {
        auto text = platform::read_regular_file(*c->setup_.resolv_conf, 1024 * 1024);
        if (text)
            c->resolv_before_ = std::move(*text);
        else
            logger.warn("VPN({}): cannot read {}: {}", c->setup_.tag, c->setup_.resolv_conf->string(),
                        text.error().message);
    }
    c->save_locked();
    return c;
}

bool ProgramChanges::tracks() const {
    return setup_.routes_by_lines || setup_.restore_default || setup_.resolv_conf || setup_.script_state_dir;
}

std::vector<SystemRoute> ProgramChanges::list(bool v6, bool& ok) const {
    ok = false;
    auto command = setup_.dialect->list_command(v6);
    if (!command) {
        ok = true;
        return {};
    }
    auto out = run_system_command(steps_, logger, "VPN: ", command->program, command->args);
    if (!out || out->exit_code != 0) return {};
    auto routes = setup_.dialect->parse_list(text::to_utf8_lossy(out->stdout_bytes), v6);
    if (!routes) {
        logger.warn("VPN({}): cannot read the routing table: {}", setup_.tag, routes.error().message);
        return {};
    }
    ok = true;
    return std::move(*routes);
}

bool ProgramChanges::was_there(const SystemRoute& named) const {
    return std::any_of(before_.begin(), before_.end(),
                       [&](const SystemRoute& b) { return setup_.dialect->names(b, named); });
}

std::optional<RouteLine> ProgramChanges::read_route_line(std::string_view line) const {
    if (!setup_.routes_by_lines) return std::nullopt;
    return setup_.dialect->openvpn_route_line(line);
}

void ProgramChanges::route_line(const RouteLine& line) {
    if (!setup_.routes_by_lines) return;
    std::lock_guard lock(mu_);
    if (done_) return;
    if (line.added) {
        if (!contains(added_, line.route)) added_.push_back(line.route);
    } else {
        std::erase(added_, line.route);
        // A route of the tables before the start that the program took away.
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

void ProgramChanges::settle() {
    std::lock_guard lock(mu_);
    if (unsaved_ && !done_) save_locked();
}

void ProgramChanges::program_started(std::uint32_t pid) {
    std::lock_guard lock(mu_);
    pid_ = pid;
}

RecordEntry ProgramChanges::entry_locked() const {
    const RouteDialect& dialect = *setup_.dialect;
    RecordEntry e;
    e.kind = std::string(RECORD_PROGRAM);
    for (bool v6 : {false, true}) {
        std::vector<SystemRoute> gone, back;
        // A route that was there before stays (the program's add of it failed).
        for (const auto& r : added_)
            if (r.v6 == v6 && !was_there(r)) gone.push_back(r);
        for (const auto& named : removed_)
            for (const auto& b : before_)
                if (b.v6 == v6 && dialect.names(b, named)) back.push_back(b);
        // vpnc-script replaces the default route and puts it back itself;
        // after a crash it cannot.
        if (setup_.restore_default)
            for (const auto& b : before_)
                if (b.v6 == v6 && b.dst == "default" && b.table == "main") back.push_back(b);
        for (auto& c : dialect.changes(v6, gone, back)) e.commands.push_back(std::move(c));
    }
    if (setup_.resolv_conf && resolv_before_) {
        e.file = setup_.resolv_conf->string();
        e.file_bytes = *resolv_before_;
    }
    return e;
}

void ProgramChanges::save_locked() {
    unsaved_ = false;
    if (!steps_.record) return;
    auto e = entry_locked();
    if (e.commands.empty() && !e.file) {
        if (record_id_) steps_.record->remove(*record_id_);
        record_id_.reset();
        return;
    }
    saved_at_ = std::chrono::steady_clock::now();
    if (record_id_)
        steps_.record->update(*record_id_, std::move(e));
    else
        record_id_ = steps_.record->add(std::move(e));
}

std::optional<RecordEntry> ProgramChanges::recorded() const {
    std::lock_guard lock(mu_);
    auto e = entry_locked();
    if (e.commands.empty() && !e.file) return std::nullopt;
    return e;
}

void ProgramChanges::put_back() {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    if (!tracks()) return;
    const RouteDialect& dialect = *setup_.dialect;
    auto run = [&](const RecordedCommand& c) {
        (void)run_system_command(steps_, logger, "VPN: ", c.program, c.args, c.input);
    };

    bool ok4 = false, ok6 = false;
    std::vector<SystemRoute> now = list(false, ok4);
    auto now6 = list(true, ok6);
    now.insert(now.end(), now6.begin(), now6.end());
    const bool known = listed_ && ok4 && ok6;
    std::size_t removed = 0, restored = 0;

    for (bool v6 : {false, true}) {
        if (!known) continue;
        std::vector<SystemRoute> gone, back;
        if (dialect.list_command(v6)) {
            for (const auto& listed : now) {
                if (listed.v6 != v6 || contains(before_, listed)) continue;
                const bool named = std::any_of(added_.begin(), added_.end(),
                                               [&](const SystemRoute& a) { return dialect.names(listed, a); });
                if (named && !contains(gone, listed)) gone.push_back(listed);
            }
        } else {
            // A family not listed: what the program added goes as it named it.
            for (const auto& a : added_)
                if (a.v6 == v6 && !was_there(a)) gone.push_back(a);
        }
        // What was there before and the program took away comes back.
        for (const auto& b : before_) {
            if (b.v6 != v6 || contains(now, b)) continue;
            const bool taken = std::any_of(removed_.begin(), removed_.end(),
                                           [&](const SystemRoute& r) { return dialect.names(b, r); });
            const bool replaced = setup_.restore_default && b.dst == "default" && b.table == "main";
            if (taken || replaced) back.push_back(b);
        }
        removed += gone.size();
        restored += back.size();
        for (const auto& c : dialect.changes(v6, gone, back)) run(c);
    }
    if (removed || restored)
        logger.info("VPN({}): removed {} route(s) the program left and put back {} it took away", setup_.tag, removed,
                    restored);

    if (setup_.resolv_conf && resolv_before_) {
        auto now_text = platform::read_regular_file(*setup_.resolv_conf, 1024 * 1024);
        if (now_text && resolv_conf_left_by_program(*now_text, *resolv_before_)) {
            if (auto w = write_file_in_place(*setup_.resolv_conf, *resolv_before_); !w)
                logger.warn("VPN({}): cannot restore {}: {}", setup_.tag, setup_.resolv_conf->string(),
                            w.error().message);
            else
                logger.info("VPN({}): {} put back as it was before the program", setup_.tag,
                            setup_.resolv_conf->string());
        }
    }
    if (setup_.script_state_dir && pid_) {
        // The script's notes of this run; a link is removed, never followed.
        for (std::string_view name : {"defaultroute", "defaultroute_ipv6", "resolv.conf-backup"}) {
            std::error_code ec;
            std::filesystem::remove(*setup_.script_state_dir / (std::string(name) + "." + std::to_string(*pid_)), ec);
        }
    }
    if (record_id_ && steps_.record) steps_.record->remove(*record_id_);
    record_id_.reset();
}

UndoAction ProgramChanges::undo(std::shared_ptr<ProgramChanges> changes) {
    return UndoAction([changes = std::move(changes)] { changes->put_back(); });
}

}  // namespace qirv::vpn::in_process
