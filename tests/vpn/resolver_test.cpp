// Name lookups: the places they take per account and in all, and the
// system's resolver against a name server of the test's own.

#include "vpn/resolver.h"

#include "dns_stand_in.h"
#include "hang_guard.h"
#include "runtime/all.h"
#include "vpn/in_process/log_capture.h"
#include "runtime/runtime.h"
#include "runtime/select.h"
#include "runtime/task.h"
#include "runtime/time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qirv::vpn {
namespace {

using namespace std::chrono_literals;
using Answer = LookupResult;
using testing::DnsFailure;
using testing::DnsName;
using testing::DnsStandIn;
using testing::eventually;
using testing::HANG_GUARD;

// Long enough for all of a connect's lookups to have started, on a slow
// wine too: the deadline that gives them up, and how long a name slow to
// fail keeps its place while the others take theirs.
constexpr auto ALL_STARTED_WITHIN = 1s;

// Answers "host:port" from a table, or fails it as `failing` says (other
// names do not exist, in a text of the test's own), under a lockdown when
// `under_lockdown`; names in .silent.test are under way until their lookup
// is cancelled, names in .slow.test do not exist either but take
// ALL_STARTED_WITHIN to say so.
class ScriptedResolver final : public HostResolver {
public:
    asio::awaitable<Answer> resolve(std::string host_port) override {
        {
            std::lock_guard lock(mu_);
            asked_.push_back(host_port);
        }
        if (host_port.find(".silent.test:") != std::string::npos) {
            co_await rt::sleep(1h);
            co_return lookup_error(LookupFailure::Other, "gave up");
        }
        if (host_port.find(".slow.test:") != std::string::npos) co_await rt::sleep(ALL_STARTED_WITHIN);
        Answer answer = lookup_error(LookupFailure::Other, "no such host");
        if (const auto failure = failing.find(host_port); failure != failing.end())
            answer = lookup_error(failure->second);
        else if (const auto it = table.find(host_port); it != table.end())
            answer = it->second;
        if (!answer) answer.error().under_lockdown = under_lockdown;
        co_return answer;
    }
    int asked() {
        std::lock_guard lock(mu_);
        return static_cast<int>(asked_.size());
    }
    bool was_asked(const std::string& host_port) {
        std::lock_guard lock(mu_);
        return std::find(asked_.begin(), asked_.end(), host_port) != asked_.end();
    }

