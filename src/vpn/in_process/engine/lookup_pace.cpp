#include "vpn/in_process/engine/lookup_pace.h"

#include "core/log.h"
#include "text/ascii.h"
#include "text/ip.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

namespace qirv::vpn::in_process {
namespace {

const log::Target logger{"qirv_lib::vpn::in_process::lookup_pace"};

rt::Clock::duration interval(const LookupRate& rate) {
    return std::chrono::duration_cast<rt::Clock::duration>(std::chrono::seconds(1)) /
           static_cast<rt::Clock::rep>(rate.per_second);
}

// When the bucket that is full again at `full_at` is full again after one
// more token, if it has that token now.
std::optional<rt::Clock::time_point> after_one_more(rt::Clock::time_point full_at, const LookupRate& rate,
                                                    rt::Clock::time_point now) {
    const auto next = std::max(full_at, now) + interval(rate);
    if (next - now > interval(rate) * static_cast<rt::Clock::rep>(rate.burst)) return std::nullopt;
    return next;
}

std::string who(const Account& account) {
    return account ? "account " + std::to_string(*account) : std::string("this program");
}

class PacedResolver final : public HostResolver {
public:
    PacedResolver(std::shared_ptr<HostResolver> inner, std::shared_ptr<LookupPace> pace, Account account)
        : inner_(std::move(inner)), pace_(std::move(pace)), account_(account) {}

    asio::awaitable<Result<std::vector<text::SocketAddress>>> resolve(std::string host_port) override {
        const auto split = split_host_port(host_port);
        if (!split || split->host.empty() || text::parse_ip(split->host))
            co_return co_await inner_->resolve(std::move(host_port));
        const std::string name = text::ascii_lower(split->host);
        auto turn = pace_->take(lookup_owner(account_), name);
        if (auto* held = std::get_if<Error>(&turn)) co_return std::move(*held);
        if (const auto* refused = std::get_if<LookupPace::Refused>(&turn)) {
            warn_refused(name, refused->cap);
            co_return err(std::string(LOOKUPS_PACED));
        }
        auto answer = co_await inner_->resolve(std::move(host_port));
        if (!answer) pace_->failed(name, answer.error());
        co_return answer;
    }

private:
    // Once for this resolver (a step of one connect), the rest at debug:
    // a flood of names must not become a flood of lines.
    void warn_refused(std::string_view name, LookupCap cap) {
        const auto line =
            cap == LookupCap::Account
                ? fmt::format("VPN: {} asks for names faster than the kill switch's lockdown lets out; '{}' is not "
                              "looked up",
                              who(account_), name)
                : fmt::format("VPN: all accounts together ask for names faster than the kill switch's lockdown lets "
                              "out; '{}' is not looked up for {}",
                              name, who(account_));
        if (warned_.exchange(true))
            logger.debug("{}", line);
        else
            logger.warn("{}", line);
    }

    std::shared_ptr<HostResolver> inner_;
    std::shared_ptr<LookupPace> pace_;
    Account account_;
    std::atomic<bool> warned_{false};
};

}  // namespace

LookupPace::LookupPace(Now now, Settings settings) : now_(std::move(now)), settings_(settings) {}

std::variant<LookupPace::Ask, LookupPace::Refused, Error> LookupPace::take(std::uint64_t owner,
                                                                          std::string_view name) {
    const auto now = now_();
    std::lock_guard lock(mu_);
    forget_expired(now);
    if (const auto it = held_.find(name); it != held_.end()) return it->second.why;
    forget_full_buckets(now);
    const auto own = accounts_.find(owner);
    const auto account_next = after_one_more(own == accounts_.end() ? now : own->second.full_at,
                                             settings_.per_account, now);
    if (!account_next) return Refused{LookupCap::Account};
    const auto total_next = after_one_more(total_.full_at, settings_.total, now);
    if (!total_next) return Refused{LookupCap::Total};
    accounts_[owner].full_at = *account_next;
    total_.full_at = *total_next;
    return Ask{};
}

void LookupPace::failed(std::string_view name, Error why) {
    const auto now = now_();
    std::lock_guard lock(mu_);
    forget_expired(now);
    if (!held_.empty() && held_.size() >= settings_.max_held && held_.find(name) == held_.end()) {
        const auto soonest = std::min_element(held_.begin(), held_.end(),
                                              [](const auto& a, const auto& b) { return a.second.until < b.second.until; });
        held_.erase(soonest);
    }
    held_.insert_or_assign(std::string(name), Held{now + settings_.hold, std::move(why)});
}

std::size_t LookupPace::held() const {
    std::lock_guard lock(mu_);
    return held_.size();
}

std::size_t LookupPace::accounts() const {
    std::lock_guard lock(mu_);
    return accounts_.size();
}

void LookupPace::forget_full_buckets(rt::Clock::time_point now) {
    std::erase_if(accounts_, [now](const auto& a) { return a.second.full_at <= now; });
}

void LookupPace::forget_expired(rt::Clock::time_point now) {
    std::erase_if(held_, [now](const auto& h) { return h.second.until <= now; });
}

std::shared_ptr<HostResolver> paced_resolver(std::shared_ptr<HostResolver> inner, std::shared_ptr<LookupPace> pace,
                                             Account account) {
    return std::make_shared<PacedResolver>(std::move(inner), std::move(pace), account);
}

}  // namespace qirv::vpn::in_process
