// What a connect by name says of its lookup under a lockdown kept after a
// lost tunnel: another account's unanswered lookup of the user's server
// name is not held against the user; the user's own "no such name" is given
// again to the user alone, saying so; and with two name servers, what one
// of them said is said though the other never answered, the kill switch
// named only when neither answered.

#include "case_names.h"
#include "daemon_in_namespaces.h"

#include <iostream>
#include <ostream>
#include <regex>

namespace qirv::daemon::hostile {
namespace {

using qirv::testing::DnsFailure;
using qirv::testing::DnsName;
using qirv::testing::DnsStandIn;
using qirv::testing::DnsTable;

constexpr const char* HOST = "vpn.test";
constexpr const char* NO_SUCH = "nosuch.test";  // in no name server's table
constexpr const char* RS = "rs.test";
// The second name server resolv.conf names, beside NAME_SERVER.
constexpr const char* SECOND_NAME_SERVER = "198.18.0.54";
constexpr int OPENVPN_PORT = 1194;
constexpr const char* BLOCKED = "could not resolve vpn.test: the kill switch blocks name lookups";
constexpr const char* NOT_FOUND = "could not resolve nosuch.test: no such name";

class LookupAnswers : public DaemonInNamespaces {
protected:
    // The machine's name servers answering from `tables`, in resolv.conf's
    // order; an openvpn server whose sessions the test may end; the daemon
    // with the kill switch as `kill_switch` says.
    void start(std::vector<DnsTable> tables, bool kill_switch) {
        const std::vector<std::string> addresses{NAME_SERVER, SECOND_NAME_SERVER};
        std::vector<std::string> named;
        for (std::size_t i = 0; i < tables.size(); ++i) {
            names_.push_back(name_server_at(addresses[i], std::move(tables[i])));
            ASSERT_TRUE(names_.back());
            named.push_back(addresses[i]);
        }
        resolv_conf_naming(named);
        ASSERT_NO_FATAL_FAILURE(start_openvpn_server(OPENVPN_PORT, "10.8.0.0", {},
                                                     "management " + management_socket().string() + " unix\n"));
        ASSERT_NO_FATAL_FAILURE(start_daemon());
        ASSERT_TRUE(rt_.block_on(backend_->set_kill_switch(kill_switch)));
    }

    // An openvpn tunnel to the server by address, ended by the server: with
    // the kill switch on, its lockdown stays.
    void lose_a_tunnel() {
        ASSERT_EQ(connect_as(NOBODY, openvpn(profile(remote(OPENVPN_PORT)))), "ok") << log_tail();
        ASSERT_NO_FATAL_FAILURE(lose_openvpn_session());
    }

    std::string connect_by_name(unsigned uid, const std::string& host) {
        return connect_as(uid, openvpn(profile("remote " + host + " " + std::to_string(OPENVPN_PORT) + "\n")));
    }

    int queries(const std::string& name) const {
        int all = 0;
        for (const auto& n : names_) all += n->queries(name);
        return all;
    }

