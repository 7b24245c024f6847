#include "platform/udp.h"

#include "hang_guard.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#ifdef __linux__
#include <unistd.h>
#endif
#include <utility>
#include <vector>

namespace qirv::platform {
namespace {

using namespace std::chrono_literals;
using qirv::testing::eventually;
const auto LOOPBACK = asio::ip::make_address("127.0.0.1");

TEST(UdpSocket, SendsAndReceivesWithoutWaiting) {
    asio::io_context io;
    auto a = UdpSocket::bind(io.get_executor(), {LOOPBACK, 0});
    auto b = UdpSocket::bind(io.get_executor(), {LOOPBACK, 0});
    ASSERT_TRUE(a && b);
    std::array<std::uint8_t, 16> buf;
    asio::ip::udp::endpoint from;
    auto none = (*b)->try_receive_from(buf, from);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    const std::array<std::uint8_t, 4> ping = {'p', 'i', 'n', 'g'};
    auto sent = (*a)->try_send_to(ping, (*b)->local_endpoint());
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, std::optional<std::size_t>(4));
    // Waiting for readiness takes nothing from the socket.
    asio::co_spawn(io, (*b)->wait_readable(), asio::detached);
    io.run();
    auto got = (*b)->try_receive_from(buf, from);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->size, 4u);
    EXPECT_FALSE((*got)->truncated);
    EXPECT_EQ(from, (*a)->local_endpoint());
}

// Datagrams sent together arrive as the separate datagrams they were, in
// order, the last one shorter; several are taken by one receive.
TEST(UdpSocket, SegmentsSentTogetherArriveApartAndAreReceivedTogether) {
    asio::io_context io;
    auto a = UdpSocket::bind(io.get_executor(), {LOOPBACK, 0});
    auto b = UdpSocket::bind(io.get_executor(), {LOOPBACK, 0});
    ASSERT_TRUE(a && b);
    std::vector<std::uint8_t> data;
    for (int i = 0; i < 5 * 1000 + 123; ++i) data.push_back(static_cast<std::uint8_t>(i / 1000 + 'a'));
    auto sent = (*a)->try_send_segments(data, 1000, (*b)->local_endpoint());
    ASSERT_TRUE(sent) << sent.error().message;
    ASSERT_EQ(*sent, data.size());
    // A single datagram goes alone.
    ASSERT_TRUE((*a)->try_send_segments(std::span(data).first(10), 1000, (*b)->local_endpoint()));

    std::vector<std::uint8_t> bufs(8 * 1500);
    std::array<UdpSocket::Slot, 8> slots;
    for (std::size_t i = 0; i < slots.size(); ++i) slots[i].buf = std::span(bufs).subspan(i * 1500, 1500);
    std::vector<std::pair<std::size_t, std::uint8_t>> got;
    EXPECT_TRUE(eventually(
        [&] {
            auto n = (*b)->try_receive_many(slots);
            EXPECT_TRUE(n) << n.error().message;
            for (std::size_t i = 0; n && i < *n; ++i) {
                got.emplace_back(slots[i].got.size, slots[i].buf[0]);
                EXPECT_EQ(slots[i].from, (*a)->local_endpoint());
                EXPECT_FALSE(slots[i].got.truncated);
            }
            return !n || got.size() >= 7;
        },
        5ms));
    const std::vector<std::pair<std::size_t, std::uint8_t>> want = {
        {1000, 'a'}, {1000, 'b'}, {1000, 'c'}, {1000, 'd'}, {1000, 'e'}, {123, 'f'}, {10, 'a'}};
    EXPECT_EQ(got, want);
    auto none = (*b)->try_receive_many(slots);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
}

#ifdef __linux__
// A burst from a fast peer, taken only after it has all arrived: the
// system's default room (about 200 KiB) would keep a seventh of it.
TEST(UdpSocket, ABurstLargerThanTheDefaultRoomIsKept) {
    // Past the system's cap only with the daemon's privilege.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    asio::io_context io;
    auto a = UdpSocket::bind(io.get_executor(), {LOOPBACK, 0});
    auto b = UdpSocket::bind(io.get_executor(), {LOOPBACK, 0});
    ASSERT_TRUE(a && b);
    constexpr std::size_t BURST = 1500, SIZE = 1400;
    std::vector<std::uint8_t> data(SIZE, 'x');
    for (std::size_t i = 0; i < BURST; ++i) {
        auto sent = (*a)->try_send_to(data, (*b)->local_endpoint());
        ASSERT_TRUE(sent && *sent) << i;
    }
    // A mark after the burst: once it is in, so is all of the burst that was kept.
    const std::array<std::uint8_t, 1> mark = {'m'};
    ASSERT_TRUE((*a)->try_send_to(mark, (*b)->local_endpoint()));
    std::vector<std::uint8_t> bufs(32 * 1500);
    std::array<UdpSocket::Slot, 32> slots;
    for (std::size_t i = 0; i < slots.size(); ++i) slots[i].buf = std::span(bufs).subspan(i * 1500, 1500);
    std::size_t got = 0;
    bool marked = false;
    EXPECT_TRUE(eventually(
        [&] {
            auto n = (*b)->try_receive_many(slots);
            EXPECT_TRUE(n) << n.error().message;
            for (std::size_t i = 0; n && i < *n; ++i) {
                if (slots[i].got.size == mark.size())
                    marked = true;
                else
                    ++got;
            }
            return !n || marked;
        },
        5ms))
        << "the mark never came";
    EXPECT_EQ(got, BURST);
}
#endif

