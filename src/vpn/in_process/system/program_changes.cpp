#include "vpn/in_process/system/program_changes.h"

#include "core/log.h"
#include "platform/files.h"
#include "text/ascii.h"
#include "text/decimal.h"
#include "text/ip.h"
#include "text/utf8.h"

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

}  // namespace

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
    SystemRoute& r = out.route;
    r.v6 = w[0].starts_with("net_route_v6");
    const auto slash = w[1].find('/');
    auto dst = text::parse_ip(w[1].substr(0, slash));
    auto prefix = slash == std::string_view::npos ? std::nullopt : text::parse_u32_decimal(w[1].substr(slash + 1));
    if (!dst || dst->is_v6() != r.v6 || !prefix || *prefix > (r.v6 ? 128u : 32u)) return std::nullopt;
    r.dst = normal_dst(w[1], r.v6);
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

bool resolv_conf_left_by_program(std::string_view now, std::string_view original) {
    if (now == original) return false;
    for (auto line : text::split_lines(now))
        if (line.starts_with(VPNC_RESOLV_MARK)) return true;
    return false;
}

std::shared_ptr<ProgramChanges> ProgramChanges::begin(Setup setup, SystemSteps steps) {
    std::shared_ptr<ProgramChanges> c(new ProgramChanges(std::move(setup), std::move(steps)));
    if (!program_changes_tracked()) return c;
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

std::vector<SystemRoute> ProgramChanges::list(bool v6, bool& ok) const {
    ok = false;
    auto out = run_system_command(steps_, logger, "VPN: ", "ip", {"-j", v6 ? "-6" : "-4", "route", "show", "table", "all"});
    if (!out || out->exit_code != 0) return {};
    auto routes = parse_ip_routes(text::to_utf8_lossy(out->stdout_bytes), v6);
    if (!routes) {
        logger.warn("VPN({}): cannot read the routing table: {}", setup_.tag, routes.error().message);
        return {};
    }
    ok = true;
    return std::move(*routes);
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
        const bool was_there = std::any_of(before_.begin(), before_.end(),
                                           [&](const SystemRoute& b) { return route_names(b, line.route); });
        if (was_there && !contains(removed_, line.route)) removed_.push_back(line.route);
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
    RecordEntry e;
    e.kind = std::string(RECORD_PROGRAM);
    for (bool v6 : {false, true}) {
        std::string lines;
        // A route that was there before stays (the program's add of it failed).
        for (const auto& r : added_)
            if (r.v6 == v6 && std::none_of(before_.begin(), before_.end(),
                                           [&](const SystemRoute& b) { return route_names(b, r); }))
                lines += route_delete_line(r);
        for (const auto& named : removed_)
            for (const auto& b : before_)
                if (b.v6 == v6 && route_names(b, named)) lines += route_add_line(b);
        // vpnc-script replaces the default route and puts it back itself;
        // after a crash it cannot.
        if (setup_.restore_default)
            for (const auto& b : before_)
                if (b.v6 == v6 && b.dst == "default" && b.table == "main") lines += route_add_line(b);
        if (!lines.empty()) e.commands.push_back(route_batch(v6, std::move(lines)));
    }
    if (setup_.resolv_conf && resolv_before_) {
        e.file = setup_.resolv_conf->string();
        e.file_bytes = *resolv_before_;
    }
    return e;
}

void ProgramChanges::save_locked() {
    unsaved_ = false;
    if (!steps_.record || !program_changes_tracked()) return;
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
    if (!program_changes_tracked()) return;

    bool ok4 = false, ok6 = false;
    std::vector<SystemRoute> now = list(false, ok4);
    auto now6 = list(true, ok6);
    now.insert(now.end(), now6.begin(), now6.end());
    const bool known = listed_ && ok4 && ok6;
    std::size_t removed = 0, restored = 0;

    for (bool v6 : {false, true}) {
        if (!known) continue;
        std::string lines;
        std::vector<SystemRoute> gone;
        for (const auto& listed : now) {
            if (listed.v6 != v6 || contains(before_, listed)) continue;
            const bool named = std::any_of(added_.begin(), added_.end(),
                                           [&](const SystemRoute& a) { return route_names(listed, a); });
            if (named && !contains(gone, listed)) {
                lines += route_delete_line(listed);
                gone.push_back(listed);
                ++removed;
            }
        }
        // What was there before and the program took away comes back.
        for (const auto& b : before_) {
            if (b.v6 != v6 || contains(now, b)) continue;
            const bool taken = std::any_of(removed_.begin(), removed_.end(),
                                           [&](const SystemRoute& r) { return route_names(b, r); });
            const bool replaced = setup_.restore_default && b.dst == "default" && b.table == "main";
            if (taken || replaced) {
                lines += route_add_line(b);
                ++restored;
            }
        }
        if (!lines.empty()) {
            auto batch = route_batch(v6, std::move(lines));
            (void)run_system_command(steps_, logger, "VPN: ", batch.program, batch.args, batch.input);
        }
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
