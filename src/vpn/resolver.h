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
#include "vpn/account.h"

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

// Lookups under way at once, abandoned ones included: per account (see
// vpn/account.h) and across the process. One more fails at once with
// TOO_MANY_LOOKUPS, finding nothing. A lookup that never returns (a name
// server that never answers) keeps its place until getaddrinfo gives up,
// so one account's silent names must not take another account's places.
// Two accounts at their share fill the total: the total bounds the threads
// held by lookups nobody waits for.
inline constexpr std::size_t MAX_LOOKUPS_IN_FLIGHT = 64;
inline constexpr std::size_t MAX_LOOKUPS_PER_ACCOUNT = 32;
inline constexpr std::string_view TOO_MANY_LOOKUPS = "too many name lookups in progress";
const rt::DetachedLimit& lookup_limit();
// The limit's owner number of an account.
std::uint64_t lookup_owner(const Account& account);

// Logs that the lookup of `name` did not start, and why.
void warn_lookup_not_started(std::string_view name, const Account& account, const Error& why);

// Starts fn(args...), the lookup of `name` for `account`, on a thread of its
// own under lookup_limit(); one that cannot start is logged and fails at
// once (TOO_MANY_LOOKUPS when a cap refused it).
template <class F, class... A>
rt::Detached<std::invoke_result_t<F&, A&...>> start_lookup(const asio::any_io_executor& ex, const Account& account,
                                                           std::string_view name, F fn, A... args) {
    auto call = rt::start_detached_as(ex, lookup_limit(), lookup_owner(account), std::move(fn), std::move(args)...);
    if (!call.refused()) return call;
    warn_lookup_not_started(name, account, *call.refused());
    const auto& why = call.refused()->message;
    if (why == rt::DETACHED_LIMIT_REACHED || why == rt::DETACHED_OWNER_LIMIT_REACHED)
        return rt::Detached<std::invoke_result_t<F&, A&...>>(err(std::string(TOO_MANY_LOOKUPS)));
    return call;
}

struct ServerName {
    std::string host;
    std::uint16_t port = 0;
};

// The resolver's answer for "host:port" (see HostResolver::resolve), from
// a lookup thread counted for `account`.
asio::awaitable<Result<std::vector<text::SocketAddress>>> look_up(std::shared_ptr<HostResolver> resolver,
                                                                  std::string host_port, Account account = {});

// "could not resolve <host>"; a host not in host-name form is not repeated.
std::string could_not_resolve(std::string_view host);

// The addresses of every server (a literal as it is, otherwise every
// address the resolver gives for host and port, in its order, duplicates
// kept; none when the lookup fails), in the servers' order: all looked up
// at once for `account`, each name and port once, a literal not at all.
// When servers are named but none gives an address, fails: TOO_MANY_LOOKUPS
// when the caps refused every lookup, otherwise could_not_resolve(the first
// server's host). No servers: no addresses, no failure.
asio::awaitable<Result<std::vector<text::IpAddress>>> look_up_servers(std::shared_ptr<HostResolver> resolver,
                                                                      std::vector<ServerName> servers,
                                                                      Account account = {});

}  // namespace qirv::vpn
