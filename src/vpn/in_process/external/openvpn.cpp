/*
 * Turns an OpenVPN profile and a split plan into a ready openvpn command, then reads the program's
 * output to learn when the tunnel is up, what network it brought and why it failed. start_openvpn
 * writes the profile and credentials into a run folder and returns the command with its cleanups;
 * supervise_openvpn runs such a command with an OpenVpnJudge. Where a script hands the network
 * over, the judge gathers the script's values and the server's pushed options until the first
 * "Initialization Sequence Completed", then settles them into a HandedNetwork or a refusal. Much
 * of that text comes from the server, so values are checked by their whole form, and a bad one
 * among those read refuses the hand-over.
 */
#include "vpn/in_process/external/openvpn.h"

#include "core/log.h"
#include "text/ascii.h"
#include "text/decimal.h"
#include "text/utf8.h"
#include "vpn/in_process/external/failure_texts.h"
#include "vpn/in_process/system/interfaces.h"
#include "vpn/in_process/system/system_command.h"
#include "vpn/parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace qirv::vpn::in_process {
namespace {

// Also given to the run folder's cleanup and to the supervisor, so their log lines carry the same
// target as this file's.
constexpr std::string_view TARGET = "qirv_lib::vpn::in_process::openvpn";
const log::Target logger{TARGET};

}  // namespace

// A profile that cannot be made canonical gives an empty list and no error here; start_openvpn
// makes the same call and reports the reason.
std::vector<Remote> openvpn_remotes(std::string_view profile) {
    auto canonical = canonical_openvpn_profile(profile, this_profile_system());
    if (!canonical) return {};
    // The move is written out because a member of a local is not moved by a plain return; it would
    // be copied.
    return std::move(canonical->remotes);
}

// A plain function, not a coroutine: `config` is read before the awaitable is returned. The
// servers keep the order of the profile's remotes, and an unusable profile passes an empty list on
// to look_up_servers.
asio::awaitable<Result<std::vector<text::IpAddress>>> openvpn_server_addresses(const OpenVpnConfig& config,
                                                                               std::shared_ptr<HostResolver> resolver,
                                                                               Account account) {
    std::vector<ServerName> servers;
    for (Remote& r : openvpn_remotes(config.config)) servers.push_back(ServerName{std::move(r.host), r.port});
    return look_up_servers(std::move(resolver), std::move(servers), account);
}

// openvpn treats a backslash inside double quotes as an escape, so each one is doubled:
// C:\run\auth.txt is written as "C:\\run\\auth.txt". The quotes keep a path with blanks one word.
std::string openvpn_credentials_line(const std::filesystem::path& auth_path) {
    std::string path;
    for (char c : path_text(auth_path)) {
        if (c == '\\') path += '\\';
        path += c;
    }
    return "auth-user-pass \"" + path + "\"";
}

// The parts are joined in a fixed order, each line with its own newline. start_openvpn relies on
// that order when it builds the same sequence again for openvpn_routing.
std::string openvpn_profile_text(const std::vector<std::string>& profile, const std::vector<std::string>& split,
                                 const std::string& credentials_line) {
    std::string out;
    for (const auto& line : profile) out += line + '\n';
    for (const auto& line : split) out += line + '\n';
    out += credentials_line + '\n';
    return out;
}

std::optional<std::pair<std::string, std::string>> cidr_to_route(std::string_view cidr) {
    const auto slash = cidr.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto addr = cidr.substr(0, slash);
    auto ip = text::parse_ip(addr);
    // Dotted decimal only: four parts.
    if (!ip || !ip->is_v4() || std::count(addr.begin(), addr.end(), '.') != 3) return std::nullopt;
    auto prefix = text::parse_u32_decimal(cidr.substr(slash + 1));
    if (!prefix || *prefix > 32) return std::nullopt;
    // Prefix 0 is a case of its own because shifting a 32-bit value by 32 is undefined. For /20
    // the shift is 12, which leaves 0xfffff000, written below as 255.255.240.0.
    const std::uint32_t mask = *prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - *prefix);
    return std::make_pair(std::string(addr), fmt::format("{}.{}.{}.{}", mask >> 24, (mask >> 16) & 0xff,
                                                         (mask >> 8) & 0xff, mask & 0xff));
}