    std::map<std::string, std::vector<text::SocketAddress>> table;
    std::map<std::string, LookupFailure> failing;
    bool under_lockdown = false;

private:
    std::mutex mu_;
    std::vector<std::string> asked_;
};

std::vector<asio::awaitable<Answer>> lookups_of(const std::shared_ptr<HostResolver>& resolver, Account account,
                                                int count) {
    std::vector<asio::awaitable<Answer>> out;
    for (int i = 0; i < count; ++i)
        out.push_back(look_up(resolver, "r" + std::to_string(i) + ".silent.test:1194", account));
    return out;
}

std::vector<std::string> messages_of(const std::function<void()>& step) {
    in_process::testing::LogCapture logs;
    step();
    return logs.messages();
}

TEST(LookupLimit, EachOwnerHasItsShareAndTheTotalHolds) {
    const LookupLimit limit(5, 2);
    // Which places were given (owner, "taken" or the cap that refused), in the order asked.
    std::vector<LookupLimit::Place> places;
    std::vector<std::string> out;
    for (std::uint64_t owner : {1, 1, 1, 2, 2, 3, 4, 1}) {
        auto taken = limit.take(owner);
        std::string what = "taken";
        if (const auto* cap = std::get_if<LookupCap>(&taken))
            what = *cap == LookupCap::Total ? "total" : "per owner";
        else
            places.push_back(std::move(std::get<LookupLimit::Place>(taken)));
        out.push_back(std::to_string(owner) + " " + what);
    }
    // One owner at its share refuses nobody else; the fifth place fills the
    // total, which then refuses everyone.
    EXPECT_EQ(out, (std::vector<std::string>{"1 taken", "1 taken", "1 per owner", "2 taken", "2 taken", "3 taken",
                                             "4 total", "1 total"}));
    EXPECT_EQ(limit.in_flight(), 5u);
    EXPECT_EQ(limit.in_flight(1), 2u);
    EXPECT_EQ(limit.in_flight(3), 1u);
    EXPECT_EQ(limit.in_flight(4), 0u);

    // Places come back as they go, each to its owner.
    places.clear();
    EXPECT_EQ(limit.in_flight(), 0u);
    EXPECT_EQ(limit.in_flight(1), 0u);
    for (std::uint64_t owner : {1, 1, 4}) {
        auto taken = limit.take(owner);
        EXPECT_TRUE(std::holds_alternative<LookupLimit::Place>(taken)) << owner;
    }
}

TEST(Lookups, AGivenUpConnectsLookupsLeaveTheCountAtOnce) {
    rt::Runtime rt(2);
    auto resolver = std::make_shared<ScriptedResolver>();
    const Account a = 1001;
    std::vector<ServerName> servers;
    for (int i = 0; i < static_cast<int>(MAX_LOOKUPS_PER_ACCOUNT); ++i)
        servers.push_back({"r" + std::to_string(i) + ".silent.test", 1194});

    // A whole share under way, given up at a deadline: by the time the wait
    // has ended, so have the lookups.
    auto r = rt.block_on(rt::timeout(ALL_STARTED_WITHIN, look_up_servers(resolver, servers, a)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), rt::deadline_elapsed());
    EXPECT_EQ(resolver->asked(), static_cast<int>(MAX_LOOKUPS_PER_ACCOUNT));
    EXPECT_EQ(lookup_limit().in_flight(account_key(a)), 0u);
    EXPECT_EQ(lookup_limit().in_flight(), 0u);

    // The same account's next connect looks every name up again.
    r = rt.block_on(rt::timeout(ALL_STARTED_WITHIN, look_up_servers(resolver, servers, a)));
    EXPECT_EQ(r.error(), rt::deadline_elapsed());
    EXPECT_EQ(resolver->asked(), 2 * static_cast<int>(MAX_LOOKUPS_PER_ACCOUNT));
}

// Account `who`'s lookup of one more silent name: TooMany at once, and the
// log says which cap refused it.
void expect_refused(rt::Runtime& rt, const std::shared_ptr<HostResolver>& resolver, Account who,
                    const std::string& logged) {
    Answer r = std::vector<text::SocketAddress>{};
    const auto messages = messages_of([&] { r = rt.block_on(look_up(resolver, "more.silent.test:1194", who)); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, LookupFailure::TooMany);
    EXPECT_NE(std::find(messages.begin(), messages.end(), logged), messages.end())
        << logged << "\n" << ::testing::PrintToString(messages);
}

TEST(Lookups, TwoAccountsAtTheirShareLeaveAThirdItsOwnAndTheTotalHolds) {
    rt::Runtime rt(2);
    rt.start();
    auto resolver = std::make_shared<ScriptedResolver>();
    const Account a = 1001, b = 1002, c = 1003, d = 1004;
    const int share = static_cast<int>(MAX_LOOKUPS_PER_ACCOUNT);
    // Accounts a and b at their share: beyond it a finds no place.
    std::vector<asio::awaitable<Answer>> held;
    for (const Account& who : {a, b})
        for (auto& lookup : lookups_of(resolver, who, share)) held.push_back(std::move(lookup));
    auto two = rt::spawn(rt.executor(), rt::all(std::move(held)));
    ASSERT_TRUE(eventually([&] { return resolver->asked() == 2 * share; })) << resolver->asked();
    expect_refused(rt, resolver, a,
                   "WARN  VPN: 32 name lookups of account 1001 are under way; 'more.silent.test:1194' is not looked up");
    // The third account's whole share is under way beside them; then the
    // total is reached and nobody finds a place.
    auto third = rt::spawn(rt.executor(), rt::all(lookups_of(resolver, c, share)));
    ASSERT_TRUE(eventually([&] { return resolver->asked() == 3 * share; })) << resolver->asked();
    for (const Account& who : {a, b, c}) EXPECT_EQ(lookup_limit().in_flight(account_key(who)), MAX_LOOKUPS_PER_ACCOUNT);
    EXPECT_EQ(lookup_limit().in_flight(), MAX_LOOKUPS_IN_FLIGHT);
    expect_refused(rt, resolver, d,
                   "WARN  VPN: 96 name lookups are under way; 'more.silent.test:1194' is not looked up for account 1004");
    expect_refused(rt, resolver, Account{},
                   "WARN  VPN: 96 name lookups are under way; 'more.silent.test:1194' is not looked up for this program");
    EXPECT_EQ(resolver->asked(), 3 * share);

    two.cancel();
    third.cancel();
    EXPECT_FALSE(two.wait_for(HANG_GUARD));
    EXPECT_FALSE(third.wait_for(HANG_GUARD));
    EXPECT_EQ(lookup_limit().in_flight(), 0u);
}

TEST(Lookups, WhenNoServerGivesAnAddressTheCauseIsSaid) {
    rt::Runtime rt(2);
    rt.start();
    auto resolver = std::make_shared<ScriptedResolver>();
    resolver->table["oc.example:443"] = {{text::IpAddress::v4(203, 0, 113, 3), 443, 0}};
    const Account d = 1004;
    const int share = static_cast<int>(MAX_LOOKUPS_PER_ACCOUNT);
    // One place short of its share: of a name that found nothing and one
    // refused (the first holds the last place while it is under way), the
    // name is the cause.
    auto held = rt::spawn(rt.executor(), rt::all(lookups_of(resolver, d, share - 1)));
    ASSERT_TRUE(eventually([&] { return resolver->asked() == share - 1; }));
    auto r = rt.block_on(look_up_servers(resolver, {{"nowhere.slow.test", 1194}, {"refused.example", 1194}}, d));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "could not resolve nowhere.slow.test: no such host");
    EXPECT_FALSE(resolver->was_asked("refused.example:1194"));
    // At its share every lookup is refused: that is the cause.
    auto more = rt::spawn(rt.executor(), look_up(resolver, "more.silent.test:1194", d));
    ASSERT_TRUE(eventually([&] { return lookup_limit().in_flight(account_key(d)) == MAX_LOOKUPS_PER_ACCOUNT; }));
    r = rt.block_on(look_up_servers(resolver, {{"oc.example", 443}, {"192.0.2.5", 443}}, d));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->addresses, std::vector<text::IpAddress>{text::IpAddress::v4(192, 0, 2, 5)});
    r = rt.block_on(look_up_servers(resolver, {{"oc.example", 443}}, d));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, TOO_MANY_LOOKUPS);
    EXPECT_FALSE(resolver->was_asked("oc.example:443"));

    held.cancel();
    more.cancel();
    EXPECT_FALSE(held.wait_for(HANG_GUARD));
    EXPECT_FALSE(more.wait_for(HANG_GUARD));
    EXPECT_EQ(lookup_limit().in_flight(account_key(d)), 0u);
    // Its places back, the account's name is looked up.
    r = rt.block_on(look_up_servers(resolver, {{"oc.example", 443}}, d));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->addresses, std::vector<text::IpAddress>{text::IpAddress::v4(203, 0, 113, 3)});
}

