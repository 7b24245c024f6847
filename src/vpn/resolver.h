#pragma once
// Host-name lookups. Behind an interface so that tests answer from a table.
//
// The system's resolver asks the name servers itself (c-ares): a lookup
// holds no thread, only its name-server sockets, and ends the moment its
// await is cancelled (a deadline, a disconnect, a select that went another
// way), sockets closed. A connect's lookups are counted for the account that
// asked while they are under way, and leave the count as they end.

#include "core/result.h"
#include "text/ip.h"
#include "vpn/account.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qirv::vpn {

// The mark our lookups' sockets carry (Linux SO_MARK, which only a process
// with CAP_NET_ADMIN can set; without it a socket goes unmarked). The kill
// switch's lockdown lets it through to port 53 and nowhere else. The top
// byte alone: kube-proxy, Cilium and wg-quick test bits of the low two
// bytes, Tailscale and Calico those of the third.
inline constexpr std::uint32_t LOOKUP_SOCKET_MARK = 0x71000000;

// What a lookup met when it found nothing. A name server answered the
// first four: the name does not exist, it has no address of either family,
// the server failed, it refused the query. NoAnswer: no name server
// answered at all (none in time, or every send failed, as under a lockdown
// that drops the query). TooMany and Paced: no name server was asked, the
// caps of lookups under way or the pace of lookups under a lockdown refused
// it. Malformed: "host:port" is not one. Other: any other failure, in our
// own words.
enum class LookupFailure { NoSuchName, NoAddress, ServerFailure, Refused, NoAnswer, TooMany, Paced, Malformed, Other };

inline constexpr std::string_view TOO_MANY_LOOKUPS = "too many name lookups in progress";
// vpn/in_process/engine/lookup_pace.h
inline constexpr std::string_view LOOKUPS_PACED = "too many name lookups; try again in a moment";
// A connect's failure when no name server answered any of its lookups
// while a lockdown of ours was in force.
inline constexpr std::string_view LOOKUPS_BLOCKED = "the kill switch blocks name lookups";

// Why a lookup found no address: one value from the resolver to the text a
// connect answers (could_not_resolve), which is made from it alone.
struct LookupError {
    LookupFailure kind = LookupFailure::Other;
    // Malformed and Other: what failed.
    std::string why;
    // An earlier lookup's answer, given again from memory: how long ago it came.
    std::optional<std::chrono::seconds> asked_ago;
    // Made while a lockdown of ours was in force: the resolver the engine
    // hands a connect then says so.
    bool under_lockdown = false;

    // A name server said it, just now.
    bool answered() const;
    // The caps or the pace refused it: no name server was asked.
    bool refused() const;
    // "failed to lookup address information: " and why; Malformed: why.
    std::string text() const;
    friend bool operator==(const LookupError&, const LookupError&) = default;
};

LookupError lookup_error(LookupFailure kind, std::string why = {});

using LookupResult = Result<std::vector<text::SocketAddress>, LookupError>;

class HostResolver {
public:
    virtual ~HostResolver() = default;
    // "host:port", split at the last ":": the host's addresses with that
    // port, in the resolver's order. Fails as Malformed with "invalid
    // socket address" (no ":") or "invalid port value", or with what the
    // lookup met. Cancelling the await ends the lookup: nothing of it goes on.
    virtual asio::awaitable<LookupResult> resolve(std::string host_port) = 0;
};

struct ResolverSettings {
    // The name servers asked; none: the system's (resolv.conf and its search
    // domains, /etc/hosts; Windows: the network adapters' and the hosts file).
    std::vector<text::SocketAddress> name_servers;
    // How long the first try waits for an answer; each round over the name
    // servers waits twice as long as the one before.
    std::chrono::milliseconds timeout{2000};
    // Rounds over the name servers before the lookup gives up.
    int tries = 2;
};

// c-ares, each lookup on a channel of its own that reads the system's
// settings when it starts. It does not read nsswitch.conf's other sources
// (mDNS, LDAP, systemd's NSS module).
std::shared_ptr<HostResolver> system_resolver(ResolverSettings settings = {});

// The resolver's answer for "host:port", blocking the calling thread until it
// comes (within the resolver's own time bounds).
LookupResult resolve_now(HostResolver& resolver, std::string_view host_port);

struct HostPort {
    std::string_view host;
    std::uint16_t port = 0;
};

// The split that resolve() makes before asking the system.
Result<HostPort, LookupError> split_host_port(std::string_view host_port);

