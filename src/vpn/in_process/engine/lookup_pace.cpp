/*
 * Puts a memory and two token buckets in front of a HostResolver. A name first meets the account's
 * held answers, then needs a token, and then goes to the inner resolver, whose failure is offered
 * back to the memory. The buckets and the memory sit behind shared pointers, each under its own
 * mutex, and no lock is kept across a co_await. Neither needs a timer, because take, answer and
 * met drop stale entries before they do their work.
 */
#include "vpn/in_process/engine/lookup_pace.h"

#include "core/log.h"
#include "core/token_bucket.h"
#include "text/ascii.h"
#include "text/ip.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace qirv::vpn::in_process {
namespace {

const log::Target logger{"qirv_lib::vpn::in_process::lookup_pace"};

// The time one token takes to come back: 8 per second gives 125 ms. The rate must be above zero,
// since it is the divisor.
rt::Clock::duration interval(const LookupRate& rate) {
    return std::chrono::duration_cast<rt::Clock::duration>(std::chrono::seconds(1)) /
           static_cast<rt::Clock::rep>(rate.per_second);
}

// One more token of the bucket of `rate` (core/token_bucket.h).
std::optional<rt::Clock::time_point> after_one_more(rt::Clock::time_point full_at, const LookupRate& rate,
                                                    rt::Clock::time_point now) {
    return qirv::after_one_more(full_at, interval(rate), rate.burst, now);
}

bool held_kind(LookupFailure kind) { return kind == LookupFailure::NoSuchName || kind == LookupFailure::NoAddress; }

class PacedResolver final : public HostResolver {
public:
    PacedResolver(std::shared_ptr<HostResolver> inner, SharedLookupPace shared, Account account)
        : inner_(std::move(inner)), shared_(std::move(shared)), account_(account) {}

    asio::awaitable<LookupResult> resolve(std::string host_port) override {
        auto answer = co_await paced(std::move(host_port));
        // Set here, past all the ways out of paced, so that a held answer, a refusal and a failed
        // literal carry the mark alike.
        if (!answer) answer.error().under_lockdown = true;
        co_return answer;
    }

private:
    asio::awaitable<LookupResult> paced(std::string host_port) {
        const auto split = split_host_port(host_port);
        if (!split || split->host.empty() || text::parse_ip(split->host))
            co_return co_await inner_->resolve(std::move(host_port));
        // Built before host_port is moved into the inner lookup, because the log line and the
        // memory need the name on its own, without the port.
        const std::string name = text::ascii_lower(split->host);
        const auto owner = account_key(account_);
        // Asked before the buckets, so repeating a name already known to be missing costs no
        // token.
        if (auto held = shared_.held->answer(owner, name)) co_return std::move(*held);
        if (const auto refused = shared_.pace->take(owner)) {
            warn_refused(name, *refused);
            co_return lookup_error(LookupFailure::Paced);
        }
        auto answer = co_await inner_->resolve(std::move(host_port));
        // Successes are not remembered: asking for an existing name again takes a new token and a
        // new query.
        if (!answer) shared_.held->met(owner, name, answer.error());
        co_return answer;
    }

    // At most about once a second per account: a flood of names must not
    // become a flood of lines.
    void warn_refused(std::string_view name, LookupCap cap) const {
        const auto held = shared_.refusals_told->take(account_key(account_));
        if (!held) return;
        if (cap == LookupCap::Account)
            logger.warn("VPN: {} asks for names faster than the kill switch's lockdown lets out; '{}' is not "
                        "looked up{}",
                        account_text(account_), name, log::held_back(*held));
        else
            logger.warn("VPN: all accounts together ask for names faster than the kill switch's lockdown lets "
                        "out; '{}' is not looked up for {}{}",
                        name, account_text(account_), log::held_back(*held));
    }

    std::shared_ptr<HostResolver> inner_;
    SharedLookupPace shared_;
    Account account_;
};

}  // namespace

LookupPace::LookupPace(Now now, Settings settings) : now_(std::move(now)), settings_(settings) {}

