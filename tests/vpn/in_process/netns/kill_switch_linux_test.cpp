// The nftables kill switch for real, inside two network namespaces this test
// creates: "client" (where the lockdown goes) and "peer" behind a veth pair,
// plus a second veth pair that stands in for the tunnel device. Nothing is
// applied to the host's own namespace.

#include "netns.h"
#include "platform/process.h"
#include "vpn/in_process/system/firewall.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <string>
#include <vector>

namespace qirv::vpn::in_process {
namespace {

using Strings = std::vector<std::string>;

class KillSwitchNetns : public ::testing::Test {
protected:
    void SetUp() override {
        std::string missing;
        if (::geteuid() != 0) missing = "root";
        for (const char* p : {"ip", "nft", "ping"})
            if (!platform::system_program(p)) missing += std::string(missing.empty() ? "" : ", ") + p;
        QIRV_REQUIRE_NETNS(missing.empty(), "needs " + missing);
        ip_ = *platform::system_program("ip");
        nft_ = *platform::system_program("nft");
        ping_ = *platform::system_program("ping");

        const auto id = std::to_string(::getpid());
        client = "qks" + id + "c";
        peer = "qks" + id + "p";
        tun = "qkt" + id + "a";
        lan_c = "qkl" + id + "a";
        const auto lan_p = "qkl" + id + "b", tun_p = "qkt" + id + "b";

        created_ = true;
        sh({"netns", "add", client});
        sh({"netns", "add", peer});
        sh({"link", "add", lan_c, "netns", client, "type", "veth", "peer", "name", lan_p, "netns", peer});
        sh({"link", "add", tun, "netns", client, "type", "veth", "peer", "name", tun_p, "netns", peer});
        for (const auto& [ns, dev] : {std::pair{client, lan_c}, {client, tun}, {peer, lan_p}, {peer, tun_p}}) {
            sh({"-n", ns, "link", "set", dev, "up"});
            sh({"-n", ns, "link", "set", "lo", "up"});
        }
        // The local network, with the peer as the default gateway.
        sh({"-n", client, "addr", "add", "10.231.0.1/24", "dev", lan_c});
        sh({"-n", peer, "addr", "add", "10.231.0.2/24", "dev", lan_p});
        sh({"-n", client, "route", "add", "default", "via", "10.231.0.2"});
        // Far addresses on the peer: the VPN server and one the lockdown must stop.
        sh({"-n", peer, "addr", "add", SERVER + "/32", "dev", "lo"});
        sh({"-n", peer, "addr", "add", FAR + "/32", "dev", "lo"});
        // The same over IPv6 (nodad: usable at once).
        sh({"-n", client, "addr", "add", "fd31::1/64", "dev", lan_c, "nodad"});
        sh({"-n", peer, "addr", "add", "fd31::2/64", "dev", lan_p, "nodad"});
        sh({"-n", client, "-6", "route", "add", "default", "via", "fd31::2"});
        sh({"-n", peer, "addr", "add", SERVER6 + "/128", "dev", "lo"});
        sh({"-n", peer, "addr", "add", FAR6 + "/128", "dev", "lo"});
        // The "tunnel": a public address reached only through the tunnel device.
        sh({"-n", client, "addr", "add", "100.64.0.1/30", "dev", tun});
        sh({"-n", peer, "addr", "add", "100.64.0.2/30", "dev", tun_p});
        sh({"-n", peer, "addr", "add", THROUGH_TUNNEL + "/32", "dev", "lo"});
        sh({"-n", client, "route", "add", THROUGH_TUNNEL + "/32", "via", "100.64.0.2", "dev", tun});

        runner_ = std::make_shared<testing::NetnsRunner>(client, ip_);
        ks = nft_kill_switch(runner_, nft_);
    }

    void TearDown() override {
        if (!created_) return;
        // Deleting the namespaces removes the devices and the table with them.
        (void)run(ip_, {"netns", "del", client});
        (void)run(ip_, {"netns", "del", peer});
    }

    static Result<platform::ProcessOutput> run(const std::filesystem::path& program, Strings args) {
        platform::ProcessCommand c;
        c.program = program;
        c.args = std::move(args);
        return platform::system_process_runner()->run(c);
    }

    void sh(Strings args) {
        auto r = run(ip_, args);
        ASSERT_TRUE(r) << r.error().message;
        ASSERT_EQ(r->exit_code, 0u) << "ip " << args[0] << " ...: " << r->stderr_bytes;
    }

    bool reachable(const std::string& address) {
        auto r = run(ip_, {"netns", "exec", client, ping_.string(), "-n", "-q", "-c", "1", "-W", "1", address});
        return r && r->exit_code == 0;
    }

    bool table_present() {
        auto r = runner_->run(platform::ProcessCommand{nft_, {"list", "tables"}, std::nullopt});
        return r && r->stdout_bytes.find(std::string(KILL_SWITCH_NFT_TABLE)) != std::string::npos;
    }

