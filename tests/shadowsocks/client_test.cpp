// The asio layer against a stand-in server on loopback built from our own
// codecs, so that it runs on both targets: what the server receives, and how
// the client meets a server that misbehaves.

#include "hang_guard.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "shadowsocks/client.h"
#include "shadowsocks/codec.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace qirv::shadowsocks {
namespace {

using namespace asio::experimental::awaitable_operators;

const text::IpAddress LOOPBACK = text::IpAddress::v4(127, 0, 0, 1);
// Both ends derive their keys from this password, so a case that wants a mismatch has to name
// another one.
constexpr const char* PASSWORD = "stand-in";

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Accepts one connection on a thread and hands it to `serve`.
class StandInTcp {
public:
    using Serve = std::function<void(asio::ip::tcp::socket&)>;
    // Port 0 lets the system pick a free port. The acceptor is already listening when the
    // constructor returns, so a client may connect before the thread reaches accept.
    explicit StandInTcp(Serve serve) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this, serve = std::move(serve)] {
            asio::ip::tcp::socket s(io_);
            std::error_code ec;
            acceptor_.accept(s, ec);
            // The connection made by the destructor also ends the accept; closing_ keeps it from
            // being served as a client.
            if (!ec && !closing_) serve(s);
        });
    }
    ~StandInTcp() {
        // A blocked accept is not woken by a close: connect to end it.
        closing_ = true;
        // If a client was accepted earlier, this connection just waits in the backlog and the join
        // lasts until `serve` returns. A `serve` function must therefore end by itself.
        asio::io_context io;
        asio::ip::tcp::socket wake(io);
        std::error_code ignored;
        wake.connect(acceptor_.local_endpoint(), ignored);
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    // Declared before the acceptor because members are built in order and the acceptor needs its
    // context.
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    // Set by the destroying thread and read by the accepting one, hence atomic.
    std::atomic<bool> closing_{false};
    std::thread thread_;
};

// Reads from `s` until the decoder has `want` plaintext bytes.
std::vector<std::uint8_t> receive_plain(asio::ip::tcp::socket& s, TcpDecoder& dec, std::size_t want) {
    std::vector<std::uint8_t> plain, buf(4096);
    std::error_code ec;
    // The decoder appends whatever whole chunks it has, so the result can be longer than `want`.
    // On a closed connection or a decoding failure it is shorter, and the caller's own checks then
    // fail.
    while (plain.size() < want) {
        const std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec || !dec.decode(std::span(buf.data(), n), plain)) break;
    }
    return plain;
}

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override { rt_.start(); }

    // The default method takes a 32-byte key, which MisbehavingServers relies on when it derives
    // its key by hand.
    ServerParams params(std::uint16_t port, const char* method = "aes-256-gcm") {
        auto p = make_server_params(LOOPBACK, port, method, PASSWORD);
        EXPECT_TRUE(p);
        return std::move(*p);
    }

    // Connects, then reads to the end: the plaintext or the failure.
    Result<std::string> connect_and_read(const ServerParams& server, Target target) {
        // The coroutine uses the captures of this temporary lambda. They stay valid because
        // block_on returns before the full expression ends and the lambda is destroyed.
        return rt_.block_on([&]() -> asio::awaitable<Result<std::string>> {
            auto ex = co_await asio::this_coro::executor;
            auto s = co_await TcpStream::connect(ex, server, target);
            if (!s) co_return std::move(s).error();
            std::string got;
            std::vector<std::uint8_t> buf(1000);
            while (true) {
                auto n = co_await s->read_some(buf);
                if (!n) co_return std::move(n).error();
                // Zero bytes mean that the server ended its stream in order; an end inside a chunk
                // arrives as an error instead, and the text gathered so far is dropped.
                if (*n == 0) co_return got;
                got.append(buf.begin(), buf.begin() + std::ptrdiff_t(*n));
            }
        }());
    }

    rt::Runtime rt_{2};
};

