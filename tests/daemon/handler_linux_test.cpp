/*
 * Drives the daemon's client handler over real socket pairs, with a recording engine behind it,
 * and checks the answers, the engine's log and how each handler ends. A test opens connections,
 * sends length-prefixed JSON frames from the client's end, reads the answers there, and then takes
 * the handler's result through its join handle. Connections of one test share one engine. Where
 * the order of events matters, a test holds the engine or puts handlers on a context that it steps
 * itself, so that nothing rests on timing except the limits under test.
 */
#include "daemon/handler.h"

#include "hang_guard.h"
#include "test_contexts.h"
#include "fake_engine.h"
#include "runtime/task.h"
#include "vpn/asio_stream.h"
#include "vpn/scripted_stream.h"

#include <asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qirv::daemon {
namespace {

using namespace std::chrono_literals;
using qirv::testing::eventually;
using qirv::testing::HANG_GUARD;
using qirv::testing::SteppedContext;
using testing::FakeEngine;
using vpn::testing::frame;
using vpn::testing::header;
using Protocol = asio::local::stream_protocol;

// The client's end of a socket pair, blocking with a bound on every wait.
class Client {
public:
    // Takes ownership of `fd`; close() sets it to -1, so an early close in a test and the
    // destructor's do not close it twice.
    explicit Client(int fd) : fd_(fd) {}
    ~Client() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            ASSERT_GT(n, 0);
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    int fd() const { return fd_; }
    // Whether anything (or the end) has arrived.
    bool readable() {
        // A timeout of 0 makes poll a look, not a wait.
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    // One response body, or "<eof>" when the daemon closed, "<silence>" after HANG_GUARD.
    std::string receive() {
        std::string h = read_n(4);
        if (h.size() < 4) return h.empty() ? "<eof>" : "<cut>";
        // The length is big-endian: bytes 0, 0, 1, 2 give 258. Going through uint8_t keeps a byte
        // of 0x80 or more from being sign-extended into the higher bits.
        std::uint32_t n = (std::uint32_t(std::uint8_t(h[0])) << 24) | (std::uint32_t(std::uint8_t(h[1])) << 16) |
                          (std::uint32_t(std::uint8_t(h[2])) << 8) | std::uint32_t(std::uint8_t(h[3]));
        return read_n(n);
    }

private:
    // Gives fewer than `n` bytes when the stream ends first. The time limit starts afresh for each
    // piece that arrives, and "<silence>" replaces whatever had come before it.
    std::string read_n(std::size_t n) {
        std::string out;
        while (out.size() < n) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(HANG_GUARD).count())) <= 0) return "<silence>";
            char buf[4096];
            // Never asks for more than is missing, so the start of a following frame stays in the
            // socket for the next receive().
            ssize_t r = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
            // An error such as a reset counts as the end, so receive() answers "<eof>" for it too
            // when nothing had arrived.
            if (r <= 0) break;
            out.append(buf, static_cast<std::size_t>(r));
        }
        return out;
    }
    int fd_;
};

struct Connection {
    std::unique_ptr<Client> client;
    rt::JoinHandle<vpn::IoResult<vpn::Unit>> handler;
    int client_fd() const { return client->fd(); }
};

class HandlerTest : public ::testing::Test {
protected:
    HandlerTest() { rt_.start(); }

    // Served on the test's runtime, or on `ex` (a context the test steps).
    Connection open(HandlerOptions options = {}, asio::any_io_executor ex = {}) {
        if (!ex) ex = rt_.executor();
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        Protocol::socket s(ex);
        s.assign(Protocol(), fds[0]);
        auto stream = std::make_shared<vpn::detail::AsioByteStream<Protocol::socket>>(std::move(s));
        // A coroutine without captures: the lambda object is gone once open() returns, while
        // parameters are copied into the coroutine's frame and keep the stream and the engine
        // alive until the handler ends.
        auto serve = [](std::shared_ptr<vpn::detail::AsioByteStream<Protocol::socket>> stream,
                        std::shared_ptr<vpn::VpnBackend> engine,
                        HandlerOptions options) -> asio::awaitable<vpn::IoResult<vpn::Unit>> {
            auto r = co_await handle_client(*stream, std::move(engine), options);
            // Closed before the result is handed over, so a test that has the outcome also finds
            // the end of the stream at the client.
            stream->close();
            co_return r;
        };
        return Connection{std::make_unique<Client>(fds[1]), rt::spawn(ex, serve(stream, engine_, options))};
    }
    // Tells a handler that could not be joined in time ("join: ...") from one that ended with an
    // error of its own, which is given as its bare message.
    static std::string outcome(rt::JoinHandle<vpn::IoResult<vpn::Unit>>& h) {
        auto r = h.wait_for(HANG_GUARD);
        if (!r) return "join: " + r.error().message;
        return r->operator bool() ? "ok" : r->error().message;
    }

