// Our client against a real ss-server on loopback, for every method: a TCP
// echo behind it (bulk data both ways, half-close, a remote that speaks
// first) and a UDP echo.

#include "hang_guard.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "shadowsocks/client.h"
#include "shadowsocks/ss_server.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <gtest/gtest.h>

#include <random>
#include <thread>

namespace qirv::shadowsocks {
namespace {

using namespace asio::experimental::awaitable_operators;

// Sends of a datagram that may be lost, sharing HANG_GUARD between them.
constexpr int UDP_TRIES = 3;

const text::IpAddress LOOPBACK = text::IpAddress::v4(127, 0, 0, 1);

// The same seed gives the same bytes on each run, so a mismatch can be reproduced.
std::vector<std::uint8_t> random_data(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = std::uint8_t(g());
    return v;
}

// One TCP connection on a thread: greets first when asked, then echoes until
// the client's end of stream, then closes.
class TcpEcho {
public:
    // The acceptor is bound and listening before the thread starts, so port() is valid at once and
    // an early client waits in the queue until accept() runs.
    explicit TcpEcho(std::string greeting = {}, const char* bind = "127.0.0.1")
        : acceptor_(io_, {asio::ip::make_address(bind), 0}), greeting_(std::move(greeting)) {
        thread_ = std::thread([this] { serve(); });
    }
    // join() returns when serve() has finished its one connection, so the client's stream has to
    // be ended before this object goes; otherwise the thread stays in read_some().
    ~TcpEcho() {
        // A blocked accept is not woken by a close: connect to end it.
        asio::io_context io;
        asio::ip::tcp::socket wake(io);
        std::error_code ignored;
        // With accepted_ set, the thread is already past accept() and needs no waking. If a client
        // connects just before the flag is set, the extra connection merely stays in the queue.
        if (!accepted_) wake.connect(acceptor_.local_endpoint(), ignored);
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::size_t echoed() const { return echoed_; }

private:
    void serve() {
        std::error_code ec;
        asio::ip::tcp::socket s(io_);
        acceptor_.accept(s, ec);
        // Set on failure as well: the flag says that accept() has returned, which is all the
        // destructor needs to know.
        accepted_ = true;
        if (ec) return;
        // Written before the first read, so a client that sends no data still gets the greeting.
        if (!greeting_.empty()) asio::write(s, asio::buffer(greeting_), ec);
        std::vector<std::uint8_t> buf(32 * 1024);
        while (true) {
            // The client's end of stream arrives here as an error code too, so the normal end and
            // a broken connection leave the loop the same way.
            const std::size_t n = s.read_some(asio::buffer(buf), ec);
            if (ec) break;
            asio::write(s, asio::buffer(buf.data(), n), ec);
            if (ec) break;
            echoed_ += n;
        }
        s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    }

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::string greeting_;
    std::atomic<std::size_t> echoed_{0};
    // Set by the echo thread and read by the destructor on the test's thread, hence atomic.
    std::atomic<bool> accepted_{false};
    std::thread thread_;
};

// Sends every datagram back to the address it came from, on its own thread, until a datagram
// holding exactly "stop" arrives. Unlike TcpEcho it serves any number of senders, as it keeps no
// connection.
class UdpEcho {
public:
    explicit UdpEcho(const char* bind = "127.0.0.1") : socket_(io_, {asio::ip::make_address(bind), 0}) {
        thread_ = std::thread([this] {
            std::vector<std::uint8_t> buf(65536);
            while (true) {
                asio::ip::udp::endpoint from;
                std::error_code ec;
                const std::size_t n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
                // The four bytes "stop" are the destructor's signal, so a test must not use them
                // as its payload.
                if (ec || (n == 4 && std::memcmp(buf.data(), "stop", 4) == 0)) return;
                socket_.send_to(asio::buffer(buf.data(), n), from, 0, ec);
            }
        });
    }
    ~UdpEcho() {
        asio::io_context io;
        // The socket is opened with the protocol of the echo's own endpoint, so the stop datagram
        // also reaches an echo bound to "::1".
        asio::ip::udp::socket s(io, socket_.local_endpoint().protocol());
        s.send_to(asio::buffer("stop", 4), socket_.local_endpoint());
        thread_.join();
    }
    std::uint16_t port() const { return socket_.local_endpoint().port(); }

private:
    asio::io_context io_;
    asio::ip::udp::socket socket_;
    // Started in the constructor body, after socket_ is bound, and joined in the destructor before
    // socket_ is destroyed.
    std::thread thread_;
};

// Starts a fresh server for each test and method, with client parameters that match it. Members
// are destroyed in reverse order, so the runtime goes first, while the server is still up.
class SsServerTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        // A skip or a fatal failure in SetUp keeps the test body from running, so the bodies can
        // rely on server_, params_ and rt_ being ready.
        QIRV_REQUIRE_SS_SERVER();
        server_.emplace(GetParam(), password_);
        ASSERT_TRUE(server_->running()) << "ss-server did not start; log: " << server_->log();
        // Method and password are the same values the server was started with; the port is known
        // only after its start.
        auto p = make_server_params(LOOPBACK, server_->port(), GetParam(), password_);
        ASSERT_TRUE(p) << p.error().message;
        params_ = std::move(*p);
        rt_.start();
    }