TEST_F(ClientTest, ServerSeesHeaderAndFirstDataThenReplies) {
    for (const char* method : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
        SCOPED_TRACE(method);
        const auto m = *parse_method(method);
        const auto key = master_key(PASSWORD, key_size(m));
        std::vector<std::uint8_t> received;
        // Runs on the server's thread. `received` is filled before the reply goes out, and the
        // test looks at it only after the client has read that reply to its end.
        StandInTcp server([&](asio::ip::tcp::socket& s) {
            TcpDecoder dec(m, key);
            // An IPv4 header of 1 + 4 + 2 = 7 bytes, then "hello" with 5 and " world" with 6.
            // Waiting for all 18 means the reply starts only after the client's second write has
            // arrived.
            received = receive_plain(s, dec, 7 + 5 + 6);
            // The reply direction has an encoder of its own, and with it a salt of its own. The
            // two seal calls make two chunks, which the client must join again.
            TcpEncoder enc(m, key);
            std::vector<std::uint8_t> wire;
            enc.seal(bytes_of("reply one, "), wire);
            enc.seal(bytes_of("reply two"), wire);
            std::error_code ec;
            asio::write(s, asio::buffer(wire), ec);
            // Ends only the sending side; this is what the client's read loop sees as zero bytes.
            s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        });
        const auto p = params(server.port(), method);
        auto r = rt_.block_on([&]() -> asio::awaitable<Result<std::string>> {
            auto ex = co_await asio::this_coro::executor;
            // Arguments built apart from the await (GCC 12).
            auto target = Target::address(text::IpAddress::v4(198, 51, 100, 7), 443);
            auto first = bytes_of("hello");
            auto s = co_await TcpStream::connect(ex, p, std::move(target), PrepareSocket(), std::move(first));
            if (!s) co_return std::move(s).error();
            auto w = co_await s->write(bytes_of(" world"));
            if (!w) co_return std::move(w).error();
            std::string got;
            std::vector<std::uint8_t> buf(4);  // smaller than a chunk: read in pieces
            while (true) {
                auto n = co_await s->read_some(buf);
                if (!n) co_return std::move(n).error();
                if (*n == 0) co_return got;
                got.append(buf.begin(), buf.begin() + std::ptrdiff_t(*n));
            }
        }());
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, "reply one, reply two");
        // read_address reports the header's length, 7 here, so what follows that offset is the
        // client's data from both writes.
        auto header = read_address(received);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->first.to_string(), "198.51.100.7:443");
        EXPECT_EQ(std::string(received.begin() + std::ptrdiff_t(header->second), received.end()), "hello world");
    }
}

TEST_F(ClientTest, MisbehavingServers) {
    const auto key = master_key(PASSWORD, 32);
    // `reply` is called on the server thread once per connection; `expected` is compared with the
    // whole error message.
    struct Case {
        const char* name;
        std::function<std::vector<std::uint8_t>()> reply;  // what the server sends before it closes
        const char* expected;                              // "" for a clean end
    };
    const Case cases[] = {
        {"closes at once", [] { return std::vector<std::uint8_t>{}; }, ""},
        {"closes after its salt", [&] {
             TcpEncoder enc(Method::aes_256_gcm, key);
             std::vector<std::uint8_t> w;
             // Sealing nothing puts out the salt without a chunk. A chunk of length zero would be
             // refused by the decoder, while this case expects a clean end.
             enc.seal({}, w);
             return w;
         },
         ""},
        {"garbage", [] { return std::vector<std::uint8_t>(200, 0x5a); },
         "Shadowsocks stream: authentication failed (wrong password or method, or altered data)"},
        {"another password", [] {
             TcpEncoder enc(Method::aes_256_gcm, master_key("other", 32));
             std::vector<std::uint8_t> w;
             enc.seal(bytes_of("hi"), w);
             return w;
         },
         "Shadowsocks stream: authentication failed (wrong password or method, or altered data)"},
        {"cut inside a chunk", [&] {
             TcpEncoder enc(Method::aes_256_gcm, key);
             std::vector<std::uint8_t> w;
             enc.seal(bytes_of("complete"), w);
             enc.seal(bytes_of("cut short"), w);
             // Takes 3 bytes off the tag of the second chunk. The first chunk is whole and
             // decodes, yet the outcome is the error, since connect_and_read does not return
             // partial text.
             w.resize(w.size() - 3);
             return w;
         },
         "Shadowsocks stream: the server closed inside a chunk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandInTcp server([&](asio::ip::tcp::socket& s) {
            std::vector<std::uint8_t> buf(256);
            std::error_code ec;
            // Reading before closing matters: a TCP socket closed with unread data may reset the
            // connection, and the client would then see that instead of the prepared reply.
            s.read_some(asio::buffer(buf), ec);  // the client's salt and header
            asio::write(s, asio::buffer(c.reply()), ec);
            s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        });
        auto r = connect_and_read(params(server.port()), Target::domain("example.org", 80));
        if (*c.expected == 0) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(*r, "");
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.expected);
        }
    }
}

