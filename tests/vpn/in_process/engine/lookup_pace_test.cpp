// The pace of lookups under a lockdown, on a clock the test moves: each
// account's bucket and all accounts' together, the failures held from
// memory, and what the memory keeps.

#include "vpn/in_process/engine/lookup_pace.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace qirv::vpn::in_process {
namespace {

using namespace std::chrono_literals;

// The test's clock, moved only by pass().
struct TestClock {
    rt::Clock::time_point now{};
    void pass(rt::Clock::duration d) { now += d; }
    LookupPace::Now reader() {
        return [this] { return now; };
    }
};

// What one owner's lookups of fresh names got now, until the first refusal
// (at most `most`).
struct Taken {
    int asked = 0;
    std::optional<LookupCap> refused;
};

Taken take_until_refused(LookupPace& pace, std::uint64_t owner, int most = 1000) {
    static int fresh = 0;
    Taken run;
    for (int i = 0; i < most; ++i) {
        auto turn = pace.take(owner, "n" + std::to_string(fresh++) + ".test");
        if (const auto* refused = std::get_if<LookupPace::Refused>(&turn)) {
            run.refused = refused->cap;
            break;
        }
        EXPECT_TRUE(std::holds_alternative<LookupPace::Ask>(turn));
        ++run.asked;
    }
    return run;
}

constexpr std::uint64_t A = 1001, B = 1002, C = 1003, D = 1004;

TEST(LookupPace, EachAccountHasItsBurstThenItsRateAndAllAccountsTogetherTheirs) {
    struct Step {
        const char* what;
        rt::Clock::duration pass;
        std::uint64_t owner;
        int asked;
        LookupCap refused_by;
    };
    const Step steps[] = {
        {"an account's burst at once", 0s, A, 16, LookupCap::Account},
        {"a second account has its own burst", 0s, B, 16, LookupCap::Account},
        {"and a third", 0s, C, 16, LookupCap::Account},
        {"a fourth finds none of all accounts' burst left", 0s, D, 0, LookupCap::Total},
        {"all accounts' refill: one a 1/32 s", 31250us, D, 1, LookupCap::Total},
        {"an account's: one a 1/8 s", 125ms, A, 1, LookupCap::Account},
        {"its rate over a second", 1s, A, 8, LookupCap::Account},
        {"a quiet two seconds fill every bucket again", 2s, A, 16, LookupCap::Account},
    };
    TestClock clock;
    LookupPace pace(clock.reader());
    for (const auto& s : steps) {
        clock.pass(s.pass);
        const Taken run = take_until_refused(pace, s.owner);
        EXPECT_EQ(run.asked, s.asked) << s.what;
        EXPECT_EQ(run.refused, s.refused_by) << s.what;
    }
}

// Accounts that ask for names as fast as they can, every millisecond for
// ten seconds: how many each got asked, and whether all accounts' bucket
// refused any of them.
struct Flood {
    std::vector<int> asked;
    bool total_refused = false;
    int all() const {
        int n = 0;
        for (int a : asked) n += a;
        return n;
    }
};

Flood flood(std::size_t accounts, rt::Clock::duration lasting) {
    TestClock clock;
    LookupPace pace(clock.reader());
    Flood out;
    out.asked.resize(accounts);
    for (auto at = rt::Clock::duration::zero(); at <= lasting; at += 1ms, clock.pass(1ms))
        for (std::size_t i = 0; i < accounts; ++i) {
            // Each millisecond another account goes first.
            const std::size_t who = (i + static_cast<std::size_t>(at / 1ms)) % accounts;
            const Taken run = take_until_refused(pace, 2000 + who);
            out.asked[who] += run.asked;
            if (run.refused == LookupCap::Total) out.total_refused = true;
        }
    return out;
}

TEST(LookupPace, AccountsAtTheirShareRefuseAThirdNoneAndNoFloodOutrunsTheTotal) {
    const double seconds = 10;
    const auto lasting = 10s;
    const int account_bound = static_cast<int>(ACCOUNT_LOOKUP_RATE.burst + ACCOUNT_LOOKUP_RATE.per_second * seconds);
    const int total_bound = static_cast<int>(TOTAL_LOOKUP_RATE.burst + TOTAL_LOOKUP_RATE.per_second * seconds);

    // Three flooding accounts: each gets its whole share, all accounts'
    // bucket refuses none of them.
    const Flood three = flood(3, lasting);
    EXPECT_FALSE(three.total_refused);
    for (int asked : three.asked) EXPECT_EQ(asked, account_bound);

    // Ten: the total holds, and is reached.
    const Flood ten = flood(10, lasting);
    EXPECT_TRUE(ten.total_refused);
    EXPECT_LE(ten.all(), total_bound);
    EXPECT_GE(ten.all(), total_bound - 1);
    for (int asked : ten.asked) EXPECT_LE(asked, account_bound);
}

// Answers names under .test with 192.0.2.1 but those under .gone.test,
// which fail; notes what it was asked.
class CountingResolver final : public HostResolver {
public:
    asio::awaitable<Result<std::vector<text::SocketAddress>>> resolve(std::string host_port) override {
        std::lock_guard lock(mu_);
        asked_.push_back(host_port);
        if (host_port.find(".gone.test:") != std::string::npos) co_return err("no such host");
        co_return std::vector<text::SocketAddress>{{text::parse_ip("192.0.2.1").value(), 443, 0}};
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mu_);
        return std::exchange(asked_, {});
    }

private:
    std::mutex mu_;
    std::vector<std::string> asked_;
};