    std::string password_ = "loopback test password";
    std::optional<testing::SsServer> server_;
    ServerParams params_;
    rt::Runtime rt_{2};
};

// Sends all of `data` in order and stops at the first failed write, handing back that error.
asio::awaitable<Result<void>> write_all(TcpStream& s, const std::vector<std::uint8_t>& data) {
    // Writes of uneven sizes, some above the chunk limit.
    std::size_t pos = 0, step = 1;
    while (pos < data.size()) {
        const std::size_t n = std::min(data.size() - pos, step);
        auto w = co_await s.write(std::span(data.data() + pos, n));
        if (!w) co_return w;
        pos += n;
        // The sizes run 1, 10, 37, 118, 361, 1090, 3277, 9838, 29521, 88570; the next would be
        // 265717, so the cycle starts again at 1. The last write is cut to what remains.
        step = step * 3 + 7;
        if (step > 100000) step = 1;
    }
    co_return ok();
}

// Reads `size` bytes, or to the end of the stream when fewer come.
asio::awaitable<Result<std::vector<std::uint8_t>>> read_up_to(TcpStream& s, std::size_t size) {
    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> buf(5000);
    while (got.size() < size) {
        auto n = co_await s.read_some(buf);
        if (!n) co_return std::move(n).error();
        // Zero bytes is the end of the stream, not an error: the caller gets what has come so far.
        if (*n == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + std::ptrdiff_t(*n));
    }
    co_return got;
}

// ss-server ends both directions when the client's stream ends, so the end
// of our stream comes after the whole echo and is answered by a clean end.
TEST_P(SsServerTest, TcpEchoBothWaysThenEnd) {
    TcpEcho echo;
    // The 17 odd bytes keep the total from being a multiple of the echo's 32 KiB buffer or of the
    // reader's 5000 bytes, so both also handle a partial last piece.
    const auto data = random_data(3 * 1024 * 1024 + 17, 1);
    auto result = rt_.block_on([&]() -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
        auto ex = co_await asio::this_coro::executor;
        // The first 100 bytes travel with the connect and the others through write_all(), yet the
        // echo must return them as one sequence, so the reader asks for data.size().
        auto first = std::vector<std::uint8_t>(data.begin(), data.begin() + 100);
        auto rest = std::vector<std::uint8_t>(data.begin() + 100, data.end());
        // Arguments built apart from the await (GCC 12).
        auto target = Target::address(LOOPBACK, echo.port());
        auto s = co_await TcpStream::connect(ex, params_, std::move(target), PrepareSocket(), std::move(first));
        if (!s) co_return std::move(s).error();
        // Reading has to run alongside writing. The echo sends back while it receives, so with
        // nobody reading, the buffers on the way would fill, the echo would block in its write and
        // our writes would stall. An error in a Result is a value, not an exception, so it does
        // not cancel the other half.
        auto [written, read] = co_await (write_all(*s, rest) && read_up_to(*s, data.size()));
        if (!written) co_return std::move(written).error();
        if (!read) co_return std::move(read).error();
        s->shutdown_send();
        std::vector<std::uint8_t> after(16);
        auto end = co_await s->read_some(after);
        if (!end) co_return std::move(end).error();
        // At this point the whole echo has been read, so any further byte is one the remote did
        // not send or one sent twice.
        if (*end != 0) co_return err("data after the echo");
        co_return std::move(read);
    }());
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->size(), data.size());
    EXPECT_TRUE(*result == data);
}