    rt::Runtime rt_{2};
    std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
};

TEST(ClampConnectTimeout, KeepsTenToThreeHundredSeconds) {
    // Both edges and their neighbours. UINT64_MAX must give 300: turned into a signed number
    // before clamping it would be -1 and come out as 10.
    const std::pair<std::uint64_t, std::int64_t> rows[] = {
        {0, 10}, {5, 10}, {10, 10}, {11, 11}, {300, 300}, {301, 300}, {UINT64_MAX, 300}};
    for (auto [in, out] : rows) EXPECT_EQ(clamp_connect_timeout(in).count(), out) << in;
}

TEST_F(HandlerTest, AnswersRequestsInTurnOnOneConnection) {
    auto c = open();
    // Two frames back to back: both answered in order.
    c.client->send(frame(R"({"kind":"set_connect_timeout","secs":5})") + frame(R"({"kind":"ping"})"));
    EXPECT_EQ(c.client->receive(), R"({"kind":"ok"})");
    EXPECT_EQ(c.client->receive(), R"({"kind":"pong"})");
    // The largest 64-bit value, which reaches the engine as 300, as the log below shows.
    c.client->send(frame(R"({"kind":"set_connect_timeout","secs":18446744073709551615})"));
    EXPECT_EQ(c.client->receive(), R"({"kind":"ok"})");
    c.client->send(frame(R"({"kind":"connect","config":{"OpenConnect":{"server":"s","port":"1","username":"u","password":"p"}}})"));
    EXPECT_EQ(c.client->receive(), R"({"kind":"ok"})");
    c.client->send(frame(R"({"kind":"connect","config":{"OpenConnect":{"server":"s","port":"1","username":"u","password":"p"}}})"));
    EXPECT_EQ(c.client->receive(), R"({"kind":"err","message":"Already connected"})");
    c.client->send(frame(R"({"kind":"status"})"));
    EXPECT_EQ(c.client->receive(),
              R"({"kind":"status","status":{"state":"connected","bytesRx":0,"bytesTx":0,"connectedSinceMs":null,"error":null,"killSwitch":false}})");
    engine_->refuse_kill_switch = true;
    c.client->send(frame(R"({"kind":"set_kill_switch","enabled":true})"));
    EXPECT_EQ(c.client->receive(), R"({"kind":"err","message":"firewall says no"})");
    c.client->send(frame(R"({"kind":"set_split_policy","policy":{"defaultAction":"bypass"}})") +
                   frame(R"({"kind":"get_split_policy"})"));
    EXPECT_EQ(c.client->receive(), R"({"kind":"ok"})");
    EXPECT_EQ(c.client->receive(), R"({"kind":"split_policy","policy":{"defaultAction":"bypass","nets":[],"apps":[]}})");
    c.client->send(frame(R"({"kind":"disconnect"})"));
    EXPECT_EQ(c.client->receive(), R"({"kind":"ok"})");
    // Closed between two frames, which is a normal end for the handler.
    c.client->close();
    EXPECT_EQ(outcome(c.handler), "ok");
    // What the engine saw: 5 arrived as 10, the refused second connect is listed as well, and ping
    // is missing because the handler answers it without a logged engine call.
    const std::vector<std::string> expected{
        "set_connect_timeout 10", "set_connect_timeout 300", "connect OpenConnect", "connect OpenConnect", "status",
        "set_kill_switch true", "set_split_policy", "get_split_policy", "disconnect"};
    EXPECT_EQ(engine_->calls(), expected);
}

TEST_F(HandlerTest, PingIsAnsweredWhileAnotherConnectionConnects) {
    engine_->hold_connect = true;
    auto slow = open();
    slow.client->send(frame(R"({"kind":"connect","config":{"OpenConnect":{"server":"s","port":"1","username":"u","password":"p"}}})"));
    // The first connect must have reached the engine before the second connection asks, or the
    // second could be the one that is held.
    ASSERT_TRUE(eventually([&] { return !engine_->calls().empty(); }, 10ms));
    ASSERT_EQ(engine_->calls(), std::vector<std::string>{"connect OpenConnect"});
    auto quick = open();
    quick.client->send(frame(R"({"kind":"ping"})"));
    EXPECT_EQ(quick.client->receive(), R"({"kind":"pong"})");
    quick.client->send(frame(R"({"kind":"connect","config":{"OpenConnect":{"server":"s","port":"1","username":"u","password":"p"}}})"));
    // Refused although the first has not finished: the engine is already in Connecting.
    EXPECT_EQ(quick.client->receive(), R"({"kind":"err","message":"Already connected"})");
    engine_->release();
    EXPECT_EQ(slow.client->receive(), R"({"kind":"ok"})");
}