#ifdef __linux__
// Asked to, the system hands datagrams sent together over in one receive,
// saying where they part; a datagram sent alone comes as one, and a buffer
// too small for the joined ones says it was cut.
TEST(UdpSocket, DatagramsSentTogetherCanBeReceivedJoined) {
    asio::io_context io;
    auto a = UdpSocket::bind(io.get_executor(), {LOOPBACK, 0});
    auto b = UdpSocket::bind(io.get_executor(), {LOOPBACK, 0});
    ASSERT_TRUE(a && b);
    ASSERT_TRUE((*b)->receive_segments());
    std::vector<std::uint8_t> data;
    for (int i = 0; i < 5 * 1000 + 123; ++i) data.push_back(static_cast<std::uint8_t>(i / 1000 + 'a'));
    const auto to = (*b)->local_endpoint();
    for (int i = 0; i < 2; ++i) ASSERT_EQ((*a)->try_send_segments(data, 1000, to).value_or(0), data.size());
    ASSERT_TRUE((*a)->try_send_segments(std::span(data).first(10), 1000, to));

    std::vector<std::uint8_t> bufs(2 * UdpSocket::RECEIVE_SEGMENTS_BYTES);
    std::array<UdpSocket::Slot, 2> slots;
    for (std::size_t i = 0; i < slots.size(); ++i)
        slots[i].buf =
            std::span(bufs).subspan(i * UdpSocket::RECEIVE_SEGMENTS_BYTES, UdpSocket::RECEIVE_SEGMENTS_BYTES);
    std::vector<std::pair<std::size_t, std::size_t>> got;  // size, segment
    std::array<std::uint8_t, 2048> small;
    asio::ip::udp::endpoint from;
    EXPECT_TRUE(eventually(
        [&] {
            if (got.empty()) {
                // One slot: the second send is for the small buffer.
                auto n = (*b)->try_receive_many(std::span(slots).first(1));
                EXPECT_TRUE(n) << n.error().message;
                if (!n) return true;
                for (std::size_t i = 0; i < *n; ++i) {
                    got.emplace_back(slots[i].got.size, slots[i].got.segment);
                    EXPECT_EQ(slots[i].from, (*a)->local_endpoint());
                    EXPECT_FALSE(slots[i].got.truncated);
                    EXPECT_TRUE(std::equal(data.begin(), data.end(), slots[i].buf.begin()));
                }
            } else {
                auto r = (*b)->try_receive_from(small, from);
                EXPECT_TRUE(r) << r.error().message;
                if (!r) return true;
                if (*r) got.emplace_back((*r)->size, (*r)->segment);
                if (*r && (*r)->size > 10) {
                    EXPECT_TRUE((*r)->truncated);
                }
            }
            return got.size() >= 3;
        },
        5ms));
    // The second joined send into a small buffer: cut to it.
    const std::vector<std::pair<std::size_t, std::size_t>> want = {
        {data.size(), 1000}, {small.size(), 1000}, {10, 0}};
    EXPECT_EQ(got, want);
}
#endif

TEST(UdpSocket, BindFailuresNameTheStep) {
    asio::io_context io;
    auto a = UdpSocket::bind(io.get_executor(), {LOOPBACK, 0});
    ASSERT_TRUE(a);
    auto b = UdpSocket::bind(io.get_executor(), (*a)->local_endpoint());
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message.rfind("udp bind: ", 0), 0u) << b.error().message;
}

// A datagram to a closed loopback port draws an ICMP "port unreachable";
// afterwards a receive must find nothing to read, not a failure (Windows
// would report the ICMP message there; wine does not show it).
TEST(UdpSocket, AnUnreachablePortDoesNotFailTheNextReceive) {
    asio::io_context io;
    auto closed = UdpSocket::bind(io.get_executor(), {LOOPBACK, 0});
    ASSERT_TRUE(closed);
    const auto closed_ep = (*closed)->local_endpoint();
    closed->reset();

    auto socket = UdpSocket::bind(io.get_executor(), {LOOPBACK, 0});
    ASSERT_TRUE(socket);
    const std::array<std::uint8_t, 4> ping = {'p', 'i', 'n', 'g'};
    ASSERT_TRUE((*socket)->try_send_to(ping, closed_ep));
    // Sent after the ping, a datagram to itself comes after the refusal the
    // ping draws; no receive on the way to it may fail.
    const std::array<std::uint8_t, 4> mark = {'m', 'a', 'r', 'k'};
    ASSERT_TRUE((*socket)->try_send_to(mark, (*socket)->local_endpoint()));
    std::array<std::uint8_t, 16> buf;
    asio::ip::udp::endpoint from;
    std::size_t got = 0;
    ASSERT_TRUE(eventually(
        [&] {
            auto r = (*socket)->try_receive_from(buf, from);
            EXPECT_TRUE(r) << r.error().message;
            if (r && *r) got = (*r)->size;
            return !r || *r;
        },
        1ms));
    EXPECT_EQ(got, mark.size());
    EXPECT_EQ(from, (*socket)->local_endpoint());
    auto r = (*socket)->try_receive_from(buf, from);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(*r);
}

}  // namespace
}  // namespace qirv::platform