// With the tunnel as default, the server's routes stay and the bypass networks are sent to
// net_gateway, the gateway from before the tunnel. Otherwise route-nopull drops the server's
// routes and the tunnel networks alone go to vpn_gateway. A malformed entry costs that one route,
// not the connect.
std::vector<std::string> openvpn_split_lines(const SplitPlan& plan) {
    std::vector<std::string> lines;
    auto add = [&](const std::vector<std::string>& list, std::string_view gateway, std::string_view kind) {
        for (const auto& cidr : list) {
            auto route = cidr_to_route(cidr);
            if (!route) {
                logger.warn("VPN(ovpn): skipping malformed {} CIDR '{}'", kind, cidr);
                continue;
            }
            lines.push_back(fmt::format("route {} {} {}", route->first, route->second, gateway));
        }
    };
    if (plan.tunnel_by_default) {
        add(plan.bypass_v4, "net_gateway", "bypass");
    } else {
        lines.push_back("route-nopull");
        add(plan.tunnel_v4, "vpn_gateway", "tunnel");
    }
    if (!plan.bypass_v6.empty() || !plan.tunnel_v6.empty())
        logger.warn("VPN(ovpn): IPv6 split rules present but not applied (IPv4-only profiles)");
    // In include mode the list holds at least route-nopull, so this is logged even for a plan
    // without tunnel networks. The counts are the plan's entries, before malformed ones are
    // skipped.
    if (!lines.empty())
        logger.info("VPN(ovpn): applying split ({} mode, {} bypass / {} tunnel v4 route(s))",
                    plan.tunnel_by_default ? "exclude" : "include", plan.bypass_v4.size(), plan.tunnel_v4.size());
    return lines;
}

// Gives the line without its timestamp, as a view into the same text, so that judge can compare
// whole messages whether or not openvpn printed the time.
std::string_view openvpn_own_text(std::string_view line) {
    // "YYYY-MM-DD HH:MM:SS "
    constexpr std::string_view shape = "0000-00-00 00:00:00 ";
    if (line.size() < shape.size()) return line;
    // In the shape a '0' stands for any digit, and every other character must match itself. Only
    // the form is tested, not whether the date exists.
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const char c = line[i];
        const bool fits = shape[i] == '0' ? (c >= '0' && c <= '9') : c == shape[i];
        if (!fits) return line;
    }
    return line.substr(shape.size());
}

