/*
 * Brings up an openconnect tunnel in steps: the configuration is checked, a short probe run of the
 * program yields the gateway's certificate pin, and the real run gets its options through a file
 * in a private run folder. While that run lives, a judge reads its output line by line to tell
 * when the tunnel is up or why it failed. With a script hook in place, the hook prints
 * openconnect's values between marked lines, and the judge turns them into a checked network
 * description merged with the split plan. Without the hook, the plan travels as CISCO_*
 * environment variables instead. Preparation must succeed before supervision starts, since it
 * supplies the command, password, device name and script mark.
 */
#include "vpn/in_process/external/openconnect.h"

#include "core/log.h"
#include "runtime/select.h"
#include "runtime/task.h"
#include "text/ascii.h"
#include "text/decimal.h"
#include "text/host_name.h"
#include "text/utf8.h"
#include "vpn/in_process/bring_up.h"
#include "vpn/in_process/external/failure_texts.h"
#include "vpn/in_process/system/interfaces.h"
#include "vpn/in_process/system/system_command.h"

#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace qirv::vpn::in_process {
namespace {

// Also handed to the run folder's cleanup and to the supervisor, not just to this logger.
constexpr std::string_view TARGET = "qirv_lib::vpn::in_process::openconnect";
const log::Target logger{TARGET};

// An upper bound only: probe_gateway_pin stops at this limit or at the caller's deadline,
// whichever comes first.
constexpr auto PROBE_LIMIT = std::chrono::seconds(20);

// The prefix length of "<digits>" or "+<digits>" that fits in 8 bits.
std::optional<unsigned> prefix_length(std::string_view text) {
    // 255 is merely the 8-bit limit, not a valid length for either family. "200" passes here and
    // is turned away by add_split_networks, which knows whether 32 or 128 applies.
    auto n = text::parse_u32_decimal(text);
    if (!n || *n > 255) return std::nullopt;
    return *n;
}

// Takes ownership of the stream and reads until a read returns zero bytes. A null stream counts as
// empty output, and a read error drops the text gathered so far.
asio::awaitable<Result<std::string>> read_all(std::unique_ptr<platform::ChildOutput> output) {
    std::string all;
    if (!output) co_return all;
    std::vector<char> buffer(8192);
    for (;;) {
        auto n = co_await output->read_some(std::span<char>(buffer));
        if (!n) co_return std::move(n).error();
        if (*n == 0) co_return all;
        all.append(buffer.data(), *n);
    }
}

// Both streams to their end, then the exit: standard output first.
asio::awaitable<Result<std::string>> collect_probe(platform::Child* child) {
    auto ex = co_await asio::this_coro::executor;
    // Standard error is drained by its own task while standard output is read below. Reading them
    // one after the other could hang: a child blocked on a full error pipe would never close its
    // standard output.
    auto errors = rt::spawn(ex, read_all(child->take_stderr()));
    auto out = co_await read_all(child->take_stdout());
    // Join and wait come before either result is looked at, so a read error on one stream neither
    // leaves the other reader running nor skips waiting for the child. The exit status is ignored,
    // because a probe is judged by its text.
    auto err_text = co_await errors.join();
    (void)co_await child->wait();
    if (!out) co_return std::move(out).error();
    if (!err_text) co_return std::move(err_text).error();
    co_return *out + *err_text;
}

}  // namespace

// Never fails: text that is not a 16-bit number becomes 443. Refusing a bad port is the work of
// check_openconnect_address.
std::uint16_t openconnect_port(std::string_view port) { return text::parse_u16_decimal(port).value_or(443); }

// Not a coroutine itself, so config is read in full before this returns. A coroutine body could
// start after the caller's config is gone.
asio::awaitable<Result<std::vector<text::IpAddress>>> openconnect_server_addresses(
    const OpenConnectConfig& config, std::shared_ptr<HostResolver> resolver, Account account) {
    std::vector<ServerName> servers{ServerName{config.server, openconnect_port(config.port)}};
    return look_up_servers(std::move(resolver), std::move(servers), account);
}

Result<void> check_openconnect_address(const OpenConnectConfig& config) {
    if (!text::parse_ip(config.server) && !text::is_host_name(config.server))
        return err(fmt::format("invalid OpenConnect server '{}'", config.server));
    // Zero and anything above 65535 are refused. "70000" therefore fails here, while
    // openconnect_port would turn it into 443.
    const auto port = text::parse_digits(config.port, 5);
    if (!port || *port == 0 || *port > 65535) return err(fmt::format("invalid OpenConnect port '{}'", config.port));
    return ok();
}

// An IPv6 server needs brackets, since its own colons could not be told from the one before the
// port: "::1" with "443" becomes "[::1]:443". A host name or IPv4 address is joined to the port as
// it is.
std::string openconnect_gateway(const OpenConnectConfig& config) {
    auto ip = text::parse_ip(config.server);
    if (ip && ip->is_v6()) return "[" + config.server + "]:" + config.port;
    return config.server + ":" + config.port;
}

