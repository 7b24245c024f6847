#include "vpn/resolver.h"

#include "core/log.h"
#include "runtime/all.h"
#include "text/decimal.h"
#include "text/host_name.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <optional>

namespace qirv::vpn {
namespace {

const log::Target logger{"qirv_lib::vpn::resolver"};

using Answer = Result<std::vector<text::SocketAddress>>;

asio::awaitable<void> resolve_into(HostResolver& resolver, std::string host_port, std::optional<Answer>& out) {
    auto answer = co_await resolver.resolve(std::move(host_port));
    out.emplace(std::move(answer));
}

// Logs that the lookup of `name` did not start, and why.
void warn_refused(std::string_view name, const Account& account, LookupCap cap) {
    const std::string who = account ? "account " + std::to_string(*account) : std::string("this program");
    if (cap == LookupCap::Total)
        logger.warn("VPN: {} name lookups are under way; '{}' is not looked up for {}", MAX_LOOKUPS_IN_FLIGHT, name,
                    who);
    else
        logger.warn("VPN: {} name lookups of {} are under way; '{}' is not looked up", MAX_LOOKUPS_PER_ACCOUNT, who,
                    name);
}

// What a name server said, or that none answered; nothing for Other.
std::string_view reason(LookupFailure kind) {
    switch (kind) {
        case LookupFailure::NoSuchName: return "no such name";
        case LookupFailure::NoAddress: return "no address for that name";
        case LookupFailure::ServerFailure: return "name server failure";
        case LookupFailure::Refused: return "the name server refused the query";
        case LookupFailure::NoAnswer: return "no name server answered";
        case LookupFailure::Other: break;
    }
    return {};
}

constexpr LookupFailure FAILURE_KINDS[] = {LookupFailure::NoSuchName, LookupFailure::NoAddress,
                                           LookupFailure::ServerFailure, LookupFailure::Refused,
                                           LookupFailure::NoAnswer};

// What a lookup met; an answer without an address is a name without one.
LookupFailure failure_of(const Answer& answer) {
    return answer ? LookupFailure::NoAddress : lookup_failure(answer.error());
}

bool heard_from_a_name_server(const Answer& answer) {
    const auto kind = failure_of(answer);
    return kind != LookupFailure::NoAnswer && kind != LookupFailure::Other;
}

}  // namespace

Result<std::vector<text::SocketAddress>> resolve_now(HostResolver& resolver, std::string_view host_port) {
    asio::io_context io;
    std::optional<Answer> out;
    asio::co_spawn(io, resolve_into(resolver, std::string(host_port), out), [](std::exception_ptr) {});
    io.run();
    if (!out) return lookup_failed("the lookup ended without an answer");
    return std::move(*out);
}

// ---- the count ----

struct LookupLimit::Count {
    Count(std::size_t m, std::size_t per) : max(m), per_owner(per) {}
    const std::size_t max;
    const std::size_t per_owner;

