// The packet loop over a real TUN device inside a namespace of the test's
// own, with the fake session: packets the kernel routes into the device leave
// as datagrams to a UDP peer on the namespace's loopback, and datagrams from
// the peer come out of the device as packets to a local socket.

#include "tunnel_netns.h"

#include "hang_guard.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "text/base64.h"
#include "vpn/in_process/fakes.h"
#include "vpn/in_process/wireguard_loop/tunnel.h"
#include "wireguard/crypto.h"
#include "wireguard/messages.h"
#include "wireguard/tunnel.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <thread>


namespace qirv::vpn::in_process {
namespace {

using namespace std::chrono_literals;
using qirv::testing::eventually;
using qirv::testing::HANG_GUARD;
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

        WireGuardSystem system;
        system.create_device = platform::create_tun_device;
        system.create_wireguard = [&](const wireguard::TunnelConfig&) { return std::make_unique<FakeSession>(script); };
        std::string routed;
        system.install_routes = [&](const RoutingRequest& r) {
            const std::string name = r.tun_name;
            routed = name;
            RoutingOutcome out;
            if (ns.ip({"route", "add", "10.9.0.0/24", "dev", name}) != 0) return out;
            out.undo = UndoAction([&ns, name] { ns.ip({"route", "del", "10.9.0.0/24", "dev", name}); });
            return out;
        };
        auto t = start_wireguard_tunnel(config, {}, rt.executor(), system);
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
        EXPECT_TRUE(task.wait_for(HANG_GUARD));
        t->cleanup[0].run();
        t->socket.reset();
        t->wg.reset();
        EXPECT_NE(ns.ip({"link", "show", device_name}), 0);
    }
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("VPN: TUN device 'tun0' addr=10.9.0.2 mtu=1400"), std::string::npos) << log;
    EXPECT_NE(log.find("VPN: tunnel loop stopping"), std::string::npos) << log;
}

// ---- many flows at once, and a stop under load ----

// A blocking UDP socket with large buffers, for bulk traffic.
class BulkSocket {
public:
    BulkSocket(const char* ip, std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        const int size = 8 << 20;
        (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        (void)::setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
        const timeval guard{std::chrono::seconds(HANG_GUARD).count(), 0};
        (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        sockaddr_in a = to_sockaddr(ip, port);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~BulkSocket() { ::close(fd_); }
    BulkSocket(const BulkSocket&) = delete;
    BulkSocket& operator=(const BulkSocket&) = delete;

    bool ok() const { return ok_; }
    std::uint16_t port() const { return port_; }
    void send_to(std::string_view data, const sockaddr_in& to) {
        (void)::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // Datagrams of `segment` bytes back to back (the last may be shorter) in
    // one send, as a fast peer sends them; false when the system refuses.
    bool send_segments(std::string_view data, std::uint16_t segment, const sockaddr_in& to) {
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof segment)] = {};
        iovec iov{const_cast<char*>(data.data()), data.size()};
        msghdr msg{};
        msg.msg_name = const_cast<sockaddr_in*>(&to);
        msg.msg_namelen = sizeof to;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof segment);
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
        return ::sendmsg(fd_, &msg, 0) == static_cast<ssize_t>(data.size());
    }
    // One datagram, or nothing within HANG_GUARD.
    std::optional<std::string> receive() {
        std::string buf(2048, '\0');
        const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n < 0) return std::nullopt;
        buf.resize(std::size_t(n));
        return buf;
    }
    static sockaddr_in to_sockaddr(const char* ip, std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, ip, &a.sin_addr);
        return a;
    }

private:
    int fd_;
    bool ok_ = false;
    std::uint16_t port_ = 0;
};