// Writes one list in the numbered form that split_list reads back: "<name>_<i>_ADDR" and
// "_MASKLEN", plus "_MASK" for IPv4. A malformed entry or one of the other family is skipped with
// a warning.
void add_split_networks(platform::ChildCommand& command, std::string_view name, const std::vector<std::string>& cidrs,
                        bool v6) {
    std::size_t index = 0;
    for (const auto& cidr : cidrs) {
        const auto slash = cidr.find('/');
        std::optional<text::IpAddress> ip;
        std::optional<unsigned> prefix;
        if (slash != std::string::npos) {
            auto parsed = text::parse_ip(std::string_view(cidr).substr(0, slash));
            if (parsed && parsed->is_v6() == v6) ip = *parsed;
            prefix = prefix_length(std::string_view(cidr).substr(slash + 1));
        }
        const unsigned bits = v6 ? 128 : 32;
        if (!ip || !prefix || *prefix > bits) {
            logger.warn("VPN(occ): skipping malformed split CIDR '{}'", cidr);
            continue;
        }
        // Host bits cleared.
        auto net = *ip;
        for (unsigned i = 0; i < bits / 8; ++i) {
            const int keep = std::clamp(static_cast<int>(*prefix) - static_cast<int>(i * 8), 0, 8);
            net.bytes[i] &= static_cast<std::uint8_t>(0xff00u >> keep);
        }
        const std::string key = fmt::format("{}_{}_", name, index);
        command.env.emplace_back(key + "ADDR", net.to_string());
        command.env.emplace_back(key + "MASKLEN", std::to_string(*prefix));
        if (!v6) {
            // A prefix of 0 has its own case because shifting a 32-bit value by 32 is undefined. A
            // prefix of 20 gives 0xfffff000, written as 255.255.240.0.
            const std::uint32_t mask = *prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - *prefix);
            command.env.emplace_back(key + "MASK", fmt::format("{}.{}.{}.{}", mask >> 24, (mask >> 16) & 0xff,
                                                               (mask >> 8) & 0xff, mask & 0xff));
        }
        // Advances for accepted entries only, so the numbering has no gaps: with the second of
        // three entries malformed, the others get 0 and 1 and the count is 2.
        ++index;
    }
    // The count goes under the bare list name and is written even when it is 0.
    command.env.emplace_back(std::string(name), std::to_string(index));
}

// Used when no script hook is installed. The plan's mode decides which lists are passed: excludes
// when everything is tunnelled by default, includes otherwise, never both.
void openconnect_split_env(platform::ChildCommand& command, const SplitPlan& plan) {
    if (plan.tunnel_by_default) {
        if (!plan.bypass_v4.empty()) add_split_networks(command, "CISCO_SPLIT_EXC", plan.bypass_v4, false);
        if (!plan.bypass_v6.empty()) add_split_networks(command, "CISCO_IPV6_SPLIT_EXC", plan.bypass_v6, true);
        if (!plan.bypass_v4.empty() || !plan.bypass_v6.empty())
            logger.info("VPN(occ): split exclude mode \xe2\x80\x94 {} v4 / {} v6 bypass net(s)", plan.bypass_v4.size(),
                        plan.bypass_v6.size());
        return;
    }
    // Written even when the plan has no IPv4 networks, unlike the other lists. The variable then
    // says "0", so a script that tests whether it is set still sees split include mode.
    add_split_networks(command, "CISCO_SPLIT_INC", plan.tunnel_v4, false);
    if (!plan.tunnel_v6.empty()) add_split_networks(command, "CISCO_IPV6_SPLIT_INC", plan.tunnel_v6, true);
    logger.info("VPN(occ): split include mode \xe2\x80\x94 {} v4 / {} v6 tunnel net(s)", plan.tunnel_v4.size(),
                plan.tunnel_v6.size());
}

namespace {

// Checks characters and length only, to tell whether a log line has the expected shape. Colons and
// brackets are allowed so that IPv6 literals and "host:port" forms pass.
bool host_text(std::string_view s) {
    if (s.empty() || s.size() > 255) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == ':' || c == '[' || c == ']';
    });
}

// A system's error text ("Connection refused", "Name or service not known").
bool reason_text(std::string_view s) {
    // The text must start with a letter and may not hold a colon, so a reason with a further ": "
    // part does not match.
    if (s.empty() || s.size() > 128 || !((s.front() >= 'A' && s.front() <= 'Z') || (s.front() >= 'a' && s.front() <= 'z')))
        return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == ',' ||
               c == '\'' || c == '(' || c == ')' || c == '-' || c == '.';
    });
}

// "<head><host><tail>": the host in between, when it is one.
bool host_between(std::string_view line, std::string_view head, std::string_view tail) {
    // The length check keeps head and tail from sharing characters. Without it the subtraction
    // below could wrap round and hand host_text the wrong part of the line.
    if (!line.starts_with(head) || !line.ends_with(tail) || line.size() < head.size() + tail.size()) return false;
    return host_text(line.substr(head.size(), line.size() - head.size() - tail.size()));
}

// "<address>," at the start of `rest`: the address.
std::optional<text::IpAddress> address_then_comma(std::string_view rest) {
    const auto comma = rest.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    auto ip = text::parse_ip(rest.substr(0, comma));
    if (!ip) return std::nullopt;
    return *ip;
}

}  // namespace