TEST(Lookups, EachNameKeepsItsOwnAddressesAndOtherNamesDecideNothing) {
    rt::Runtime rt(2);
    auto resolver = std::make_shared<ScriptedResolver>();
    const auto a = text::IpAddress::v4(203, 0, 113, 1), b = text::IpAddress::v4(203, 0, 113, 2);
    const auto v6 = text::parse_ip("2001:db8::1").value();
    const auto literal = text::IpAddress::v4(192, 0, 2, 5);
    resolver->table["vpn.example:1194"] = {{v6, 1194, 0}, {a, 1194, 0}, {a, 1194, 0}};
    resolver->table["vpn.example:443"] = {{b, 443, 0}};
    resolver->table["net.example:0"] = {{b, 0, 0}};
    using Ips = std::vector<text::IpAddress>;

    // The servers' addresses in their order for the kill switch; each name
    // and port once with the resolver's answer as it came; the other names
    // found beside them, never let through.
    auto r = rt.block_on(look_up_servers(
        resolver, {{"vpn.example", 1194}, {"192.0.2.5", 1194}, {"vpn.example", 443}, {"vpn.example", 1194}}, {},
        {{"net.example", 0}, {"vpn.example", 443}, {"gone.example", 0}}));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->addresses, (Ips{v6, a, a, literal, b, v6, a, a}));
    ASSERT_EQ(r->names.size(), 4u);
    EXPECT_EQ(r->of("vpn.example", 1194), (Ips{v6, a, a}));
    EXPECT_EQ(r->of("vpn.example", 443), Ips{b});
    EXPECT_EQ(r->of("net.example", 0), Ips{b});
    EXPECT_EQ(r->of("gone.example", 0), Ips{});
    EXPECT_EQ(r->of("192.0.2.5", 1), Ips{literal});
    EXPECT_EQ(r->of("vpn.example", 80), Ips{});
    EXPECT_EQ(resolver->asked(), 4);

    // Another name's address does not make up for the servers' none.
    r = rt.block_on(look_up_servers(resolver, {{"gone.example", 1194}}, {}, {{"net.example", 0}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "could not resolve gone.example: no such host");
    // With no server there is nothing to fail.
    r = rt.block_on(look_up_servers(resolver, {}, {}, {{"gone.example", 0}}));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->addresses.empty());
    EXPECT_EQ(r->of("gone.example", 0), Ips{});
}