TEST_P(SsServerTest, RemoteSpeaksFirst) {
    TcpEcho echo("220 greeting before any request\r\n");
    auto result = rt_.block_on([&]() -> asio::awaitable<Result<std::string>> {
        auto ex = co_await asio::this_coro::executor;
        auto target = Target::domain("localhost", echo.port());
        // No first data is given and nothing is written later, so the greeting can come only if
        // the target reaches the server without any payload to carry it.
        auto s = co_await TcpStream::connect(ex, params_, std::move(target));
        if (!s) co_return std::move(s).error();
        std::string got;
        std::vector<std::uint8_t> buf(64);
        // The greeting may arrive in pieces; its closing newline is the sign that it is complete.
        // An early end of stream leaves a shorter text, which the comparison below reports.
        while (got.find('\n') == std::string::npos) {
            auto n = co_await s->read_some(buf);
            if (!n) co_return std::move(n).error();
            if (*n == 0) break;
            got.append(buf.begin(), buf.begin() + std::ptrdiff_t(*n));
        }
        // Ends the connection, so that the echo's thread leaves its read loop and can be joined.
        s->close();
        co_return got;
    }());
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, "220 greeting before any request\r\n");
}

TEST_P(SsServerTest, UdpEchoKeepsTheRemoteAndTheBytes) {
    UdpEcho echo;
    const Target remote = Target::address(LOOPBACK, echo.port());
    auto result = rt_.block_on([&]() -> asio::awaitable<Result<void>> {
        auto ex = co_await asio::this_coro::executor;
        auto relay = UdpRelay::open(ex, params_);
        if (!relay) co_return std::move(relay).error();
        std::vector<std::uint8_t> buf(65536);
        // The sizes go from a single byte to 8000, which stays below the 16384 that SsServer
        // passes as --mtu. The size is also the seed, so each payload differs.
        for (std::size_t size : {std::size_t(1), std::size_t(512), std::size_t(1400), std::size_t(8000)}) {
            const auto data = random_data(size, unsigned(size));
            // Datagrams may be lost even on loopback: a few tries each, within HANG_GUARD.
            bool echoed = false;
            for (int attempt = 0; attempt < UDP_TRIES && !echoed; ++attempt) {
                auto sent = co_await relay->send_to(remote, data);
                if (!sent) co_return sent;
                // Whichever finishes first wins and the other is cancelled: index 0 is a receive,
                // index 1 the timeout. A receive that fails is still index 0, so its error is
                // looked at separately below.
                auto got = co_await (relay->receive(buf) || rt::sleep(qirv::testing::HANG_GUARD / UDP_TRIES));
                // A retry sends the same bytes, so a late answer to an earlier try of this size is
                // accepted as well.
                if (got.index() == 1) continue;
                auto& r = std::get<0>(got);
                if (!r) co_return std::move(r).error();
                // The address in the reply must be the echo's own as the client named it, not that
                // of the relay server.
                if (r->first != remote) co_return err("reply from " + r->first.to_string());
                // buf is larger than any of the sizes, so comparing data.size() bytes stays in
                // range even for a short reply; the length check then catches that one.
                if (!std::equal(data.begin(), data.end(), buf.begin()) || r->second != size)
                    co_return err("reply differs at size " + std::to_string(size));
                echoed = true;
            }
            if (!echoed) co_return err("no echo for size " + std::to_string(size));
        }
        relay->close();
        co_return ok();
    }());
    ASSERT_TRUE(result) << result.error().message;
}