// Recognises the two line shapes that announce the tunnel's address. Both the address and the
// words after it must fit, otherwise the result is empty and the line does not count as a
// connection.
std::optional<text::IpAddress> openconnect_address(std::string_view line) {
    if (line.starts_with("Configured as ")) {
        auto ip = address_then_comma(line.substr(14));
        if (ip && line.substr(14).find(", with SSL") != std::string_view::npos) return ip;
        return std::nullopt;
    }
    if (!line.starts_with("Connected ")) return std::nullopt;
    // "Connected as 10.0.0.2, using SSL" or "Connected tun0 as 10.0.0.2, using SSL"
    auto rest = line.substr(10);
    if (!rest.starts_with("as ")) {
        const auto blank = rest.find(' ');
        if (blank == std::string_view::npos || !host_text(rest.substr(0, blank))) return std::nullopt;
        rest = rest.substr(blank + 1);
        if (!rest.starts_with("as ")) return std::nullopt;
    }
    rest = rest.substr(3);
    auto ip = address_then_comma(rest);
    if (!ip || rest.find(", using ") == std::string_view::npos) return std::nullopt;
    return ip;
}

// The session lines listed below carry no address, so a tunnel can be reported up while its
// address is still unknown.
bool is_openconnect_connected(std::string_view line) {
    if (openconnect_address(line)) return true;
    return line.starts_with("Established DTLS connection (using ") || line == "Established EAP-TTLS session" ||
           line == "ESP session established with server";
}

// Maps a line to a message for the user, or to nothing when the line is not recognised. The
// messages are fixed texts or are built from the configured server and a mapped reason, so the
// line's own text is not repeated in them. Host, port and reason must each look right before a
// line counts.
std::optional<std::string> classify_openconnect_error(std::string_view line, const ServerName& server) {
    if (line == "Failed to complete authentication" || line == "Cookie was rejected by server; exiting.")
        return std::string(AUTHENTICATION_FAILED);
    // "getaddrinfo failed for host '<host>': <reason>"
    if (line.starts_with("getaddrinfo failed for host '")) {
        // 29 is the length of the prefix just matched. The host in the line is only checked for
        // shape, and the message names the configured server.
        const auto rest = line.substr(29);
        const auto quote = rest.find("': ");
        if (quote != std::string_view::npos && host_text(rest.substr(0, quote)) && reason_text(rest.substr(quote + 3)))
            return could_not_resolve(server.host);
    }
    if (host_between(line, "Failed to connect to host ", "") ||
        host_between(line, "Failed to open HTTPS connection to ", ""))
        return could_not_connect(server, std::nullopt);
    // "Failed to connect to <address>:<port>: <reason>", for each address
    if (line.starts_with("Failed to connect to ")) {
        const auto rest = line.substr(21);
        const auto sep = rest.find(": ");
        const auto port_colon = sep == std::string_view::npos || sep == 0 ? std::string_view::npos
                                                                          : rest.rfind(':', sep - 1);
        if (sep != std::string_view::npos && port_colon != std::string_view::npos && port_colon > 0) {
            const auto port = rest.substr(port_colon + 1, sep - port_colon - 1);
            const auto reason = rest.substr(sep + 2);
            if (host_text(rest.substr(0, port_colon)) && text::parse_u16_decimal(port) && reason_text(reason))
                return could_not_connect(server, connect_failure_reason(reason));
        }
    }
    // The prefix takes 22 characters and the closing quote one more, so a length above 23 means
    // the name is not empty. It also rules out the bare prefix, whose own quote would satisfy
    // ends_with and make size - 23 wrap round.
    if (line.starts_with("Unknown VPN protocol '") && line.ends_with('\'') && line.size() > 23) {
        const auto name = line.substr(22, line.size() - 23);
        if (std::all_of(name.begin(), name.end(),
                        [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }))
            return std::string("unknown VPN protocol");
    }
    if (line == "Error establishing F5 connection" || line == "Error establishing Fortinet connection")
        return std::string("could not establish the VPN session");
    return std::nullopt;
}