// The loop over a real device with the fake session, as above, its peer on
// the namespace's loopback; the device routes 10.9.0.0/24.
class LoopUnderLoad : public ::testing::Test {
protected:
    void SetUp() override {
        QIRV_REQUIRE_TUN_NETNS();
        ns_.emplace("tb");
        ASSERT_TRUE(ns_->ok());
        ASSERT_TRUE(ns_->enter());
        // No IPv6 on the new device: its router solicitation, sent at a
        // random moment, would be counted with the flows' bytes.
        if (std::FILE* f = std::fopen("/proc/sys/net/ipv6/conf/default/disable_ipv6", "w")) {
            std::fputs("1", f);
            std::fclose(f);
        }
        rt_.emplace(4);
        rt_->start();
        peer_.emplace("127.0.0.1", 0);
        ASSERT_TRUE(peer_->ok());
        WgConfig config;
        config.private_key = text::base64_encode(std::string(32, 'a'));
        config.peer.public_key = text::base64_encode(std::string(32, 'b'));
        config.peer.endpoint = *text::parse_socket_address("127.0.0.1:" + std::to_string(peer_->port()));
        config.addresses = {"10.9.0.2/24"};
        config.mtu = 1400;
        WireGuardSystem system;
        system.create_device = platform::create_tun_device;
        auto script = std::make_shared<SessionScript>();
        system.create_wireguard = [script](const wireguard::TunnelConfig&) {
            return std::make_unique<FakeSession>(script);
        };
        system.install_routes = [this](const RoutingRequest& r) {
            ns_->ip({"route", "add", "10.9.0.0/24", "dev", r.tun_name});
            return RoutingOutcome{};
        };
        auto t = start_wireguard_tunnel(config, {}, rt_->executor(), system);
        ASSERT_TRUE(t) << t.error().message;
        tunnel_.emplace(std::move(*t));
        auto [stop_tx, stop_rx] = rt::oneshot<void>();
        stop_.emplace(std::move(stop_tx));
        task_.emplace(rt::spawn(rt_->executor(), run_tunnel_loop(std::move(tunnel_->device), tunnel_->endpoint,
                                                                  tunnel_->wg, tunnel_->socket, tunnel_->mtu, rx_,
                                                                  tx_, std::move(stop_rx))));
        ASSERT_EQ(peer_->receive(), "HS");
        // Counted once its send returned, which may come after it arrived.
        ASSERT_TRUE(eventually([&] { return *tx_ == 2; }, 1ms)) << *tx_;
        // The loop's socket, where the peer's datagrams go.
        loop_address_ = BulkSocket::to_sockaddr("127.0.0.1", tunnel_->socket->local_endpoint().port());
    }

    void TearDown() override {
        if (task_) {
            (void)stop_->send();
            EXPECT_TRUE(task_->wait_for(HANG_GUARD));
        }
        task_.reset();
        tunnel_.reset();
        rt_.reset();
    }

    std::optional<netns::Namespace> ns_;
    std::optional<rt::Runtime> rt_;
    std::optional<BulkSocket> peer_;
    std::optional<WgTunnel> tunnel_;
    ByteCounter rx_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    ByteCounter tx_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::optional<rt::OneshotSender<void>> stop_;
    std::optional<rt::JoinHandle<void>> task_;
    sockaddr_in loop_address_{};
};

// The payload of packet `seq` of flow `flow`: small and large mixed, its
// bytes telling flow and position apart.
std::string flow_payload(int flow, int seq) {
    static constexpr std::size_t SIZES[] = {1, 1340, 64, 900, 1340, 1340, 17, 1200, 300, 1340, 1340, 1340};
    const std::size_t size = SIZES[std::size_t(seq + flow) % std::size(SIZES)] + 8;
    std::string p(size, '\0');
    std::memcpy(p.data(), &flow, 4);
    std::memcpy(p.data() + 4, &seq, 4);
    for (std::size_t i = 8; i < size; ++i) p[i] = char((flow * 31 + seq * 7 + int(i)) & 0xff);
    return p;
}

// Flow and sequence of a payload.
std::pair<int, int> flow_of(std::string_view payload) {
    int flow = -1, seq = -1;
    if (payload.size() >= 8) {
        std::memcpy(&flow, payload.data(), 4);
        std::memcpy(&seq, payload.data() + 4, 4);
    }
    return {flow, seq};
}