    std::vector<std::unique_ptr<DnsStandIn>> names_;
};

TEST_F(LookupAnswers, AnotherAccountsUnansweredLookupOfTheUsersNameIsNotHeldAgainstTheUser) {
    ASSERT_NO_FATAL_FAILURE(start({{{HOST, DnsName{{SERVER}, {}}}}}, true));
    const std::string before = snapshot();
    ASSERT_NO_FATAL_FAILURE(lose_a_tunnel());

    // Another account's connect by the user's server name while the name
    // server lets that name go unanswered.
    names_[0]->set(HOST, DnsName{.silent = true});
    EXPECT_EQ(connect_by_name(OTHER_ACCOUNT, HOST), BLOCKED) << log_tail();
    const int asked = queries(HOST);
    ASSERT_GT(asked, 0);

    // The name server answers again: the user's connect asks it, and goes up.
    names_[0]->set(HOST, DnsName{{SERVER}, {}});
    const auto since = std::chrono::steady_clock::now();
    EXPECT_EQ(connect_by_name(NOBODY, HOST), "ok") << log_tail();
    std::cout << "[ lookup answers ] the user's connect by name right after another account's unanswered lookup "
                 "of it: ok after "
              << seconds(std::chrono::steady_clock::now() - since) << "\n";
    EXPECT_GT(queries(HOST), asked) << "the name was not asked again";
    EXPECT_EQ(status().state, vpn::ConnectionState::Connected);

    disconnect();
    expect_as_before(before, "the disconnect");
}

TEST_F(LookupAnswers, TheUsersOwnNoSuchNameIsGivenAgainToTheUserAloneSayingSo) {
    ASSERT_NO_FATAL_FAILURE(start({{{HOST, DnsName{{SERVER}, {}}}}}, true));
    const std::string before = snapshot();
    ASSERT_NO_FATAL_FAILURE(lose_a_tunnel());

    EXPECT_EQ(connect_by_name(NOBODY, NO_SUCH), NOT_FOUND) << log_tail();
    const int asked = queries(NO_SUCH);
    ASSERT_GT(asked, 0);
    // Again: the same answer, from memory, saying when it came.
    const std::string again = connect_by_name(NOBODY, NO_SUCH);
    EXPECT_TRUE(std::regex_match(again, std::regex(std::string(NOT_FOUND) + R"( \(asked (a moment|\d+ s) ago\))")))
        << again;
    EXPECT_EQ(queries(NO_SUCH), asked) << "the held answer was asked again";
    // Another account's lookup of the name is its own.
    EXPECT_EQ(connect_by_name(OTHER_ACCOUNT, NO_SUCH), NOT_FOUND);
    EXPECT_GT(queries(NO_SUCH), asked);
    // And the user's server name goes up meanwhile.
    EXPECT_EQ(connect_by_name(NOBODY, HOST), "ok") << log_tail();

    disconnect();
    expect_as_before(before, "the disconnect");
}

struct TwoServersCase {
    const char* name;
    DnsName first, second;  // how each name server answers RS
    bool after_a_loss;      // a lockdown kept after a lost tunnel, or the kill switch off
    const char* answer;
};

void PrintTo(const TwoServersCase& c, std::ostream* os) { *os << c.name; }

class TwoNameServers : public LookupAnswers, public ::testing::WithParamInterface<TwoServersCase> {};

TEST_P(TwoNameServers, WhatEitherSaidIsSaidThoughTheOtherNeverAnswered) {
    const auto& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start({{{RS, c.first}}, {{RS, c.second}}}, c.after_a_loss));
    const std::string before = snapshot();
    if (c.after_a_loss) {
        ASSERT_NO_FATAL_FAILURE(lose_a_tunnel());
    }
    const auto since = std::chrono::steady_clock::now();
    const auto answer = connect_by_name(NOBODY, RS);
    EXPECT_EQ(answer, c.answer) << log_tail();
    std::cout << "[ lookup answers ] " << c.name << ": \"" << answer << "\" after "
              << seconds(std::chrono::steady_clock::now() - since) << "\n";
    EXPECT_GT(names_[0]->queries(RS), 0);
    EXPECT_GT(names_[1]->queries(RS), 0);

    disconnect();
    expect_as_before(before, "the disconnect");
}

const DnsName REFUSING{.failure = DnsFailure::Refused};
const DnsName FAILING{.failure = DnsFailure::ServerFailure};
const DnsName SILENT{.silent = true};
const DnsName ANSWERING{{SERVER}, {}};
constexpr const char* REFUSED_TEXT = "could not resolve rs.test: the name server refused the query";
constexpr const char* FAILED_TEXT = "could not resolve rs.test: name server failure";

const TwoServersCase TWO_SERVERS_CASES[] = {
    {"refused_then_silent", REFUSING, SILENT, false, REFUSED_TEXT},
    {"refused_then_silent_after_a_loss", REFUSING, SILENT, true, REFUSED_TEXT},
    {"failed_then_silent", FAILING, SILENT, false, FAILED_TEXT},
    {"failed_then_silent_after_a_loss", FAILING, SILENT, true, FAILED_TEXT},
    {"silent_then_refused", SILENT, REFUSING, false, REFUSED_TEXT},
    {"silent_then_refused_after_a_loss", SILENT, REFUSING, true, REFUSED_TEXT},
    {"refused_then_answered", REFUSING, ANSWERING, false, "ok"},
    {"refused_then_answered_after_a_loss", REFUSING, ANSWERING, true, "ok"},
    // Neither answered: only then is the kill switch named.
    {"both_silent_after_a_loss", SILENT, SILENT, true,
     "could not resolve rs.test: the kill switch blocks name lookups"},
};

INSTANTIATE_TEST_SUITE_P(Answers, TwoNameServers, ::testing::ValuesIn(TWO_SERVERS_CASES), test_names::by_name);

}  // namespace
}  // namespace qirv::daemon::hostile
