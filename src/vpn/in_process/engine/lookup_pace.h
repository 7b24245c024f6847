#pragma once
// The pace of the engine's name lookups while a lockdown of ours is in
// force. The lockdown lets our lookups out to port 53 of any address, and a
// query name carries up to 253 bytes its asker chose; every local account
// may ask for connects, each failing fast, one after another. Unpaced, that
// is a channel out of a locked-down machine at the speed of those connects
// (~1 MB/s). So under a lockdown a name is asked only with a token of the
// account that wants it and one of the engine's; and a name server's answer
// that a name does not exist, or has no address, is given again to the
// account that asked for a while (HeldAnswers), without a query. Lookups
// without a lockdown are not paced.

#include "core/log.h"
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
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
// How long an answer is given again from memory (its queries are not sent
// again meanwhile), and how many are held at most: per account, above the
// 96 (16 + 8 * 10) an account's bucket lets through within a hold; in all,
// above the 368 (48 + 32 * 10) all accounts' bucket lets through, so that
// the oldest goes early only when slow lookups end late all at once.
inline constexpr std::chrono::seconds ANSWER_HOLD{10};
inline constexpr std::size_t MAX_HELD_PER_ACCOUNT = 128;
inline constexpr std::size_t MAX_HELD_ANSWERS = 512;

struct LookupPaceSettings {
    LookupRate total = TOTAL_LOOKUP_RATE;
    LookupRate per_account = ACCOUNT_LOOKUP_RATE;
};

// The tokens: every account's bucket and all accounts' together.
class LookupPace {
public:
    using Now = std::function<rt::Clock::time_point()>;
    using Settings = LookupPaceSettings;

    explicit LookupPace(Now now = [] { return rt::Clock::now(); }, Settings settings = {});

    // A token of `owner`'s (account_key) and one of all accounts', both
    // taken; or the bucket that had none, nothing taken.
    std::optional<LookupCap> take(std::uint64_t owner);

    // Accounts with a bucket that is not full.
    std::size_t accounts() const;

private:
    // A bucket as the time it is full again (a generic cell rate
    // algorithm): a token is left while that is less than its burst of
    // intervals ahead. A full bucket is not kept.
    struct Bucket {
        rt::Clock::time_point full_at;
    };

    // With the lock held: a full bucket is not kept.
    void forget_full_buckets(rt::Clock::time_point now);

    const Now now_;
    const Settings settings_;
    mutable std::mutex mu_;
    Bucket total_;
    std::map<std::uint64_t, Bucket> accounts_;
};

struct HeldAnswersSettings {
    rt::Clock::duration hold = ANSWER_HOLD;
    std::size_t per_account = MAX_HELD_PER_ACCOUNT;
    std::size_t total = MAX_HELD_ANSWERS;
};

// The answers a name server gave an account's lookups that name no address
// (no such name, no address for it), given again to that account alone for
// a while. Never a silence, a refusal or a server failure: held, a blip of
// the network would outlast itself, and one account's unanswered query
// would become another's failure.
class HeldAnswers {
public:
    using Now = std::function<rt::Clock::time_point()>;
    using Settings = HeldAnswersSettings;

    explicit HeldAnswers(Now now = [] { return rt::Clock::now(); }, Settings settings = {});

    // `owner`'s held answer for `name` (any letter case), saying how long
    // ago it came.
    std::optional<LookupError> answer(std::uint64_t owner, std::string_view name);
    // `owner`'s lookup of `name` met `e`: held when it is such an answer.
    void met(std::uint64_t owner, std::string_view name, const LookupError& e);

    std::size_t held() const;

private:
    struct Held {
        rt::Clock::time_point asked;
        LookupFailure kind;
    };
    using Key = std::pair<std::uint64_t, std::string>;

    // With the lock held.
    void forget_expired(rt::Clock::time_point now);
    // With the lock held: room for one more of `owner`'s, its own oldest
    // going first, then the oldest of all.
    void make_room(std::uint64_t owner);

    const Now now_;
    const Settings settings_;
    mutable std::mutex mu_;
    // Keyed by the owner and the name in lower case.
    std::map<Key, Held> held_;
};

// The pace and the memory that the lookups of every account share, and the
// pace of the log lines that tell of the refusals.
struct SharedLookupPace {
    std::shared_ptr<LookupPace> pace = std::make_shared<LookupPace>();
    std::shared_ptr<HeldAnswers> held = std::make_shared<HeldAnswers>();
    std::shared_ptr<log::LinePace> refusals_told = std::make_shared<log::LinePace>();
};

// `inner`'s lookups for `account` under a lockdown of ours: a held answer
// comes from memory; a name that gets no token fails at once as Paced
// (told in the log at most about once a second per account, with how many
// were refused since); what is no name (a literal, a malformed
// "host:port", an empty host) goes to `inner` as it is, as it asks no name
// server. Every failure says it was met under a lockdown.
std::shared_ptr<HostResolver> paced_resolver(std::shared_ptr<HostResolver> inner, SharedLookupPace shared,
                                             Account account);

}  // namespace qirv::vpn::in_process
