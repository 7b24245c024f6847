/*
 * Exercises the backend that forwards VPN operations to a daemon over a local socket, with a
 * scripted fake daemon at the other end. A test gives the fake a handler from request body to
 * answer, runs operations on the backend, then checks the results and often the bodies the fake
 * recorded. The tests cover how replies and failures map to results, which time limit governs
 * which exchange, and the check of the server's user id.
 */
#include "vpn/daemon.h"

#include "fake_daemon_linux.h"
#include "hang_guard.h"
#include "runtime/task.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>

namespace qirv::vpn {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::FakeDaemon;
using testing::reply;
using qirv::testing::eventually;
using qirv::testing::HANG_GUARD;

// Blocks until the coroutine is done. Each call has its own runtime, so what carries over between
// two calls sits in the backend or the fake daemon.
template <class T>
T run(asio::awaitable<T> a) {
    rt::Runtime rt(2);
    return rt.block_on(std::move(a));
}

// rpc limits an ordinary exchange; extra is added to the connect timeout to limit a connect. Both
// default to the long guard, so a test that shortens one can tell from the elapsed time which
// applied.
DaemonBackendOptions options(std::chrono::nanoseconds rpc = HANG_GUARD, std::chrono::nanoseconds extra = HANG_GUARD) {
    DaemonBackendOptions o;
    o.rpc_timeout = rpc;
    o.connect_extra = extra;
    // The fake daemon runs as whoever runs the tests.
    o.connector = system_daemon_connector(DaemonPeer{static_cast<std::uint32_t>(::getuid())});
    return o;
}

VpnConfig occ_config() { return OpenConnectConfig{"vpn.example", "443", "user", "secret"}; }

// The failure takes three routes: connect returns it, status reports it as the Error state, and
// get_split_policy, whose return type has no room for an error, logs it and gives the default
// policy.
TEST(DaemonBackend, NoDaemonFailsEveryOperationWithTheConnectStep) {
    DaemonBackend b("/nonexistent-dir-qirv/d.sock", options());
    const std::string text = "daemon connect: No such file or directory (os error 2)";
    auto config = occ_config();
    auto c = run(b.connect(std::move(config)));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, text);

    VpnStatus st = run(b.status());
    EXPECT_EQ(st.state, ConnectionState::Error);
    EXPECT_EQ(st.error, text);
    EXPECT_EQ(st.bytes_rx, 0u);
    EXPECT_FALSE(st.kill_switch);

    ::testing::internal::CaptureStderr();
    SplitPolicy p = run(b.get_split_policy());
    // Ends the capture begun above, which gtest requires before another can start. The leading ::
    // picks gtest's namespace; plain testing here is the one with FakeDaemon.
    std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(p, SplitPolicy{});
    EXPECT_NE(logged.find("daemon: get_split_policy failed: " + text), std::string::npos) << logged;
}

TEST(DaemonBackend, SendsOneFramePerOperationAndMapsReplies) {
    FakeDaemon d([](const std::string& body) {
        if (body == R"({"kind":"disconnect"})") return reply(R"({"kind":"pong"})");
        if (body == R"({"kind":"status"})") return reply(R"({"kind":"ok"})");
        if (body == R"({"kind":"get_split_policy"})") return reply(R"({"kind":"err","message":"no\tpolicy"})");
        if (body == R"({"kind":"set_kill_switch","enabled":true})") return reply(R"({"kind":"err","message":""})");
        return reply(R"({"kind":"err","message":"Already connected"})");
    });
    DaemonBackend b(d.path(), options());

    auto dis = run(b.disconnect());
    ASSERT_FALSE(dis);
    EXPECT_EQ(dis.error().message, "daemon: unexpected response Pong");

    VpnStatus st = run(b.status());
    EXPECT_EQ(st.state, ConnectionState::Error);
    EXPECT_EQ(st.error, "daemon: unexpected response Ok");

    ::testing::internal::CaptureStderr();
    SplitPolicy p = run(b.get_split_policy());
    std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(p, SplitPolicy{});
    // The JSON escape \t becomes a real tab when read and is escaped again for the log.
    EXPECT_NE(logged.find("daemon: unexpected get_split_policy response Err { message: \"no\\tpolicy\" }"),
              std::string::npos)
        << logged;

    auto ks = run(b.set_kill_switch(true));
    ASSERT_FALSE(ks);
    // An empty message is still a failure: the kind err decides, not the text.
    EXPECT_EQ(ks.error().message, "");

    auto config = occ_config();
    auto c = run(b.connect(std::move(config)));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, "Already connected");

    auto bodies = d.bodies();
    // Bodies are in call order, with connect last at index 4; the size must hold before that index
    // is used.
    ASSERT_EQ(bodies.size(), 5u);
    EXPECT_EQ(bodies[4],
              R"({"kind":"connect","config":{"OpenConnect":{"server":"vpn.example","port":"443","username":"user","password":"secret"}}})");
    EXPECT_EQ(d.connections(), 5u);
}

