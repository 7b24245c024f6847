// The packet loop over a real TUN device inside a namespace of the test's
// own, with the fake session: packets the kernel routes into the device leave
// as datagrams to a UDP peer on the namespace's loopback, and datagrams from
// the peer come out of the device as packets to a local socket.

#include "tunnel_netns.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "text/base64.h"
#include "vpn/in_process/fakes.h"
#include "vpn/in_process/tunnel.h"


namespace qirv::vpn::in_process {
namespace {

using namespace std::chrono_literals;
namespace netns = qirv::testing::netns;
using testing::FakeSession;
using testing::SessionScript;
using Socket = testing::UdpEnd;

// An IPv4 UDP packet (header checksum set, UDP checksum left out).
std::string udp_packet(std::array<std::uint8_t, 4> src, std::uint16_t sport, std::array<std::uint8_t, 4> dst,
                       std::uint16_t dport, std::string_view payload) {
    const std::size_t total = 20 + 8 + payload.size();
    std::string p(total, '\0');
    auto u8 = [&](std::size_t at, unsigned v) { p[at] = static_cast<char>(v & 0xff); };
    auto u16 = [&](std::size_t at, unsigned v) { u8(at, v >> 8), u8(at + 1, v); };
    u8(0, 0x45);
    u16(2, static_cast<unsigned>(total));
    u16(6, 0x4000);  // don't fragment
    u8(8, 64);
    u8(9, 17);
    for (int i = 0; i < 4; ++i) u8(12 + i, src[i]), u8(16 + i, dst[i]);
    std::uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += (std::uint8_t(p[i]) << 8) | std::uint8_t(p[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    u16(10, ~sum & 0xffff);
    u16(20, sport);
    u16(22, dport);
    u16(24, static_cast<unsigned>(8 + payload.size()));
    p.replace(28, payload.size(), payload);
    return p;
}

TEST(TunnelLoopNetns, PacketsCrossBetweenTheDeviceAndThePeer) {
    QIRV_REQUIRE_TUN_NETNS();
    netns::Namespace ns("tl");
    ASSERT_TRUE(ns.ok());
    ASSERT_TRUE(ns.enter());

    ::testing::internal::CaptureStderr();
    std::string log;
    {
        rt::Runtime rt{2};
        rt.start();
        Socket peer("127.0.0.1");
        auto script = std::make_shared<SessionScript>();

        WgConfig config;
        config.private_key = text::base64_encode(std::string(32, 'a'));
        config.peer.public_key = text::base64_encode(std::string(32, 'b'));
        config.peer.endpoint = *text::parse_socket_address("127.0.0.1:" + std::to_string(peer.address().port));
        config.addresses = {"10.9.0.2/24"};
        config.mtu = 1400;

        TunnelSteps steps;
        steps.create_device = platform::create_tun_device;
        steps.create_wireguard = [&](const wireguard::TunnelConfig&) { return std::make_unique<FakeSession>(script); };
        std::string routed;
        steps.install_routes = [&](const RoutingRequest& r) {
            const std::string name = r.tun_name;
            routed = name;
            RoutingOutcome out;
            if (ns.ip({"route", "add", "10.9.0.0/24", "dev", name}) != 0) return out;
            out.undo = UndoAction([&ns, name] { ns.ip({"route", "del", "10.9.0.0/24", "dev", name}); });
            return out;
        };
        auto t = start_wireguard_tunnel(config, {}, rt.executor(), steps);
        ASSERT_TRUE(t) << t.error().message;
        ASSERT_FALSE(routed.empty());
        ASSERT_EQ(t->cleanup.size(), 1u);
        const std::string device_name = routed;

        auto rx = std::make_shared<std::atomic<std::uint64_t>>(0);
        auto tx = std::make_shared<std::atomic<std::uint64_t>>(0);
        auto [stop_tx, stop_rx] = rt::oneshot<void>();
        auto task = rt::spawn(rt.executor(), run_tunnel_loop(std::move(t->device), t->endpoint, t->wg, t->socket,
                                                             t->mtu, rx, tx, std::move(stop_rx)));
        ASSERT_EQ(peer.receive(), "HS");

        // Out: a datagram to a tunnel address enters the device, leaves as "E" + the packet.
        Socket local("10.9.0.2");
        local.send_to("hello-out", asio::ip::udp::endpoint(asio::ip::make_address("10.9.0.1"), 7777));
        std::optional<std::string> out;
        for (int i = 0; i < 10 && !(out && out->ends_with("hello-out")); ++i) out = peer.receive();
        ASSERT_TRUE(out && out->ends_with("hello-out"));
        EXPECT_EQ((*out)[0], 'E');
        EXPECT_EQ(std::uint8_t((*out)[1]), 0x45);
        EXPECT_EQ(out->substr(1 + 16, 4), std::string("\x0a\x09\x00\x01", 4));  // destination 10.9.0.1

        // A burst leaves whole and in order, whatever the loop sends together:
        // equal sizes, a shorter one among them, then longer ones again.
        const std::size_t sizes[] = {600, 600, 600, 90, 600, 600, 1200, 1200, 40, 40, 1300, 600};
        for (int round = 0; round < 3; ++round)
            for (std::size_t i = 0; i < std::size(sizes); ++i)
                local.send_to(std::string(sizes[i], char('a' + (round * 12 + i) % 26)),
                              asio::ip::udp::endpoint(asio::ip::make_address("10.9.0.1"), 7777));
        for (int round = 0; round < 3; ++round)
            for (std::size_t i = 0; i < std::size(sizes); ++i) {
                auto got = peer.receive();
                ASSERT_TRUE(got) << "datagram " << round * 12 + i << " missing";
                EXPECT_EQ(got->size(), 1 + 28 + sizes[i]);
                EXPECT_TRUE(got->ends_with(std::string(sizes[i], char('a' + (round * 12 + i) % 26))));
            }

        // In: "D" + a packet for 10.9.0.2 comes out of the device to the local socket.
        Socket inner("10.9.0.2", 8888);
        const std::string datagram = "D" + udp_packet({10, 9, 0, 1}, 7777, {10, 9, 0, 2}, 8888, "hello-in");
        peer.reply(datagram);
        EXPECT_EQ(inner.receive(), "hello-in");
        EXPECT_EQ(*rx, datagram.size());

        // A burst from the peer, more than the loop takes from the socket in
        // one go, comes out of the device whole and in order.
        std::uint64_t burst_bytes = 0;
        for (int i = 0; i < 100; ++i) {
            const std::string d = "D" + udp_packet({10, 9, 0, 1}, 7777, {10, 9, 0, 2}, 8888,
                                                   std::string(20 + i * 13, char('A' + i % 26)) + std::to_string(i));
            burst_bytes += d.size();
            peer.reply(d);
        }
        for (int i = 0; i < 100; ++i) {
            auto got = inner.receive();
            ASSERT_TRUE(got) << "packet " << i << " missing";
            EXPECT_EQ(*got, std::string(20 + i * 13, char('A' + i % 26)) + std::to_string(i));
        }
        EXPECT_EQ(*rx, datagram.size() + burst_bytes);
        EXPECT_GE(*tx, 2 + out->size());

        // A dropped stop sender ends the loop, which closes the device.
        { auto dropped = std::move(stop_tx); }
        EXPECT_TRUE(task.wait_for(5s));
        t->cleanup[0].run();
        t->socket.reset();
        t->wg.reset();
        EXPECT_NE(ns.ip({"link", "show", device_name}), 0);
    }
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("VPN: TUN device 'tun0' addr=10.9.0.2 mtu=1400"), std::string::npos) << log;
    EXPECT_NE(log.find("VPN: tunnel loop stopping"), std::string::npos) << log;
}

}  // namespace
}  // namespace qirv::vpn::in_process