std::vector<std::string_view> pushed_options(std::string_view line) {
    constexpr std::string_view head = "PUSH: Received control message: 'PUSH_REPLY,";
    std::vector<std::string_view> out;
    if (!line.starts_with(head) || !line.ends_with('\'')) return out;
    // The last 1 takes off the closing apostrophe. The head ends in a comma, so a line that passed
    // both tests is at least one longer and the subtraction cannot wrap.
    std::string_view rest = line.substr(head.size(), line.size() - head.size() - 1);
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        // Without a further comma substr takes the whole rest. Two commas in a row give an empty
        // item, which the readers of this list must tolerate.
        out.push_back(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    return out;
}

std::optional<text::IpAddress> pushed_ifconfig_address(std::string_view line) {
    for (std::string_view item : pushed_options(line)) {
        auto words = text::split_fields(item);
        if (words.size() == 3 && words[0] == "ifconfig") {
            auto ip = text::parse_ip(words[1]);
            if (ip && ip->is_v4()) return *ip;
        }
    }
    return std::nullopt;
}

// Picks out of the profile's lines what decides whether all IPv4 goes into the tunnel;
// openvpn_redirects_v4 later joins this with the pushed options. Lines count in their order, so a
// later one can undo an earlier one.
OpenVpnRouting openvpn_routing(const std::vector<std::string>& lines, bool include_mode) {
    OpenVpnRouting r;
    r.include_mode = include_mode;
    bool in_block = false;  // keys and certificates
    for (const auto& line : lines) {
        // Inline blocks are skipped so that key material is not read as options. A <connection>
        // block holds ordinary options, so its contents are read like the rest.
        if (line.starts_with("<") && !line.starts_with("<connection>") && !line.starts_with("</connection>")) {
            in_block = !line.starts_with("</");
            continue;
        }
        if (in_block) continue;
        const auto words = text::split_fields(line);
        if (words.empty()) continue;
        if (words[0] == "route-nopull") r.pulls_routes = false;
        if (words[0] == "redirect-gateway") r.redirect_v4 = true;
        // "redirect-gateway def1 !ipv4" is first set true above and then cleared here.
        // redirect-private can only clear the flag.
        if (words[0] == "redirect-gateway" || words[0] == "redirect-private")
            for (std::size_t i = 1; i < words.size(); ++i)
                if (words[i] == "!ipv4") r.redirect_v4 = false;
        if (words[0] == "pull-filter" && words.size() >= 3) {
            // The pattern as written: one word, or quoted where it holds blanks.
            const auto after = static_cast<std::size_t>(words[1].data() - line.data()) + words[1].size() + 1;
            // The words are views into `line`, so their distance from its start is an offset. In
            // pull-filter ignore "route 10." the action starts at 12 and is 6 long, so the pattern
            // starts at 19. The min keeps substr from throwing on an offset past the end.
            std::string_view pattern = std::string_view(line).substr(std::min(after, line.size()));
            if (pattern.size() >= 2 && pattern.front() == '"' && pattern.back() == '"')
                pattern = pattern.substr(1, pattern.size() - 2);
            // Kept in the profile's order, because the first filter that matches an option decides
            // on it.
            r.filters.push_back({std::string(words[1]), std::string(pattern)});
        }
    }
    return r;
}

// Starts from the profile's own redirect and applies the pushed options in order, so the last one
// taken decides. Include mode is answered first: there the plan's networks alone are wanted in the
// tunnel, whatever the profile or server says.
bool openvpn_redirects_v4(const OpenVpnRouting& routing, const std::vector<std::string>& pushed) {
    if (routing.include_mode) return false;
    bool v4 = routing.redirect_v4;
    // route-nopull: openvpn takes no pushed route and no pushed redirect-gateway.
    if (!routing.pulls_routes) return v4;
    for (const auto& option : pushed) {
        bool taken = true;
        for (const auto& f : routing.filters)
            if (std::string_view(option).starts_with(f.pattern)) {
                // The pattern is matched as a prefix. "accept" takes the option and any other
                // action drops it; later filters are not asked, and an option that no filter
                // matches is taken.
                taken = f.action == "accept";
                break;
            }
        if (!taken) continue;
        const auto words = text::split_fields(option);
        if (words.empty()) continue;
        // A pushed "redirect-gateway !ipv4" ends up false even when the profile itself asked for
        // the redirect.
        if (words[0] == "redirect-gateway") v4 = true;
        if (words[0] == "redirect-gateway" || words[0] == "redirect-private")
            for (std::size_t i = 1; i < words.size(); ++i)
                if (words[i] == "!ipv4") v4 = false;
    }
    return v4;
}

namespace {

// Each value by its whole form.
std::optional<text::IpAddress> address_value(std::optional<std::string_view> v, bool v6) {
    // A missing value, a malformed one and one of the other family all give nothing. A caller for
    // which absence is fine must therefore test for presence first, as the optional fields of the
    // hand-over do.
    if (!v) return std::nullopt;
    auto ip = text::parse_ip(*v);
    if (!ip || ip->is_v6() != v6) return std::nullopt;
    return *ip;
}

// At most six digits keeps the number far below the 32-bit limit before it is parsed. With a
// maximum of 65535, "1500" gives 1500, while "70000", "+5" and an empty value give nothing.
std::optional<std::uint32_t> number_value(std::string_view v, std::uint32_t max) {
    if (v.empty() || v.size() > 6 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    auto n = text::parse_u32_decimal(v);
    if (!n || *n > max) return std::nullopt;
    return n;
}

// Only letters, digits, dots and hyphens pass, so a name pushed by the server brings no blank,
// quote or control character with it. 253 is the longest a DNS name can be in text.
bool domain_name(std::string_view s) {
    if (s.empty() || s.size() > 253 || s.front() == '-' || s.front() == '.') return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    });
}

// Forms route_network_1 and the like, the same names the script's loops build from $i; both sides
// count from 1.
std::string indexed(std::string_view name, std::size_t i) { return fmt::format("{}_{}", name, i); }

}  // namespace

