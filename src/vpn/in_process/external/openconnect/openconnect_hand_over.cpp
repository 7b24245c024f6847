/*
 * Turns the values the hook script prints into one HandedNetwork, and holds the text of that
 * script. openconnect_handed_network passes a single network object through readers for the device
 * and gateway, the addresses and MTU, and the name servers and domains, then reads the split
 * lists; the first refusal ends it. Routes come after the addresses because they depend on which
 * ones the tunnel has, and the user's plan is merged in before the routes are counted. The names
 * the script gives and the names the readers look up must stay the same.
 */
#include "vpn/in_process/external/openconnect/openconnect_hand_over.h"

#include "core/log.h"
#include "text/ascii.h"

#include <fmt/format.h>

namespace qirv::vpn::in_process {
namespace {

const log::Target logger{"qirv_lib::vpn::in_process::openconnect"};

// Passed to the shared route checks, which take the program's name.
constexpr std::string_view PROGRAM = "openconnect";

// The refusals: fixed texts, for the value itself may be anything.
constexpr std::string_view NOT_OUR_DEVICE = "openconnect handed over a device that is not the one named for it";
// Also the refusal for a bad netmask or prefix length, not only for a bad address.
constexpr std::string_view NOT_AN_ADDRESS = "openconnect handed over a network that is not an address";
constexpr std::string_view NO_GATEWAY = "openconnect handed over no gateway address";
constexpr std::string_view NO_TUNNEL_ADDRESS = "openconnect handed over no tunnel address";
constexpr std::string_view NOT_A_COUNT = "openconnect handed over a route count that is not a number";
constexpr std::string_view BAD_MTU = "openconnect handed over an MTU out of range";
constexpr std::string_view TOO_MANY_SERVERS = "openconnect handed over too many name servers";

// Both ends are accepted: 576 and 9000 pass, 575 and 9001 are refused.
constexpr unsigned LEAST_MTU = 576;
constexpr unsigned MOST_MTU = 9000;

// The length of an IPv4 netmask handed over.
std::optional<unsigned> netmask_value(std::string_view text) {
    const auto mask = address_of_family(text, false);
    return mask ? text::ipv4_netmask_length(*mask) : std::nullopt;
}

// One split list: "<list>" its count, "<list>_<i>_ADDR" and "_MASKLEN" (IPv4
// also "_MASK", which must say the same) each network.
Result<std::vector<text::IpPrefix>> split_list(const HandedValues& values, std::string_view list, bool v6) {
    std::vector<text::IpPrefix> out;
    const auto count_text = handed_value(values, list);
    // No count means the server sent no such list, which is an empty list and not an error.
    if (!count_text) return out;
    // HAND_OVER_MAX_ENTRIES is also the bound of the script's loop, so a count above it comes
    // without its networks. MAX_HANDED_ROUTES is a separate limit on what is accepted, with an
    // error of its own.
    const auto count = handed_number(*count_text, HAND_OVER_MAX_ENTRIES);
    if (!count) return err(std::string(NOT_A_COUNT));
    if (*count > MAX_HANDED_ROUTES) return err(too_many_routes(PROGRAM));
    for (unsigned i = 0; i < *count; ++i) {
        // The script builds the same names: the second network of CISCO_SPLIT_INC has the key
        // "CISCO_SPLIT_INC_1_", so its address is CISCO_SPLIT_INC_1_ADDR.
        const std::string key = fmt::format("{}_{}_", list, i);
        const auto addr = handed_value(values, key + "ADDR");
        const auto ip = addr ? address_of_family(*addr, v6) : std::nullopt;
        // One missing or unreadable network refuses the whole hand-over; skipping it would leave
        // the user with other routes than the server sent.
        if (!ip) return err(std::string(NOT_AN_ADDRESS));
        std::optional<unsigned> length;
        if (auto masklen = handed_value(values, key + "MASKLEN")) {
            length = handed_number(*masklen, v6 ? 128 : 32);
            if (!length) return err(std::string(NOT_AN_ADDRESS));
        }
        if (auto mask = v6 ? std::nullopt : handed_value(values, key + "MASK")) {
            const auto ones = netmask_value(*mask);
            if (!ones || (length && *length != *ones)) return err(std::string(NOT_AN_ADDRESS));
            length = ones;
        }
        // Neither form was given. Unlike the tunnel's own address, a route has no default length.
        if (!length) return err(std::string(NOT_AN_ADDRESS));
        // The dereference relies on the length fitting the family: MASKLEN was read with a bound
        // of 128 or 32, and an IPv4 netmask has at most 32 ones.
        out.push_back(*text::IpPrefix::of(*ip, *length));
    }
    return out;
}

// A blank-separated list of addresses of one family.
Result<std::vector<text::IpAddress>> address_list(const HandedValues& values, std::string_view name, bool v6) {
    std::vector<text::IpAddress> out;
    const auto list = handed_value(values, name);
    if (!list) return out;
    for (auto word : text::split_fields(*list)) {
        // Tested before the word is parsed, so the list never grows past the limit. This bounds
        // one family; the caller bounds both together.
        if (out.size() >= MAX_NAME_SERVERS) return err(std::string(TOO_MANY_SERVERS));
        auto ip = address_of_family(word, v6);
        if (!ip) return err(std::string(NOT_AN_ADDRESS));
        out.push_back(*ip);
    }
    return out;
}

// The device must be the one named for the run; the gateway is the VPN server.
Result<void> read_device_and_gateway(const HandedValues& values, std::string_view device, HandedNetwork& n) {
    const auto tundev = handed_value(values, "TUNDEV");
    // An empty device is refused first, or an empty TUNDEV would match it. OpenConnectJudge passes
    // an empty one when it was given no device.
    if (device.empty() || !tundev || *tundev != device) return err(std::string(NOT_OUR_DEVICE));
    n.device = std::string(device);
    const auto gateway_text = handed_value(values, "VPNGATEWAY");
    if (!gateway_text || gateway_text->empty()) return err(std::string(NO_GATEWAY));
    // Either family will do here, but it must be an address: a host name is refused.
    auto gateway = text::parse_ip(*gateway_text);
    if (!gateway) return err(std::string(NOT_AN_ADDRESS));
    n.servers.push_back(*gateway);
    return ok();
}

Result<void> read_address4(const HandedValues& values, HandedNetwork& n) {
    const auto a = handed_value(values, "INTERNAL_IP4_ADDRESS");
    // No IPv4 address is fine at this point; read_addresses asks for at least one of the two
    // families once both are read.
    if (!a || a->empty()) return ok();
    const auto ip = address_of_family(*a, false);
    if (!ip) return err(std::string(NOT_AN_ADDRESS));
    // Without a netmask the address stands alone, and route_includes then adds no network of the
    // device's. A mask of length 0 is refused, as it would make every IPv4 address part of that
    // network.
    unsigned length = 32;
    if (auto m = handed_value(values, "INTERNAL_IP4_NETMASK"); m && !m->empty()) {
        const auto ones = netmask_value(*m);
        if (!ones || *ones == 0) return err(std::string(NOT_AN_ADDRESS));
        length = *ones;
    }
    n.address4 = text::IpAddressWithLength{*ip, length};
    return ok();
}

// "address/length", else the address alone.
Result<void> read_address6(const HandedValues& values, HandedNetwork& n) {
    // When it is not empty, INTERNAL_IP6_NETMASK decides alone: fd00::2/64 gives both the address
    // and its length, while fd00::2 without a length is an error and does not fall back to
    // INTERNAL_IP6_ADDRESS.
    if (auto m = handed_value(values, "INTERNAL_IP6_NETMASK"); m && !m->empty()) {
        const auto a = text::parse_ip_address_with_length(*m, text::PrefixSpelling::exact, text::BareAddress::refused);
        if (!a || !a->is_v6() || a->length == 0) return err(std::string(NOT_AN_ADDRESS));
        n.address6 = *a;
    } else if (auto a = handed_value(values, "INTERNAL_IP6_ADDRESS"); a && !a->empty()) {
        const auto ip = address_of_family(*a, true);
        if (!ip) return err(std::string(NOT_AN_ADDRESS));
        n.address6 = text::IpAddressWithLength::host(*ip);
    }
    return ok();
}

Result<void> read_addresses(const HandedValues& values, HandedNetwork& n) {
    QIRV_TRY_VOID(read_address4(values, n));
    QIRV_TRY_VOID(read_address6(values, n));
    if (!n.address4 && !n.address6) return err(std::string(NO_TUNNEL_ADDRESS));
    // A missing or empty MTU leaves n.mtu as it was; only one that is given and out of range is
    // refused.
    if (auto mtu_text = handed_value(values, "INTERNAL_IP4_MTU"); mtu_text && !mtu_text->empty()) {
        const auto mtu = handed_number(*mtu_text, MOST_MTU);
        if (!mtu || *mtu < LEAST_MTU) return err(std::string(BAD_MTU));
        n.mtu = *mtu;
    }
    return ok();
}

Result<void> read_name_servers_and_domains(const HandedValues& values, HandedNetwork& n) {
    // IPv4 comes first, so its name servers stand before the IPv6 ones in n.dns.
    for (auto [name, v6] : {std::pair{"INTERNAL_IP4_DNS", false}, std::pair{"INTERNAL_IP6_DNS", true}}) {
        QIRV_TRY(const auto servers, address_list(values, name, v6));
        n.dns.insert(n.dns.end(), servers.begin(), servers.end());
    }
    // Each list may be within the limit while the two together are over it.
    if (n.dns.size() > MAX_NAME_SERVERS) return err(std::string(TOO_MANY_SERVERS));
    // The value may hold several domains. No result is looked at here, so a domain cannot refuse
    // the connect as a bad name server does.
    if (auto domains = handed_value(values, "CISCO_DEF_DOMAIN"))
        for (auto word : text::split_fields(*domains)) add_search_domain(n, word, "occ");
    return ok();
}

// The server's split lists.
struct SplitLists {
    // Kept apart by family because an empty include list has a meaning for its own family alone.
    std::vector<text::IpPrefix> include_v4, include_v6, exclude_v4, exclude_v6;
};

Result<SplitLists> read_split_lists(const HandedValues& values) {
    SplitLists out;
    // The flag must fit the list's name: it sets the family the addresses must have, the longest
    // prefix allowed and whether _MASK is read.
    QIRV_TRY(out.include_v4, split_list(values, "CISCO_SPLIT_INC", false));
    QIRV_TRY(out.include_v6, split_list(values, "CISCO_IPV6_SPLIT_INC", true));
    QIRV_TRY(out.exclude_v4, split_list(values, "CISCO_SPLIT_EXC", false));
    QIRV_TRY(out.exclude_v6, split_list(values, "CISCO_IPV6_SPLIT_EXC", true));
    return out;
}

// In the plan's exclude mode all of a family goes into the tunnel (IPv6
// only when the tunnel has an address of it) unless the server includes
// networks of it: then those do, and for IPv4 the device's own network. In
// the plan's include mode its networks alone go in (merge_split_plan).
void route_includes(const SplitLists& lists, const SplitPlan& plan, HandedNetwork& n) {
    // Only the server's includes are dropped in include mode; its excludes still go through
    // route_excludes.
    if (!plan.tunnel_by_default) return;
    if (lists.include_v4.empty()) {
        n.all_v4 = true;
    } else {
        for (const auto& p : lists.include_v4) add_into_tunnel(n, p);
        if (n.address4 && n.address4->length < 32)
            add_into_tunnel(n, n.address4->network());
    }
    if (lists.include_v6.empty())
        n.all_v6 = n.address6.has_value();
    else
        for (const auto& p : lists.include_v6) add_into_tunnel(n, p);
}

// Networks vpnc-script never routes around the tunnel either.
bool unforwardable(const text::IpPrefix& p) {
    if (p.length == 0) return true;
    if (p.is_v6()) return false;
    const auto& b = p.network.bytes;
    return b[0] == 0 || b[0] == 127 || (b[0] == 169 && b[1] == 254);
}

void route_excludes(const SplitLists& lists, HandedNetwork& n) {
    for (const auto* excludes : {&lists.exclude_v4, &lists.exclude_v6})
        for (const auto& p : *excludes) {
            // Such a network is left out with a warning, and the connect goes on.
            if (unforwardable(p))
                logger.warn("VPN(occ): not routing {} around the tunnel", p.to_string());
            else
                n.around_tunnel.push_back(p);
        }
}

}  // namespace

Result<HandedNetwork> openconnect_handed_network(const HandedValues& values, std::string_view device,
                                                 const SplitPlan& plan) {
    HandedNetwork n;
    n.set_up_device = true;
    QIRV_TRY_VOID(read_device_and_gateway(values, device, n));
    QIRV_TRY_VOID(read_addresses(values, n));
    QIRV_TRY_VOID(read_name_servers_and_domains(values, n));
    QIRV_TRY(const auto lists, read_split_lists(values));
    // Reads n.address4 and n.address6, so it must come after read_addresses.
    route_includes(lists, plan, n);
    route_excludes(lists, n);
    merge_split_plan(n, plan);
    // Comes after the merge so that the plan's networks count too; split_list limited each list
    // only by itself.
    QIRV_TRY_VOID(check_route_counts(n, PROGRAM));
    return n;
}

std::string script_hook_text(std::string_view mark) {
    // give_list hands the count over before testing it, so split_list sees a bad count and refuses
    // it. The eval sees only the fixed list names from the calls at the end: for CISCO_SPLIT_INC
    // it runs count=${CISCO_SPLIT_INC-}. The digits are counted before the number is compared, as
    // sh may fail on a number too large for it. Only the line with the limits is a format string,
    // hence its doubled braces.
    return "#!/bin/sh\n"
           "# openconnect runs this as root in vpnc-script's place. It changes\n"
           "# nothing: on a connect it hands openconnect's values to the daemon,\n"
           "# which reads each by its whole form and sets the network up itself.\n"
           "# Before each try to get a lost session back, and once it is back, it\n"
           "# hands the reason alone over: openconnect keeps its device, and the\n"
           "# network on it stays.\n" +
           hand_over_shell_functions(mark) +
           "# A list's count must be digits, and its loop is bounded: the daemon\n"
           "# refuses a count it was not given the networks of. What is given is\n"
           "# unset: sh looks a name up along a list of all of them.\n"
           "give_list() {\n"
           "    give \"$1\"\n"
           "    eval \"count=\\${$1-}\"\n"
           "    case \"$count\" in '' | *[!0-9]*) return 0 ;; esac\n" +
           fmt::format("    [ \"${{#count}}\" -le {} ] && [ \"$count\" -le {} ] || return 0\n", HAND_OVER_MAX_DIGITS,
                       HAND_OVER_MAX_ENTRIES) +
           "    i=0\n"
           "    while [ \"$i\" -lt \"$count\" ]; do\n"
           "        give \"$1_${i}_ADDR\"\n"
           "        [ \"$2\" = 4 ] && give \"$1_${i}_MASK\"\n"
           "        give \"$1_${i}_MASKLEN\"\n"
           "        unset \"$1_${i}_ADDR\" \"$1_${i}_MASK\" \"$1_${i}_MASKLEN\"\n"
           "        i=$((i + 1))\n"
           "    done\n"
           "}\n"
           "case \"$reason\" in\n"
           "connect) ;;\n"
           "attempt-reconnect | reconnect)\n"
           "    give reason\n"
           "    give_end\n"
           "    exit 0\n"
           "    ;;\n"
           "*) exit 0 ;;\n"
           "esac\n"
           "for name in reason TUNDEV VPNGATEWAY INTERNAL_IP4_ADDRESS INTERNAL_IP4_NETMASK INTERNAL_IP4_MTU \\\n"
           "    INTERNAL_IP4_DNS INTERNAL_IP6_ADDRESS INTERNAL_IP6_NETMASK INTERNAL_IP6_DNS CISCO_DEF_DOMAIN; do\n"
           "    give \"$name\"\n"
           "done\n"
           "give_list CISCO_SPLIT_INC 4\n"
           "give_list CISCO_SPLIT_EXC 4\n"
           "give_list CISCO_IPV6_SPLIT_INC 6\n"
           "give_list CISCO_IPV6_SPLIT_EXC 6\n"
           "give_end\n"
           "exit 0\n";
}

}  // namespace qirv::vpn::in_process