TEST(Lookups, AConnectWithoutAddressesSaysWhatTheFirstServersNameServerSaid) {
    struct Case {
        const char* name;
        std::vector<ServerName> servers;
        std::vector<ServerName> others;
        bool under_lockdown;
        const char* said;
    };
    const Case cases[] = {
        {"no such name under a lockdown", {{"gone.test", 443}, {"unheard.test", 443}}, {}, true,
         "could not resolve gone.test: no such name"},
        {"no address", {{"empty.test", 443}}, {}, false, "could not resolve empty.test: no address for that name"},
        {"server failure", {{"failing.test", 443}, {"gone.test", 443}}, {}, true,
         "could not resolve failing.test: name server failure"},
        {"refused", {{"refusing.test", 443}}, {}, false,
         "could not resolve refusing.test: the name server refused the query"},
        {"nothing answered under a lockdown", {{"unheard.test", 443}, {"unheard.test", 80}}, {}, true,
         "could not resolve unheard.test: the kill switch blocks name lookups"},
        {"nothing answered without one", {{"unheard.test", 443}}, {}, false,
         "could not resolve unheard.test: no name server answered"},
        // A name server answered another name of the connect: the lockdown
        // let the lookups through.
        {"another server's name answered", {{"unheard.test", 443}, {"gone.test", 443}}, {}, true,
         "could not resolve unheard.test: no name server answered"},
        {"another name found", {{"unheard.test", 443}}, {{"net.test", 0}}, true,
         "could not resolve unheard.test: no name server answered"},
        // The first server's lookup refused by the pace, a later one failed:
        // the refusal is the first server's reason.
        {"the first refused, a later one failed", {{"paced.test", 443}, {"gone.test", 443}}, {}, true,
         "could not resolve paced.test: too many name lookups; try again in a moment"},
        {"every lookup refused", {{"paced.test", 443}, {"paced.test", 80}}, {}, true,
         "too many name lookups; try again in a moment"},
        {"a failure of the resolver's own", {{"odd.test", 443}, {"unheard.test", 443}}, {}, true,
         "could not resolve odd.test: no such host"},
    };
    rt::Runtime rt(2);
    auto resolver = std::make_shared<ScriptedResolver>();
    resolver->table["empty.test:443"] = {};
    resolver->table["net.test:0"] = {{text::IpAddress::v4(192, 0, 2, 7), 0, 0}};
    resolver->failing = {{"gone.test:443", LookupFailure::NoSuchName},
                         {"failing.test:443", LookupFailure::ServerFailure},
                         {"refusing.test:443", LookupFailure::Refused},
                         {"unheard.test:443", LookupFailure::NoAnswer},
                         {"unheard.test:80", LookupFailure::NoAnswer},
                         {"paced.test:443", LookupFailure::Paced},
                         {"paced.test:80", LookupFailure::Paced}};
    for (const auto& c : cases) {
        resolver->under_lockdown = c.under_lockdown;
        auto r = rt.block_on(look_up_servers(resolver, c.servers, {}, c.others));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, c.said) << c.name;
    }
}