// Checks the reader's state before any value: a fault comes first, then a missing end, since a
// cut-off hand-over might lack routes without showing it. Absent optional values keep their
// defaults, while a malformed one fails the whole, so no half-read network is returned.
Result<HandedNetwork> openvpn_handed_network(const HandOver& values, std::string_view device, bool all_v4) {
    if (values.fault()) return err("openvpn's hand-over could not be used: " + *values.fault());
    if (!values.ended()) return err("openvpn reported the tunnel up without handing over its network");
    auto value = [&](std::string_view name) { return values.value(name); };
    HandedNetwork n;
    n.device = std::string(device);
    n.all_v4 = all_v4;
    if (device.empty() || value("dev") != device)
        return err("openvpn handed over another device than the one named for it");

    if (auto local = value("ifconfig_local")) {
        auto address = address_value(local, false);
        if (!address) return err("openvpn handed over a device address that is not an address");
        unsigned length = 32;
        if (auto mask = value("ifconfig_netmask")) {
            auto m = address_value(mask, false);
            auto l = m ? netmask_length(*m) : std::nullopt;
            if (!l) return err("openvpn handed over a device netmask that is not a netmask");
            length = *l;
        }
        n.address4 = DeviceAddress{*address, length};
    }
    // The same for IPv6, where the length arrives as a number up to 128 and defaults to 128, a
    // single address.
    if (auto local = value("ifconfig_ipv6_local")) {
        auto address = address_value(local, true);
        if (!address) return err("openvpn handed over a device address that is not an address");
        unsigned length = 128;
        if (auto bits = value("ifconfig_ipv6_netbits")) {
            auto l = number_value(*bits, 128);
            if (!l) return err("openvpn handed over a prefix length that is not a number");
            length = *l;
        }
        n.address6 = DeviceAddress{*address, length};
    }
    if (auto mtu = value("tun_mtu")) {
        auto m = number_value(*mtu, 65535);
        if (!m) return err("openvpn handed over an MTU that is not a number");
        n.mtu = *m;
    }

    // One of the two names is enough. With neither, the hand-over is refused below, as nothing
    // would say which server the tunnel runs to.
    for (auto [name, v6] : {std::pair{"trusted_ip", false}, std::pair{"trusted_ip6", true}})
        if (auto v = value(name)) {
            auto ip = address_value(v, v6);
            if (!ip) return err("openvpn handed over a server address that is not an address");
            n.servers.push_back(*ip);
        }
    if (n.servers.empty()) return err("openvpn handed over no server address");

    // The gateway from before the tunnel. When it is not handed over, no route can match it, and
    // every IPv4 route goes into the tunnel.
    std::optional<text::IpAddress> net_gateway;
    if (auto v = value("route_net_gateway")) {
        net_gateway = address_value(v, false);
        if (!net_gateway) return err("openvpn handed over a gateway that is not an address");
    }
    // Checked for its form only; the value is not kept.
    if (auto v = value("route_vpn_gateway"); v && !address_value(v, false))
        return err("openvpn handed over a gateway that is not an address");

    std::size_t routes = 0;
    // The list ends at the first number that is not set, so a gap would hide what follows it. The
    // count is raised before the test: exactly MAX_HANDED_ROUTES routes are taken, one more
    // refuses the hand-over.
    for (std::size_t i = 1;; ++i) {
        auto network = value(indexed("route_network", i));
        if (!network) break;
        if (++routes > MAX_HANDED_ROUTES) return err("openvpn handed over more routes than are taken");
        auto address = address_value(network, false);
        // A route without a netmask or gateway fails here too, because address_value gives nothing
        // for a missing value.
        auto mask = address_value(value(indexed("route_netmask", i)), false);
        auto gateway = address_value(value(indexed("route_gateway", i)), false);
        if (!address || !mask || !gateway) return err("openvpn handed over a route that is not an address");
        auto length = netmask_length(*mask);
        if (!length) return err("openvpn handed over a route whose netmask is not a netmask");
        auto prefix = handed_prefix(*address, *length);
        // Only the physical network's own gateway keeps a route off the
        // tunnel: any other next hop would hand the machine's traffic to a
        // host of the server's choosing.
        if (net_gateway && *gateway == *net_gateway)
            n.around_tunnel.push_back(*prefix);
        else
            n.into_tunnel.push_back(*prefix);
    }
    std::size_t routes6 = 0;
    // IPv6 networks carry their length in the value, as in "2001:db8::/32". The gateway may be
    // missing and is only checked for its form: each of these routes goes into the tunnel.
    for (std::size_t i = 1;; ++i) {
        auto network = value(indexed("route_ipv6_network", i));
        if (!network) break;
        if (++routes6 > MAX_HANDED_ROUTES) return err("openvpn handed over more routes than are taken");
        auto prefix = parse_handed_prefix(*network);
        if (!prefix || !prefix->network.is_v6()) return err("openvpn handed over a route that is not an address");
        if (auto gateway = value(indexed("route_ipv6_gateway", i)); gateway && !address_value(gateway, true))
            return err("openvpn handed over a route that is not an address");
        n.into_tunnel.push_back(*prefix);
    }

    // openvpn passes pushed dhcp-options to scripts as foreign_option_1, foreign_option_2 and so
    // on. Other kinds are passed over, but a DNS or DOMAIN entry that does not parse refuses the
    // hand-over.
    for (std::size_t i = 1;; ++i) {
        auto option = value(indexed("foreign_option", i));
        if (!option) break;
        const auto words = text::split_fields(*option);
        if (words.size() < 2 || words[0] != "dhcp-option") continue;
        if (words[1] == "DNS" || words[1] == "DNS6") {
            // The colon in the word chooses the family, not the keyword, so an IPv6 address after
            // plain DNS is accepted.
            auto ip = words.size() == 3 ? address_value(words[2], words[2].find(':') != std::string_view::npos)
                                        : std::nullopt;
            if (!ip) return err("openvpn handed over a DNS server that is not an address");
            if (n.dns.size() >= MAX_HANDED_ROUTES) return err("openvpn handed over more DNS servers than are taken");
            // A repeated server is dropped and the first mention keeps its place.
            if (std::find(n.dns.begin(), n.dns.end(), *ip) == n.dns.end()) n.dns.push_back(*ip);
        } else if (words[1] == "DOMAIN") {
            if (words.size() != 3 || !domain_name(words[2]))
                return err("openvpn handed over a domain that is not a host name");
            if (n.domains.size() >= MAX_HANDED_ROUTES) return err("openvpn handed over more domains than are taken");
            n.domains.emplace_back(words[2]);
        }
    }
    return n;
}

