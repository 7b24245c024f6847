#pragma once
// Host-name lookups through the system resolver (getaddrinfo), blocking the
// calling thread. Behind an interface so that tests answer from a table.
//
// A connect's lookups run each on a thread of its own (rt::start_detached),
// never on the blocking pool: a name server that never answers holds only
// that thread, which nobody waits for. The caller bounds its wait; a lookup
// it gave up on ends by itself and its answer is dropped.

#include "core/result.h"
#include "runtime/detached.h"
#include "text/ip.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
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


struct HostPort {
    std::string_view host;
    std::uint16_t port = 0;
};

// The split that resolve() makes before asking the system.
Result<HostPort> split_host_port(std::string_view host_port);

// Lookups under way at once across the process, abandoned ones included;
// one more fails at once, finding nothing.
inline constexpr std::size_t MAX_LOOKUPS_IN_FLIGHT = 64;
const rt::DetachedLimit& lookup_limit();

// Logs that the lookup of `name` did not start, and why.
void warn_lookup_not_started(std::string_view name, const Error& why);

// Starts fn(args...), the lookup of `name`, on a thread of its own under
// lookup_limit(); one that cannot start is logged and fails at once.
template <class F, class... A>
rt::Detached<std::invoke_result_t<F&, A&...>> start_lookup(const asio::any_io_executor& ex, std::string_view name,
                                                           F fn, A... args) {
    auto call = rt::start_detached(ex, lookup_limit(), std::move(fn), std::move(args)...);
    if (call.refused()) warn_lookup_not_started(name, *call.refused());
    return call;
}

struct ServerName {
    std::string host;
    std::uint16_t port = 0;
};

// The resolver's answer for "host:port" (see HostResolver::resolve), from
// a lookup thread.
asio::awaitable<Result<std::vector<text::SocketAddress>>> look_up(std::shared_ptr<HostResolver> resolver,
                                                                  std::string host_port);

// The addresses of every server (a literal as it is, otherwise every
// address the resolver gives for host and port, in its order, duplicates
// kept; none when the lookup fails), in the
// servers' order: all looked up at once, each name and port once, a literal
// not at all.
asio::awaitable<std::vector<text::IpAddress>> look_up_servers(std::shared_ptr<HostResolver> resolver,
                                                              std::vector<ServerName> servers);

}  // namespace qirv::vpn