// The server, the remote and the target address all IPv6 (address type 4).
TEST(SsServerIpv6, TcpAndUdpEcho) {
    QIRV_REQUIRE_SS_SERVER();
    {
        // Binding a socket to ::1 shows whether the address is usable. This has to come before the
        // server is built, because free_port("::1") throws when the bind fails.
        asio::io_context io;
        asio::ip::udp::socket probe(io);
        std::error_code ec;
        probe.open(asio::ip::udp::v6(), ec);
        if (!ec) probe.bind({asio::ip::make_address("::1"), 0}, ec);
        if (ec) GTEST_SKIP() << "no IPv6 loopback";
    }
    testing::SsServer server("aes-256-gcm", "v6", "::1");
    ASSERT_TRUE(server.running()) << "ss-server did not start; log: " << server.log();
    const auto v6_loopback = *text::parse_ip("::1");
    auto params = make_server_params(v6_loopback, server.port(), "aes-256-gcm", "v6");
    ASSERT_TRUE(params);
    TcpEcho tcp_echo({}, "::1");
    UdpEcho udp_echo("::1");
    // Declared after the echoes and the server, so it is destroyed before them.
    rt::Runtime rt(2);
    rt.start();
    auto result = rt.block_on([&]() -> asio::awaitable<Result<void>> {
        auto ex = co_await asio::this_coro::executor;
        auto target = Target::address(v6_loopback, tcp_echo.port());
        // Both bytes travel with the connect and no write follows, so their echo shows that first
        // data reaches an IPv6 target.
        auto first = std::vector<std::uint8_t>{'v', '6'};
        auto s = co_await TcpStream::connect(ex, *params, std::move(target), PrepareSocket(), std::move(first));
        if (!s) co_return std::move(s).error();
        auto echoed = co_await read_up_to(*s, 2);
        if (!echoed) co_return std::move(echoed).error();
        if (echoed->size() != 2 || (*echoed)[0] != 'v' || (*echoed)[1] != '6') co_return err("tcp echo differs");
        s->close();

        auto relay = UdpRelay::open(ex, *params);
        if (!relay) co_return std::move(relay).error();
        const Target remote = Target::address(v6_loopback, udp_echo.port());
        std::vector<std::uint8_t> buf(100);
        const std::vector<std::uint8_t> payload{'u', 'd', 'p'};
        // The first good reply returns from inside the loop; getting past it means that every try
        // timed out.
        for (int attempt = 0; attempt < UDP_TRIES; ++attempt) {
            auto sent = co_await relay->send_to(remote, payload);
            if (!sent) co_return sent;
            auto got = co_await (relay->receive(buf) || rt::sleep(qirv::testing::HANG_GUARD / UDP_TRIES));
            if (got.index() == 1) continue;
            auto& r = std::get<0>(got);
            if (!r) co_return std::move(r).error();
            if (r->first != remote || r->second != 3) co_return err("udp echo differs");
            co_return ok();
        }
        co_return err("no udp echo");
    }());
    ASSERT_TRUE(result) << result.error().message;
}

// Test names may hold letters, digits and underscores but no dashes, so "aes-128-gcm" becomes
// "aes_128_gcm".
INSTANTIATE_TEST_SUITE_P(Methods, SsServerTest,
                         ::testing::Values("aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"),
                         [](const auto& info) {
                             std::string n = info.param;
                             for (char& c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });

}  // namespace
}  // namespace qirv::shadowsocks