TEST_F(HandlerTest, EndOfStreamInsideAFrameEndsQuietly) {
    // No byte at all, half a header, and a header announcing 20 bytes with 4 of them sent. The
    // explicit length 2 is needed because a string built from "\0\0" alone would be empty.
    for (std::string sent : {std::string(), std::string("\0\0", 2), header(20) + "{\"ki"}) {
        auto c = open();
        if (!sent.empty()) c.client->send(sent);
        c.client->close();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(outcome(c.handler), "ok");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
    EXPECT_TRUE(engine_->calls().empty());
}

TEST_F(HandlerTest, BadFramesEndTheConnectionWithoutAResponse) {
    struct Row {
        std::string bytes;
        std::string error;
    };
    // The length 1048577 is one over the largest accepted frame and is refused with a single body
    // byte sent. In the last row, column 25 is the closing quote of the bad kind, and the escape
    // character stands raw in the error; client_task escapes it when logging.
    const Row rows[] = {
        {header(0), "EOF while parsing a value at line 1 column 0"},
        {header(1048577) + "x", "frame too large"},
        {frame(R"({"kind":"set_kill_switch"})"), "missing field `enabled`"},
        {frame(R"({"kind":"st\u001b[2Jatus"})"),
         "unknown variant `st\x1b[2Jatus`, expected one of `connect`, `disconnect`, `status`, `ping`, "
         "`set_kill_switch`, `set_split_policy`, `get_split_policy`, `set_connect_timeout` at line 1 column 25"},
    };
    for (const Row& row : rows) {
        auto c = open();
        c.client->send(row.bytes);
        EXPECT_EQ(c.client->receive(), "<eof>") << row.error;
        EXPECT_EQ(outcome(c.handler), row.error);
    }
    EXPECT_TRUE(engine_->calls().empty());
}

TEST_F(HandlerTest, AFullSizeFrameIsRead) {
    auto c = open();
    // The text before the padding is 22 bytes and the text after it 2, hence the 24.
    std::string body = R"({"kind":"ping","pad":")" + std::string(1048576 - 24, 'x') + "\"}";
    ASSERT_EQ(body.size(), 1048576u);
    // The write may have to wait for the daemon to drain the socket, so it runs beside the wait
    // for the answer.
    std::thread writer([&] { c.client->send(frame(body)); });
    EXPECT_EQ(c.client->receive(), R"({"kind":"pong"})");
    writer.join();
}

// The idle and write limits below are what is tested: they keep their lengths.
TEST_F(HandlerTest, IdleClientsAreClosed) {
    // The limit is on a complete request: two of the header's four bytes, as the second client
    // sends, do not satisfy it.
    auto silent = open(HandlerOptions{150ms});
    auto trickle = open(HandlerOptions{150ms});
    trickle.client->send(std::string("\0\0", 2));
    EXPECT_EQ(silent.client->receive(), "<eof>");
    EXPECT_EQ(outcome(silent.handler), "no complete request within 0.15 s");
    EXPECT_EQ(outcome(trickle.handler), "no complete request within 0.15 s");
}

TEST_F(HandlerTest, ClientsThatNeverReadAreDroppedWithinTheWriteLimit) {
    // Requests without end and no answer taken: once the socket's buffers
    // are full, the daemon's write waits, and only the write limit ends it.
    HandlerOptions o;
    o.write_limit = 150ms;
    auto c = open(o);
    std::string many;
    // Each request is 21 bytes, 420000 in all, and each status answer is several times longer, so
    // the unread answers pile up much faster than the requests.
    for (int i = 0; i < 20000; ++i) many += frame(R"({"kind":"status"})");
    std::thread writer([&] {
        // The client's own write stops once the daemon stops reading.
        (void)::send(c.client_fd(), many.data(), many.size(), MSG_NOSIGNAL);
    });
    EXPECT_EQ(outcome(c.handler), "response not taken within 0.15 s");
    c.client->close();
    writer.join();
}

TEST_F(HandlerTest, LargeFramesTakeTurnsInTheGate) {
    // Every connection on a context the test steps: once settled, each has
    // gone as far as it goes with what it was sent.
    SteppedContext stepped;
    HandlerOptions o;
    o.large_frames = std::make_shared<FrameGate>(1);
    // The padding alone has the length SMALL_FRAME_LEN, so the whole body is over it and must pass
    // the gate.
    const std::string big = R"({"kind":"ping","pad":")" + std::string(SMALL_FRAME_LEN, 'x') + "\"}";
    auto first = open(o, stepped.executor());
    auto second = open(o, stepped.executor());
    auto small = open(o, stepped.executor());
    // The first holds the gate's one place with a body half sent.
    const std::string f1 = frame(big);
    // Half the frame includes the header, so the handler knows the length and takes the place
    // while the body is still incomplete.
    first.client->send(f1.substr(0, f1.size() / 2));
    stepped.settle();
    // The whole of the second fits in the socket's buffer.
    second.client->send(frame(big));
    // A small frame needs no place.
    small.client->send(frame(R"({"kind":"ping"})"));
    stepped.settle();
    EXPECT_TRUE(small.client->readable());
    EXPECT_EQ(small.client->receive(), R"({"kind":"pong"})");
    // Its whole frame was sent, so only the missing place can be keeping the answer back.
    EXPECT_FALSE(second.client->readable());
    first.client->send(f1.substr(f1.size() / 2));
    stepped.settle();
    EXPECT_EQ(first.client->receive(), R"({"kind":"pong"})");
    // The second handler may need more than one round to be woken after the place is given back,
    // so the context is settled again on each try.
    ASSERT_TRUE(eventually([&] {
        stepped.settle();
        return second.client->readable();
    }));
    EXPECT_EQ(second.client->receive(), R"({"kind":"pong"})");
    for (Connection* c : {&first, &second, &small}) c->client->close();
    // These handlers advance only when their context is stepped, so a plain wait on the handle
    // would not see them end.
    for (Connection* c : {&first, &second, &small}) ASSERT_TRUE(stepped.finish(c->handler));
}