// Builds the sh script whose output OpenVpnJudge reads back. The names given here must match those
// openvpn_handed_network asks for: a value the script leaves out looks there as if openvpn had not
// set it.
std::string openvpn_route_up_script(std::string_view mark) {
    std::string out = "# openvpn runs this at route-up with its network in the environment: it\n"
                      "# hands the values over on standard output and changes nothing itself.\n";
    out += hand_over_shell_functions(mark);
    for (const char* name : {"dev", "ifconfig_local", "ifconfig_netmask", "ifconfig_ipv6_local", "ifconfig_ipv6_netbits",
                             "tun_mtu", "trusted_ip", "trusted_ip6", "route_vpn_gateway", "route_net_gateway"})
        out += fmt::format("give {}\n", name);
    // Each list while its first name is set, and at most 100000.
    auto list = [&out](std::string_view first, std::initializer_list<std::string_view> names) {
        // For route_network the shell sees eval "[ -n \"\${route_network_$i+set}\" ]". $i is
        // filled in first, then eval tests the numbered variable. "+set" yields text for a
        // variable that is set but empty, so only an unset one ends the loop.
        out += fmt::format("i=1\nwhile [ \"$i\" -le 100000 ] && eval \"[ -n \\\"\\${{{}_$i+set}}\\\" ]\"; do\n",
                           first);
        for (auto name : names) out += fmt::format("    give {}_$i\n", name);
        out += "    i=$((i + 1))\ndone\n";
    };
    list("route_network", {"route_network", "route_netmask", "route_gateway"});
    list("route_ipv6_network", {"route_ipv6_network", "route_ipv6_gateway"});
    list("foreign_option", {"foreign_option"});
    // Comes after the last value: without the end mark openvpn_handed_network refuses the
    // hand-over as incomplete.
    out += "give_end\n";
    return out;
}