TEST_F(LoopUnderLoad, ManyFlowsOfSmallAndLargePacketsKeepTheirBytesAndOrderBothWays) {
    constexpr int FLOWS = 6, PACKETS = 400, WINDOW = 16;
    // What each side has taken so far, per flow: senders keep at most WINDOW
    // packets of a flow under way, so that no queue on the way overflows.
    std::array<std::atomic<int>, FLOWS> out_seen{}, in_seen{};
    // Set by a side that saw nothing more within HANG_GUARD: its senders stop.
    std::atomic<bool> out_gave_up{false};
    std::array<std::atomic<bool>, FLOWS> in_gave_up{};
    std::array<std::string, FLOWS> out_fault, in_fault;
    std::atomic<std::uint64_t> peer_sent_bytes{0}, peer_received_bytes{0};
    const std::uint64_t tx_before = *tx_, rx_before = *rx_;

    std::vector<std::unique_ptr<BulkSocket>> locals, inners;
    for (int f = 0; f < FLOWS; ++f) {
        locals.push_back(std::make_unique<BulkSocket>("10.9.0.2", 0));
        inners.push_back(std::make_unique<BulkSocket>("10.9.0.2", std::uint16_t(9000 + f)));
        ASSERT_TRUE(locals.back()->ok() && inners.back()->ok());
    }
    auto window_open = [&](const std::atomic<int>& seen, int seq) {
        (void)eventually([&] { return seq - seen.load() < WINDOW || out_gave_up; }, 1ms);
    };

    std::vector<std::thread> threads;
    // Out: each flow from its own socket, through the device, to the peer.
    for (int f = 0; f < FLOWS; ++f)
        threads.emplace_back([&, f] {
            const auto to = BulkSocket::to_sockaddr("10.9.0.1", std::uint16_t(7000 + f));
            for (int seq = 0; seq < PACKETS; ++seq) {
                window_open(out_seen[std::size_t(f)], seq);
                locals[std::size_t(f)]->send_to(flow_payload(f, seq), to);
            }
        });
    // In: the peer sends each flow's packets to its socket inside.
    threads.emplace_back([&] {
        std::array<int, FLOWS> next{};
        for (bool more = true; more;) {
            more = false;
            for (int f = 0; f < FLOWS; ++f) {
                int& seq = next[std::size_t(f)];
                if (seq == PACKETS || in_gave_up[std::size_t(f)]) continue;
                more = true;
                if (seq - in_seen[std::size_t(f)].load() >= WINDOW) continue;
                const std::string d = "D" + udp_packet({10, 9, 0, 1}, 7777, {10, 9, 0, 2}, std::uint16_t(9000 + f),
                                                       flow_payload(f, seq));
                peer_sent_bytes += d.size();
                peer_->send_to(d, loop_address_);
                ++seq;
            }
            std::this_thread::yield();
        }
    });
    // The peer takes what comes out: "E" + the packet, its UDP payload after 28 bytes.
    threads.emplace_back([&] {
        for (int total = 0; total < FLOWS * PACKETS;) {
            auto d = peer_->receive();
            if (!d) {
                out_gave_up = true;
                break;
            }
            peer_received_bytes += d->size();
            // Only the flows' packets: IPv4, UDP, to port 7000 + flow.
            if (d->size() < 29 || (*d)[0] != 'E' || (*d)[1] != 0x45 || (*d)[10] != 17) continue;
            const int flow = (std::uint8_t((*d)[23]) << 8 | std::uint8_t((*d)[24])) - 7000;
            if (flow < 0 || flow >= FLOWS) continue;
            const std::string_view payload = std::string_view(*d).substr(29);
            const int seq = flow_of(payload).second;
            auto& seen = out_seen[std::size_t(flow)];
            if (out_fault[std::size_t(flow)].empty() &&
                (seq != seen.load() || payload != flow_payload(flow, seq)))
                out_fault[std::size_t(flow)] = fmt::format("expected packet {}, got {} ({} bytes)", seen.load(),
                                                           seq, payload.size());
            ++seen;
            ++total;
        }
    });
    // Each flow's socket inside takes its packets from the device.
    for (int f = 0; f < FLOWS; ++f)
        threads.emplace_back([&, f] {
            auto& seen = in_seen[std::size_t(f)];
            while (seen.load() < PACKETS) {
                auto p = inners[std::size_t(f)]->receive();
                if (!p) {
                    in_gave_up[std::size_t(f)] = true;
                    break;
                }
                auto [flow, seq] = flow_of(*p);
                if (in_fault[std::size_t(f)].empty() && (flow != f || seq != seen.load() || *p != flow_payload(f, seq)))
                    in_fault[std::size_t(f)] = fmt::format("expected packet {}, got flow {} packet {} ({} bytes)",
                                                           seen.load(), flow, seq, p->size());
                ++seen;
            }
        });
    for (auto& t : threads) t.join();

    for (int f = 0; f < FLOWS; ++f) {
        EXPECT_EQ(out_seen[std::size_t(f)].load(), PACKETS) << "flow " << f << " out";
        EXPECT_EQ(in_seen[std::size_t(f)].load(), PACKETS) << "flow " << f << " in";
        EXPECT_EQ(out_fault[std::size_t(f)], "") << "flow " << f << " out";
        EXPECT_EQ(in_fault[std::size_t(f)], "") << "flow " << f << " in";
    }
    // Every datagram counted once: rx on arrival, tx once handed to the socket.
    // (What the kernel itself sends through the device counts too.)
    while (*tx_ - tx_before != peer_received_bytes)
        if (auto d = peer_->receive())
            peer_received_bytes += d->size();
        else
            break;
    EXPECT_EQ(*rx_ - rx_before, peer_sent_bytes.load());
    EXPECT_EQ(*tx_ - tx_before, peer_received_bytes.load());
}

