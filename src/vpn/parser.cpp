/*
 * Turns the text of a tunnel profile into a configuration, or into an error that says which part
 * did not read. parse_vpn_config looks past leading white space, picks one of three readers by the
 * first characters and wraps the result. The INI reader collects keys line by line in a Reader and
 * checks at the end that the required ones came; a host-name endpoint makes it block on the
 * resolver, which the Shadowsocks readers do not use. The URI reader cuts the text apart from the
 * outside in, and the JSON reader walks a parsed tree against a fixed field table. Nothing is kept
 * between calls.
 */
#include "vpn/parser.h"

#include "core/log.h"
#include "json/read.h"
#include "json/value.h"
#include "text/ascii.h"
#include "text/base64.h"
#include "text/decimal.h"
#include "text/utf8.h"

#include <fmt/format.h>

#include <array>

namespace qirv::vpn {
namespace {

const log::Target log{"qirv_lib::vpn::parser"};

// None holds before the first header and under an unknown one; key lines met then are skipped.
enum class Section { None, Interface, Peer };

// A comma list: entries trimmed, empty ones dropped.
template <class F>
void for_each_item(std::string_view list, F f) {
    while (true) {
        const auto comma = list.find(',');
        const auto item = text::trim_white_space(list.substr(0, comma));
        if (!item.empty()) f(item);
        if (comma == std::string_view::npos) return;
        // After a trailing comma the list is empty, so one more round runs, drops the empty item
        // and returns: "a, ,b," calls f for "a" and "b".
        list.remove_prefix(comma + 1);
    }
}

// Gathers keys across the whole text. The three required values are optionals so that a line never
// seen can be told from one with an empty value; they move into config once all are there. When a
// key repeats, a later single value replaces the earlier one, while addresses, dns and allowed_ips
// keep growing.
struct Reader {
    HostResolver& resolver;
    std::optional<std::string> private_key;
    std::optional<std::string> public_key;
    std::optional<text::SocketAddress> endpoint;
    WgConfig config;

    // Expects the key in lower case and the value trimmed, as parse_wireguard_ini passes them. An
    // unknown key falls through to ok().
    Result<void> interface_key(std::string_view key, std::string_view value) {
        if (key == "privatekey") {
            private_key = std::string(value);
        } else if (key == "address") {
            for_each_item(value, [&](std::string_view a) { config.addresses.emplace_back(a); });
        } else if (key == "dns") {
            for_each_item(value, [&](std::string_view a) {
                // An entry that is not an IP address, such as a search domain, is passed over
                // without failing the profile.
                if (auto ip = text::parse_ip(a)) config.dns.push_back(*ip);
            });
        } else if (key == "mtu") {
            // An unreadable number is no failure: the empty result is stored, and it also replaces
            // an MTU read earlier.
            config.mtu = text::parse_u16_decimal(value);
        }
        return ok();
    }

    Result<void> peer_key(std::string_view key, std::string_view value) {
        if (key == "publickey") {
            public_key = std::string(value);
        } else if (key == "presharedkey") {
            // An empty value counts as no key given and leaves an earlier one in place.
            if (!value.empty()) config.peer.preshared_key = std::string(value);
        } else if (key == "endpoint") {
            // The lookup runs as this line is read, before the checks for missing keys, so its
            // failure is reported ahead of a missing PrivateKey. It is the one way peer_key fails.
            QIRV_TRY(endpoint, read_endpoint(value));
        } else if (key == "allowedips") {
            for_each_item(value, [&](std::string_view a) { config.peer.allowed_ips.emplace_back(a); });
        } else if (key == "persistentkeepalive") {
            config.peer.persistent_keepalive = text::parse_u16_decimal(value);
        }
        return ok();
    }