// Both buckets are worked out before either is stored, so a refusal by the total leaves the
// account's own tokens untouched. With a burst of 16 at 125 ms, 16 takes at one instant put
// full_at 2 s ahead and the 17th is refused; 125 ms later it is 1.875 s ahead and one more passes.
std::optional<LookupCap> LookupPace::take(std::uint64_t owner) {
    const auto now = now_();
    std::lock_guard lock(mu_);
    forget_full_buckets(now);
    const auto own = accounts_.find(owner);
    // An account without an entry counts as having a full bucket, that is, one full as of now.
    const auto account_next = after_one_more(own == accounts_.end() ? now : own->second.full_at,
                                             settings_.per_account, now);
    if (!account_next) return LookupCap::Account;
    const auto total_next = after_one_more(total_.full_at, settings_.total, now);
    if (!total_next) return LookupCap::Total;
    // The entry is created only once both tokens are granted, so refused newcomers do not grow the
    // map.
    accounts_[owner].full_at = *account_next;
    total_.full_at = *total_next;
    return std::nullopt;
}

// Counts what the last take left: a bucket that has filled up since stays in the number until the
// next take.
std::size_t LookupPace::accounts() const {
    std::lock_guard lock(mu_);
    return accounts_.size();
}

// Dropping these loses nothing, as take treats a missing entry the same way, and it keeps the map
// down to accounts that asked recently.
void LookupPace::forget_full_buckets(rt::Clock::time_point now) {
    std::erase_if(accounts_, [now](const auto& a) { return a.second.full_at <= now; });
}

HeldAnswers::HeldAnswers(Now now, Settings settings) : now_(std::move(now)), settings_(settings) {}

std::optional<LookupError> HeldAnswers::answer(std::uint64_t owner, std::string_view name) {
    const auto now = now_();
    std::lock_guard lock(mu_);
    forget_expired(now);
    const auto it = held_.find(Key{owner, text::ascii_lower(name)});
    if (it == held_.end()) return std::nullopt;
    auto e = lookup_error(it->second.kind);
    // Cut to whole seconds, so 2.9 s reads as 2. A set asked_ago also marks the error as coming
    // from memory, which met checks.
    e.asked_ago = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.asked);
    return e;
}

void HeldAnswers::met(std::uint64_t owner, std::string_view name, const LookupError& e) {
    // An error that already came from a memory is not stored again; that would restart its hold
    // and could keep an old answer alive past its time.
    if (!held_kind(e.kind) || e.asked_ago) return;
    const auto now = now_();
    std::lock_guard lock(mu_);
    forget_expired(now);
    Key key{owner, text::ascii_lower(name)};
    // Replacing an existing key does not grow the map, so it must not push out another answer.
    if (!held_.contains(key)) make_room(owner);
    held_.insert_or_assign(std::move(key), Held{now, e.kind});
}

std::size_t HeldAnswers::held() const {
    std::lock_guard lock(mu_);
    return held_.size();
}

void HeldAnswers::forget_expired(rt::Clock::time_point now) {
    // With a hold of 10 s, an answer is still given at 9.9 s and is gone at exactly 10 s.
    std::erase_if(held_, [&](const auto& h) { return now - h.second.asked >= settings_.hold; });
}

void HeldAnswers::make_room(std::uint64_t owner) {
    const auto oldest = [](const auto& a, const auto& b) { return a.second.asked < b.second.asked; };
    // The owner's answers are together in the map, in name order.
    const auto own_begin = held_.lower_bound(Key{owner, {}});
    const auto own_end = std::find_if(own_begin, held_.end(), [&](const auto& h) { return h.first.first != owner; });
    // One eviction is enough because met adds one entry: at 128 the oldest goes, leaving 127, and
    // the new one makes 128 again. Both caps must be at least 1, since erase may not be given the
    // end iterator that min_element returns for an empty range.
    if (static_cast<std::size_t>(std::distance(own_begin, own_end)) >= settings_.per_account)
        held_.erase(std::min_element(own_begin, own_end, oldest));
    else if (held_.size() >= settings_.total)
        held_.erase(std::min_element(held_.begin(), held_.end(), oldest));
}

// Resolvers share limits only if they are given copies of the same SharedLookupPace; a
// default-constructed one brings buckets and a memory of its own.
std::shared_ptr<HostResolver> paced_resolver(std::shared_ptr<HostResolver> inner, SharedLookupPace shared,
                                             Account account) {
    return std::make_shared<PacedResolver>(std::move(inner), std::move(shared), account);
}

}  // namespace qirv::vpn::in_process
