// Name lookups are counted per account and only while under way: one
// account's names that a name server never answers, asked again and again,
// refuse no other account's lookup, two accounts at their share refuse no
// third's, a given-up connect's lookups refuse none of its account's next,
// and each connect goes on to the kill switch and the tunnel.

#include "daemon_in_namespaces.h"

namespace qirv::daemon::hostile {
namespace {

inline constexpr const char* ANSWERED = "vpn.answered.test";
inline constexpr unsigned THIRD_ACCOUNT = NOBODY - 2;

class AccountsLookups : public DaemonInNamespaces {
protected:
    // The one name server of the client's resolv.conf, an openvpn server and
    // the daemon, with the kill switch on.
    void set_up(SilentNameServer& names) {
        names.answer(ANSWERED, SERVER);
        ASSERT_TRUE(names.open(server_, SERVER));
        ASSERT_NO_FATAL_FAILURE(start_openvpn_server(1194, "10.8.0.0"));
        ASSERT_NO_FATAL_FAILURE(start_daemon());
        ASSERT_TRUE(rt_.block_on(backend_->set_kill_switch(true)));
    }

    // Account `uid`'s connect of 32 remotes that are never answered, given
    // up by the client after 0.4 s and ended by a disconnect; what each
    // answered.
    std::string give_up_silent_connect(unsigned uid) {
        std::string silent;
        for (int i = 0; i < 32; ++i) silent += "remote r" + std::to_string(i) + ".silent.test 1194\n";
        std::string story = "  " + std::to_string(uid) + ": " + connect_as(uid, openvpn(profile(silent)), 400ms);
        return story + " / disconnect: " + ask_as(uid, socket_, vpn::Request{vpn::request::Disconnect{}}, HANG_GUARD) +
               "\n";
    }

    // Account `uid`'s connect of a profile whose remote is ANSWERED, and its
    // disconnect; the connect must succeed.
    void named_connect(unsigned uid, const std::string& what, std::string& story) {
        const auto since = std::chrono::steady_clock::now();
        const auto answer = connect_as(uid, openvpn(profile("remote " + std::string(ANSWERED) + " 1194\n")), HANG_GUARD);
        story += "  " + std::to_string(uid) + ": " + answer + " after " + seconds(std::chrono::steady_clock::now() - since);
        story += " / disconnect: " + ask_as(uid, socket_, vpn::Request{vpn::request::Disconnect{}}, HANG_GUARD) + "\n";
        EXPECT_EQ(answer, "ok") << what << ":\n" << story << log_tail();
    }

    struct Rounds {
        std::vector<unsigned> giving_up;  // whose silent connect is given up, in order, each round
        unsigned named;                   // whose connects of the answered name follow
        int rounds;
        int named_per_round;
    };

    // Rounds of the given-up connects, then the named ones, every one of
    // which must succeed; then the client's namespace is as before.
    void run(const Rounds& r) {
        SilentNameServer names;
        ASSERT_NO_FATAL_FAILURE(set_up(names));
        const std::string before = snapshot();
        std::string story;
        for (int round = 0; round < r.rounds; ++round) {
            for (unsigned uid : r.giving_up) story += give_up_silent_connect(uid);
            for (int i = 0; i < r.named_per_round; ++i)
                named_connect(r.named,
                              "connect " + std::to_string(round * r.named_per_round + i) + " of account " +
                                  std::to_string(r.named),
                              story);
            // A pace, not a measure: the given-up lookups go on meanwhile,
            // so the next round meets them still under way.
            std::this_thread::sleep_for(1s);
        }
        EXPECT_GT(names.answered(), 0) << "the answered name was never asked for: the case proves nothing";
        if (!r.giving_up.empty()) {
            EXPECT_GT(names.silent(), 0) << "no lookup reached the silent names: the case proves nothing";
        }
        EXPECT_EQ(status().state, vpn::ConnectionState::Disconnected) << story;
        expect_as_before(before, "the last disconnect");
    }
};

TEST_F(AccountsLookups, AnotherAccountsSilentNamesRefuseNoConnectOfANameThatIsAnswered) {
    run({{NOBODY, NOBODY, NOBODY}, OTHER_ACCOUNT, 4, 1});
}

TEST_F(AccountsLookups, ConnectsOfANameThatIsAnsweredWithoutSilentNames) { run({{}, OTHER_ACCOUNT, 4, 1}); }

// Each round the first two accounts' silent names take their share.
TEST_F(AccountsLookups, TwoAccountsAtTheirShareRefuseNoNamedConnectOfAThird) {
    run({{NOBODY, OTHER_ACCOUNT}, THIRD_ACCOUNT, 6, 2});
}

TEST_F(AccountsLookups, AConnectGivenUpInItsLookupsRefusesNoNamedConnectOfTheSameAccount) {
    run({{NOBODY}, NOBODY, 4, 1});
}

}  // namespace
}  // namespace qirv::daemon::hostile