    // An address and port as written, else a host name through the resolver.
    Result<text::SocketAddress> read_endpoint(std::string_view value) {
        if (auto direct = text::parse_socket_address(value)) return *direct;
        auto found = resolve_now(resolver, value);
        if (!found) return err(fmt::format("endpoint: resolve {}: {}", value, found.error().text()));
        // A lookup can succeed with an empty list, and front() on that would be undefined.
        if (found->empty()) return err(fmt::format("endpoint: no address for {}", value));
        return found->front();
    }
};

// Splits at the first ':' into method and password, neither trimmed.
std::optional<std::pair<std::string, std::string>> split_credentials(std::string_view creds) {
    const auto colon = creds.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // A password may hold colons itself: "m:a:b" gives "m" and "a:b".
    return std::pair{std::string(creds.substr(0, colon)), std::string(creds.substr(colon + 1))};
}

SsConfig ss_config(std::pair<std::string, std::string> creds, std::pair<std::string, std::uint16_t> host_port) {
    SsConfig c;
    c.server = std::move(host_port.first);
    c.server_port = host_port.second;
    c.method = std::move(creds.first);
    c.password = std::move(creds.second);
    return c;
}

// The view borrows the vector's memory, so the vector must outlive it.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The JSON form's keys, in field order, and the aliases that count as them.
constexpr std::array<std::string_view, 5> SS_FIELDS{"server", "server_port", "method", "password", "dns"};
// Runs parallel to SS_FIELDS; a new field needs its place in both, and parse_ss_json uses the same
// indexes as bare numbers.
constexpr std::array<bool, 5> SS_REQUIRED{true, true, true, true, false};

// An alias shares its field's index, so "host" beside "server" counts as a duplicate.
std::optional<std::size_t> ss_field(std::string_view key) {
    if (key == "host") return 0;
    if (key == "port") return 1;
    for (std::size_t k = 0; k < SS_FIELDS.size(); ++k)
        if (SS_FIELDS[k] == key) return k;
    return std::nullopt;
}

Error json_failure(std::string description, json::Position at) {
    return Error{"shadowsocks json: " + json::Failure{std::move(description), at}.text()};
}

// A value read by a field's reader: its failure stands where the reader
// stopped in the text.
template <class T>
Result<T> positioned(json::Read<T> r, const json::Value& v) {
    // v must be the value r was read from, or the error points at the wrong place.
    if (!r) return json_failure(std::move(r).error().message, json::type_failure_position(v));
    return r;
}

}  // namespace

Result<WgConfig> parse_wireguard_ini(std::string_view text, HostResolver& resolver) {
    Reader r{resolver};
    Section section = Section::None;
    while (true) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // The remark is cut before trimming, so the blanks in front of '#' go too.
        line = text::trim_white_space(line.substr(0, line.find('#')));
        if (!line.empty()) {
            if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
                const auto name = text::ascii_lower(line.substr(1, line.size() - 2));
                // An unknown name resets the section; otherwise its keys would land in the one
                // before.
                section = name == "interface" ? Section::Interface : name == "peer" ? Section::Peer : Section::None;
            } else if (const auto eq = line.find('='); eq != std::string_view::npos && section != Section::None) {
                const auto key = text::ascii_lower(text::trim_white_space(line.substr(0, eq)));
                // The line was split at its first '=', so Base64 padding stays in the value:
                // "PublicKey = abc=" gives "abc=".
                const auto value = text::trim_white_space(line.substr(eq + 1));
                QIRV_TRY_VOID(section == Section::Interface ? r.interface_key(key, value) : r.peer_key(key, value));
            }
        }
        // Tested after the line is handled, so a last line without a newline is still read.
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    if (!r.private_key) return err("[Interface] PrivateKey missing");
    if (!r.public_key) return err("[Peer] PublicKey missing");
    if (!r.endpoint) return err("[Peer] Endpoint missing");
    r.config.private_key = std::move(*r.private_key);
    r.config.peer.public_key = std::move(*r.public_key);
    r.config.peer.endpoint = *r.endpoint;
    // A member of a local is not moved implicitly; without std::move the config would be copied.
    return std::move(r.config);
}

// The temporary shared pointer lives until the call returns, which covers the blocking lookup.
Result<WgConfig> parse_wireguard_ini(std::string_view text) { return parse_wireguard_ini(text, *system_resolver()); }

