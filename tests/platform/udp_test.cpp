#include "platform/udp.h"

#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <array>
#include <thread>

namespace qirv::platform {
namespace {

// A datagram to a closed loopback port draws an ICMP "port unreachable";
// afterwards a receive must find nothing to read, not a failure.
TEST(UdpSocket, AnUnreachablePortDoesNotFailTheNextReceive) {
    asio::io_context io;
    const auto loopback = asio::ip::make_address("127.0.0.1");
    asio::ip::udp::socket closed(io, asio::ip::udp::endpoint(loopback, 0));
    const auto closed_ep = closed.local_endpoint();
    closed.close();

    asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(loopback, 0));
    ASSERT_TRUE(ignore_port_unreachable(socket));
    socket.non_blocking(true);
    socket.send_to(asio::buffer(std::string_view("ping")), closed_ep);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    std::array<char, 16> buf;
    asio::ip::udp::endpoint from;
    std::error_code ec;
    socket.receive_from(asio::buffer(buf), from, 0, ec);
    EXPECT_EQ(ec, asio::error::would_block) << ec.message();
}

}  // namespace
}  // namespace qirv::platform
