// The pace of lookups under a lockdown, on a clock the test moves: each
// account's bucket and all accounts' together, the answers held for the
// account that asked, what the memory keeps, and the lines that tell of
// the refusals.

#include "vpn/in_process/engine/lookup_pace.h"

#include "vpn/in_process/log_capture.h"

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
    Taken run;
    for (int i = 0; i < most; ++i) {
        if (const auto refused = pace.take(owner)) {
            run.refused = *refused;
            break;
        }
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

// Answers names under .test with 192.0.2.1; those under .gone.test do not
// exist, those under .empty.test have no address, and those under
// .silent.test, .refusing.test, .failing.test and .odd.test fail as their
// names say; notes what it was asked.
class CountingResolver final : public HostResolver {
public:
    asio::awaitable<LookupResult> resolve(std::string host_port) override {
        std::lock_guard lock(mu_);
        asked_.push_back(host_port);
        const std::pair<const char*, LookupFailure> failing[] = {
            {".gone.test:", LookupFailure::NoSuchName},       {".empty.test:", LookupFailure::NoAddress},
            {".silent.test:", LookupFailure::NoAnswer},       {".refusing.test:", LookupFailure::Refused},
            {".failing.test:", LookupFailure::ServerFailure}, {".odd.test:", LookupFailure::Other}};
        for (const auto& [suffix, kind] : failing)
            if (host_port.find(suffix) != std::string::npos) co_return lookup_error(kind);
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
    explicit PacedLookups(LookupPace::Settings settings = {}, HeldAnswers::Settings held = {}) {
        shared.pace = std::make_shared<LookupPace>(clock.reader(), settings);
        shared.held = std::make_shared<HeldAnswers>(clock.reader(), held);
        shared.refusals_told = std::make_shared<log::LinePace>(1s, 1, 4096, clock.reader());
    }

    // `account`'s lookup: "ok", or what could_not_resolve says of it.
    std::string look_up(const std::string& host_port, Account account = Account{1000}) {
        auto r = resolve_now(*paced_resolver(inner, shared, account), host_port);
        if (r) return "ok";
        EXPECT_TRUE(r.error().under_lockdown) << host_port;
        return could_not_resolve("name.test", {r.error(), false});
    }

    TestClock clock;
    std::shared_ptr<CountingResolver> inner = std::make_shared<CountingResolver>();
    SharedLookupPace shared;
};

constexpr const char* NO_SUCH_NAME = "could not resolve name.test: no such name";
constexpr const char* PACED = "could not resolve name.test: too many name lookups; try again in a moment";

TEST(PacedResolver, ANoSuchNameIsGivenAgainToItsAccountAloneSayingWhenUntilItsHoldEnds) {
    LookupPace::Settings two_names;
    two_names.per_account = {2, 1};
    PacedLookups lookups(two_names);

    EXPECT_EQ(lookups.look_up("VPN.gone.test:443"), NO_SUCH_NAME);
    EXPECT_EQ(lookups.inner->take(), Strings{"VPN.gone.test:443"});
    lookups.clock.pass(3s);
    for (const char* again : {"vpn.gone.test:443", "vpn.GONE.test:1194", "Vpn.Gone.Test:0"})
        EXPECT_EQ(lookups.look_up(again), "could not resolve name.test: no such name (asked 3 s ago)") << again;
    EXPECT_EQ(lookups.inner->take(), Strings{}) << "a held answer was asked again";
    EXPECT_EQ(lookups.shared.held->held(), 1u);
    // Another account's lookup of the name is its own.
    EXPECT_EQ(lookups.look_up("vpn.gone.test:443", Account{1001}), NO_SUCH_NAME);
    EXPECT_EQ(lookups.inner->take(), Strings{"vpn.gone.test:443"});
    // The held answers took no token: the account's burst is there.
    EXPECT_EQ(lookups.look_up("a.test:443"), "ok");
    EXPECT_EQ(lookups.look_up("b.test:443"), "ok");
    EXPECT_EQ(lookups.look_up("c.test:443"), PACED);
    EXPECT_EQ(lookups.inner->take(), (Strings{"a.test:443", "b.test:443"}));

    // The hold ends 10 s after the answer.
    lookups.clock.pass(ANSWER_HOLD - 3s - 1ns);
    EXPECT_EQ(lookups.look_up("vpn.gone.test:443"), "could not resolve name.test: no such name (asked 9 s ago)");
    EXPECT_EQ(lookups.inner->take(), Strings{});
    lookups.clock.pass(1ns);
    EXPECT_EQ(lookups.look_up("vpn.gone.test:443"), NO_SUCH_NAME);
    EXPECT_EQ(lookups.inner->take(), Strings{"vpn.gone.test:443"});
}

TEST(PacedResolver, OnlyAnAnswerWithoutAddressIsHeldNeverASilenceARefusalOrAFailure) {
    struct Case {
        const char* host_port;
        bool held;
    };
    const Case cases[] = {
        {"a.gone.test:443", true},     {"a.empty.test:443", true},    {"a.silent.test:443", false},
        {"a.refusing.test:443", false}, {"a.failing.test:443", false}, {"a.odd.test:443", false},
        {"a.test:443", false},
    };
    PacedLookups lookups;
    for (const auto& c : cases) {
        (void)lookups.look_up(c.host_port);
        (void)lookups.look_up(c.host_port);
        const auto asked = lookups.inner->take();
        EXPECT_EQ(asked.size(), c.held ? 1u : 2u) << c.host_port;
    }
    // Nor a refusal of the pace: asked once there is a token.
    LookupPace::Settings one_name;
    one_name.per_account = {1, 1};
    PacedLookups paced(one_name);
    EXPECT_EQ(paced.look_up("a.test:443"), "ok");
    EXPECT_EQ(paced.look_up("b.gone.test:443"), PACED);
    paced.clock.pass(1s);
    EXPECT_EQ(paced.look_up("b.gone.test:443"), NO_SUCH_NAME);
}

TEST(PacedResolver, WhatAsksNoNameServerPassesWithoutAToken) {
    LookupPace::Settings one_name;
    one_name.per_account = {1, 1};
    PacedLookups lookups(one_name);
    for (const char* no_name : {"192.0.2.7:443", "2001:db8::7:443", "no-port", "a.test:x", ":0"})
        (void)lookups.look_up(no_name);
    EXPECT_EQ(lookups.inner->take().size(), 5u);
    EXPECT_EQ(lookups.look_up("a.test:443"), "ok");
    EXPECT_EQ(lookups.look_up("b.test:443"), PACED);
}

TEST(PacedResolver, TheMemoryKeepsEachAccountsNewestAnswersAndNoFullBucket) {
    HeldAnswers::Settings small;
    small.per_account = 2;
    small.total = 4;
    PacedLookups lookups({}, small);
    const auto name = [](int i) { return "n" + std::to_string(i) + ".gone.test:443"; };
    const auto ask = [&](int i, Account who) {
        (void)lookups.look_up(name(i), who);
        lookups.clock.pass(1ms);
    };
    // Account 1000's third answer pushes out its own oldest, not another's.
    ask(0, 1001);
    for (int i = 1; i <= 3; ++i) ask(i, 1000);
    EXPECT_EQ(lookups.shared.held->held(), 3u);
    (void)lookups.inner->take();
    for (int i = 3; i >= 0; --i) (void)lookups.look_up(name(i), i == 0 ? Account{1001} : Account{1000});
    EXPECT_EQ(lookups.inner->take(), Strings{name(1)});
    // Then pushed out: 1000 holds n3 and n1 (asked again), 1001 n0. Full in
    // all: a third account's answer pushes out the oldest of all.
    ask(4, 1002);
    ask(5, 1002);
    EXPECT_EQ(lookups.shared.held->held(), 4u);
    (void)lookups.inner->take();
    (void)lookups.look_up(name(0), Account{1001});
    EXPECT_EQ(lookups.inner->take(), Strings{name(0)});

    // Expired answers go, and so does a bucket once full again.
    lookups.clock.pass(ANSWER_HOLD);
    LookupPace& pace = *lookups.shared.pace;
    for (std::uint64_t owner = 0; owner < 40; ++owner) (void)pace.take(owner);
    EXPECT_EQ(pace.accounts(), 40u);
    EXPECT_EQ(lookups.look_up(name(3)), NO_SUCH_NAME);
    EXPECT_EQ(lookups.shared.held->held(), 1u);
    lookups.clock.pass(125ms);  // an account's interval
    (void)pace.take(7);
    EXPECT_EQ(pace.accounts(), 1u);
}

TEST(PacedResolver, RefusalsAreToldAboutOnceASecondPerAccountWithHowManySinceTheLast) {
    LookupPace::Settings one_name;
    one_name.per_account = {1, 1};
    one_name.total = {1000, 1000};
    PacedLookups lookups(one_name);
    in_process::testing::LogCapture logs;
    const auto flood = [&](Account who, int names) {
        for (int i = 0; i < names; ++i) (void)lookups.look_up("f" + std::to_string(i) + ".test:443", who);
    };
    flood(1000, 50);
    flood(1001, 3);
    lookups.clock.pass(999ms);
    flood(1000, 20);
    lookups.clock.pass(1ms);
    flood(1000, 2);
    EXPECT_EQ(logs.messages(),
              (Strings{"WARN  VPN: account 1000 asks for names faster than the kill switch's lockdown lets out; "
                       "'f1.test' is not looked up",
                       "WARN  VPN: account 1001 asks for names faster than the kill switch's lockdown lets out; "
                       "'f1.test' is not looked up",
                       "WARN  VPN: account 1000 asks for names faster than the kill switch's lockdown lets out; "
                       "'f1.test' is not looked up (68 more since the last such line)"}));
}

}  // namespace
}  // namespace qirv::vpn::in_process