TEST(CouldNotResolve, SaysWhatTheNameServerSaidAndNamesTheKillSwitchOnlyWhenNothingGotPast) {
    using enum LookupFailure;
    const auto met = [](LookupFailure kind, bool under_lockdown = false, std::string why = {}) {
        auto e = lookup_error(kind, std::move(why));
        e.under_lockdown = under_lockdown;
        return e;
    };
    const auto held = [&](LookupFailure kind, std::chrono::seconds ago) {
        auto e = met(kind, true);
        e.asked_ago = ago;
        return e;
    };
    struct Case {
        const char* name;
        const char* host;
        Unresolved why;
        const char* said;
    };
    const Case cases[] = {
        {"no such name", "vpn.test", {met(NoSuchName)}, "could not resolve vpn.test: no such name"},
        {"no such name under a lockdown", "vpn.test", {met(NoSuchName, true)},
         "could not resolve vpn.test: no such name"},
        {"no address", "vpn.test", {met(NoAddress, true)}, "could not resolve vpn.test: no address for that name"},
        {"server failure", "vpn.test", {met(ServerFailure)}, "could not resolve vpn.test: name server failure"},
        {"refused", "vpn.test", {met(Refused, true)},
         "could not resolve vpn.test: the name server refused the query"},
        {"no answer", "vpn.test", {met(NoAnswer)}, "could not resolve vpn.test: no name server answered"},
        {"no answer under a lockdown", "vpn.test", {met(NoAnswer, true)},
         "could not resolve vpn.test: the kill switch blocks name lookups"},
        {"no answer under a lockdown another lookup got past", "vpn.test", {met(NoAnswer, true), true},
         "could not resolve vpn.test: no name server answered"},
        {"an earlier answer", "nosuch.test", {held(NoSuchName, std::chrono::seconds(3))},
         "could not resolve nosuch.test: no such name (asked 3 s ago)"},
        {"an earlier answer within the second", "nosuch.test", {held(NoAddress, std::chrono::seconds(0))},
         "could not resolve nosuch.test: no address for that name (asked a moment ago)"},
        {"refused by the caps", "vpn.test", {met(TooMany)},
         "could not resolve vpn.test: too many name lookups in progress"},
        {"refused by the pace", "vpn.test", {met(Paced, true)},
         "could not resolve vpn.test: too many name lookups; try again in a moment"},
        {"the resolver's own failure", "vpn.test", {met(Other, true, "the name holds a zero byte")},
         "could not resolve vpn.test: the name holds a zero byte"},
        {"no known cause", "vpn.test", {met(Other, true)}, "could not resolve vpn.test"},
        {"odd name", "bad\x1b[2Jname", {met(NoSuchName)}, "could not resolve the server's name: no such name"},
        {"odd name under a lockdown", "bad name", {met(NoAnswer, true)},
         "could not resolve the server's name: the kill switch blocks name lookups"},
    };
    for (const auto& c : cases) EXPECT_EQ(could_not_resolve(c.host, c.why), c.said) << c.name;
    // A held answer came from a name server, but not now.
    EXPECT_TRUE(met(NoSuchName).answered());
    EXPECT_FALSE(held(NoSuchName, std::chrono::seconds(3)).answered());
    EXPECT_FALSE(met(Paced).answered());
}

// ---- the system's resolver ----

// How long a name server of the test's is given to answer: a slow wine
// takes seconds to carry a query and its answer, over TCP too. A server
// that answers ends the wait when it does; only a silent one costs it.
constexpr std::chrono::milliseconds ANSWERED_WITHIN = 5s;

ResolverSettings asking(const DnsStandIn& dns, std::chrono::milliseconds timeout = ANSWERED_WITHIN, int tries = 2) {
    ResolverSettings s;
    s.name_servers = {dns.address()};
    s.timeout = timeout;
    s.tries = tries;
    return s;
}

constexpr const char* NO_ANSWER = "failed to lookup address information: no name server answered";