TEST(DaemonBackend, StatusAndPolicyPassThrough) {
    FakeDaemon d([](const std::string& body) {
        if (body == R"({"kind":"status"})")
            return reply(R"({"kind":"status","status":{"state":"connected","bytesRx":7,"bytesTx":8,)"
                         R"("connectedSinceMs":9,"error":null,"killSwitch":true}})");
        return reply(R"({"kind":"split_policy","policy":{"defaultAction":"bypass","nets":[{"value":"10.0.0.0/8","action":"tunnel"}]}})");
    });
    DaemonBackend b(d.path(), options());
    VpnStatus st = run(b.status());
    EXPECT_EQ(st, (VpnStatus{ConnectionState::Connected, 7, 8, 9, std::nullopt, true}));
    SplitPolicy p = run(b.get_split_policy());
    EXPECT_EQ(p, (SplitPolicy{SplitAction::Bypass, {{"10.0.0.0/8", SplitAction::Tunnel}}, {}}));
}

TEST(DaemonBackend, DaemonThatClosesWithoutAnswering) {
    // An empty answer closes the connection with no bytes sent, which is reported as an early end
    // and not as a timeout.
    FakeDaemon d([](const std::string&) { return Answer{}; });
    DaemonBackend b(d.path(), options());
    auto r = run(b.disconnect());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "daemon read: early eof");
}

// The limits in the next three are what is tested: they keep their lengths.
TEST(DaemonBackend, SilentDaemonHitsTheLimit) {
    // Here the last member keeps the connection open, so the wait ends at the client's own limit.
    FakeDaemon d([](const std::string&) { return Answer{0ms, "", true}; });
    DaemonBackend b(d.path(), options(150ms));
    auto start = std::chrono::steady_clock::now();
    VpnStatus st = run(b.status());
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(st.state, ConnectionState::Error);
    EXPECT_EQ(st.error, "daemon rpc timeout");
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, HANG_GUARD);  // not the connect's limit
}

TEST(DaemonBackend, ConnectLimitFollowsTheAcceptedTimeout) {
    FakeDaemon d([](const std::string& body) {
        if (body.find(R"("kind":"set_connect_timeout")") != std::string::npos) {
            if (body.find(R"("secs":45)") != std::string::npos) return reply(R"({"kind":"err","message":"no"})");
            return reply(R"({"kind":"ok"})");
        }
        // A connect that takes longer than an ordinary exchange may.
        return reply(R"({"kind":"ok"})", 300ms);
    });
    // An ordinary exchange may take 100 ms, a connect its timeout plus 1500 ms; the connect reply
    // comes after 300 ms, between the two.
    DaemonBackend b(d.path(), options(100ms, 1500ms));
    EXPECT_EQ(run(b.get_connect_timeout()), 60s);

    // 45.7 s is sent as 45; refused, so the cache keeps 60.
    auto refused = run(b.set_connect_timeout(45700ms));
    ASSERT_FALSE(refused);
    // Answered from the cache: the last body the daemon saw is still the refused
    // set_connect_timeout.
    EXPECT_EQ(run(b.get_connect_timeout()), 60s);
    EXPECT_EQ(d.bodies().back(), R"({"kind":"set_connect_timeout","secs":45})");

    // One nanosecond short of a second is cut to 0, not rounded up, and the cache takes the value
    // as sent.
    ASSERT_TRUE(run(b.set_connect_timeout(std::chrono::nanoseconds(999'999'999))));
    EXPECT_EQ(run(b.get_connect_timeout()), 0s);
    EXPECT_EQ(d.bodies().back(), R"({"kind":"set_connect_timeout","secs":0})");

    // Limit 0 s + 1.5 s: the slow reply comes in time, the 100 ms limit of
    // other exchanges does not apply.
    auto config = occ_config();
    auto c = run(b.connect(std::move(config)));
    EXPECT_TRUE(c) << c.error().message;
}