std::optional<std::vector<std::uint8_t>> decode_base64_lenient(std::string_view text) {
    using A = text::Base64Alphabet;
    using P = text::Base64Padding;
    // The first form that decodes wins. "YQ" reads in the first, "YQ==" not until the third. The
    // alphabets differ in two characters alone, so text that fits both gives the same bytes.
    constexpr std::pair<A, P> forms[] = {
        {A::url_safe, P::none}, {A::standard, P::none}, {A::url_safe, P::required}, {A::standard, P::required}};
    for (const auto& [alphabet, padding] : forms)
        if (auto bytes = text::base64_decode(text, alphabet, padding)) return std::move(*bytes);
    return std::nullopt;
}

Result<std::pair<std::string, std::uint16_t>> parse_ss_host_port(std::string_view text) {
    text = text::trim_white_space(text);
    // The last colon is the port's even in an IPv6 host: "[::1]:8388" gives "::1" and 8388.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return err("ss uri: missing host:port");
    const auto port_text = text.substr(colon + 1);
    const auto port = text::parse_u16_decimal(text::trim_white_space(port_text));
    if (!port) return err(fmt::format("ss uri: bad port '{}'", port_text));
    auto host = text::trim_white_space(text.substr(0, colon));
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    // Checked after the brackets are gone, so "[]:8388" fails here as ":8388" does.
    if (host.empty()) return err("ss uri: empty host");
    return std::pair{std::string(host), *port};
}

Result<SsConfig> parse_ss_uri(std::string_view text) {
    text = text::trim_white_space(text);
    if (text.size() < 5 || !text.starts_with("ss://")) return err("not an ss:// uri");
    std::string_view body = text.substr(5);
    // The remark goes first, so that an '@' or '?' inside it cannot be taken for a separator.
    body = body.substr(0, body.find('#'));

    auto query = body.find("/?");
    // Without "/?" this sum wraps around, which is harmless for an unsigned type: the branch below
    // sets it anew, and it is read only when a query was found.
    std::size_t query_text = query + 2;
    if (query == std::string_view::npos) {
        query = body.find('?');
        query_text = query + 1;
    }
    if (query != std::string_view::npos) {
        // Refused rather than dropped with the rest of the query, which would give a config that
        // silently lacks the plugin.
        if (body.substr(query_text).find("plugin=") != std::string_view::npos)
            return err("Shadowsocks plugin configs are not supported yet");
        body = body.substr(0, query);
    }
    while (!body.empty() && body.back() == '/') body.remove_suffix(1);

    // '@' is in neither Base64 alphabet, so finding one rules out the legacy form. The last one
    // splits, as a plain password may hold another: "m:p@q@h:1" gives "m:p@q" and "h:1".
    if (const auto at = body.rfind('@'); at != std::string_view::npos) {
        const auto userinfo = body.substr(0, at);
        std::string creds_text(userinfo);
        // Plain "method:password" does not decode because of its ':', and stays as written. Text
        // that decodes to invalid UTF-8 is an error, not a reason to fall back to the plain
        // reading.
        if (auto decoded = decode_base64_lenient(userinfo)) {
            if (!text::is_valid_utf8(as_text(*decoded))) return err("ss uri: userinfo not valid UTF-8");
            creds_text.assign(as_text(*decoded));
        }
        auto creds = split_credentials(creds_text);
        if (!creds) return err("ss uri: userinfo missing 'method:password'");
        QIRV_TRY(auto host_port, parse_ss_host_port(body.substr(at + 1)));
        return ss_config(std::move(*creds), std::move(host_port));
    }

    // The legacy form: the whole body is Base64.
    const auto decoded = decode_base64_lenient(body);
    if (!decoded) return err("ss uri: body is not valid base64");
    // A view into decoded; the helpers below copy what they keep into strings.
    const auto plain = as_text(*decoded);
    if (!text::is_valid_utf8(plain)) return err("ss uri: body not valid UTF-8");
    const auto at = plain.rfind('@');
    if (at == std::string_view::npos) return err("ss uri: legacy body missing '@'");
    auto creds = split_credentials(plain.substr(0, at));
    if (!creds) return err("ss uri: legacy creds missing 'method:password'");
    QIRV_TRY(auto host_port, parse_ss_host_port(plain.substr(at + 1)));
    return ss_config(std::move(*creds), std::move(host_port));
}

