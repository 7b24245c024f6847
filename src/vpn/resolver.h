#pragma once
// Host-name lookups through the system resolver (getaddrinfo), blocking the
// calling thread. Behind an interface so that tests answer from a table.

#include "core/result.h"
#include "text/ip.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qirv::vpn {

class HostResolver {
public:
    virtual ~HostResolver() = default;
    // "host:port", split at the last ":": the host's addresses with that
    // port, in the resolver's order. Fails with "invalid socket address"
    // (no ":"), "invalid port value" or the resolver's own text.
    virtual Result<std::vector<text::SocketAddress>> resolve(std::string_view host_port) = 0;
};

std::shared_ptr<HostResolver> system_resolver();

// A server's addresses: a literal as it is, otherwise every address the
// resolver gives for host and port, in its order, duplicates kept; empty
// when the lookup fails. Blocking.
std::vector<text::IpAddress> resolve_server_ips(const std::string& host, std::uint16_t port, HostResolver& resolver);

struct HostPort {
    std::string_view host;
    std::uint16_t port = 0;
};

// The split that resolve() makes before asking the system.
Result<HostPort> split_host_port(std::string_view host_port);

}  // namespace qirv::vpn