namespace {

// The refusals: fixed texts, for the value itself may be anything.
constexpr std::string_view NOT_OUR_DEVICE = "openconnect handed over a device that is not the one named for it";
constexpr std::string_view NOT_AN_ADDRESS = "openconnect handed over a network that is not an address";
constexpr std::string_view NO_GATEWAY = "openconnect handed over no gateway address";
constexpr std::string_view NO_TUNNEL_ADDRESS = "openconnect handed over no tunnel address";
constexpr std::string_view NOT_A_COUNT = "openconnect handed over a route count that is not a number";
constexpr std::string_view TOO_MANY_ROUTES = "openconnect handed over more routes than the daemon takes";
constexpr std::string_view BAD_MTU = "openconnect handed over an MTU out of range";
constexpr std::string_view TOO_MANY_SERVERS = "openconnect handed over too many name servers";
constexpr std::string_view NOT_A_DOMAIN = "openconnect handed over a domain that is not a host name";

// Both MTU bounds are inclusive. A value outside them refuses the whole network instead of being
// clamped.
constexpr unsigned LEAST_MTU = 576;
constexpr unsigned MOST_MTU = 9000;
// Applied to each family's list and again to the two together.
constexpr std::size_t MAX_NAME_SERVERS = 16;
constexpr std::size_t MAX_DOMAINS = 16;

// Returns a view into the map's text, so the result must not outlive values. An absent name gives
// nullopt and a present but empty one gives an empty view; callers that treat the two alike test
// for both.
std::optional<std::string_view> given(const HandedValues& values, std::string_view name) {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return std::string_view(it->second);
}

// Digits only (no sign, at most nine), not above `max`.
std::optional<unsigned> small_number(std::string_view s, unsigned max) {
    // Nine digits stop at 999999999, which fits in 32 bits. The digit test also turns away "+5",
    // which the parser below would take. Leading zeros are accepted, so "024" is 24.
    if (s.empty() || s.size() > 9 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    auto n = text::parse_u32_decimal(s);
    if (!n || *n > max) return std::nullopt;
    return *n;
}

// An address of the wrong family is refused like text that is no address at all, so an IPv6
// address cannot slip into an IPv4 variable.
std::optional<text::IpAddress> address_of_family(std::string_view s, bool v6) {
    auto ip = text::parse_ip(s);
    if (!ip || ip->is_v6() != v6) return std::nullopt;
    return *ip;
}

// Walks the name once, with label counting the characters since the last dot. Empty labels, labels
// over 63 characters and labels that begin or end with a hyphen are refused. A trailing dot fails
// too: "corp." ends with label at 0.
bool is_domain(std::string_view s) {
    if (s.empty() || s.size() > 253) return false;
    std::size_t label = 0;
    char last = '.';
    for (char c : s) {
        if (c == '.') {
            if (label == 0 || last == '-') return false;
            label = 0;
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
            // The order matters: the leading-hyphen test needs label before it is raised, and the
            // increment then counts this character, so the 64th in a label is refused.
            if ((label == 0 && c == '-') || ++label > 63) return false;
        } else {
            return false;
        }
        last = c;
    }
    return label > 0 && last != '-';
}

// Networks vpnc-script never routes around the tunnel either.
bool unforwardable(const HandedPrefix& p) {
    // A length of 0 would send a whole family past the tunnel. For IPv4, 0.x, loopback and
    // 169.254.x networks are caught as well, judged by their first bytes.
    if (p.length == 0) return true;
    if (p.network.is_v6()) return false;
    const auto& b = p.network.bytes;
    return b[0] == 0 || b[0] == 127 || (b[0] == 169 && b[1] == 254);
}

// One split list: "<list>" its count, "<list>_<i>_ADDR" and "_MASKLEN" (IPv4
// also "_MASK", which must say the same) each network.
Result<std::vector<HandedPrefix>> split_list(const HandedValues& values, std::string_view list, bool v6) {
    // An absent list and a count of "0" both give an empty result. Any fault in an entry refuses
    // the whole list, unlike add_split_networks, which skips bad entries.
    std::vector<HandedPrefix> out;
    const auto count_text = given(values, list);
    if (!count_text) return out;
    // Parsing and limiting are separate steps so that a readable count over the route limit gets
    // its own message. Both come before the loop, so an oversized count never drives it.
    const auto count = small_number(*count_text, 999999);
    if (!count) return err(std::string(NOT_A_COUNT));
    if (*count > MAX_HANDED_ROUTES) return err(std::string(TOO_MANY_ROUTES));
    for (unsigned i = 0; i < *count; ++i) {
        const std::string key = fmt::format("{}_{}_", list, i);
        const auto addr = given(values, key + "ADDR");
        const auto ip = addr ? address_of_family(*addr, v6) : std::nullopt;
        if (!ip) return err(std::string(NOT_AN_ADDRESS));
        std::optional<unsigned> length;
        if (auto masklen = given(values, key + "MASKLEN")) {
            length = small_number(*masklen, v6 ? 128 : 32);
            if (!length) return err(std::string(NOT_AN_ADDRESS));
        }
        if (auto mask_text = v6 ? std::nullopt : given(values, key + "MASK")) {
            const auto mask = address_of_family(*mask_text, false);
            const auto ones = mask ? netmask_length(*mask) : std::nullopt;
            if (!ones || (length && *length != *ones)) return err(std::string(NOT_AN_ADDRESS));
            length = ones;
        }
        if (!length) return err(std::string(NOT_AN_ADDRESS));
        // The result is dereferenced unchecked, which relies on the tests above having kept the
        // length within the address family's range.
        out.push_back(*handed_prefix(*ip, *length));
    }
    return out;
}

// A blank-separated list of addresses of one family.
Result<std::vector<text::IpAddress>> address_list(const HandedValues& values, std::string_view name, bool v6) {
    std::vector<text::IpAddress> out;
    const auto list = given(values, name);
    if (!list) return out;
    for (auto word : text::split_fields(*list)) {
        if (out.size() >= MAX_NAME_SERVERS) return err(std::string(TOO_MANY_SERVERS));
        auto ip = address_of_family(word, v6);
        if (!ip) return err(std::string(NOT_AN_ADDRESS));
        out.push_back(*ip);
    }
    return out;
}

}  // namespace

// Turns the values printed by the hook into one network description. A malformed handed value
// refuses the whole network, so no half-understood set-up is applied, while a malformed entry in
// the plan is only skipped with a warning.
Result<HandedNetwork> openconnect_handed_network(const HandedValues& values, std::string_view device,
                                                 const SplitPlan& plan) {
    HandedNetwork n;
    n.set_up_device = true;
    const auto tundev = given(values, "TUNDEV");
    // An empty device name is refused before the comparison, because settle passes "" when no name
    // was chosen and an empty TUNDEV would otherwise match it.
    if (device.empty() || !tundev || *tundev != device) return err(std::string(NOT_OUR_DEVICE));
    n.device = std::string(device);

    const auto gateway_text = given(values, "VPNGATEWAY");
    if (!gateway_text || gateway_text->empty()) return err(std::string(NO_GATEWAY));
    // Must be a literal address, as no name lookup happens here.
    auto gateway = text::parse_ip(*gateway_text);
    if (!gateway) return err(std::string(NOT_AN_ADDRESS));
    n.servers.push_back(*gateway);

    // The device's own network, when it is wider than the address.
    std::optional<HandedPrefix> own_network;
    if (auto a = given(values, "INTERNAL_IP4_ADDRESS"); a && !a->empty()) {
        const auto ip = address_of_family(*a, false);
        if (!ip) return err(std::string(NOT_AN_ADDRESS));
        // Without a netmask the address stands for itself alone.
        unsigned length = 32;
        if (auto m = given(values, "INTERNAL_IP4_NETMASK"); m && !m->empty()) {
            const auto mask = address_of_family(*m, false);
            const auto ones = mask ? netmask_length(*mask) : std::nullopt;
            // A mask of zero bits is refused: as the device's own network it would later count as
            // all of IPv4.
            if (!ones || *ones == 0) return err(std::string(NOT_AN_ADDRESS));
            length = *ones;
        }
        n.address4 = DeviceAddress{*ip, length};
        if (length < 32) own_network = handed_prefix(*ip, length);
    }
    // "address/length", else the address alone.
    if (auto m = given(values, "INTERNAL_IP6_NETMASK"); m && !m->empty()) {
        // Without a slash the whole text is tried as the address, but length stays empty and the
        // value is refused. This variable wins over INTERNAL_IP6_ADDRESS, which is read only when
        // it is absent or empty.
        const auto slash = m->find('/');
        const auto ip = address_of_family(m->substr(0, slash), true);
        const auto length = slash == std::string_view::npos ? std::nullopt : small_number(m->substr(slash + 1), 128);
        if (!ip || !length || *length == 0) return err(std::string(NOT_AN_ADDRESS));
        n.address6 = DeviceAddress{*ip, *length};
    } else if (auto a = given(values, "INTERNAL_IP6_ADDRESS"); a && !a->empty()) {
        const auto ip = address_of_family(*a, true);
        if (!ip) return err(std::string(NOT_AN_ADDRESS));
        n.address6 = DeviceAddress{*ip, 128};
    }
    if (!n.address4 && !n.address6) return err(std::string(NO_TUNNEL_ADDRESS));

    if (auto mtu_text = given(values, "INTERNAL_IP4_MTU"); mtu_text && !mtu_text->empty()) {
        const auto mtu = small_number(*mtu_text, MOST_MTU);
        if (!mtu || *mtu < LEAST_MTU) return err(std::string(BAD_MTU));
        n.mtu = *mtu;
    }

    // IPv4 name servers come first in the result, then IPv6, each family in the order given.
    for (auto [name, v6] : {std::pair{"INTERNAL_IP4_DNS", false}, std::pair{"INTERNAL_IP6_DNS", true}}) {
        auto servers = address_list(values, name, v6);
        if (!servers) return std::move(servers).error();
        n.dns.insert(n.dns.end(), servers->begin(), servers->end());
    }
    // Each family has already passed the limit alone, but 10 of one and 10 of the other make 20,
    // which is over 16.
    if (n.dns.size() > MAX_NAME_SERVERS) return err(std::string(TOO_MANY_SERVERS));
    if (auto domains = given(values, "CISCO_DEF_DOMAIN")) {
        for (auto word : text::split_fields(*domains)) {
            // A seventeenth domain is refused with the same message as a malformed one.
            if (!is_domain(word) || n.domains.size() >= MAX_DOMAINS) return err(std::string(NOT_A_DOMAIN));
            n.domains.emplace_back(word);
        }
    }

    std::vector<HandedPrefix> lists[4];  // includes v4, v6, excludes v4, v6
    const std::pair<const char*, bool> names[4] = {{"CISCO_SPLIT_INC", false},
                                                   {"CISCO_IPV6_SPLIT_INC", true},
                                                   {"CISCO_SPLIT_EXC", false},
                                                   {"CISCO_IPV6_SPLIT_EXC", true}};
    // All four lists are parsed whatever the plan's mode, so a malformed include list refuses the
    // network even when the plan's own includes will be used in its place.
    for (int i = 0; i < 4; ++i) {
        auto list = split_list(values, names[i].first, names[i].second);
        if (!list) return std::move(list).error();
        lists[i] = std::move(*list);
    }

    // A network of no length is all of its family.
    auto into = [&n](const HandedPrefix& p) {
        if (p.length > 0)
            n.into_tunnel.push_back(p);
        else if (p.network.is_v6())
            n.all_v6 = true;
        else
            n.all_v4 = true;
    };
    auto plan_networks = [](const std::vector<std::string>& cidrs, auto&& take) {
        for (const auto& cidr : cidrs) {
            if (auto p = parse_handed_prefix(cidr))
                take(*p);
            else
                logger.warn("VPN(occ): skipping malformed split CIDR '{}'", cidr);
        }
    };
    // When the plan tunnels by default, the server's include lists narrow what enters the tunnel,
    // and an absent IPv4 list means all of IPv4. Otherwise the plan's lists alone decide and the
    // server's includes are ignored.
    if (plan.tunnel_by_default) {
        if (lists[0].empty()) {
            n.all_v4 = true;
        } else {
            for (const auto& p : lists[0]) into(p);
            // Added only beside a server list, since all of IPv4 already covers the device's own
            // network. A narrow list might leave it out.
            if (own_network) into(*own_network);
        }
        // With no IPv6 list, all IPv6 traffic enters the tunnel only if the tunnel has an IPv6
        // address to send from.
        if (lists[1].empty())
            n.all_v6 = n.all_v6 || n.address6.has_value();
        else
            for (const auto& p : lists[1]) into(p);
    } else {
        plan_networks(plan.tunnel_v4, into);
        plan_networks(plan.tunnel_v6, into);
    }
    for (int i = 2; i < 4; ++i)
        for (const auto& p : lists[i]) {
            if (unforwardable(p))
                logger.warn("VPN(occ): not routing {} around the tunnel", p.to_string());
            else
                n.around_tunnel.push_back(p);
        }
    auto around = [&n](const HandedPrefix& p) { n.around_tunnel.push_back(p); };
    plan_networks(plan.bypass_v4, around);
    plan_networks(plan.bypass_v6, around);
    // Checked again after merging: each server list was limited alone, but the plan's networks,
    // the device's own and both families now share these two vectors.
    if (n.into_tunnel.size() > MAX_HANDED_ROUTES || n.around_tunnel.size() > MAX_HANDED_ROUTES)
        return err(std::string(TOO_MANY_ROUTES));
    return n;
}

OpenConnectJudge::OpenConnectJudge(ServerName server, std::optional<std::string> script_mark,
                                   std::optional<std::string> device, SplitPlan plan)
    : server_(std::move(server)), plan_(std::move(plan)) {
    // The presence of a mark picks the mode for the judge's whole life: with it, the hand-over
    // decides when the tunnel is up; without it, openconnect's own log lines do.
    if (script_mark) hand_over_.emplace(std::move(*script_mark));
    tunnel_.device = std::move(device);
}

// Runs once, at the first end of a hand-over, and needs hand_over_ to be set. It leaves either
// tunnel_.refused or tunnel_.network filled in.
void OpenConnectJudge::settle() {
    if (const auto& fault = hand_over_->fault()) {
        tunnel_.refused = "openconnect handed over an unusable network: " + *fault;
        return;
    }
    auto network = openconnect_handed_network(hand_over_->values(), tunnel_.device.value_or(""), plan_);
    if (!network) {
        tunnel_.refused = std::move(network).error().message;
        return;
    }
    // Read before the next line moves the network away. A tunnel with IPv6 alone leaves this
    // address unset.
    if (network->address4) tunnel_.address = network->address4->address;
    tunnel_.network = std::make_shared<const HandedNetwork>(std::move(*network));
}

// Keeps the hand-over's own lines out of the log. They are recognised on standard output only, and
// without a mark every line is logged.
bool OpenConnectJudge::logged(std::string_view line, OutputStream stream) const {
    return !hand_over_ || stream != OutputStream::Out || !hand_over_->owns(line);
}

// Sorts one line into up, failure or neither. On standard output the hand-over or the connected
// lines are tried first, and what they do not claim goes on to the failure texts, as standard
// error does directly. After a hand-over, up is set even if settle refused the network, so
// tunnel_.refused has to be read along with it.
LineJudge::Verdict OpenConnectJudge::judge(std::string_view line, OutputStream stream) {
    Verdict v;
    if (stream == OutputStream::Out) {
        if (hand_over_) {
            // The script's lines are the hand-over and nothing else; only its
            // first end counts (the tunnel is up once).
            const bool ended = hand_over_->ended();
            // ended is saved beforehand because taking an end line changes that state, and a
            // repeated end must not settle again. With a mark, openconnect's own connected lines
            // on this stream do not set up.
            switch (hand_over_->take(line)) {
            case HandOver::Line::Other:
                break;
            case HandOver::Line::Value:
                return v;
            case HandOver::Line::End:
                if (!ended) {
                    settle();
                    v.up = true;
                }
                return v;
            }
        } else if (is_openconnect_connected(line)) {
            // The first address seen is kept, so later connected lines do not replace it.
            if (auto ip = openconnect_address(line); ip && !tunnel_.address) tunnel_.address = *ip;
            v.up = true;
            return v;
        }
    }
    v.failure = classify_openconnect_error(line, server_);
    // A banner may read like a failure of openconnect's; a login refused
    // after it is what happened.
    v.replaces = v.failure == AUTHENTICATION_FAILED;
    return v;
}

// Builds the hook around give and give_end, which come from hand_over_shell_functions. The names
// it hands over must match those openconnect_handed_network reads. A list's count is given before
// it is checked, so with a bad or oversized count the loop is skipped but the reader still sees
// the count and can refuse it. The test for at most six characters comes first, keeping the
// shell's number comparison to small values.
std::string script_hook_text(std::string_view mark) {
    return "#!/bin/sh\n"
           "# openconnect runs this as root in vpnc-script's place. It changes\n"
           "# nothing: on a connect it hands openconnect's values to the daemon,\n"
           "# which reads each by its whole form and sets the network up itself.\n" +
           hand_over_shell_functions(mark) +
           "# A list's count must be digits, and its loop is bounded: the daemon\n"
           "# refuses a count it was not given the networks of. What is given is\n"
           "# unset: sh looks a name up along a list of all of them.\n"
           "give_list() {\n"
           "    give \"$1\"\n"
           "    eval \"count=\\${$1-}\"\n"
           "    case \"$count\" in '' | *[!0-9]*) return 0 ;; esac\n"
           "    [ \"${#count}\" -le 6 ] && [ \"$count\" -le 100000 ] || return 0\n"
           "    i=0\n"
           "    while [ \"$i\" -lt \"$count\" ]; do\n"
           "        give \"$1_${i}_ADDR\"\n"
           "        [ \"$2\" = 4 ] && give \"$1_${i}_MASK\"\n"
           "        give \"$1_${i}_MASKLEN\"\n"
           "        unset \"$1_${i}_ADDR\" \"$1_${i}_MASK\" \"$1_${i}_MASKLEN\"\n"
           "        i=$((i + 1))\n"
           "    done\n"
           "}\n"
           "[ \"$reason\" = connect ] || exit 0\n"
           "for name in TUNDEV VPNGATEWAY INTERNAL_IP4_ADDRESS INTERNAL_IP4_NETMASK INTERNAL_IP4_MTU \\\n"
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

// Returns the first usable pin in the text. Quotes and punctuation around the end of a sentence
// are trimmed, so "pin-sha256:AbC='." yields "pin-sha256:AbC="; the "=" stays because it belongs
// to base64. A bare prefix with nothing after it is passed over.
std::optional<std::string> parse_probe_pin(std::string_view output) {
    constexpr std::string_view prefix = "pin-sha256:";
    for (auto word : text::split_fields(output)) {
        if (!word.starts_with(prefix)) continue;
        auto rest = word.substr(prefix.size());
        while (!rest.empty() && std::string_view("\"'),.").find(rest.back()) != std::string_view::npos)
            rest.remove_suffix(1);
        if (!rest.empty()) return std::string(prefix) + std::string(rest);
    }
    return std::nullopt;
}

// Carries neither user name nor password. The run matters only for what it prints, which
// parse_probe_pin searches.
platform::ChildCommand probe_command(const std::filesystem::path& program, const std::string& gateway) {
    platform::ChildCommand c;
    c.program = program;
    c.inherit_env = false;
    c.env = program_environment(std::nullopt);
    c.args = {"--protocol=anyconnect", gateway,           "--servercert", std::string(PLACEHOLDER_PIN),
              "--allow-insecure-crypto", "--non-inter"};
    return c;
}

// The program and gateway are taken by value so that they live in the coroutine across its
// suspensions.
asio::awaitable<Result<std::string>> probe_gateway_pin(std::filesystem::path program, std::string gateway,
                                                       rt::Clock::time_point deadline) {
    const auto limit = std::min(rt::deadline_after(PROBE_LIMIT), deadline);
    const std::string timed_out = "cert-pin probe timed out (gateway unreachable?)";
    // With no time left the program is not started at all.
    if (rt::Clock::now() >= limit) co_return err(timed_out);
    auto ex = co_await asio::this_coro::executor;
    auto started = platform::start_child(ex, probe_command(program, gateway));
    if (!started) co_return err("cert-pin probe failed to launch: " + started.error().message);
    // Dropped at the end of this call: a probe still running is ended with it.
    std::unique_ptr<platform::Child> child = std::move(*started);
    // collect_probe works on a bare pointer, which is sound because child is owned by this
    // coroutine and outlasts the wait.
    auto text = co_await rt::timeout_at(limit, collect_probe(child.get()));
    if (!text) {
        // The deadline is told from other errors by its message text, so this comparison has to
        // stay in step with what timeout_at reports.
        if (text.error().message == rt::DEADLINE_ELAPSED) co_return err(timed_out);
        co_return err("cert-pin probe failed to launch: " + text.error().message);
    }
    // The conversion is lossy so that stray bytes elsewhere in the output do not hide the pin.
    auto pin = parse_probe_pin(text::to_utf8_lossy(*text));
    if (!pin) co_return err("could not determine gateway certificate pin from probe output");
    co_return *pin;
}

namespace {

// What a line of openconnect's options file can carry as it is: it ends at a
// line feed (a carriage return before it dropped) and blanks before a value
// are skipped.
bool fits_an_options_line(std::string_view value) {
    if (value.empty() || value.front() == ' ' || !text::is_valid_utf8(value)) return false;
    // The cast matters: where char is signed, the bytes of non-ASCII UTF-8 characters are negative
    // and would count as control characters. Refusing control characters keeps one value from
    // ending its line and starting another option.
    return std::none_of(value.begin(), value.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

// Called early by prepare_openconnect, before a folder or process exists, and again when the
// options text is built.
Result<void> check_openconnect_user(const std::string& username) {
    if (!fits_an_options_line(username)) return err(std::string("invalid OpenConnect user name"));
    return ok();
}

Result<std::string> openconnect_options_text(const std::string& username, const std::string& pin,
                                             const std::vector<std::string>& extra) {
    // The line check below cannot stand in for this one: an empty name or one with a leading blank
    // becomes "user=" or "user= bob", and both pass as whole lines.
    QIRV_TRY_VOID(check_openconnect_user(username));
    std::vector<std::string> lines = {"protocol=anyconnect", "user=" + username, "passwd-on-stdin", "non-inter",
                                      "allow-insecure-crypto", "no-dtls"};
    lines.insert(lines.end(), extra.begin(), extra.end());
    lines.push_back("servercert=" + pin);
    std::string text;
    for (const auto& line : lines) {
        // Covers the pin and the extra options as well, since each finished line is tested before
        // it is added.
        if (!fits_an_options_line(line)) return err(std::string("invalid OpenConnect option"));
        text += line + "\n";
    }
    return text;
}

// The file is named relative to the working folder, so the command works only when started in the
// run folder, as prepare_openconnect arranges.
std::vector<std::string> openconnect_run_args(const std::string& gateway) {
    return {"--config=" + std::string(OPENCONNECT_OPTIONS_FILE), gateway};
}

// Does everything that must precede the real run and returns what supervise_openconnect and the
// judge need. A null halt means the probe cannot be cancelled early and ends at its time limit at
// the latest.
asio::awaitable<Result<PreparedOpenConnect>> prepare_openconnect(OpenConnectConfig config, SplitPlan plan,
                                                                 rt::Clock::time_point deadline,
                                                                 std::shared_ptr<BringUpHalt> halt) {
    // The server and port go onto command lines, the user name into the
    // options file: checked before anything starts.
    if (auto checked = check_openconnect_address(config); !checked) co_return std::move(checked).error();
    if (auto checked = check_openconnect_user(config.username); !checked) co_return std::move(checked).error();
    const auto program = find_external_program(OPENCONNECT_PROGRAM, OPENCONNECT_BIN_ENV);
    logger.info("VPN(occ): using binary {}", path_text(program));
    auto dir = make_run_folder(OPENCONNECT_PROGRAM);
    if (!dir) co_return std::move(dir).error();
    PreparedOpenConnect prepared;
    // Registered straight after the folder is made, so that each later failure can undo it.
    prepared.cleanup.push_back(run_folder_cleanup(*dir, OPENCONNECT_PROGRAM, TARGET));
    // Every exit on failure below goes through this, which runs the cleanups in reverse order. A
    // plain co_return of an error would leave the run folder behind.
    auto fail = [&](std::string text) -> Result<PreparedOpenConnect> {
        run_last_first(prepared.cleanup);
        return err(std::move(text));
    };

    // The tunnel's device is the one we name, so that nothing the server
    // says can make another pass for it.
    std::vector<std::string> extra;
    prepared.device = free_device_name(OPENCONNECT_DEVICE_PREFIX);
    // A missing name is fatal only when the kill switch depends on one. Otherwise the interface
    // option is left out.
    if (kill_switch_needs_device() && !prepared.device) co_return fail("no free name for the tunnel device");
    if (prepared.device) extra.push_back("interface=" + *prepared.device);
    auto hook = install_script_hook(*dir);
    if (!hook) co_return fail(std::move(hook).error().message);
    // An empty result without an error means there is no hook. The mark then stays unset, which
    // later selects the environment variables for the split plan.
    if (*hook) {
        extra.push_back((*hook)->script_option);
        prepared.script_mark = (*hook)->mark;
    }

    const std::string gateway = openconnect_gateway(config);
    logger.info("VPN(occ): probing {} for self-signed cert pin", gateway);
    // Starts out as the cancellation error, which stays in place when the halt wins the race
    // below.
    Result<std::string> pin = err(std::string(CONNECTION_CANCELLED));
    if (halt) {
        // A probe that loses the race is dropped, which ends its program.
        auto raced = co_await rt::select_biased(halt->wait_cancelled(), probe_gateway_pin(program, gateway, deadline));
        // Index 1 is the probe's result, the second operand of the race.
        if (raced.index() == 1) pin = std::get<1>(std::move(raced));
    } else {
        pin = co_await probe_gateway_pin(program, gateway, deadline);
    }
    if (!pin) co_return fail(std::move(pin).error().message);
    logger.info("VPN(occ): trusting gateway cert {}", *pin);

    // Every option but the gateway goes into a file in the run folder, named
    // relatively: other accounts may read the command line, never the working
    // folder of another account's process.
    auto options = openconnect_options_text(config.username, *pin, extra);
    if (!options) co_return fail(std::move(options).error().message);
    if (auto w = platform::write_private_file(*dir / std::string(OPENCONNECT_OPTIONS_FILE), *options); !w)
        co_return fail("write options: " + w.error().message);

    prepared.command.program = program;
    prepared.command.args = openconnect_run_args(gateway);
    // Must be the run folder, because the options file is named relatively on the command line.
    prepared.command.working_dir = *dir;
    prepared.command.inherit_env = false;
    prepared.command.env = program_environment(*dir);
    // With our script the engine merges the plan with the server's lists.
    if (!prepared.script_mark) openconnect_split_env(prepared.command, plan);
    // Kept apart from the options file and the arguments. The "passwd-on-stdin" option makes
    // openconnect read it from standard input.
    prepared.password = config.password;
    co_return prepared;
}

// Fills in what is particular to openconnect and leaves the running to supervise_program. The
// judge is shared, so a caller that keeps its own pointer can read the tunnel's details from it.
asio::awaitable<Result<void>> supervise_openconnect(platform::ChildCommand command, std::string password,
                                                    StopReceiver stop, ReadySender ready,
                                                    std::shared_ptr<OpenConnectJudge> judge) {
    SupervisorSpec spec;
    spec.program = &OPENCONNECT_PROGRAM;
    spec.name = "openconnect";
    spec.target = TARGET;
    spec.stop_grace = OPENCONNECT_STOP_GRACE;
    return supervise_program(spec, std::move(command), std::move(password), std::move(judge), std::move(stop),
                             std::move(ready));
}

}  // namespace qirv::vpn::in_process
