/*
 * Writes the sh script openvpn runs at route-up and turns the values it prints back into a
 * HandedNetwork. The two halves share no constants for the value names: a name given in the script
 * and the name looked up by a reader must be changed together. The readers fill one HandedNetwork
 * in turn and the first fault ends the run. The split plan is merged in after the last reader, and
 * the route counts are checked on the merged result.
 */
#include "vpn/in_process/external/openvpn/openvpn_hand_over.h"

#include "text/ascii.h"
#include "vpn/in_process/external/child_program.h"

#include <fmt/format.h>

#include <algorithm>

namespace qirv::vpn::in_process {
namespace {

// indexed("route_network", 1) is "route_network_1", the name the script's "give route_network_$i"
// prints for i=1.
std::string indexed(std::string_view name, std::size_t i) { return fmt::format("{}_{}", name, i); }

// The value by its whole form: an address of the family, or nothing.
std::optional<text::IpAddress> address_value(const HandedValues& values, std::string_view name, bool v6) {
    // A missing value and a malformed one both come back as nothing. Callers for whom a value may
    // be absent ask handed_value first, so that only a malformed one becomes an error.
    const auto v = handed_value(values, name);
    return v ? address_of_family(*v, v6) : std::nullopt;
}

// Whether all of a family goes into the tunnel. The plan's include mode
// tunnels its networks alone.
Result<void> read_redirects(const HandedValues& values, bool push_redirects_v4, const SplitPlan& plan,
                            HandedNetwork& n) {
    const auto redirect4 = handed_value(values, "route_redirect_gateway_ipv4");
    const auto redirect6 = handed_value(values, "route_redirect_gateway_ipv6");
    // An absent value passes here; a present one must be exactly "1" or "2".
    auto redirects = [](std::optional<std::string_view> v) { return !v || *v == "1" || *v == "2"; };
    if (!redirects(redirect4) || !redirects(redirect6))
        return err("openvpn handed over a redirect-gateway value of another form");
    // One handed value decides for both families: with only the IPv6 one present, all_v4 becomes
    // false whatever push_redirects_v4 says.
    if (redirect4 || redirect6) {
        n.all_v4 = redirect4 && plan.tunnel_by_default;
        n.all_v6 = redirect6 && plan.tunnel_by_default;
    } else {
        // Neither value was handed over, so the answer worked out from the push stands in for
        // IPv4; all_v6 is left as it was.
        n.all_v4 = push_redirects_v4 && plan.tunnel_by_default;
    }
    return ok();
}

// openvpn sets its device up itself (addresses, MTU): of the device only
// its name is checked.
Result<void> read_device_and_servers(const HandedValues& values, std::string_view device, HandedNetwork& n) {
    // An absent "dev" compares unequal to any name, so it is refused like a wrong one.
    if (device.empty() || handed_value(values, "dev") != device)
        return err("openvpn handed over another device than the one named for it");
    n.device = std::string(device);
    // Either family may be missing, but not both; a value that is there and does not parse is an
    // error, not a skip.
    for (auto [name, v6] : {std::pair{"trusted_ip", false}, std::pair{"trusted_ip6", true}}) {
        if (!handed_value(values, name)) continue;
        const auto ip = address_value(values, name, v6);
        if (!ip) return err("openvpn handed over a server address that is not an address");
        n.servers.push_back(*ip);
    }
    if (n.servers.empty()) return err("openvpn handed over no server address");
    return ok();
}

Result<void> read_routes_v4(const HandedValues& values, HandedNetwork& n) {
    std::optional<text::IpAddress> net_gateway;
    if (handed_value(values, "route_net_gateway")) {
        net_gateway = address_value(values, "route_net_gateway", false);
        if (!net_gateway) return err("openvpn handed over a gateway that is not an address");
    }
    // The list ends at the first index without a network, so entries after a gap are not read.
    for (std::size_t i = 1; handed_value(values, indexed("route_network", i)); ++i) {
        // Tested once entry i is known to exist: exactly MAX_HANDED_ROUTES routes pass, one more
        // is refused.
        if (i > MAX_HANDED_ROUTES) return err(too_many_routes("openvpn"));
        const auto address = address_value(values, indexed("route_network", i), false);
        const auto mask = address_value(values, indexed("route_netmask", i), false);
        const auto gateway = address_value(values, indexed("route_gateway", i), false);
        if (!address || !mask || !gateway) return err("openvpn handed over a route that is not an address");
        const auto length = text::ipv4_netmask_length(*mask);
        if (!length) return err("openvpn handed over a route whose netmask is not a netmask");
        // Only the physical network's own gateway keeps a route off the
        // tunnel: any other next hop would hand the machine's traffic to a
        // host of the server's choosing.
        auto& routes = net_gateway && *gateway == *net_gateway ? n.around_tunnel : n.into_tunnel;
        routes.push_back(*text::IpPrefix::of(*address, *length));
    }
    return ok();
}

// Every IPv6 route goes into the tunnel.
Result<void> read_routes_v6(const HandedValues& values, HandedNetwork& n) {
    for (std::size_t i = 1;; ++i) {
        const auto network = handed_value(values, indexed("route_ipv6_network", i));
        if (!network) return ok();
        if (i > MAX_HANDED_ROUTES) return err(too_many_routes("openvpn"));
        // One value holds address and length, as in 2001:db8::/32, so no separate mask is looked
        // up.
        const auto prefix = text::parse_ip_prefix(*network);
        if (!prefix || !prefix->is_v6()) return err("openvpn handed over a route that is not an address");
        n.into_tunnel.push_back(*prefix);
    }
}

// The pushed dhcp-option DNS, DNS6, DOMAIN and DOMAIN-SEARCH, in the push's order.
Result<void> read_name_servers_and_domains(const HandedValues& values, HandedNetwork& n) {
    for (std::size_t i = 1;; ++i) {
        const auto option = handed_value(values, indexed("foreign_option", i));
        if (!option) return ok();
        const auto words = text::split_fields(*option);
        // Other pushed options are passed over, and the loop goes on with the next index.
        if (words.size() < 2 || words[0] != "dhcp-option") continue;
        const std::string_view value = words.size() == 3 ? words[2] : std::string_view();
        if (words[1] == "DNS" || words[1] == "DNS6") {
            const auto ip = text::parse_ip(value);
            if (!ip) return err("openvpn handed over a DNS server that is not an address");
            if (n.dns.size() >= MAX_NAME_SERVERS) return err("openvpn handed over too many name servers");
            // A repeated server keeps its first place, so the push's order of preference holds.
            if (std::find(n.dns.begin(), n.dns.end(), *ip) == n.dns.end()) n.dns.push_back(*ip);
        } else if (words[1] == "DOMAIN" || words[1] == "DOMAIN-SEARCH") {
            // Unlike a bad DNS address, a domain does not end the read.
            add_search_domain(n, value, "ovpn");
        }
    }
}

}  // namespace

Result<HandedNetwork> openvpn_handed_network(const HandedValues& values, std::string_view device,
                                             bool push_redirects_v4, const SplitPlan& plan) {
    HandedNetwork n;
    QIRV_TRY_VOID(read_redirects(values, push_redirects_v4, plan, n));
    QIRV_TRY_VOID(read_device_and_servers(values, device, n));
    QIRV_TRY_VOID(read_routes_v4(values, n));
    QIRV_TRY_VOID(read_routes_v6(values, n));
    QIRV_TRY_VOID(read_name_servers_and_domains(values, n));
    // Needs the redirect flags and route lists complete, hence after the readers; the count check
    // follows so that it sees the lists as merged.
    merge_split_plan(n, plan);
    QIRV_TRY_VOID(check_route_counts(n, "openvpn"));
    return n;
}

std::string openvpn_route_up_script(std::string_view mark) {
    std::string out = "# openvpn runs this at route-up with its network in the environment: it\n"
                      "# hands the values over on standard output and changes nothing itself.\n";
    // sh must have read a function before it is called, so the definitions come ahead of the first
    // "give".
    out += hand_over_shell_functions(mark);
    for (const char* name : {"dev", "trusted_ip", "trusted_ip6", "route_net_gateway", "route_redirect_gateway_ipv4",
                             "route_redirect_gateway_ipv6"})
        out += fmt::format("give {}\n", name);
    // Each list while its first name is set, and at most HAND_OVER_MAX_ENTRIES.
    auto list = [&out](std::string_view first, std::initializer_list<std::string_view> names) {
        // For route_network the shell first expands $i, and eval then tests [ -n
        // "${route_network_1+set}" ]. The +set form is true for a variable that is set but empty,
        // so the loop stops at the first unset name, not at an empty value.
        out += fmt::format("i=1\nwhile [ \"$i\" -le {} ] && eval \"[ -n \\\"\\${{{}_$i+set}}\\\" ]\"; do\n",
                           HAND_OVER_MAX_ENTRIES, first);
        // Only the first name is tested by the loop; a netmask or gateway missing beside it is
        // caught by read_routes_v4.
        for (auto name : names) out += fmt::format("    give {}_$i\n", name);
        out += "    i=$((i + 1))\ndone\n";
    };
    list("route_network", {"route_network", "route_netmask", "route_gateway"});
    list("route_ipv6_network", {"route_ipv6_network"});
    list("foreign_option", {"foreign_option"});
    // Has to stay last: it marks the end of the values.
    out += "give_end\n";
    return out;
}

Result<std::vector<std::string>> openvpn_hand_over_lines(const std::filesystem::path& script) {
    const std::string path = path_text(script);
    // openvpn reads the command as words at blanks, with quotes and escapes:
    // a path of these characters only is one word and means itself.
    const bool plain = path.starts_with('/') && std::all_of(path.begin(), path.end(), [](char c) {
                           // Ranges are spelled out so that the locale plays no part and the bytes
                           // of non-ASCII UTF-8 characters fail.
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                  c == '/' || c == '.' || c == '_' || c == '-';
                       });
    if (!plain)
        return err("the state folder's path holds characters openvpn's script command cannot take (only letters, "
                   "digits and / . _ - are allowed)");
    // Naming /bin/sh means the script file needs no execute permission. script-security 2 lets
    // openvpn run it at all, and persist-tun keeps the device open over a restart, so routes set
    // on it are not lost with it.
    return std::vector<std::string>{"route-noexec", "script-security 2", "persist-tun",
                                    "route-up \"/bin/sh " + path + "\""};
}

}  // namespace qirv::vpn::in_process