std::vector<std::string> texts(const Answer& answer) {
    std::vector<std::string> out;
    if (!answer) return {answer.error().text()};
    for (const auto& a : *answer) out.push_back(a.to_string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(SystemResolver, AnswersFromTheNameServer) {
    DnsStandIn dns({{"vpn.answered.test", DnsName{{"192.0.2.10"}, {"2001:db8::10"}}},
                    {"v4only.test", DnsName{{"192.0.2.11", "192.0.2.12"}, {}}},
                    {"big.answered.test", DnsName{{"192.0.2.13"}, {"2001:db8::13"}, false, true}}});
    struct Case {
        const char* host_port;
        std::vector<std::string> found;  // sorted; or the failure
    };
    const std::vector<Case> cases = {
        {"vpn.answered.test:1194", {"192.0.2.10:1194", "[2001:db8::10]:1194"}},
        {"V4ONLY.test:443", {"192.0.2.11:443", "192.0.2.12:443"}},
        // Truncated over UDP: asked again over TCP.
        {"big.answered.test:0", {"192.0.2.13:0", "[2001:db8::13]:0"}},
        {"missing.test:1", {"failed to lookup address information: no such name"}},
        {"127.0.0.1:8080", {"127.0.0.1:8080"}},
        {"vpn.answered.test:99999", {"invalid port value"}},
        {"vpn.answered.test", {"invalid socket address"}},
    };
    auto resolver = system_resolver(asking(dns));
    rt::Runtime rt(2);
    for (const auto& c : cases) {
        auto answer = rt.block_on(resolver->resolve(c.host_port));
        EXPECT_EQ(texts(answer), c.found) << c.host_port;
    }
    EXPECT_GT(dns.tcp_queries(), 0);
    EXPECT_EQ(dns.queries("127.0.0.1"), 0);
    // The blocking form gives the same answer.
    EXPECT_EQ(texts(resolve_now(*resolver, "vpn.answered.test:1194")),
              (std::vector<std::string>{"192.0.2.10:1194", "[2001:db8::10]:1194"}));
}

TEST(SystemResolver, AFailureSaysWhatTheNameServerSaidInWordsOfOurOwn) {
    DnsStandIn dns({{"empty.test", DnsName{}},
                    {"failing.test", DnsName{.failure = DnsFailure::ServerFailure}},
                    {"refusing.test", DnsName{.failure = DnsFailure::Refused}},
                    {"silent.test", DnsName{.silent = true}}});
    struct Case {
        const char* name;
        ResolverSettings settings;
        std::string host_port;
        LookupFailure kind;
        const char* failure;
    };
    const std::vector<Case> cases = {
        {"no such name", asking(dns), "missing.test:1", LookupFailure::NoSuchName,
         "failed to lookup address information: no such name"},
        {"no address of either family", asking(dns), "empty.test:1", LookupFailure::NoAddress,
         "failed to lookup address information: no address for that name"},
        {"server failure", asking(dns), "failing.test:1", LookupFailure::ServerFailure,
         "failed to lookup address information: name server failure"},
        {"refused", asking(dns), "refusing.test:1", LookupFailure::Refused,
         "failed to lookup address information: the name server refused the query"},
        {"silent", asking(dns, 100ms, 1), "silent.test:1", LookupFailure::NoAnswer, NO_ANSWER},
        {"a zero byte", asking(dns), std::string("bad\0name:1", 10), LookupFailure::Other,
         "failed to lookup address information: the name holds a zero byte"},
    };
    rt::Runtime rt(2);
    for (const auto& c : cases) {
        auto answer = rt.block_on(system_resolver(c.settings)->resolve(c.host_port));
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error().text(), c.failure) << c.name;
        EXPECT_EQ(answer.error().kind, c.kind) << c.name;
    }
    EXPECT_GT(dns.queries("failing.test"), 0);
}

TEST(SystemResolver, WhatANameServerSaidIsSaidThoughAnotherNeverAnswered) {
    const DnsName failing{.failure = DnsFailure::ServerFailure};
    const DnsName refusing{.failure = DnsFailure::Refused};
    const DnsName silent{.silent = true};
    const DnsName found{{"192.0.2.10"}, {}};
    // Asked again over TCP, which carries the refusal.
    const DnsName refusing_over_tcp{.truncated_over_udp = true, .failure = DnsFailure::Refused};
    struct Case {
        const char* name;
        DnsName first, second;
        const char* said;
    };
    const Case cases[] = {
        {"refused, then found", refusing, found, "192.0.2.10:1"},
        {"failed, then found", failing, found, "192.0.2.10:1"},
        {"refused, then silent", refusing, silent,
         "failed to lookup address information: the name server refused the query"},
        {"failed, then silent", failing, silent, "failed to lookup address information: name server failure"},
        {"silent, then refused", silent, refusing,
         "failed to lookup address information: the name server refused the query"},
        {"silent, then failed", silent, failing, "failed to lookup address information: name server failure"},
        {"failed, then refused", failing, refusing, "failed to lookup address information: name server failure"},
        {"refused, then failed", refusing, failing,
         "failed to lookup address information: the name server refused the query"},
        {"refused over TCP after a truncated answer, then silent", refusing_over_tcp, silent,
         "failed to lookup address information: the name server refused the query"},
        {"no address after a refusal", refusing, DnsName{},
         "failed to lookup address information: no address for that name"},
        {"both silent", silent, silent, NO_ANSWER},
    };
    // c-ares waits as long for either server: where one of them answers,
    // one try of seconds; where neither does, short tries. The cases run at
    // once, so the silent servers' waits run out together.
    std::vector<std::unique_ptr<DnsStandIn>> firsts, seconds;
    std::vector<std::shared_ptr<HostResolver>> resolvers;
    std::vector<asio::awaitable<Answer>> lookups;
    for (const auto& c : cases) {
        firsts.push_back(std::make_unique<DnsStandIn>(testing::DnsTable{{"rs.test", c.first}}));
        seconds.push_back(std::make_unique<DnsStandIn>(testing::DnsTable{{"rs.test", c.second}}));
        const bool one_answers = !c.first.silent || !c.second.silent;
        ResolverSettings both =
            one_answers ? asking(*firsts.back(), ANSWERED_WITHIN, 1) : asking(*firsts.back(), 100ms, 2);
        both.name_servers.push_back(seconds.back()->address());
        resolvers.push_back(system_resolver(both));
        lookups.push_back(resolvers.back()->resolve("rs.test:1"));
    }
    rt::Runtime rt(2);
    const auto answers = rt.block_on(rt::all(std::move(lookups)));
    ASSERT_EQ(answers.size(), std::size(cases));
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(texts(answers[i]), std::vector<std::string>{c.said}) << c.name;
        // A query to a silent server reaches it in its own time.
        EXPECT_TRUE(eventually([&] { return firsts[i]->queries("rs.test") > 0; })) << c.name;
        EXPECT_TRUE(eventually([&] { return seconds[i]->queries("rs.test") > 0; })) << c.name;
        EXPECT_EQ(firsts[i]->tcp_queries() > 0, c.first.truncated_over_udp) << c.name;
    }
}

