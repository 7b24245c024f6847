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

asio::awaitable<void> resolve_into(HostResolver& resolver, std::string host_port, std::optional<LookupResult>& out) {
    auto answer = co_await resolver.resolve(std::move(host_port));
    out.emplace(std::move(answer));
}

// Lookups the caps refused, told at most about once a second per account:
// another account's flood must not become a flood of lines.
log::LinePace& refusals_told() {
    static log::LinePace pace;
    return pace;
}

// Logs that the lookup of `name` did not start, and why.
void warn_refused(std::string_view name, const Account& account, LookupCap cap) {
    const auto held = refusals_told().take(account_key(account));
    if (!held) return;
    const std::string who = account_text(account);
    if (cap == LookupCap::Total)
        logger.warn("VPN: {} name lookups are under way; '{}' is not looked up for {}{}", MAX_LOOKUPS_IN_FLIGHT, name,
                    who, log::held_back(*held));
    else
        logger.warn("VPN: {} name lookups of {} are under way; '{}' is not looked up{}", MAX_LOOKUPS_PER_ACCOUNT, who,
                    name, log::held_back(*held));
}

// What a lookup met, in words; nothing for Other without a why.
std::string_view reason(const LookupError& e) {
    switch (e.kind) {
        case LookupFailure::NoSuchName: return "no such name";
        case LookupFailure::NoAddress: return "no address for that name";
        case LookupFailure::ServerFailure: return "name server failure";
        case LookupFailure::Refused: return "the name server refused the query";
        case LookupFailure::NoAnswer: return "no name server answered";
        case LookupFailure::TooMany: return TOO_MANY_LOOKUPS;
        case LookupFailure::Paced: return LOOKUPS_PACED;
        case LookupFailure::Malformed:
        case LookupFailure::Other: break;
    }
    return e.why;
}

// " (asked 3 s ago)" for an answer given again from memory.
std::string asked_when(const LookupError& e) {
    if (!e.asked_ago) return {};
    if (*e.asked_ago < std::chrono::seconds(1)) return " (asked a moment ago)";
    return fmt::format(" (asked {} s ago)", e.asked_ago->count());
}

// The one text of a failed lookup: `lead` and, after ": ", what it met
// (`blocked`: nothing but the kill switch) and how long ago an answer given
// again from memory came; without a lead, what it met alone; the lead alone
// when nothing is known of it.
std::string failure_text(std::optional<std::string_view> lead, const LookupError& e, bool blocked = false) {
    const std::string_view said = blocked ? LOOKUPS_BLOCKED : reason(e);
    if (said.empty()) return std::string(lead.value_or(""));
    if (!lead) return fmt::format("{}{}", said, asked_when(e));
    return fmt::format("{}: {}{}", *lead, said, asked_when(e));
}

// A name server answered this lookup: an address, none, or a failure it said.
bool heard_from_a_name_server(const LookupResult& answer) { return answer || answer.error().answered(); }

}  // namespace

bool LookupError::answered() const {
    switch (kind) {
        case LookupFailure::NoSuchName:
        case LookupFailure::NoAddress:
        case LookupFailure::ServerFailure:
        case LookupFailure::Refused: return !asked_ago;
        default: return false;
    }
}

bool LookupError::refused() const { return kind == LookupFailure::TooMany || kind == LookupFailure::Paced; }

std::string LookupError::text() const {
    // A malformed "host:port" is said as it is.
    if (kind == LookupFailure::Malformed) return failure_text(std::nullopt, *this);
    return failure_text("failed to lookup address information", *this);
}

LookupError lookup_error(LookupFailure kind, std::string why) { return LookupError{kind, std::move(why), {}, false}; }

LookupResult resolve_now(HostResolver& resolver, std::string_view host_port) {
    asio::io_context io;
    std::optional<LookupResult> out;
    asio::co_spawn(io, resolve_into(resolver, std::string(host_port), out), [](std::exception_ptr) {});
    io.run();
    if (!out) return lookup_error(LookupFailure::Other, "the lookup ended without an answer");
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

// ---- lookups ----

asio::awaitable<LookupResult> look_up(std::shared_ptr<HostResolver> resolver, std::string host_port,
                                      Account account) {
    auto taken = lookup_limit().take(account_key(account));
    if (const auto* cap = std::get_if<LookupCap>(&taken)) {
        warn_refused(host_port, account, *cap);
        co_return lookup_error(LookupFailure::TooMany);
    }
    // The place (in `taken`) goes with this frame: when the answer comes, or
    // at once when the await is cancelled.
    co_return co_await resolver->resolve(std::move(host_port));
}

std::string could_not_resolve(std::string_view host, const Unresolved& why) {
    const bool blocked = why.first.kind == LookupFailure::NoAnswer && why.first.under_lockdown && !why.answered;
    return failure_text(could_not_resolve(host), why.first, blocked);
}

std::string could_not_resolve(std::string_view host) {
    return text::is_host_name(host) ? fmt::format("could not resolve {}", host)
                                    : std::string("could not resolve the server's name");
}

std::vector<text::IpAddress> FoundServers::of(std::string_view host, std::uint16_t port) const {
    if (auto literal = text::parse_ip(host)) return {*literal};
    for (const auto& n : names)
        if (n.name.host == host && n.name.port == port) return n.addresses;
    return {};
}

asio::awaitable<Result<FoundServers>> look_up_servers(std::shared_ptr<HostResolver> resolver,
                                                      std::vector<ServerName> servers, Account account,
                                                      std::vector<ServerName> others) {
    // Each distinct name once; per server, which lookup answers it (none
    // for a literal).
    std::vector<ServerName> names;
    std::vector<asio::awaitable<LookupResult>> lookups;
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
    const std::vector<LookupResult> answers = co_await rt::all(std::move(lookups));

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
        return !a && a.error().refused();
    });
    const auto& first = answers[*answered_by.front()];
    // An answer with no address in it is a name without one.
    const LookupError met = first ? lookup_error(LookupFailure::NoAddress) : first.error();
    if (all_refused) co_return err(failure_text(std::nullopt, met));
    const Unresolved why{met, std::any_of(answers.begin(), answers.end(), heard_from_a_name_server)};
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

Result<HostPort, LookupError> split_host_port(std::string_view host_port) {
    const auto colon = host_port.rfind(':');
    if (colon == std::string_view::npos) return lookup_error(LookupFailure::Malformed, "invalid socket address");
    const auto port = text::parse_u16_decimal(host_port.substr(colon + 1));
    if (!port) return lookup_error(LookupFailure::Malformed, "invalid port value");
    return HostPort{host_port.substr(0, colon), *port};
}

}  // namespace qirv::vpn