// Refuses a path that needs quoting instead of trying to escape it, since it would pass through
// openvpn's own parsing of the command. A path with a blank, for example, fails the start with a
// readable reason.
Result<std::vector<std::string>> openvpn_hand_over_lines(const std::filesystem::path& script) {
    const std::string path = path_text(script);
    // openvpn reads the command as words at blanks, with quotes and escapes:
    // a path of these characters only is one word and means itself.
    const bool plain = path.starts_with('/') && std::all_of(path.begin(), path.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                  c == '/' || c == '.' || c == '_' || c == '-';
                       });
    if (!plain)
        return err("the state folder's path holds characters openvpn's script command cannot take (only letters, "
                   "digits and / . _ - are allowed)");
    // route-noexec leaves the routes to the script's reader, and script-security 2 is the level at
    // which openvpn runs user scripts. persist-tun keeps the device across a restart, which the
    // judge counts on when it does not apply a second hand-over.
    return std::vector<std::string>{"route-noexec", "script-security 2", "persist-tun",
                                    "route-up \"/bin/sh " + path + "\""};
}

std::vector<std::string> openvpn_own_lines(const std::optional<std::string>& device) {
    // The engine reads openvpn's lines (its routes among them): each in
    // full, none muted.
    std::vector<std::string> lines = {"suppress-timestamps", "mute 0"};
    // openvpn reads the type from a name that begins with tun or tap; dev-type states it for any
    // other name.
    if (device) {
        lines.push_back("dev " + *device);
        lines.push_back("dev-type tun");
    }
    return lines;
}

// The blank in "dev " matters: without it dev-type and dev-node would go as well. Called before
// our own dev line is added, which would otherwise be removed too.
std::vector<std::string> without_device_lines(std::vector<std::string> profile) {
    std::erase_if(profile, [](const std::string& line) { return line == "dev" || line.starts_with("dev "); });
    return profile;
}

OpenVpnJudge::OpenVpnJudge(std::optional<std::string> device, std::shared_ptr<ProgramChanges> changes,
                           std::optional<OpenVpnHandOver> hand_over, std::vector<Remote> remotes)
    : changes_(std::move(changes)), remotes_(std::move(remotes)) {
    tunnel_.device = std::move(device);
    // routing_ and hand_over_ are set together or not at all, so settle_hand_over may use both
    // once hand_over_ is known to be set.
    if (hand_over) {
        routing_ = std::move(hand_over->routing);
        hand_over_.emplace(std::move(hand_over->mark));
    }
}

// Needs hand_over_ set, and has to run while the script's values and the pushed options are still
// held. A refusal is left in tunnel_.refused and not in the line's verdict. A missing device name
// becomes an empty one, which openvpn_handed_network refuses.
void OpenVpnJudge::settle_hand_over() {
    const bool all_v4 = openvpn_redirects_v4(*routing_, pushed_);
    auto network = openvpn_handed_network(*hand_over_, tunnel_.device.value_or(""), all_v4);
    if (!network) {
        tunnel_.refused = network.error().message;
        return;
    }
    logger.info("VPN(ovpn): openvpn handed over {} route(s) into the tunnel, {} around it, {} DNS server(s){}",
                network->into_tunnel.size(), network->around_tunnel.size(), network->dns.size(),
                all_v4 ? ", all of IPv4 into the tunnel" : "");
    tunnel_.network = std::make_shared<const HandedNetwork>(std::move(*network));
}

// Keeps the script's own lines out of the log. They count as such only on standard output, the
// stream judge takes them from.
bool OpenVpnJudge::logged(std::string_view line, OutputStream stream) const {
    return !hand_over_ || stream != OutputStream::Out || !hand_over_->owns(line);
}

// For "GATE:1194 (unknown name)" the host is GATE; if the profile has "gate", the text names
// "gate". A host that is not in the profile gets the general text, so nothing from the output line
// itself reaches the message.
std::string OpenVpnJudge::unresolved(std::string_view rest) const {
    // "<host>:<port> (<reason>)[ (<advice>)]": the host, when it is one of
    // the profile's, is named as the profile writes it.
    const auto open = rest.find(" (");
    const auto host_port = rest.substr(0, open);
    // The last colon, because the port follows it and the host part may hold colons of its own.
    const auto colon = host_port.rfind(':');
    if (open != std::string_view::npos && colon != std::string_view::npos) {
        const auto host = host_port.substr(0, colon);
        for (const auto& remote : remotes_)
            if (text::equals_ignoring_ascii_case(remote.host, host)) return could_not_resolve(remote.host);
    }
    return "could not resolve the server's name";
}