using Strings = std::vector<std::string>;

struct PacedLookups {
    explicit PacedLookups(LookupPace::Settings settings = {})
        : pace(std::make_shared<LookupPace>(clock.reader(), settings)),
          resolver(paced_resolver(inner, pace, Account{1000})) {}

    // The answer's error text, or "ok".
    std::string look_up(const std::string& host_port) {
        auto r = resolve_now(*resolver, host_port);
        return r ? "ok" : r.error().message;
    }

    TestClock clock;
    std::shared_ptr<CountingResolver> inner = std::make_shared<CountingResolver>();
    std::shared_ptr<LookupPace> pace;
    std::shared_ptr<HostResolver> resolver;
};

TEST(PacedResolver, AFailedNameIsAnsweredFromMemoryInAnyCaseWithNeitherQueryNorTokenUntilItsHoldEnds) {
    LookupPace::Settings two_names;
    two_names.per_account = {2, 1};
    PacedLookups lookups(two_names);

    EXPECT_EQ(lookups.look_up("VPN.gone.test:443"), "no such host");
    EXPECT_EQ(lookups.inner->take(), Strings{"VPN.gone.test:443"});
    for (const char* again : {"vpn.gone.test:443", "vpn.GONE.test:1194", "Vpn.Gone.Test:0"})
        EXPECT_EQ(lookups.look_up(again), "no such host") << again;
    EXPECT_EQ(lookups.inner->take(), Strings{}) << "a held failure was asked again";
    EXPECT_EQ(lookups.pace->held(), 1u);
    // The held answers took no token: the account's second is there.
    EXPECT_EQ(lookups.look_up("a.test:443"), "ok");
    EXPECT_EQ(lookups.look_up("b.test:443"), std::string(LOOKUPS_PACED));
    EXPECT_EQ(lookups.inner->take(), Strings{"a.test:443"});

    // A success and a refusal are not held: asked again once there is a token.
    lookups.clock.pass(2s);
    EXPECT_EQ(lookups.look_up("a.test:443"), "ok");
    EXPECT_EQ(lookups.look_up("b.test:443"), "ok");
    EXPECT_EQ(lookups.inner->take(), (Strings{"a.test:443", "b.test:443"}));

    // The hold ends 10 s after the failure.
    lookups.clock.pass(FAILED_NAME_HOLD - 2s - 1ns);
    EXPECT_EQ(lookups.look_up("vpn.gone.test:443"), "no such host");
    EXPECT_EQ(lookups.inner->take(), Strings{});
    lookups.clock.pass(1ns);
    EXPECT_EQ(lookups.look_up("vpn.gone.test:443"), "no such host");
    EXPECT_EQ(lookups.inner->take(), Strings{"vpn.gone.test:443"});
}

TEST(PacedResolver, WhatAsksNoNameServerPassesWithoutAToken) {
    LookupPace::Settings one_name;
    one_name.per_account = {1, 1};
    PacedLookups lookups(one_name);
    for (const char* no_name : {"192.0.2.7:443", "2001:db8::7:443", "no-port", "a.test:x", ":0"})
        (void)lookups.look_up(no_name);
    EXPECT_EQ(lookups.inner->take().size(), 5u);
    EXPECT_EQ(lookups.look_up("a.test:443"), "ok");
    EXPECT_EQ(lookups.look_up("b.test:443"), std::string(LOOKUPS_PACED));
}

TEST(PacedResolver, TheMemoryKeepsTheNewestFailuresAndNoFullBucket) {
    LookupPace::Settings small;
    small.max_held = 4;
    PacedLookups lookups(small);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(lookups.look_up("n" + std::to_string(i) + ".gone.test:443"), "no such host");
        lookups.clock.pass(1ms);
    }
    EXPECT_EQ(lookups.pace->held(), 4u);
    (void)lookups.inner->take();
    // The two oldest went; the newer are held (each failure asked again
    // pushes out the oldest held one, so the newest are looked at first).
    for (int i = 5; i >= 0; --i) (void)lookups.look_up("n" + std::to_string(i) + ".gone.test:443");
    EXPECT_EQ(lookups.inner->take(), (Strings{"n1.gone.test:443", "n0.gone.test:443"}));

    // Expired failures go, and so does a bucket once full again.
    lookups.clock.pass(FAILED_NAME_HOLD);
    LookupPace& pace = *lookups.pace;
    for (std::uint64_t owner = 0; owner < 40; ++owner) (void)pace.take(owner, "x.test");
    EXPECT_EQ(pace.accounts(), 40u);
    EXPECT_EQ(pace.held(), 0u);
    lookups.clock.pass(125ms);  // an account's interval
    (void)pace.take(7, "y.test");
    EXPECT_EQ(pace.accounts(), 1u);
}

}  // namespace
}  // namespace qirv::vpn::in_process
