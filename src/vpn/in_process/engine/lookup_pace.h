#pragma once
// The pace of the engine's name lookups while a lockdown of ours is in
// force. The lockdown lets our lookups out to port 53 of any address, and a
// query name carries up to 253 bytes its asker chose; every local account
// may ask for connects, each failing fast, one after another. Unpaced, that
// is a channel out of a locked-down machine at the speed of those connects
// (~1 MB/s). So under a lockdown a name is asked only with a token of the
// account that wants it and one of the engine's, and a name that just
// failed is answered from memory. Lookups without a lockdown are not paced.

#include "core/result.h"
#include "runtime/time.h"
#include "vpn/account.h"
#include "vpn/resolver.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

namespace qirv::vpn::in_process {

// A token bucket: `burst` names at once, then `per_second`.
struct LookupRate {
    std::size_t burst = 0;
    std::size_t per_second = 0;
};

// One account's: a connect's servers and route names and a few domain
// rules fit into the burst; of more names, those beyond it are not asked
// (the connect goes on with what the others found).
inline constexpr LookupRate ACCOUNT_LOOKUP_RATE{16, 8};
// All accounts': three accounts' bursts and four accounts' rates, so that
// two accounts at their share never refuse a third its own (as the caps of
// lookups under way, vpn/resolver.h). At most 48 + 32 t names in t seconds
// (A and AAAA: two queries each), of at most 253 bytes: ~8 kB/s of chosen
// text.
inline constexpr LookupRate TOTAL_LOOKUP_RATE{3 * ACCOUNT_LOOKUP_RATE.burst, 4 * ACCOUNT_LOOKUP_RATE.per_second};
// How long a failed name's failure is answered from memory (its queries
// are not sent again meanwhile), and how many are held at most: above the
// 368 (48 + 32 * 10) the total lets fail within a hold, so that the oldest
// goes early only when slow lookups end late all at once.
inline constexpr std::chrono::seconds FAILED_NAME_HOLD{10};
inline constexpr std::size_t MAX_HELD_FAILURES = 512;

struct LookupPaceSettings {
    LookupRate total = TOTAL_LOOKUP_RATE;
    LookupRate per_account = ACCOUNT_LOOKUP_RATE;
    rt::Clock::duration hold = FAILED_NAME_HOLD;
    std::size_t max_held = MAX_HELD_FAILURES;
};

class LookupPace {
public:
    using Now = std::function<rt::Clock::time_point()>;
    using Settings = LookupPaceSettings;

    explicit LookupPace(Now now = [] { return rt::Clock::now(); }, Settings settings = {});

    // The name server is asked: one token of the account's and one of all
    // accounts' were taken.
    struct Ask {};
    // No token, of the account's or of all accounts': nothing is asked.
    struct Refused {
        LookupCap cap = LookupCap::Account;
    };
    // What becomes of `owner`'s (lookup_owner) lookup of `name` now: its
    // failure held from memory (no token taken), an Ask, or Refused.
    std::variant<Ask, Refused, Error> take(std::uint64_t owner, std::string_view name);
    // `name`'s lookup failed with `why`: that is its answer for a while.
    void failed(std::string_view name, Error why);

    // Failures held, and accounts with a bucket that is not full.
    std::size_t held() const;
    std::size_t accounts() const;

private:
    // A bucket as the time it is full again (a generic cell rate
    // algorithm): a token is left while that is less than its burst of
    // intervals ahead. A full bucket is not kept.
    struct Bucket {
        rt::Clock::time_point full_at;
    };
    struct Held {
        rt::Clock::time_point until;
        Error why;
    };

    // With the lock held: what goes while a flood lasts.
    void forget_full_buckets(rt::Clock::time_point now);
    void forget_expired(rt::Clock::time_point now);

    const Now now_;
    const Settings settings_;
    mutable std::mutex mu_;
    Bucket total_;
    std::map<std::uint64_t, Bucket> accounts_;
    // Keyed by the name in lower case.
    std::map<std::string, Held, std::less<>> held_;
};

// `inner`'s lookups for `account`, at `pace`: a name that gets no token
// fails at once with LOOKUPS_PACED, a held failure comes from memory, and
// what is no name (a literal, a malformed "host:port", an empty host) goes
// to `inner` as it is, as it asks no name server.
std::shared_ptr<HostResolver> paced_resolver(std::shared_ptr<HostResolver> inner, std::shared_ptr<LookupPace> pace,
                                             Account account);

}  // namespace qirv::vpn::in_process