// A peer that sends its datagrams together: the system hands them to the
// loop joined, and each must still come out of the device apart, whole and in
// order, counted once.
TEST_F(LoopUnderLoad, DatagramsSentTogetherComeOutApartAndInOrder) {
    constexpr int SENDS = 20, PER_SEND = 40;
    constexpr std::size_t PAYLOAD = 1200;
    BulkSocket inner("10.9.0.2", 9100);
    ASSERT_TRUE(inner.ok());
    const std::uint64_t rx_before = *rx_;
    std::uint64_t sent_bytes = 0;
    std::atomic<int> seen{0};
    std::atomic<bool> gave_up{false};
    auto payload = [&](int seq, std::size_t size) {
        std::string p = flow_payload(0, seq).substr(0, 8);
        p.resize(size, char('a' + seq % 26));
        return p;
    };
    std::thread peer([&] {
        for (int s = 0; s < SENDS; ++s) {
            std::string data;
            std::size_t segment = 0;
            for (int i = 0; i < PER_SEND; ++i) {
                const int seq = s * PER_SEND + i;
                // The last of each send shorter, as a segmented send allows.
                const std::string d = "D" + udp_packet({10, 9, 0, 1}, 7777, {10, 9, 0, 2}, 9100,
                                                       payload(seq, i + 1 == PER_SEND ? 100 : PAYLOAD));
                if (!segment) segment = d.size();
                data += d;
            }
            ASSERT_TRUE(peer_->send_segments(data, std::uint16_t(segment), loop_address_)) << std::strerror(errno);
            sent_bytes += data.size();
            // At most two sends under way: within what the device's queue holds.
            (void)eventually([&] { return seen >= (s - 1) * PER_SEND || gave_up; }, 1ms);
        }
    });
    std::string fault;
    while (seen < SENDS * PER_SEND) {
        auto p = inner.receive();
        if (!p) {
            gave_up = true;
            break;
        }
        const auto want = payload(seen, seen % PER_SEND + 1 == PER_SEND ? 100 : PAYLOAD);
        if (fault.empty() && *p != want)
            fault = fmt::format("packet {}: got {} bytes, packet {}", seen.load(), p->size(), flow_of(*p).second);
        ++seen;
    }
    peer.join();
    EXPECT_EQ(seen.load(), SENDS * PER_SEND);
    EXPECT_EQ(fault, "");
    EXPECT_EQ(*rx_ - rx_before, sent_bytes);
}

TEST_F(LoopUnderLoad, AStopWhileBatchesAreUnderWayEndsPromptly) {
    std::atomic<bool> flood{true};
    BulkSocket local("10.9.0.2", 0);
    ASSERT_TRUE(local.ok());
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        const auto to = BulkSocket::to_sockaddr("10.9.0.1", 7000);
        for (int seq = 0; flood; ++seq) local.send_to(flow_payload(0, seq), to);
    });
    threads.emplace_back([&] {
        for (int seq = 0; flood; ++seq)
            peer_->send_to("D" + udp_packet({10, 9, 0, 1}, 7777, {10, 9, 0, 2}, 9000, flow_payload(1, seq)),
                          loop_address_);
    });
    ASSERT_TRUE(qirv::testing::eventually([&] { return *tx_ > 2u && *rx_ > 0u; }));

    // Ends while both floods go on: a loop that waited for a pause in the
    // traffic would outlast the hang guard.
    (void)stop_->send();
    EXPECT_TRUE(task_->wait_for(qirv::testing::HANG_GUARD));
    flood = false;
    for (auto& t : threads) t.join();
    task_.reset();
}