// Lookups under way at once: per account (see vpn/account.h) and across the
// process. One more fails at once as TooMany, finding nothing.
// A lookup holds its place only while it is under way: one given up (its
// connect's deadline, a disconnect) ends and gives its place back at once.
// Three accounts' shares fit into the total, so two accounts at their share
// never refuse a third its own; and the engine looks up one connect's names
// at a time.
inline constexpr std::size_t MAX_LOOKUPS_PER_ACCOUNT = 32;
inline constexpr std::size_t MAX_LOOKUPS_IN_FLIGHT = 3 * MAX_LOOKUPS_PER_ACCOUNT;
enum class LookupCap { Total, Account };

class LookupLimit {
    struct Count;

public:
    // At most `max` places taken, at most `per_owner` of them by one owner.
    LookupLimit(std::size_t max, std::size_t per_owner);

    // One lookup's place, given back when it goes.
    class Place {
    public:
        Place(Place&& other) noexcept : count_(std::move(other.count_)), owner_(other.owner_) {}
        Place& operator=(Place&&) = delete;
        ~Place();

    private:
        friend class LookupLimit;
        Place(std::shared_ptr<Count> count, std::uint64_t owner) : count_(std::move(count)), owner_(owner) {}
        std::shared_ptr<Count> count_;
        std::uint64_t owner_;
    };

    // A place for one more lookup of `owner`, or the cap that refused it.
    std::variant<Place, LookupCap> take(std::uint64_t owner) const;

    std::size_t max() const;
    std::size_t per_owner() const;
    // Places taken: in all, of one owner.
    std::size_t in_flight() const;
    std::size_t in_flight(std::uint64_t owner) const;

private:
    std::shared_ptr<Count> count_;
};

// The process's limit of lookups (MAX_LOOKUPS_IN_FLIGHT, MAX_LOOKUPS_PER_ACCOUNT),
// its owners accounts (account_key).
const LookupLimit& lookup_limit();

// The resolver's answer for "host:port" (see HostResolver::resolve), looked
// up while a place of `account`'s is held; without a free place, TooMany
// at once, logged (at most about once a second per account).
asio::awaitable<LookupResult> look_up(std::shared_ptr<HostResolver> resolver, std::string host_port,
                                      Account account = {});

struct ServerName {
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const ServerName&, const ServerName&) = default;
};

// Why none of a connect's servers gave an address.
struct Unresolved {
    LookupError first;      // the first server's lookup
    bool answered = false;  // a name server answered some lookup of the connect
};

// "could not resolve <host>" and why: ": no such name", ": no address for
// that name", ": name server failure", ": the name server refused the
// query"; when none answered, ": no name server answered", or
// LOOKUPS_BLOCKED for a lookup under a lockdown of ours when no lookup of
// the connect got an answer; the caps' or the pace's refusal; Other's why.
// An answer given again from memory says so ("(asked 3 s ago)"). A host
// not in host-name form is not repeated.
std::string could_not_resolve(std::string_view host, const Unresolved& why);
// A program's own report that it could not resolve `host`: no more known.
std::string could_not_resolve(std::string_view host);

// One name's addresses as the resolver gave them, in its order, duplicates
// kept; none when the lookup failed.
struct NameAddresses {
    ServerName name;
    std::vector<text::IpAddress> addresses;
};

// What a connect's lookups found. The programs it starts get addresses from
// here and look no name up themselves.
struct FoundServers {
    // Every server's addresses in the servers' order, a literal as it is:
    // what the kill switch lets through.
    std::vector<text::IpAddress> addresses;
    // Each name and port looked up, once.
    std::vector<NameAddresses> names;
    // `host` when it is a literal, else what was found for it and `port`
    // (none when it was not looked up).
    std::vector<text::IpAddress> of(std::string_view host, std::uint16_t port) const;
};

// The addresses of every server (a literal as it is, otherwise every
// address the resolver gives for host and port, in its order, duplicates
// kept; none when the lookup fails), in the servers' order: all looked up
// at once for `account`, each name and port once, a literal not at all.
// `others` (names a program would look up that are no server, such as
// openvpn's route networks) are looked up at the same time; their
// addresses are in `names` only, and decide no failure.
// When servers are named but none gives an address, fails: the first
// server's refusal when every lookup was refused (LookupError::refused),
// otherwise could_not_resolve(the first server's host, its lookup's
// failure). No servers: no addresses, no failure.
asio::awaitable<Result<FoundServers>> look_up_servers(std::shared_ptr<HostResolver> resolver,
                                                      std::vector<ServerName> servers, Account account = {},
                                                      std::vector<ServerName> others = {});

// Every address of `host` (any port), IPv4 before IPv6, each family in
// numeric order, no duplicates; none when the lookup fails, the caps refuse
// it or the host is empty (a resolver reads that as this machine).
asio::awaitable<std::vector<text::IpAddress>> host_addresses(std::shared_ptr<HostResolver> resolver, std::string host,
                                                             Account account = {});

}  // namespace qirv::vpn
