// Our own name lookups under the kill switch's lockdown, for real: a client
// namespace with our nftables lockdown, and a server namespace whose name
// server answers on 198.18.0.53, an address of no local network, and on the
// client's local network. Queries of our resolver (marked, as root) reach
// it; another account's, a socket without our mark and one to another port
// never do. A local stub, whose own upstream queries carry no mark of ours,
// is passed by asking the upstream name servers it publishes.
//
// "Never arrives" is read after a marker: a query the lockdown lets
// through (our resolver's; on another port, one to the local network) to
// the same name server socket after the probe.

#include "daemon/as_account.h"

#include "hang_guard.h"
#include "netns.h"
#include "tunnel_netns.h"
#include "vpn/dns_stand_in.h"
#include "vpn/in_process/system/dns.h"
#include "vpn/in_process/system/firewall.h"
#include "vpn/resolver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qirv::vpn::in_process {
namespace {

namespace nn = qirv::testing::netns;
using namespace std::chrono_literals;
using qirv::testing::dns_query;
using qirv::testing::DnsName;
using qirv::testing::DnsStandIn;
using qirv::testing::DnsTable;

constexpr const char* NAME_SERVER = "198.18.0.53";  // no local network's
constexpr const char* ON_THE_LAN = "10.77.0.2";     // the server namespace's on the local network
constexpr const char* ANSWER = "192.0.2.10";
constexpr std::uint16_t OTHER_PORT = 5353;

text::SocketAddress at(const char* ip, std::uint16_t port) { return {text::parse_ip(ip).value(), port, 0}; }

class LookupsUnderLockdown : public ::testing::Test {
protected:
    void SetUp() override {
        QIRV_REQUIRE_NETNS(::geteuid() == 0, "needs root");
        const auto nft = platform::system_program("nft");
        QIRV_REQUIRE_NETNS(nft.has_value(), "needs nft");
        ASSERT_TRUE(client_.ok() && server_.ok());
        ASSERT_TRUE(nn::link_pair(client_, server_));
        ASSERT_EQ(server_.ip({"addr", "add", std::string(NAME_SERVER) + "/32", "dev", "lo"}), 0);
        ASSERT_EQ(client_.ip({"route", "add", "default", "via", ON_THE_LAN}), 0);

        // The name server, and one on another port of every address (the
        // local network's, where its markers go, too).
        std::thread([this] {
            if (!server_.enter()) return;
            names_ = std::make_unique<DnsStandIn>(table(), NAME_SERVER, 53);
            other_port_ = std::make_unique<DnsStandIn>(table(), "0.0.0.0", OTHER_PORT);
            server_.leave();
        }).join();
        ASSERT_TRUE(names_ && other_port_);

        KillSwitchTarget target;
        target.server_ips = {text::parse_ip("203.0.113.5").value()};
        ks_ = nft_kill_switch(std::make_shared<testing::NetnsRunner>(client_.name()), *nft);
        lift_ = ks_->engage(target);
        ASSERT_TRUE(lift_);
    }

    static DnsTable table() {
        DnsTable t;
        for (const char* name : {"vpn.test", "stub.test", "other-account.test", "unmarked.test", "other-port.test",
                                 "root.test"})
            t[name] = DnsName{{ANSWER}, {}};
        t["large.test"] = DnsName{{ANSWER}, {}, false, true};
        return t;
    }

    // `f` on a thread inside the client namespace, as `uid` when not root.
    template <class F>
    auto in_client(F f, unsigned uid = 0) {
        using R = decltype(f());
        R result{};
        std::thread([&] {
            if (!client_.enter()) return;
            result = uid ? qirv::testing::as_account(uid, f) : f();
            client_.leave();
        }).join();
        return result;
    }

    // Our resolver's lookup of `name` from the client, asking `servers`.
    LookupResult look_up(const std::string& name, std::vector<text::SocketAddress> servers, unsigned uid = 0) {
        ResolverSettings settings;
        settings.name_servers = std::move(servers);
        // Bounds only a lookup that fails: what the tests wait for is its answer.
        settings.timeout = 1000ms;
        settings.tries = 1;
        auto resolver = system_resolver(std::move(settings));
        auto answer = in_client(
            [&] { return std::optional(resolve_now(*resolver, name + ":443")); }, uid);
        if (!answer) return lookup_error(LookupFailure::Other, "the lookup did not run");
        return std::move(*answer);
    }

    // The marker: a query from the client that the lockdown lets through to
    // the name server socket of `port`, answered once it has arrived there.
    void send_marker(std::uint16_t port) {
        auto answered = look_up("marker.test", {at(port == 53 ? NAME_SERVER : ON_THE_LAN, port)});
        // The name does not exist: the answer says so.
        ASSERT_FALSE(answered);
        EXPECT_EQ(answered.error().kind, LookupFailure::NoSuchName) << answered.error().text();
        const auto& asked = port == 53 ? *names_ : *other_port_;
        ASSERT_GT(asked.queries("marker.test"), markers_[port]) << "the marker did not arrive";
        markers_[port] = asked.queries("marker.test");
    }

