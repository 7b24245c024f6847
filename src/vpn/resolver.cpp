#include "vpn/resolver.h"

#include "text/decimal.h"

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <fmt/format.h>

#include <cstring>

namespace qirv::vpn {
namespace {

text::SocketAddress from_asio(const asio::ip::udp::endpoint& ep) {
    text::SocketAddress out;
    out.port = ep.port();
    const auto a = ep.address();
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        out.ip = text::IpAddress::v4(b[0], b[1], b[2], b[3]);
    } else {
        const auto v6 = a.to_v6();
        out.ip = text::IpAddress::v6(v6.to_bytes());
        out.zone = static_cast<std::uint32_t>(v6.scope_id());
    }
    return out;
}

class SystemResolver final : public HostResolver {
public:
    Result<std::vector<text::SocketAddress>> resolve(std::string_view host_port) override {
        QIRV_TRY(const auto hp, split_host_port(host_port));
        // asio's synchronous resolve is getaddrinfo on the calling thread; the
        // context is only what the resolver object needs to exist.
        asio::io_context io;
        asio::ip::udp::resolver resolver(io);
        std::error_code ec;
        const auto results = resolver.resolve(hp.host, std::to_string(hp.port),
                                              asio::ip::resolver_base::numeric_service, ec);
        if (ec) return err("failed to lookup address information: " + ec.message());
        std::vector<text::SocketAddress> out;
        for (const auto& entry : results) out.push_back(from_asio(entry.endpoint()));
        return out;
    }
};

}  // namespace

std::shared_ptr<HostResolver> system_resolver() { return std::make_shared<SystemResolver>(); }

std::vector<text::IpAddress> resolve_server_ips(const std::string& host, std::uint16_t port, HostResolver& resolver) {
    if (auto literal = text::parse_ip(host)) return {*literal};
    auto found = resolver.resolve(fmt::format("{}:{}", host, port));
    std::vector<text::IpAddress> out;
    if (!found) return out;
    for (const auto& a : *found) out.push_back(a.ip);
    return out;
}

Result<HostPort> split_host_port(std::string_view host_port) {
    const auto colon = host_port.rfind(':');
    if (colon == std::string_view::npos) return err("invalid socket address");
    const auto port = text::parse_u16_decimal(host_port.substr(colon + 1));
    if (!port) return err("invalid port value");
    return HostPort{host_port.substr(0, colon), *port};
}

}  // namespace qirv::vpn