TEST_F(ClientTest, ConnectFailures) {
    // A port nobody listens on.
    std::uint16_t closed;
    {
        asio::io_context io;
        // Binding to port 0 finds a free port, and leaving the block closes the acceptor, so that
        // a connect to the port is refused.
        asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
        closed = a.local_endpoint().port();
    }
    auto r = connect_and_read(params(closed), Target::domain("example.org", 80));
    ASSERT_FALSE(r);
    // rfind with position 0 tests for a prefix. The rest of the message is the system's own text,
    // which differs between platforms.
    EXPECT_EQ(r.error().message.rfind("connect 127.0.0.1:" + std::to_string(closed) + ": ", 0), 0u) << r.error().message;

    // The hook sees the socket before it connects; its failure stops the connect.
    std::vector<NativeSocket> seen;
    // Records each socket it is given, so the size check below proves that the hook ran exactly
    // once.
    PrepareSocket refuse = [&](NativeSocket fd) -> Result<void> {
        seen.push_back(fd);
        return err("SO_MARK: Operation not permitted");
    };
    auto p = params(closed);
    auto hooked = rt_.block_on([&]() -> asio::awaitable<Result<void>> {
        auto ex = co_await asio::this_coro::executor;
        auto target = Target::domain("example.org", 80);
        auto s = co_await TcpStream::connect(ex, p, std::move(target), refuse);
        if (!s) co_return std::move(s).error();
        co_return ok();
    }());
    ASSERT_FALSE(hooked);
    EXPECT_EQ(hooked.error().message, "connect 127.0.0.1:" + std::to_string(closed) + ": SO_MARK: Operation not permitted");
    EXPECT_EQ(seen.size(), 1u);

    // Fails while the parameters are being made, before a connection is tried, so the port does
    // not matter.
    auto unknown = make_server_params(LOOPBACK, 1, "2022-blake3-aes-256-gcm", "k");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "unsupported Shadowsocks method '2022-blake3-aes-256-gcm'");
}

TEST_F(ClientTest, OverlongDomainIsRefusedBeforeConnecting) {
    bool connected = false;
    // Held by pointer so that reset() can join the server thread before `connected` is read. That
    // join is why a plain bool is enough, and the destructor's own connection does not set it.
    auto server = std::make_unique<StandInTcp>([&](asio::ip::tcp::socket&) { connected = true; });
    auto r = connect_and_read(params(server->port()), Target::domain(std::string(256, 'a'), 80));
    server.reset();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "domain name of 256 bytes does not fit a Shadowsocks address");
    EXPECT_FALSE(connected);
}

TEST_F(ClientTest, UdpThroughAStandInServer) {
    const auto key = master_key(PASSWORD, 16);
    asio::io_context io;
    // Bound before the thread and the client start, so a query sent before the thread calls
    // receive_from is queued rather than lost.
    asio::ip::udp::socket server(io, {asio::ip::make_address("127.0.0.1"), 0});
    const Target dest = Target::domain("dns.example", 53);
    const Target answerer = Target::address(text::IpAddress::v4(192, 0, 2, 53), 53);
    std::string seen_target, seen_payload;
    std::thread t([&] {
        std::vector<std::uint8_t> buf(65536);
        asio::ip::udp::endpoint from;
        const std::size_t n = server.receive_from(asio::buffer(buf), from);
        UdpCodec codec(Method::aes_128_gcm, key);
        // The target and payload are copied out here, before `buf` is reused for the answer. If
        // the query does not open, both strings stay empty and the checks at the end fail.
        if (auto opened = codec.open(std::span(buf.data(), n))) {
            seen_target = opened->source.to_string();
            seen_payload.assign(opened->payload.begin(), opened->payload.end());
        }
        // A forged datagram first; the client drops it and waits on.
        server.send_to(asio::buffer(std::vector<std::uint8_t>(60, 1)), from);
        // The answer names a source other than the query's destination, so the test can tell that
        // the client reports the address inside the datagram.
        const std::size_t len = *codec.seal(answerer, bytes_of("answer"), buf);
        server.send_to(asio::buffer(buf.data(), len), from);
    });
    const auto p = params(server.local_endpoint().port(), "aes-128-gcm");
    auto r = rt_.block_on([&]() -> asio::awaitable<Result<std::pair<Target, std::string>>> {
        auto ex = co_await asio::this_coro::executor;
        auto relay = UdpRelay::open(ex, p);
        if (!relay) co_return std::move(relay).error();
        auto sent = co_await relay->send_to(dest, bytes_of("query"));
        if (!sent) co_return std::move(sent).error();
        std::vector<std::uint8_t> buf(3);  // smaller than the answer: cut
        // The first of the two to finish cancels the other: index 0 is the datagram, index 1 the
        // sleep. A lost answer thus becomes an error instead of a wait without end.
        auto got = co_await (relay->receive(buf) || rt::sleep(qirv::testing::HANG_GUARD));
        if (got.index() == 1) co_return err("no answer");
        auto& g = std::get<0>(got);
        if (!g) co_return std::move(g).error();
        // The count is what was stored in `buf`, 3 bytes, so "answer" comes out as "ans".
        co_return std::pair{g->first, std::string(buf.begin(), buf.begin() + std::ptrdiff_t(g->second))};
    }());
    // The thread writes the seen_ strings, so it has to end before they are compared.
    t.join();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(seen_target, "dns.example:53");
    EXPECT_EQ(seen_payload, "query");
    EXPECT_EQ(r->first, answerer);
    EXPECT_EQ(r->second, "ans");
}

}  // namespace
}  // namespace qirv::shadowsocks