TEST(DaemonBackend, ConnectTimesOutAtCachedTimeoutPlusExtra) {
    FakeDaemon d([](const std::string& body) {
        if (body.find("set_connect_timeout") != std::string::npos) return reply(R"({"kind":"ok"})");
        return Answer{0ms, "", true};
    });
    DaemonBackend b(d.path(), options(HANG_GUARD, 200ms));
    // Brings the connect limit down to 0 s + 200 ms; with the initial 60 s it would be over a
    // minute.
    ASSERT_TRUE(run(b.set_connect_timeout(0s)));
    auto start = std::chrono::steady_clock::now();
    auto config = occ_config();
    auto c = run(b.connect(std::move(config)));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, "daemon rpc timeout");
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, HANG_GUARD);  // not the limit of other exchanges
}

// The sum is clamped to the clock's largest duration instead of overflowing. top is the number of
// whole seconds that fit, so top - 1 plus 20 is clamped, while top - 100 plus 20 gives top - 80
// and still fits.
TEST(DaemonBackend, ConnectLimitSaturates) {
    EXPECT_EQ(connect_rpc_limit(300, 20s), 320s);
    EXPECT_EQ(connect_rpc_limit(0, 20s), 20s);
    const auto max = rt::Clock::duration::max();
    EXPECT_EQ(connect_rpc_limit(std::numeric_limits<std::uint64_t>::max(), 20s), max);
    const auto top = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(max).count());
    EXPECT_EQ(connect_rpc_limit(top - 1, 20s), max);
    EXPECT_GT(connect_rpc_limit(top - 100, 20s), connect_rpc_limit(top - 101, 20s) - 1s);
}

TEST(DaemonBackend, StatusDoesNotWaitForAnOutstandingConnect) {
    // Atomic because the fake daemon reads it while the test sets it. Declared before d so that it
    // outlives the handler that refers to it.
    std::atomic<bool> connected{false};
    FakeDaemon d([&](const std::string& body) {
        // A status body doesn't contain "connect" and falls through. The last member of Answer
        // holds the reply back until it returns true.
        if (body.find("connect") != std::string::npos)
            return Answer{0ms, testing::frame(R"({"kind":"ok"})"), false, [&] { return connected.load(); }};
        return reply(R"({"kind":"status","status":{"state":"connecting","bytesRx":0,"bytesTx":0,"killSwitch":false}})");
    });
    auto b = std::make_shared<DaemonBackend>(d.path(), options());
    rt::Runtime rt(2);
    rt.start();
    // Takes b as a parameter and captures nothing: parameters are kept in the coroutine's frame,
    // while captures would live in the lambda object.
    auto connect_task = [](std::shared_ptr<DaemonBackend> b) -> asio::awaitable<Result<void>> {
        auto config = occ_config();
        co_return co_await b->connect(std::move(config));
    };
    auto h = rt::spawn(rt.executor(), connect_task(b));
    // The daemon has the connect and holds its answer.
    ASSERT_TRUE(eventually([&] { return !d.bodies().empty(); }));
    // The connect's answer is still held, so a status queued behind it could not get this reply.
    VpnStatus st = rt.block_on(b->status());
    EXPECT_EQ(st.state, ConnectionState::Connecting);
    EXPECT_FALSE(h.is_finished());
    connected = true;
    EXPECT_TRUE(h.wait_for(HANG_GUARD));
}

TEST(DaemonBackend, RefusesAServerOfAnotherUserBeforeSendingAnything) {
    FakeDaemon d([](const std::string&) { return reply(R"({"kind":"ok"})"); });
    auto o = options();
    const auto other = static_cast<std::uint32_t>(::getuid()) + 1;
    // Demands a user id the fake daemon doesn't have. Its handler would answer ok, so a request
    // that got through would show as success.
    o.connector = system_daemon_connector(DaemonPeer{other});
    DaemonBackend b(d.path(), std::move(o));
    auto r = run(b.set_kill_switch(true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "daemon connect: the server of " + d.path() + " runs as user id " +
                                     std::to_string(::getuid()) + ", not as user id " + std::to_string(other) +
                                     "; nothing was sent to it");
    // Once the daemon is done with that connection, whatever came on it is in.
    ASSERT_TRUE(eventually([&] { return d.served() == 1; }));
    EXPECT_TRUE(d.bodies().empty());
}

}  // namespace
}  // namespace qirv::vpn