// The loop with a real session against a peer the test drives with a session
// of its own: a data message longer than the loop holds for one (its packet
// longer than the device's MTU allows) is dropped whole, however many come
// at once, and what follows still arrives.
TEST(TunnelLoopNetns, DataMessagesLongerThanTheLoopHoldsAreDropped) {
    QIRV_REQUIRE_TUN_NETNS();
    netns::Namespace ns("tl");
    ASSERT_TRUE(ns.ok());
    ASSERT_TRUE(ns.enter());
    rt::Runtime rt(2);
    rt.start();
    BulkSocket peer("127.0.0.1", 0);
    ASSERT_TRUE(peer.ok());
    const wireguard::Key ours_key = [] { wireguard::Key k; k.fill(0x11); return k; }();
    const wireguard::Key peer_key = [] { wireguard::Key k; k.fill(0x22); return k; }();
    WgConfig config;
    config.private_key = text::base64_encode(std::string(ours_key.begin(), ours_key.end()));
    const auto peer_public = wireguard::public_key(peer_key);
    config.peer.public_key = text::base64_encode(std::string(peer_public.begin(), peer_public.end()));
    config.peer.endpoint = *text::parse_socket_address("127.0.0.1:" + std::to_string(peer.port()));
    config.addresses = {"10.9.0.2/24"};
    config.mtu = 1400;
    WireGuardSystem system;
    system.create_device = platform::create_tun_device;
    system.create_wireguard = [](const wireguard::TunnelConfig& c) { return wireguard::Tunnel::create(c); };
    system.install_routes = [&ns](const RoutingRequest& r) {
        ns.ip({"route", "add", "10.9.0.0/24", "dev", r.tun_name});
        return RoutingOutcome{};
    };
    auto t = start_wireguard_tunnel(config, {}, rt.executor(), system);
    ASSERT_TRUE(t) << t.error().message;
    BulkSocket inside("10.9.0.2", 9200);
    ASSERT_TRUE(inside.ok());
    auto [stop_tx, stop_rx] = rt::oneshot<void>();
    auto task = rt::spawn(rt.executor(), run_tunnel_loop(std::move(t->device), t->endpoint, t->wg, t->socket, t->mtu,
                                                         std::make_shared<std::atomic<std::uint64_t>>(0),
                                                         std::make_shared<std::atomic<std::uint64_t>>(0),
                                                         std::move(stop_rx)));
    // Stopped on every way out of the test.
    struct Stop {
        rt::OneshotSender<void>& tx;
        rt::JoinHandle<void>& task;
        ~Stop() {
            (void)tx.send();
            EXPECT_TRUE(task.wait_for(HANG_GUARD));
        }
    } stop{stop_tx, task};
    const auto loop_address = BulkSocket::to_sockaddr("127.0.0.1", t->socket->local_endpoint().port());

    wireguard::TunnelConfig peer_config;
    peer_config.private_key = peer_key;
    peer_config.peer_public_key = wireguard::public_key(ours_key);
    peer_config.local_index = 7;
    auto session = wireguard::Tunnel::create(peer_config);
    std::vector<std::uint8_t> buf(4096);
    using Kind = wireguard::Output::Kind;
    // Handshake: the loop's initiation, our response, then its first data
    // message (a keep-alive, or what the system sent meanwhile).
    bool confirmed = false;
    for (int i = 0; i < 50 && !confirmed; ++i) {
        auto d = peer.receive();
        if (!d) break;
        const auto o = session->decapsulate({reinterpret_cast<const std::uint8_t*>(d->data()), d->size()}, buf);
        if (o.kind == Kind::WriteToNetwork)
            peer.send_to({reinterpret_cast<const char*>(o.packet.data()), o.packet.size()}, loop_address);
        else if (o.kind != Kind::Err && std::uint8_t((*d)[0]) == wireguard::MESSAGE_DATA)
            confirmed = true;
    }
    ASSERT_TRUE(confirmed);

    auto seal = [&](std::string_view payload) {
        const std::string packet = udp_packet({10, 9, 0, 1}, 7777, {10, 9, 0, 2}, 9200, payload);
        const auto o = session->encapsulate({reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size()}, buf);
        EXPECT_EQ(o.kind, Kind::WriteToNetwork);
        return std::string(reinterpret_cast<const char*>(o.packet.data()), o.packet.size());
    };
    // 1540 bytes of packet: a message of 1584 bytes, past the 1564 the loop holds.
    const std::string too_long = std::string(1540 - 28, 'x');
    for (int i = 0; i < 300; ++i) peer.send_to(seal(too_long), loop_address);
    peer.send_to(seal("after"), loop_address);
    EXPECT_EQ(inside.receive(), "after");
}

}  // namespace
}  // namespace qirv::vpn::in_process
