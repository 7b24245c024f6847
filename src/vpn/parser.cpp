#include "vpn/parser.h"

#include "core/log.h"
#include "text/utf8.h"

#include <fmt/format.h>

namespace qirv::vpn {
namespace {

const log::Target log{"qirv_lib::vpn::parser"};

enum class Section { None, Interface, Peer };

// A comma list: entries trimmed, empty ones dropped.
template <class F>
void for_each_item(std::string_view list, F f) {
    while (true) {
        const auto comma = list.find(',');
        const auto item = text::trim_white_space(list.substr(0, comma));
        if (!item.empty()) f(item);
        if (comma == std::string_view::npos) return;
        list.remove_prefix(comma + 1);
    }
}

struct Reader {
    HostResolver& resolver;
    std::optional<std::string> private_key;
    std::optional<std::string> public_key;
    std::optional<text::SocketAddress> endpoint;
    WgConfig config;

    Result<void> interface_key(std::string_view key, std::string_view value) {
        if (key == "privatekey") {
            private_key = std::string(value);
        } else if (key == "address") {
            for_each_item(value, [&](std::string_view a) { config.addresses.emplace_back(a); });
        } else if (key == "dns") {
            for_each_item(value, [&](std::string_view a) {
                if (auto ip = text::parse_ip(a)) config.dns.push_back(*ip);
            });
        } else if (key == "mtu") {
            config.mtu = parse_u16_decimal(value);
        }
        return ok();
    }

    Result<void> peer_key(std::string_view key, std::string_view value) {
        if (key == "publickey") {
            public_key = std::string(value);
        } else if (key == "presharedkey") {
            if (!value.empty()) config.peer.preshared_key = std::string(value);
        } else if (key == "endpoint") {
            QIRV_TRY(endpoint, read_endpoint(value));
        } else if (key == "allowedips") {
            for_each_item(value, [&](std::string_view a) { config.peer.allowed_ips.emplace_back(a); });
        } else if (key == "persistentkeepalive") {
            config.peer.persistent_keepalive = parse_u16_decimal(value);
        }
        return ok();
    }

    // An address and port as written, else a host name through the resolver.
    Result<text::SocketAddress> read_endpoint(std::string_view value) {
        if (auto direct = text::parse_socket_address(value)) return *direct;
        auto found = resolver.resolve(value);
        if (!found) return err(fmt::format("endpoint: resolve {}: {}", value, found.error().message));
        if (found->empty()) return err(fmt::format("endpoint: no address for {}", value));
        return found->front();
    }
};

}  // namespace

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<std::uint16_t> parse_u16_decimal(std::string_view text) {
    auto v = parse_u32_decimal(text);
    if (!v || *v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
}

std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

std::optional<std::uint32_t> parse_u32_decimal(std::string_view text) {
    auto v = parse_u64_decimal(text);
    if (!v || *v > 0xffffffffu) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

Result<WgConfig> parse_wireguard_ini(std::string_view text, HostResolver& resolver) {
    Reader r{resolver};
    Section section = Section::None;
    while (true) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        line = text::trim_white_space(line.substr(0, line.find('#')));
        if (!line.empty()) {
            if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
                const auto name = ascii_lower(line.substr(1, line.size() - 2));
                section = name == "interface" ? Section::Interface : name == "peer" ? Section::Peer : Section::None;
            } else if (const auto eq = line.find('='); eq != std::string_view::npos && section != Section::None) {
                const auto key = ascii_lower(text::trim_white_space(line.substr(0, eq)));
                const auto value = text::trim_white_space(line.substr(eq + 1));
                QIRV_TRY_VOID(section == Section::Interface ? r.interface_key(key, value) : r.peer_key(key, value));
            }
        }
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    if (!r.private_key) return err("[Interface] PrivateKey missing");
    if (!r.public_key) return err("[Peer] PublicKey missing");
    if (!r.endpoint) return err("[Peer] Endpoint missing");
    r.config.private_key = std::move(*r.private_key);
    r.config.peer.public_key = std::move(*r.public_key);
    r.config.peer.endpoint = *r.endpoint;
    return std::move(r.config);
}

Result<WgConfig> parse_wireguard_ini(std::string_view text) { return parse_wireguard_ini(text, *system_resolver()); }

Result<VpnConfig> parse_vpn_config(std::string_view text, HostResolver& resolver) {
    // Leading white space is passed over to find the form; trailing white space stays.
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = start;
        if (!text::is_unicode_white_space(text::next_code_point_lossy(text, next))) break;
        start = next;
    }
    const auto rest = text.substr(start);
    if (rest.size() >= 5 && rest.starts_with("ss://")) {
        log.info("VPN: parsing Shadowsocks config (ss:// URI, {} bytes)", text.size());
        return err("Shadowsocks ss:// profiles are not supported yet");
    }
    if (!rest.empty() && rest.front() == '{') {
        log.info("VPN: parsing Shadowsocks config (JSON, {} bytes)", text.size());
        return err("Shadowsocks JSON profiles are not supported yet");
    }
    log.info("VPN: parsing WireGuard config (INI, {} bytes)", text.size());
    QIRV_TRY(auto wg, parse_wireguard_ini(text, resolver));
    return VpnConfig(std::move(wg));
}

Result<VpnConfig> parse_vpn_config(std::string_view text) { return parse_vpn_config(text, *system_resolver()); }

}  // namespace qirv::vpn