    nn::Namespace client_{"lc"};
    nn::Namespace server_{"ls"};
    std::unique_ptr<DnsStandIn> names_;
    std::unique_ptr<DnsStandIn> other_port_;
    std::shared_ptr<KillSwitch> ks_;
    std::optional<UndoAction> lift_;
    std::map<std::uint16_t, int> markers_;
};

TEST_F(LookupsUnderLockdown, OurResolverIsAnsweredFromAnywhereOverUdpAndTcp) {
    auto found = look_up("vpn.test", {at(NAME_SERVER, 53)});
    ASSERT_TRUE(found) << found.error().text();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].ip.to_string(), ANSWER);
    EXPECT_EQ(names_->tcp_queries(), 0);

    // Too large for UDP: asked again over TCP.
    found = look_up("large.test", {at(NAME_SERVER, 53)});
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_GT(names_->tcp_queries(), 0);
}

// One query from a socket of the client's: what the lockdown lets through
// is our mark, set as root, to port 53.
TEST_F(LookupsUnderLockdown, OnlyOurMarkPassesAndOnlyToPort53) {
    struct Case {
        const char* name;
        unsigned uid;
        bool marked;
        std::uint16_t port;
        bool arrives;
    };
    const Case cases[] = {
        {"root.test", 0, true, 53, true},
        {"unmarked.test", 0, false, 53, false},
        {"other-port.test", 0, true, OTHER_PORT, false},
        // The mark needs CAP_NET_ADMIN: another account cannot set it.
        {"other-account.test", qirv::testing::NOBODY, true, 53, false},
    };
    for (const auto& c : cases) {
        struct Sent {
            int mark_errno = -1;
            int send_errno = -1;
        };
        const Sent sent = in_client(
            [&] {
                Sent s;
                const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                if (fd < 0) return s;
                const std::uint32_t mark = LOOKUP_SOCKET_MARK;
                if (c.marked)
                    s.mark_errno = ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0 ? 0 : errno;
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(c.port);
                ::inet_pton(AF_INET, NAME_SERVER, &to.sin_addr);
                const std::string q = dns_query(c.name);
                s.send_errno = ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                                       static_cast<ssize_t>(q.size())
                                   ? 0
                                   : errno;
                ::close(fd);
                return s;
            },
            c.uid);
        if (c.marked) {
            EXPECT_EQ(sent.mark_errno, c.uid ? EPERM : 0) << c.name;
        }
        // The lockdown drops what it does not let through as it is sent.
        EXPECT_EQ(sent.send_errno, c.arrives ? 0 : EPERM) << c.name;
        send_marker(c.port);
        const auto& asked = c.port == 53 ? *names_ : *other_port_;
        EXPECT_EQ(asked.queries(c.name), c.arrives ? 1 : 0) << c.name;
    }
}

TEST_F(LookupsUnderLockdown, AnotherAccountsLookupThroughOurResolverNeverArrives) {
    // Our resolver tries to mark its sockets whoever runs it.
    auto found = look_up("other-account.test", {at(NAME_SERVER, 53)}, qirv::testing::NOBODY);
    ASSERT_FALSE(found);
    // Every send failed: no name server answered.
    EXPECT_EQ(found.error().kind, LookupFailure::NoAnswer) << found.error().text();
    send_marker(53);
    EXPECT_EQ(names_->queries("other-account.test"), 0);

    // Root's from the same namespace is answered.
    EXPECT_TRUE(look_up("vpn.test", {at(NAME_SERVER, 53)}));
}

// resolv.conf names a stub on 127.0.0.53 whose upstream is the name server:
// the stub's own queries are dropped, ours past it to the upstream it
// publishes are answered.
TEST_F(LookupsUnderLockdown, ALocalStubIsPassedByAskingTheUpstreamItPublishes) {
    const std::string dir = "/tmp/qirv-lookups-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/resolv.conf") << "nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch lan\n";
    std::ofstream(dir + "/upstream.conf") << "# managed by the stub\nnameserver " << NAME_SERVER << "\nsearch lan\n";
    const std::string pidfile = dir + "/dnsmasq.pid";
    // dnsmasq as the stub: root, in the foreground, forwarding every query.
    const pid_t stub = nn::start(client_.exec({nn::find_program("dnsmasq"), "--keep-in-foreground", "--no-resolv",
                                               "--no-hosts", "--bind-interfaces", "--listen-address=127.0.0.53",
                                               "--port=53", "--user=root", "--pid-file=" + pidfile,
                                               "--server=" + std::string(NAME_SERVER), "--cache-size=0"}),
                                 dir + "/dnsmasq.log");
    ASSERT_GT(stub, 0);
    struct Stop {
        pid_t pid;
        std::string dir;
        ~Stop() {
            nn::stop(pid);
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } stop{stub, dir};
    std::error_code ec;

    // dnsmasq writes its pid file once it listens.
    ASSERT_TRUE(qirv::testing::eventually([&] { return std::filesystem::file_size(pidfile, ec) > 0; }, 10ms))
        << "the stub did not start";

    // Its upstream query is dropped.
    auto through_stub = look_up("stub.test", {at("127.0.0.53", 53)});
    EXPECT_FALSE(through_stub);
    send_marker(53);
    EXPECT_EQ(names_->queries("stub.test"), 0);

    const auto past = name_servers_past_stub_files(dir + "/resolv.conf", dir + "/upstream.conf");
    ASSERT_EQ(past.size(), 1u);
    EXPECT_EQ(past[0].to_string(), NAME_SERVER);
    auto found = look_up("stub.test", {{past[0], 53, 0}});
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ((*found)[0].ip.to_string(), ANSWER);
    EXPECT_GT(names_->queries("stub.test"), 0);
}

}  // namespace
}  // namespace qirv::vpn::in_process