    KillSwitchTarget target() {
        KillSwitchTarget t;
        t.server_ips = {text::parse_ip(SERVER).value(), text::parse_ip(SERVER6).value()};
        t.tunnel_interface = tun;
        return t;
    }

    const std::string SERVER = "203.0.113.5";
    const std::string FAR = "198.51.100.20";
    const std::string THROUGH_TUNNEL = "198.51.100.30";
    const std::string SERVER6 = "2001:db8::5";
    const std::string FAR6 = "2001:db8::20";

    std::string client, peer, tun, lan_c;
    std::shared_ptr<KillSwitch> ks;

    // A datagram to `to` from a socket in the client namespace bound to
    // `from` and to the device `dev`: 0, or the errno of the send.
    int send_bound(const std::string& from, const std::string& dev, const std::string& to) {
        int result = -1;
        std::thread([&] {
            const int ns = ::open(("/var/run/netns/" + client).c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
            ::close(ns);
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            ::inet_pton(AF_INET, from.c_str(), &a.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev.c_str(), static_cast<socklen_t>(dev.size())) != 0) {
                ::close(fd);
                return;
            }
            sockaddr_in b{};
            b.sin_family = AF_INET;
            b.sin_port = htons(9);
            ::inet_pton(AF_INET, to.c_str(), &b.sin_addr);
            result = ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&b), sizeof b) == 1 ? 0 : errno;
            ::close(fd);
        }).join();
        return result;
    }

private:
    bool created_ = false;
    std::filesystem::path ip_, nft_, ping_;
    std::shared_ptr<testing::NetnsRunner> runner_;
};

TEST_F(KillSwitchNetns, BlocksOtherAddressesAndPassesLoopbackLanServerAndTunnel) {
    // The set-up works before the lockdown.
    ASSERT_TRUE(reachable(FAR));
    ASSERT_TRUE(reachable(FAR6));

    auto lift = ks->engage(target());
    ASSERT_TRUE(lift);
    ASSERT_TRUE(table_present());

    EXPECT_TRUE(reachable("127.0.0.1"));
    EXPECT_TRUE(reachable("10.231.0.2"));
    EXPECT_TRUE(reachable(SERVER));
    EXPECT_TRUE(reachable(THROUGH_TUNNEL));
    EXPECT_FALSE(reachable(FAR));
    EXPECT_TRUE(reachable("::1"));
    EXPECT_TRUE(reachable(SERVER6));
    EXPECT_FALSE(reachable(FAR6));

    lift->run();
    EXPECT_FALSE(table_present());
    EXPECT_TRUE(reachable(FAR));
    EXPECT_TRUE(reachable(FAR6));
}

TEST_F(KillSwitchNetns, EngagingTwiceKeepsOneTableAndLiftingTwiceIsHarmless) {
    ASSERT_TRUE(ks->engage(target()));
    auto second = ks->engage(target());
    ASSERT_TRUE(second);
    auto r = run(*platform::system_program("ip"),
                 {"netns", "exec", client, platform::system_program("nft")->string(), "list", "ruleset"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_bytes.find("table inet qirvvpn_killswitch"),
              r->stdout_bytes.rfind("table inet qirvvpn_killswitch"));
    EXPECT_FALSE(reachable(FAR));

    second->run();
    ks->lift();  // nothing left to lift
    EXPECT_FALSE(table_present());
    EXPECT_TRUE(reachable(FAR));
}

TEST_F(KillSwitchNetns, TheTunnelsAddressAloneDoesNotPassOnAnotherDevice) {
    KillSwitchTarget t = target();
    t.tunnel_address = text::parse_ip("100.64.0.1").value();
    // Without the lockdown a program may send with the tunnel's address
    // through the physical device.
    ASSERT_EQ(send_bound("100.64.0.1", lan_c, FAR), 0);
    auto lift = ks->engage(t);
    ASSERT_TRUE(lift);
    EXPECT_EQ(send_bound("100.64.0.1", lan_c, FAR), EPERM);
    // Through the tunnel device it passes.
    EXPECT_EQ(send_bound("100.64.0.1", tun, THROUGH_TUNNEL), 0);
    lift->run();
}

TEST_F(KillSwitchNetns, LockdownOutlastsItsOwnerUntilALiftWithoutGuard) {
    {
        auto lift = ks->engage(target());
        ASSERT_TRUE(lift);
        // Dropped unrun, as when the program ends without a disconnect.
    }
    EXPECT_TRUE(table_present());
    EXPECT_FALSE(reachable(FAR));
    ks->lift();
    EXPECT_FALSE(table_present());
    EXPECT_TRUE(reachable(FAR));
}

}  // namespace
}  // namespace qirv::vpn::in_process