// The script's lines are taken out first and return an empty verdict, so a handed-over value
// cannot be read as a message of openvpn's. The rest is compared without its timestamp, and a line
// that matches nothing also gives an empty verdict.
LineJudge::Verdict OpenVpnJudge::judge(std::string_view line, OutputStream stream) {
    // Our script's lines: nothing else reads them.
    if (hand_over_ && stream == OutputStream::Out) {
        const auto kind = hand_over_->take(line);
        if (kind == HandOver::Line::End && up_)
            logger.warn("VPN(ovpn): openvpn handed over its network again (a restart); not applied");
        if (kind != HandOver::Line::Other) return {};
    }
    const std::string_view own = openvpn_own_text(line);
    if (auto ip = pushed_ifconfig_address(own)) tunnel_.address = *ip;
    if (hand_over_ && !up_) {
        const auto options = pushed_options(own);
        // A push after a restart starts again from the profile's options;
        // "push-continuation 2" says more of this one follows.
        if (!options.empty() && push_complete_) {
            pushed_.clear();
            pushed_bytes_ = 0;
        }
        // Assumed complete until an option below says that more follows. The flag must be set
        // after the clearing above and before the loop: the clearing looks at the previous reply,
        // the loop speaks of this one.
        if (!options.empty()) push_complete_ = true;
        for (std::string_view option : options) {
            if (option == "push-continuation 2") push_complete_ = false;
            // Bounded like the hand-over itself.
            if (pushed_.size() < HAND_OVER_MAX_VALUES && pushed_bytes_ + option.size() <= HAND_OVER_MAX_BYTES) {
                // The options are views into the line, so they are copied to outlast this call.
                pushed_bytes_ += option.size();
                pushed_.emplace_back(option);
            }
        }
    }
    if (changes_)
        if (auto route = parse_openvpn_windows_route_line(own)) changes_->route_line(*route);
    Verdict v;
    constexpr std::string_view unresolved_head = "RESOLVE: Cannot resolve host address: ";
    // "With Errors" counts as up as well.
    if (own == "Initialization Sequence Completed" || own == "Initialization Sequence Completed With Errors") {
        // Its routes are all in place: the record of them is made whole.
        if (changes_) changes_->record_all();
        // What the script handed over is what the engine sets up; only the
        // first up counts (a restart keeps the device, persist-tun).
        if (hand_over_ && !up_) {
            // Must come before restart, which drops the values it reads, and before the pushed
            // options are cleared. up_ is set only after this block, since the block tests it to
            // run for the first up alone.
            settle_hand_over();
            // A later hand-over is only heard: the values go, the reader stays ended.
            hand_over_->restart();
            (void)hand_over_->take(hand_over_->mark() + " end");
            pushed_.clear();
        }
        up_ = true;
        v.up = true;
    } else if (own == "AUTH: Received control message: AUTH_FAILED" ||
               own.starts_with("AUTH: Received control message: AUTH_FAILED,") ||
               own.starts_with("SIGTERM[soft,auth-failure] received") ||
               own.starts_with("SIGUSR1[soft,auth-failure] received")) {
        // Whatever reason the server put after "AUTH_FAILED," is left out in favour of one fixed
        // text. Of the failures here this is the only one that sets `replaces`.
        v.failure = std::string(AUTHENTICATION_FAILED);
        v.replaces = true;
    } else if (own.starts_with(unresolved_head)) {
        v.failure = unresolved(own.substr(unresolved_head.size()));
    } else if (own.starts_with("TLS Error: ")) {
        v.failure = std::string(TLS_HANDSHAKE_FAILED);
    } else if (own == "Exiting due to fatal error") {
        v.failure = "openvpn stopped on a fatal error";
    }
    return v;
}

