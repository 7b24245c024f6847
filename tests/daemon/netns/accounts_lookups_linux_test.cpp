// Name lookups are counted per account: one account's names that a name
// server never answers, asked again and again, refuse no other account's
// lookup, and its connect goes on to the kill switch and the tunnel.

#include "daemon_in_namespaces.h"

namespace qirv::daemon::hostile {
namespace {

inline constexpr const char* ANSWERED = "vpn.answered.test";

class AccountsLookups : public DaemonInNamespaces {
protected:
    // Rounds of: with `burst`, the first account's three connects of 32
    // silent remotes, each given up after 0.4 s and ended by a disconnect
    // (its lookups go on); then the other account's connect of a profile
    // whose remote is ANSWERED, and its disconnect. Every connect of the
    // other account must succeed.
    void rounds(bool burst) {
        // The one name server of the client's resolv.conf.
        SilentNameServer names;
        names.answer(ANSWERED, SERVER);
        ASSERT_TRUE(names.open(server_, SERVER));
        start_openvpn_server(1194, "10.8.0.0");
        if (HasFatalFailure()) return;
        start_daemon();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(rt_.block_on(backend_->set_kill_switch(true)));

        std::string silent;
        for (int i = 0; i < 32; ++i) silent += "remote r" + std::to_string(i) + ".silent.test 1194\n";
        const auto named = profile("remote " + std::string(ANSWERED) + " 1194\n");
        const vpn::Request disconnect{vpn::request::Disconnect{}};
        std::string story;
        for (int round = 0; round < 4; ++round) {
            if (burst)
                for (int i = 0; i < 3; ++i) {
                    story += "  A: " + connect_as(NOBODY, openvpn(profile(silent)), 400ms);
                    story += " / disconnect: " + ask_as(NOBODY, socket_, disconnect, 20s) + "\n";
                }
            const auto since = std::chrono::steady_clock::now();
            const auto answer = connect_as(OTHER_ACCOUNT, openvpn(named), 30s);
            story += "  B: " + answer + " after " + seconds(std::chrono::steady_clock::now() - since);
            story += " / disconnect: " + ask_as(OTHER_ACCOUNT, socket_, disconnect, 20s) + "\n";
            EXPECT_EQ(answer, "ok") << "round " << round << " of the other account's connects:\n" << story
                                    << log_tail();
            std::this_thread::sleep_for(1s);
        }
        EXPECT_GT(names.answered(), 0) << "the answered name was never asked for: the case proves nothing";
        if (burst) {
            EXPECT_GT(names.silent(), 0) << "no lookup reached the silent names: the case proves nothing";
        }
        EXPECT_EQ(status().state, vpn::ConnectionState::Disconnected) << story;
    }
};

TEST_F(AccountsLookups, AnotherAccountsSilentNamesRefuseNoConnectOfANameThatIsAnswered) { rounds(true); }

TEST_F(AccountsLookups, ConnectsOfANameThatIsAnsweredWithoutSilentNames) { rounds(false); }

}  // namespace
}  // namespace qirv::daemon::hostile