Result<SsConfig> parse_ss_json(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return Error{"shadowsocks json: " + parsed.failure.text()};
    // Refers into parsed, which must stay alive through the loop.
    const json::Value& v = *parsed.value;
    if (v.kind != json::Value::Kind::object)
        return json_failure(json::invalid_type(v, "struct Raw"), json::type_failure_position(v));

    SsConfig config;
    std::array<bool, SS_FIELDS.size()> seen{};
    for (const json::Member& m : v.members) {
        const auto k = ss_field(m.key);
        if (!k) continue;  // skipped unread
        // key_end is a position in text, so this must be the same text that was parsed.
        if (seen[*k]) return json_failure(json::duplicate_field(SS_FIELDS[*k]), json::skip_white_space(text, m.key_end));
        seen[*k] = true;
        // 1 is "server_port" and 4 is "dns" in SS_FIELDS; the rest are plain strings.
        if (*k == 1) {
            QIRV_TRY(config.server_port, positioned(json::read_u16(m.value), m.value));
        } else if (*k == 4) {
            if (m.value.kind != json::Value::Kind::array)
                return json_failure(json::invalid_type(m.value, "a sequence"), json::type_failure_position(m.value));
            for (const json::Value& item : m.value.items) {
                QIRV_TRY(auto entry, positioned(json::read_string(item), item));
                // A string that is no IP address is skipped, whereas an entry that is no string
                // has already failed above.
                if (auto ip = text::parse_ip(text::trim_white_space(entry))) config.dns.push_back(*ip);
            }
        } else {
            // Indexed by field number; the null at 1 is not reached, since the port was handled
            // above.
            std::string* const texts[] = {&config.server, nullptr, &config.method, &config.password};
            QIRV_TRY(*texts[*k], positioned(json::read_string(m.value), m.value));
        }
    }
    // Runs after all members are read and reports the first gap in field order: an object with
    // "server" alone fails on "server_port", at the object's end.
    for (std::size_t k = 0; k < SS_FIELDS.size(); ++k)
        if (SS_REQUIRED[k] && !seen[k]) return json_failure(json::missing_field(SS_FIELDS[k]), v.end);
    // An empty string passes the check for presence, so it is refused separately.
    if (config.server.empty()) return err("shadowsocks: empty server");
    return config;
}

Result<VpnConfig> parse_vpn_config(std::string_view text, HostResolver& resolver) {
    // Leading white space is passed over to find the form; trailing white space stays.
    std::size_t start = 0;
    while (start < text.size()) {
        // Steps by code point, since Unicode white space can take several bytes; next moves past
        // the one just read.
        std::size_t next = start;
        if (!text::is_unicode_white_space(text::next_code_point_lossy(text, next))) break;
        start = next;
    }
    const auto rest = text.substr(start);
    if (rest.size() >= 5 && rest.starts_with("ss://")) {
        log.info("VPN: parsing Shadowsocks config (ss:// URI, {} bytes)", text.size());
        QIRV_TRY(auto ss, parse_ss_uri(rest));
        return VpnConfig(std::move(ss));
    }
    if (!rest.empty() && rest.front() == '{') {
        log.info("VPN: parsing Shadowsocks config (JSON, {} bytes)", text.size());
        // Gets the whole text, not rest, so that line and column in an error count from the true
        // beginning.
        QIRV_TRY(auto ss, parse_ss_json(text));
        return VpnConfig(std::move(ss));
    }
    log.info("VPN: parsing WireGuard config (INI, {} bytes)", text.size());
    QIRV_TRY(auto wg, parse_wireguard_ini(text, resolver));
    return VpnConfig(std::move(wg));
}

Result<VpnConfig> parse_vpn_config(std::string_view text) { return parse_vpn_config(text, *system_resolver()); }

}  // namespace qirv::vpn
