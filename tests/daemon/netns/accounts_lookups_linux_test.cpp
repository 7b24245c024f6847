// Name lookups are counted per account and only while under way: one
// account's names that a name server never answers, asked again and again,
// refuse no other account's lookup, two accounts at their share refuse no
// third's, a given-up connect's lookups refuse none of its account's next,
// and each connect goes on to the kill switch and the tunnel.

#include "hostile_servers.h"

#include <cctype>

namespace qirv::daemon::hostile {
namespace {

inline constexpr const char* ANSWERED = "vpn.answered.test";

// The one name server of the client's resolv.conf: answers ANSWERED (A:
// SERVER; AAAA: none, at once) and reads every other query without an answer.
class OneNameServer {
public:
    bool open(nn::Namespace& ns) {
        fd_ = bound_udp_socket(ns, SERVER, 53);
        if (fd_ < 0) return false;
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                unsigned char buf[512];
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n =
                    ::recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
                if (n <= 0) continue;
                std::string reply = answer(buf, static_cast<std::size_t>(n));
                if (reply.empty()) {
                    ++silent_;
                    continue;
                }
                ++answered_;
                (void)::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        });
        return true;
    }
    ~OneNameServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    int silent() const { return silent_; }
    int answered() const { return answered_; }

private:
    // The reply to a query for ANSWERED of type A or AAAA; empty otherwise.
    static std::string answer(const unsigned char* q, std::size_t n) {
        if (n < 12 || (q[2] & 0x80) != 0 || q[4] != 0 || q[5] != 1) return {};
        std::string name;
        std::size_t at = 12;
        while (at < n && q[at] != 0) {
            const std::size_t label = q[at];
            if (label > 63 || at + 1 + label >= n) return {};
            if (!name.empty()) name += '.';
            for (std::size_t i = 0; i < label; ++i)
                name += static_cast<char>(std::tolower(q[at + 1 + i]));
            at += 1 + label;
        }
        if (at + 5 > n || name != ANSWERED) return {};
        const unsigned type = (q[at + 1] << 8) | q[at + 2];
        if (type != 1 && type != 28) return {};
        const bool a = type == 1;
        std::string r(reinterpret_cast<const char*>(q), at + 5);  // header and question
        r[2] = static_cast<char>(0x80 | (q[2] & 0x01));           // a response, recursion as asked
        r[3] = static_cast<char>(0x80);                            // recursion available, no error
        r[6] = 0;
        r[7] = a ? 1 : 0;
        for (int i = 8; i < 12; ++i) r[i] = 0;
        if (a) {
            in_addr ip{};
            ::inet_pton(AF_INET, SERVER, &ip);
            const char rr[] = {'\xc0', '\x0c', 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
            r.append(rr, sizeof rr);
            r.append(reinterpret_cast<const char*>(&ip), 4);
        }
        return r;
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> silent_{0};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

inline constexpr unsigned THIRD_ACCOUNT = NOBODY - 2;

class AccountsLookups : public HostileServers {
protected:
    // The name server, an openvpn server and the daemon, with the kill switch on.
    void set_up(OneNameServer& names) {
        ASSERT_TRUE(names.open(server_));
        start_openvpn_server(1194, "10.8.0.0");
        if (HasFatalFailure()) return;
        start_daemon();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(rt_.block_on(backend_->set_kill_switch(true)));
    }

    // Account `uid`'s connect of 32 remotes that are never answered, given
    // up by the client after 0.4 s and ended by a disconnect; what each
    // answered.
    std::string give_up_silent_connect(unsigned uid) {
        std::string silent;
        for (int i = 0; i < 32; ++i) silent += "remote r" + std::to_string(i) + ".silent.test 1194\n";
        std::string story = "  " + std::to_string(uid) + ": " + connect_as(uid, openvpn(profile(silent)), 400ms);
        return story + " / disconnect: " + ask_as(uid, socket_, vpn::Request{vpn::request::Disconnect{}}, 20s) + "\n";
    }

    // Account `uid`'s connect of a profile whose remote is ANSWERED, and its
    // disconnect; the connect must succeed.
    void named_connect(unsigned uid, const std::string& what, std::string& story) {
        const auto since = std::chrono::steady_clock::now();
        const auto answer = connect_as(uid, openvpn(profile("remote " + std::string(ANSWERED) + " 1194\n")), 30s);
        story += "  " + std::to_string(uid) + ": " + answer + " after " + seconds(std::chrono::steady_clock::now() - since);
        story += " / disconnect: " + ask_as(uid, socket_, vpn::Request{vpn::request::Disconnect{}}, 20s) + "\n";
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
        OneNameServer names;
        set_up(names);
        if (HasFatalFailure()) return;
        const std::string before = snapshot();
        std::string story;
        for (int round = 0; round < r.rounds; ++round) {
            for (unsigned uid : r.giving_up) story += give_up_silent_connect(uid);
            for (int i = 0; i < r.named_per_round; ++i)
                named_connect(r.named,
                              "connect " + std::to_string(round * r.named_per_round + i) + " of account " +
                                  std::to_string(r.named),
                              story);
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