// A name server of the test's that answers every query with a refusal
// under another id, or of another question.
class MisdirectedRefusals {
public:
    enum class Wrong { Id, Question };
    explicit MisdirectedRefusals(Wrong wrong)
        : wrong_(wrong), socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        receive();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~MisdirectedRefusals() {
        io_.stop();
        thread_.join();
    }
    text::SocketAddress address() const {
        return {text::IpAddress::v4(127, 0, 0, 1), socket_.local_endpoint().port(), 0};
    }
    int refusals() const { return refusals_; }

private:
    void receive() {
        socket_.async_receive_from(asio::buffer(query_), from_, [this](std::error_code ec, std::size_t n) {
            if (ec) return;
            testing::DnsQuestion q;
            if (testing::read_question(std::string_view(query_.data(), n), q)) {
                auto reply = std::make_shared<std::string>(query_.data(), q.end);
                (*reply)[2] = static_cast<char>(0x80 | ((*reply)[2] & 0x01));
                (*reply)[3] = static_cast<char>(0x80 | static_cast<char>(DnsFailure::Refused));
                if (wrong_ == Wrong::Id)
                    (*reply)[1] = static_cast<char>((*reply)[1] ^ 0x5a);
                else
                    (*reply)[13] = static_cast<char>((*reply)[13] ^ 0x20 ^ 0x01);
                ++refusals_;
                socket_.async_send_to(asio::buffer(*reply), from_, [reply](std::error_code, std::size_t) {});
            }
            receive();
        });
    }

    const Wrong wrong_;
    asio::io_context io_;
    asio::ip::udp::socket socket_;
    std::array<char, 1500> query_{};
    asio::ip::udp::endpoint from_;
    std::atomic<int> refusals_{0};
    std::thread thread_;
};

// A refusal that is not to our query is no word of the name server's: only
// the silence is left.
TEST(SystemResolver, ARefusalOfAnotherQueryIsNotTakenForTheNameServersWord) {
    // The refusals must come within the try for the lookup to weigh them:
    // one try of seconds, both kinds at once.
    const std::array wrongs = {MisdirectedRefusals::Wrong::Id, MisdirectedRefusals::Wrong::Question};
    std::vector<std::unique_ptr<MisdirectedRefusals>> servers;
    std::vector<std::shared_ptr<HostResolver>> resolvers;
    std::vector<asio::awaitable<Answer>> lookups;
    for (const auto wrong : wrongs) {
        servers.push_back(std::make_unique<MisdirectedRefusals>(wrong));
        ResolverSettings settings;
        settings.name_servers = {servers.back()->address()};
        settings.timeout = ANSWERED_WITHIN;
        settings.tries = 1;
        resolvers.push_back(system_resolver(settings));
        lookups.push_back(resolvers.back()->resolve("rs.test:1"));
    }
    rt::Runtime rt(2);
    const auto answers = rt.block_on(rt::all(std::move(lookups)));
    for (std::size_t i = 0; i < wrongs.size(); ++i) {
        EXPECT_EQ(texts(answers.at(i)), std::vector<std::string>{NO_ANSWER})
            << (wrongs[i] == MisdirectedRefusals::Wrong::Id ? "another id" : "another question");
        EXPECT_GT(servers[i]->refusals(), 0);
    }
}

