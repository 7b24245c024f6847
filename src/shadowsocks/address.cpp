/*
 * Converts a Target to text and to and from its binary header. The writer and the reader agree on
 * three layouts, picked by the leading type byte, and address_size gives the length the writer
 * produces. Callers size the output first, since the writer does not check it.
 */
#include "shadowsocks/address.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace qirv::shadowsocks {
namespace {

constexpr std::uint8_t ATYP_V4 = 0x01;
constexpr std::uint8_t ATYP_DOMAIN = 0x03;
constexpr std::uint8_t ATYP_V6 = 0x04;

}  // namespace

std::string Target::to_string() const {
    if (const auto* a = ip()) return text::SocketAddress{*a, port}.to_string();
    return fmt::format("{}:{}", std::get<std::string>(host), port);
}

// An IPv4 target takes 7 bytes and an IPv6 one 19; "example.com" (11 bytes) takes 1 + 1 + 11 + 2 =
// 15. The name's length is not checked here but in write_address.
std::size_t address_size(const Target& t) {
    if (const auto* a = t.ip()) return a->is_v4() ? 1 + 4 + 2 : 1 + 16 + 2;
    return 1 + 1 + std::get<std::string>(t.host).size() + 2;
}

Result<std::size_t> write_address(const Target& t, std::span<std::uint8_t> out) {
    std::size_t n = 0;
    if (const auto* a = t.ip()) {
        const std::size_t len = a->is_v4() ? 4 : 16;
        out[n++] = a->is_v4() ? ATYP_V4 : ATYP_V6;
        std::memcpy(out.data() + n, a->bytes.data(), len);
        n += len;
    } else {
        const auto& name = std::get<std::string>(t.host);
        // The length goes into one byte, so 256 would be stored as 0.
        if (name.empty() || name.size() > 255)
            return err(fmt::format("domain name of {} bytes does not fit a Shadowsocks address", name.size()));
        out[n++] = ATYP_DOMAIN;
        out[n++] = std::uint8_t(name.size());
        std::memcpy(out.data() + n, name.data(), name.size());
        n += name.size();
    }
    // High byte first: port 443 (0x01BB) is written as 0x01, 0xBB.
    out[n++] = std::uint8_t(t.port >> 8);
    out[n++] = std::uint8_t(t.port);
    return n;
}

Result<std::pair<Target, std::size_t>> read_address(std::span<const std::uint8_t> in) {
    if (in.empty()) return err("truncated address");
    std::size_t n = 1;
    Target t;
    switch (in[0]) {
    case ATYP_V4:
    case ATYP_V6: {
        const std::size_t len = in[0] == ATYP_V4 ? 4 : 16;
        // The port is counted in as well, so the read after the switch stays within the input.
        if (in.size() < 1 + len + 2) return err("truncated address");
        text::IpAddress ip;
        ip.family = len == 4 ? text::IpAddress::Family::v4 : text::IpAddress::Family::v6;
        std::copy_n(in.data() + 1, len, ip.bytes.data());
        t.host = ip;
        n += len;
        break;
    }
    case ATYP_DOMAIN: {
        if (in.size() < 2) return err("truncated address");
        const std::size_t len = in[1];
        if (len == 0) return err("empty domain name in address");
        if (in.size() < 2 + len + 2) return err("truncated address");
        t.host = std::string(reinterpret_cast<const char*>(in.data() + 2), len);
        n += 1 + len;
        break;
    }
    default:
        return err(fmt::format("unknown address type {}", in[0]));
    }
    // Here n is the offset of the port: 5 for IPv4, 17 for IPv6, 2 + len for a name.
    t.port = std::uint16_t(in[n] << 8 | in[n + 1]);
    return std::pair{std::move(t), n + 2};
}

}  // namespace qirv::shadowsocks