// The steps that can fail without leaving anything behind come first, and the run folder is made
// after them. On success the cleanups travel in the result, so the caller must run them when the
// program is done.
Result<PreparedOpenVpn> start_openvpn(const OpenVpnConfig& config, const SplitPlan& plan) {
    auto canonical = canonical_openvpn_profile(config.config, this_profile_system());
    if (!canonical) return std::move(canonical).error();
    for (const auto& note : canonical->notes) logger.warn("VPN(ovpn): {}", note);

    const auto program = find_external_program(OPENVPN_PROGRAM, OPENVPN_BIN_ENV);
    logger.info("VPN(ovpn): using binary {}", path_text(program));

    QIRV_TRY(auto dir, make_run_folder(OPENVPN_PROGRAM));
    // From here on a failure takes the folder with it: auth.txt holds the password.
    PreparedOpenVpn prepared;
    // Registered before any file is written, so that a failed write also removes the folder.
    prepared.cleanup.push_back(run_folder_cleanup(dir, OPENVPN_PROGRAM, TARGET));
    auto fail = [&](std::string text) -> Result<PreparedOpenVpn> {
        run_last_first(prepared.cleanup);
        return err(std::move(text));
    };

    // The tunnel's device is the one we name, so that nothing the server
    // says can make another pass for it.
    prepared.device = free_device_name(OPENVPN_DEVICE_PREFIX);
    // Without a free name the start fails only where the kill switch needs the device; elsewhere
    // the profile's own dev lines stay and openvpn chooses.
    if (kill_switch_needs_device() && !prepared.device) return fail("no free name for the tunnel device");
    auto lines = prepared.device ? without_device_lines(std::move(canonical->lines)) : std::move(canonical->lines);
    for (auto& own : openvpn_own_lines(prepared.device)) lines.push_back(std::move(own));

    // Linux: openvpn sets no route and no DNS; our script hands them over.
    auto hand_over = write_openvpn_hand_over(dir);
    // Two layers: an error stops the start, while an empty value means that no hand-over is used
    // and openvpn sets its own routes.
    if (!hand_over) return fail(hand_over.error().message);
    if (*hand_over)
        for (const auto& line : (*hand_over)->lines) lines.push_back(line);

    const auto profile_path = dir / "client.ovpn";
    const auto auth_path = dir / "auth.txt";
    const auto split = openvpn_split_lines(plan);
    const std::string profile = openvpn_profile_text(lines, split, openvpn_credentials_line(auth_path));
    if (*hand_over) {
        // The split lines join only now, after the profile text was made, or they would be written
        // twice. openvpn_routing needs them because route-nopull may come from the split plan.
        lines.insert(lines.end(), split.begin(), split.end());
        (*hand_over)->routing = openvpn_routing(lines, !plan.tunnel_by_default);
        prepared.hand_over = std::move(**hand_over);
    }

    if (auto w = platform::write_private_file(profile_path, profile); !w) return fail("write profile: " + w.error().message);
    // The form auth-user-pass reads: the user name on the first line, the password on the second.
    if (auto w = platform::write_private_file(auth_path, config.username + "\n" + config.password + "\n"); !w)
        return fail("write auth: " + w.error().message);

    prepared.command.program = program;
    // By a name relative to its working folder: the command line, which every
    // account may read, does not show the run folder.
    prepared.command.args = {"--config", path_text(profile_path.filename()), "--auth-nocache", "--verb", "3"};
    // Needed for the bare file name in --config to be found.
    prepared.command.working_dir = dir;
    // Nothing of the daemon's environment; the run folder is its temporary
    // folder (openvpn will not start unless it may write there).
    prepared.command.inherit_env = false;
    prepared.command.env = program_environment(dir);
    // Done last, when the program, arguments, folder and environment of the command are filled in.
    if (auto c = confine_openvpn(prepared.command, dir); !c) return fail(c.error().message);
    return prepared;
}

asio::awaitable<Result<void>> supervise_openvpn(platform::ChildCommand command, StopReceiver stop, ReadySender ready,
                                                std::shared_ptr<OpenVpnJudge> judge) {
    SupervisorSpec spec;
    spec.program = &OPENVPN_PROGRAM;
    spec.name = "openvpn";
    spec.target = TARGET;
    // A default judge knows no device, no changes and no hand-over: it still reports up and
    // failures from the output, but collects no network.
    if (!judge) judge = std::make_shared<OpenVpnJudge>();
    return supervise_program(spec, std::move(command), std::nullopt, std::move(judge), std::move(stop),
                             std::move(ready));
}

}  // namespace qirv::vpn::in_process