    mutable std::mutex mu;
    std::size_t in_flight = 0;
    // Owners with places taken only: the map stays as small as the count.
    std::map<std::uint64_t, std::size_t> owners;
};

LookupLimit::LookupLimit(std::size_t max, std::size_t per_owner) : count_(std::make_shared<Count>(max, per_owner)) {}

LookupLimit::Place::~Place() {
    if (!count_) return;
    std::lock_guard lock(count_->mu);
    --count_->in_flight;
    auto it = count_->owners.find(owner_);
    if (it != count_->owners.end() && --it->second == 0) count_->owners.erase(it);
}

std::variant<LookupLimit::Place, LookupCap> LookupLimit::take(std::uint64_t owner) const {
    std::lock_guard lock(count_->mu);
    if (count_->in_flight >= count_->max) return LookupCap::Total;
    const auto it = count_->owners.find(owner);
    if ((it == count_->owners.end() ? 0 : it->second) >= count_->per_owner) return LookupCap::Account;
    ++count_->owners[owner];
    ++count_->in_flight;
    return Place(count_, owner);
}

std::size_t LookupLimit::max() const { return count_->max; }
std::size_t LookupLimit::per_owner() const { return count_->per_owner; }

std::size_t LookupLimit::in_flight() const {
    std::lock_guard lock(count_->mu);
    return count_->in_flight;
}

std::size_t LookupLimit::in_flight(std::uint64_t owner) const {
    std::lock_guard lock(count_->mu);
    auto it = count_->owners.find(owner);
    return it == count_->owners.end() ? 0 : it->second;
}

const LookupLimit& lookup_limit() {
    static const LookupLimit limit(MAX_LOOKUPS_IN_FLIGHT, MAX_LOOKUPS_PER_ACCOUNT);
    return limit;
}

std::uint64_t lookup_owner(const Account& account) {
    // Above every uid: the requests of no known account share one owner.
    return account ? std::uint64_t{*account} : std::uint64_t{1} << 32;
}

// ---- lookups ----

asio::awaitable<Result<std::vector<text::SocketAddress>>> look_up(std::shared_ptr<HostResolver> resolver,
                                                                  std::string host_port, Account account) {
    auto taken = lookup_limit().take(lookup_owner(account));
    if (const auto* cap = std::get_if<LookupCap>(&taken)) {
        warn_refused(host_port, account, *cap);
        co_return err(std::string(TOO_MANY_LOOKUPS));
    }
    // The place (in `taken`) goes with this frame: when the answer comes, or
    // at once when the await is cancelled.
    co_return co_await resolver->resolve(std::move(host_port));
}

bool lookup_refused(const Error& why) { return why.message == TOO_MANY_LOOKUPS || why.message == LOOKUPS_PACED; }

Error lookup_failed(std::string_view why) { return err(fmt::format("failed to lookup address information: {}", why)); }
Error lookup_failed(LookupFailure kind) { return lookup_failed(reason(kind)); }

LookupFailure lookup_failure(const Error& failure) {
    for (const auto kind : FAILURE_KINDS)
        if (failure == lookup_failed(kind)) return kind;
    return LookupFailure::Other;
}

std::string could_not_resolve(std::string_view host, Unresolved why) {
    std::string out = text::is_host_name(host) ? fmt::format("could not resolve {}", host)
                                               : std::string("could not resolve the server's name");
    std::string_view said = reason(why.first);
    if (why.first == LookupFailure::NoAnswer && why.locked_down && !why.answered) said = LOOKUPS_BLOCKED;
    if (!said.empty()) out += fmt::format(": {}", said);
    return out;
}

std::vector<text::IpAddress> FoundServers::of(std::string_view host, std::uint16_t port) const {
    if (auto literal = text::parse_ip(host)) return {*literal};
    for (const auto& n : names)
        if (n.name.host == host && n.name.port == port) return n.addresses;
    return {};
}

asio::awaitable<Result<FoundServers>> look_up_servers(std::shared_ptr<HostResolver> resolver,
                                                      std::vector<ServerName> servers, Account account,
                                                      std::vector<ServerName> others, bool locked_down) {
    // Each distinct name once; per server, which lookup answers it (none
    // for a literal).
    std::vector<ServerName> names;
    std::vector<asio::awaitable<Answer>> lookups;
    auto lookup_of = [&](const ServerName& s) -> std::optional<std::size_t> {
        if (text::parse_ip(s.host)) return std::nullopt;
        const auto known = static_cast<std::size_t>(std::find(names.begin(), names.end(), s) - names.begin());
        if (known == names.size()) {
            lookups.push_back(look_up(resolver, fmt::format("{}:{}", s.host, s.port), account));
            names.push_back(s);
        }
        return known;
    };
    std::vector<std::optional<std::size_t>> answered_by;
    for (const auto& s : servers) answered_by.push_back(lookup_of(s));
    for (const auto& o : others) (void)lookup_of(o);
    const std::vector<Answer> answers = co_await rt::all(std::move(lookups));

    FoundServers found;
    for (std::size_t i = 0; i < names.size(); ++i) {
        NameAddresses n{std::move(names[i]), {}};
        if (answers[i])
            for (const auto& a : *answers[i]) n.addresses.push_back(a.ip);
        found.names.push_back(std::move(n));
    }
    for (std::size_t i = 0; i < servers.size(); ++i) {
        if (!answered_by[i]) {
            found.addresses.push_back(*text::parse_ip(servers[i].host));
            continue;
        }
        const auto& ips = found.names[*answered_by[i]].addresses;
        found.addresses.insert(found.addresses.end(), ips.begin(), ips.end());
    }
    if (!found.addresses.empty() || servers.empty()) co_return found;
    // Without an address the connect cannot go on: the kill switch would
    // have nothing to let through, and the cause would be lost. Every
    // server is a name here.
    const bool all_refused = std::all_of(answered_by.begin(), answered_by.end(), [&](const auto& i) {
        const auto& a = answers[*i];
        return !a && lookup_refused(a.error());
    });
    if (all_refused) co_return answers[*answered_by.front()].error();
    const Unresolved why{failure_of(answers[*answered_by.front()]), locked_down,
                         std::any_of(answers.begin(), answers.end(), heard_from_a_name_server)};
    co_return err(could_not_resolve(servers.front().host, why));
}

asio::awaitable<std::vector<text::IpAddress>> host_addresses(std::shared_ptr<HostResolver> resolver, std::string host,
                                                             Account account) {
    std::vector<text::IpAddress> out;
    if (host.empty()) co_return out;
    auto found = co_await look_up(std::move(resolver), host + ":0", account);
    if (!found) co_return out;
    for (const auto& a : *found) out.push_back(a.ip);
    // Family v4 sorts before v6, then the bytes in network order.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    co_return out;
}

Result<HostPort> split_host_port(std::string_view host_port) {
    const auto colon = host_port.rfind(':');
    if (colon == std::string_view::npos) return err("invalid socket address");
    const auto port = text::parse_u16_decimal(host_port.substr(colon + 1));
    if (!port) return err("invalid port value");
    return HostPort{host_port.substr(0, colon), *port};
}

}  // namespace qirv::vpn