TEST(SystemResolver, ManyLookupsAtOnce) {
    DnsStandIn dns({{"vpn.answered.test", DnsName{{"192.0.2.10"}, {}}},
                    {"big.answered.test", DnsName{{"192.0.2.13"}, {}, false, true}}});
    auto resolver = system_resolver(asking(dns));
    std::vector<asio::awaitable<Answer>> lookups;
    for (int i = 0; i < 32; ++i)
        lookups.push_back(resolver->resolve(i % 2 ? "vpn.answered.test:1" : "big.answered.test:2"));
    rt::Runtime rt(4);
    const auto answers = rt.block_on(rt::all(std::move(lookups)));
    ASSERT_EQ(answers.size(), 32u);
    for (std::size_t i = 0; i < answers.size(); ++i)
        EXPECT_EQ(texts(answers[i]), std::vector<std::string>{i % 2 ? "192.0.2.10:1" : "192.0.2.13:2"}) << i;
}

// Lookups' ends, in the order they came.
struct Ends {
    std::mutex mu;
    std::vector<std::string> host_ports;
};

asio::awaitable<Answer> noting_its_end(std::shared_ptr<HostResolver> resolver, std::string host_port,
                                       std::shared_ptr<Ends> ends) {
    auto answer = co_await resolver->resolve(host_port);
    std::lock_guard lock(ends->mu);
    ends->host_ports.push_back(host_port);
    co_return answer;
}

TEST(SystemResolver, ANameServerThatNeverAnswersEndsTheLookupInItsTime) {
    DnsStandIn dns({{"silent.test", DnsName{{}, {}, true}}, {"slower.silent.test", DnsName{{}, {}, true}}});
    rt::Runtime rt(2);
    // One try of 100 ms and one of 200 ms, beside a lookup of one try of
    // 3 s (c-ares' own tries are of seconds): far enough apart that a slow
    // wine's start of either does not change which ends first.
    auto ended = std::make_shared<Ends>();
    std::vector<asio::awaitable<Answer>> lookups;
    lookups.push_back(noting_its_end(system_resolver(asking(dns, 100ms, 2)), "silent.test:1", ended));
    lookups.push_back(noting_its_end(system_resolver(asking(dns, 3s, 1)), "slower.silent.test:1", ended));
    const auto start = rt::Clock::now();
    const auto answers = rt.block_on(rt::all(std::move(lookups)));
    const auto took = rt::Clock::now() - start;
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& answer : answers)
        EXPECT_EQ(texts(answer),
                  std::vector<std::string>{NO_ANSWER});
    EXPECT_EQ(ended->host_ports, (std::vector<std::string>{"silent.test:1", "slower.silent.test:1"}))
        << "the lookup did not end after its own tries";
    // Not before them either: the timers' own floor.
    EXPECT_GE(took, 250ms);
    EXPECT_TRUE(eventually([&] { return dns.queries("silent.test") > 0; }));
}

// Ends once `dns` has had a query for `name` (or, failing that, at HANG_GUARD).
asio::awaitable<void> queried(const DnsStandIn& dns, std::string name) {
    const auto give_up = rt::Clock::now() + HANG_GUARD;
    while (dns.queries(name) == 0 && rt::Clock::now() < give_up) co_await rt::sleep(1ms);
}

TEST(SystemResolver, ACancelledLookupEndsAtOnceAndAsksNoMore) {
    DnsStandIn dns({{"silent.test", DnsName{{}, {}, true}}, {"later.silent.test", DnsName{{}, {}, true}}});
    // Left alone, it would ask again after 100, 200, 400 and 800 ms.
    auto resolver = system_resolver(asking(dns, 100ms, 5));
    rt::Runtime rt(2);
    // Cancelled once the name server has its first query, however long a
    // slow wine took to send it.
    auto answer = rt.block_on(rt::select(resolver->resolve("silent.test:1"), queried(dns, "silent.test")));
    ASSERT_EQ(answer.index(), 1u) << "the lookup ended before it was cancelled";
    const int asked = dns.queries("silent.test");
    EXPECT_GT(asked, 0);

    // The same lookup of another name after the cancel, left to its end:
    // each try the cancelled one had left was due before this one's, and
    // one sent before the cancel came before this one's first query.
    auto later = rt.block_on(resolver->resolve("later.silent.test:1"));
    EXPECT_EQ(texts(later), std::vector<std::string>{NO_ANSWER});
    // Its last queries reach the name server in their own time.
    EXPECT_TRUE(eventually([&] { return asked < dns.queries("later.silent.test"); }))
        << "the cancelled lookup ended only after all its tries";
    EXPECT_EQ(dns.queries_after("silent.test", "later.silent.test"), 0) << "the lookup went on after it was cancelled";
}

}  // namespace
}  // namespace qirv::vpn