TEST_F(HandlerTest, TheStoredPolicyIsAnsweredInsideTheGate) {
    // A client that holds the one place with a large frame half sent keeps
    // the policy's answer waiting, up to the write limit.
    HandlerOptions o;
    o.large_frames = std::make_shared<FrameGate>(1);
    o.write_limit = 300ms;  // what is tested
    // The holder on a context the test steps: settled, it holds the place.
    SteppedContext stepped;
    auto holder = open(o, stepped.executor());
    // Announces a large frame and sends one byte of it, which keeps the place taken until the
    // holder leaves.
    holder.client->send(header(SMALL_FRAME_LEN + 10) + "{");
    stepped.settle();
    auto asker = open(o);
    // The request is small and passes without a place; it is the answer that has to wait for one.
    asker.client->send(frame(R"({"kind":"get_split_policy"})"));
    EXPECT_EQ(asker.client->receive(), "<eof>");
    EXPECT_EQ(outcome(asker.handler), "response not taken within 0.3 s");
    holder.client->close();
    // Joined first, so the place is free again before the next client asks. That client's options
    // are a copy holding the same gate, so its answer shows that a holder leaving in mid-frame
    // does not keep the place.
    ASSERT_TRUE(stepped.finish(holder.handler));
    auto again = open(o);
    again.client->send(frame(R"({"kind":"get_split_policy"})"));
    EXPECT_EQ(again.client->receive(), R"({"kind":"split_policy","policy":{"defaultAction":"tunnel","nets":[],"apps":[]}})");
}

TEST_F(HandlerTest, ClientTaskLogsFailuresWithControlCharactersEscaped) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Client client(fds[1]);
    Protocol::socket s(rt_.executor());
    s.assign(Protocol(), fds[0]);
    std::unique_ptr<vpn::ByteStream> stream =
        std::make_unique<vpn::detail::AsioByteStream<Protocol::socket>>(std::move(s));
    // JSON decodes these escapes, so the handler's error holds a real newline and a real bell
    // character.
    client.send(frame(R"({"kind":"a\nb\u0007"})"));
    ::testing::internal::CaptureStderr();
    auto h = rt::spawn(rt_.executor(), client_task(std::move(stream), engine_));
    ASSERT_TRUE(h.wait_for(HANG_GUARD));
    std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("qirvvpnd: qirvvpnd: client handler error: unknown variant `a\\nb\\u{7}`"), std::string::npos)
        << logged;
    EXPECT_EQ(logged.find('\x07'), std::string::npos);
}

TEST_F(HandlerTest, AResponseToAClientThatLeftFailsTheWrite) {
    // Without the hold, the answer could be in the socket's buffer before the client closes, and
    // the write would succeed.
    engine_->hold_connect = true;
    auto c = open();
    c.client->send(frame(R"({"kind":"connect","config":{"OpenConnect":{"server":"s","port":"1","username":"u","password":"p"}}})"));
    // The connect is under way, held, when the client leaves.
    ASSERT_TRUE(eventually([&] { return !engine_->calls().empty(); }));
    c.client->close();
    // Released only after the close, so the connect still completes and the write of its "ok"
    // meets a closed peer.
    engine_->release();
    EXPECT_EQ(outcome(c.handler), "Broken pipe (os error 32)");
}

}  // namespace
}  // namespace qirv::daemon
