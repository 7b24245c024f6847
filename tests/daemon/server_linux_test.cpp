/*
 * Runs the daemon's server inside the test process, on a real Unix socket but with a fake engine
 * that records its calls. A typical test claims the socket, spawns the server on the fixture's
 * runtime, talks to it as a client, then sends a stop request and waits for the server to end. The
 * listener must outlive the server, which works on a reference to it. Other tests check the pure
 * rules for accept errors, connection caps and log bursts without any socket. Those that act as
 * other accounts depend on being allowed to switch to them.
 */
#include "daemon/server.h"

#include "hang_guard.h"
#include "stderr_file.h"
#include "as_account.h"
#include "ask_as.h"
#include "raw_client.h"
#include "fake_engine.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "vpn/daemon.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>

namespace qirv::daemon {
namespace {

using namespace std::chrono_literals;
using qirv::testing::eventually;
using qirv::testing::HANG_GUARD;
using testing::FakeEngine;

// Each test gets its own folder, socket path, engine and started runtime. The two workers run
// server and client while the test thread blocks in wait_for.
class ServerTest : public ::testing::Test {
protected:
    ServerTest() {
        dir_ = std::filesystem::temp_directory_path() / ("qirv-server-" + std::to_string(::getpid()) + "-" +
                                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "d.sock").string();
        rt_.start();
    }
    ~ServerTest() override { std::filesystem::remove_all(dir_); }

    std::shared_ptr<vpn::DaemonBackend> client() {
        vpn::DaemonBackendOptions o;
        o.rpc_timeout = HANG_GUARD;
        o.connector = vpn::system_daemon_connector(vpn::DaemonPeer{static_cast<std::uint32_t>(::getuid())});
        return std::make_shared<vpn::DaemonBackend>(path_, std::move(o));
    }

    // Runs a coroutine on the runtime and blocks for at most HANG_GUARD. The outcome is flattened:
    // a coroutine that itself returns a Result gives one result to check and not one nested in
    // another.
    template <class T>
    rt::detail::Flat<T> call(asio::awaitable<T> a) {
        auto h = rt::spawn(rt_.executor(), std::move(a));
        return h.wait_for(HANG_GUARD);
    }

    std::filesystem::path dir_;
    std::string path_;
    rt::Runtime rt_{2};
    std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
};

TEST_F(ServerTest, RoundTripThenStopDisconnectsTheEngine) {
    ::testing::internal::CaptureStderr();
    auto listener = claim_pipe(path_, ServerMode::service);
    ASSERT_TRUE(listener) << listener.error().message;
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("qirvvpnd service listening on " + path_),
              std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    // Masking with 0777 drops the file type bits. Mode 0666 lets every local account connect,
    // whatever umask the process runs with.
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    auto [tx, rx] = rt::channel<StopRequest>(1);
    auto server = rt::spawn(rt_.executor(), run_server(**listener, engine_, std::move(rx), ServerMode::service));

    auto b = client();
    // The client is passed as a parameter and not captured: a coroutine copies its parameters into
    // its frame, while captures live in the lambda object and could be gone when it resumes.
    auto ks = [](std::shared_ptr<vpn::DaemonBackend> b) -> asio::awaitable<Result<void>> {
        co_return co_await b->set_kill_switch(true);
    };
    auto st_call = [](std::shared_ptr<vpn::DaemonBackend> b) -> asio::awaitable<vpn::VpnStatus> {
        co_return co_await b->status();
    };
    auto to = [](std::shared_ptr<vpn::DaemonBackend> b) -> asio::awaitable<Result<void>> {
        co_return co_await b->set_connect_timeout(std::chrono::seconds(3));
    };
    EXPECT_TRUE(call(ks(b)));
    EXPECT_TRUE(call(to(b)));
    vpn::VpnStatus s = *call(st_call(b));
    EXPECT_EQ(s.state, vpn::ConnectionState::Disconnected);
    EXPECT_TRUE(s.kill_switch);
    // The daemon clamps the time-out; the client caches what it sent.
    EXPECT_EQ(engine_->last_timeout(), 10s);

    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(tx.try_send(StopRequest{}));
    auto r = server.wait_for(HANG_GUARD);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("qirvvpnd: SCM stop, shutting down"), std::string::npos);
    // The engine is told to disconnect on every stop, even though this test never connected.
    EXPECT_EQ(engine_->calls().back(), "disconnect");

    // Dropping the listener is what removes the socket file. It is done only after the server has
    // ended, since run_server still refers to it until then.
    listener->reset();
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(ServerTest, ClosedStopChannelAlsoStops) {
    auto listener = claim_pipe(path_, ServerMode::service);
    ASSERT_TRUE(listener);
    // tx has to stay alive until the block below. Its end destroys the sender, and the server
    // takes the closed channel as a request to stop.
    auto [tx, rx] = rt::channel<StopRequest>(1);
    auto server = rt::spawn(rt_.executor(), run_server(**listener, engine_, std::move(rx), ServerMode::service));
    { auto gone = std::move(tx); }
    EXPECT_TRUE(server.wait_for(HANG_GUARD));
}

TEST_F(ServerTest, SecondClaimOfALiveSocketFailsAndLeavesItAlone) {
    auto first = claim_pipe(path_, ServerMode::console);
    ASSERT_TRUE(first);
    // No server runs yet, so holding the claim must be enough to turn the second one away.
    auto second = claim_pipe(path_, ServerMode::console);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "another daemon already serves " + path_);
    EXPECT_TRUE(std::filesystem::exists(path_));

    auto [tx, rx] = rt::channel<StopRequest>(1);
    // Serving a request through the first listener shows that the refused claim did not replace or
    // unlink its socket.
    auto server = rt::spawn(rt_.executor(), run_server(**first, engine_, std::move(rx), ServerMode::console));
    auto b = client();
    auto st_call = [](std::shared_ptr<vpn::DaemonBackend> b) -> asio::awaitable<vpn::VpnStatus> {
        co_return co_await b->status();
    };
    EXPECT_EQ(call(st_call(b))->state, vpn::ConnectionState::Disconnected);
    ASSERT_TRUE(tx.try_send(StopRequest{}));
    EXPECT_TRUE(server.wait_for(HANG_GUARD));
}

TEST_F(ServerTest, StaleSocketIsReplacedButOtherFilesAreNot) {
    // A socket file nobody listens on, as a crashed daemon leaves it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    // bind creates the file, and closing the descriptor does not unlink it. As listen was not
    // called, a connect to it finds nobody.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    EXPECT_TRUE(claim_pipe(path_, ServerMode::console));

    const std::string plain = (dir_ / "plain").string();
    std::ofstream(plain) << "keep me";
    // Only a dead socket may be replaced. A regular file at the path is an error, and it has to
    // survive the attempt.
    auto r = claim_pipe(plain, ServerMode::console);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, plain + " exists and is not a socket");
    EXPECT_TRUE(std::filesystem::exists(plain));
}

TEST_F(ServerTest, SignalsStopTheConsoleServerAndASecondWaitsForTheTearDown) {
    auto listener = claim_pipe(path_, ServerMode::console);
    ASSERT_TRUE(listener);
    // Makes the fake engine's disconnect wait until release(), so the test can look at the server
    // in the middle of its tear-down.
    engine_->hold_disconnect = true;
    auto server = rt::spawn(rt_.executor(), run_console_server(**listener, engine_));
    // Once a request is answered the signals are ours.
    auto b = client();
    auto st_call = [](std::shared_ptr<vpn::DaemonBackend> b) -> asio::awaitable<vpn::VpnStatus> {
        co_return co_await b->status();
    };
    EXPECT_EQ(call(st_call(b))->state, vpn::ConnectionState::Disconnected);

    // The log must be readable while the server still runs, so stderr goes to a file that can be
    // polled.
    qirv::testing::StderrFile logged(dir_ / "stderr");
    ::kill(::getpid(), SIGTERM);
    // The second signal may be sent only once the first has led into the disconnect; otherwise it
    // would not arrive during the shutdown.
    ASSERT_TRUE(eventually([&] { return engine_->in_disconnect.load(); }, 10ms));
    ::kill(::getpid(), SIGINT);
    // The second signal has been handled, and the tear-down still holds the server.
    ASSERT_TRUE(logged.shows("qirvvpnd: SIGINT during shutdown; the tunnel is taken down first")) << logged.text();
    EXPECT_FALSE(server.is_finished());
    engine_->release();
    auto r = server.wait_for(HANG_GUARD);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_NE(logged.text().find("qirvvpnd: Ctrl-C, shutting down"), std::string::npos) << logged.text();
    EXPECT_EQ(engine_->calls().back(), "disconnect");
}

using qirv::testing::raw_connect;

// "closed" when the daemon closed the connection, "pong" when it answered a
// ping, "silence" when nothing came within HANG_GUARD.
std::string ping_outcome(int fd) {
    constexpr int within_ms = static_cast<int>(std::chrono::milliseconds(HANG_GUARD).count());
    // Four length bytes, most significant first, then the JSON: 0x0f is 15, the size of
    // {"kind":"ping"}. The array's size is used because the leading zeros would stop strlen, and
    // the 1 taken off is the literal's closing null. A failed send is ignored, as recv then
    // reports the closed connection; MSG_NOSIGNAL prevents a SIGPIPE that would end the test
    // program.
    const char ping[] = "\0\0\0\x0f{\"kind\":\"ping\"}";
    (void)::send(fd, ping, sizeof ping - 1, MSG_NOSIGNAL);
    std::string got;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, within_ms) <= 0) return "silence";
        char buf[64];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // A reset counts as closed too, since recv then returns -1.
        if (n <= 0) return got.empty() ? "closed" : "cut";
        got.append(buf, static_cast<std::size_t>(n));
        // A stream may deliver the reply in pieces, so they are gathered until 4 + 15 = 19 bytes
        // are there. The length bytes are skipped unread.
        if (got.size() >= 4 + 15) return got.substr(4) == R"({"kind":"pong"})" ? "pong" : got;
    }
}

TEST(ServerPure, AcceptFailuresThatPassAndThoseThatEndTheServer) {
    // The shortages are of descriptors or memory and can pass, and the client_gone codes concern a
    // single attempt. The fatal ones say that the listening descriptor itself is unusable, so
    // trying again would not help.
    const std::pair<int, AcceptFailure> rows[] = {
        {EMFILE, AcceptFailure::shortage},     {ENFILE, AcceptFailure::shortage},
        {ENOMEM, AcceptFailure::shortage},     {ENOBUFS, AcceptFailure::shortage},
        {ECONNABORTED, AcceptFailure::client_gone}, {EINTR, AcceptFailure::client_gone},
        {EBADF, AcceptFailure::fatal},         {EINVAL, AcceptFailure::fatal},
        {ENOTSOCK, AcceptFailure::fatal},
    };
    for (auto [code, kind] : rows) EXPECT_EQ(classify_accept_error(code), kind) << code;
}

TEST(ServerPure, CapsStayOutOfTheEnginesReserve) {
    // The caps level off at 256 and 32 however high the limit, and at 14 and 2 however low. In
    // between they shrink with it: 256 gives 112 and 16, 200 gives 63 and 9.
    const std::pair<std::uint64_t, ConnectionCaps> rows[] = {
        {1024, {256, 32}}, {524288, {256, 32}}, {UINT64_MAX, {256, 32}},
        {256, {112, 16}},  {200, {63, 9}},      {64, {14, 2}}, {0, {14, 2}},
    };
    for (auto [limit, caps] : rows) {
        EXPECT_EQ(connection_caps(limit), caps) << limit;
        // Root's share on top of the total, and still the reserve is free.
        if (limit >= 256) {
            EXPECT_LE(caps.total + caps.per_account + ENGINE_DESCRIPTOR_RESERVE, limit);
        }
    }
}

TEST(ServerPure, BurstsAreLoggedOnce) {
    Burst b(1s);
    // The times are made up and passed in, so nothing here waits.
    const auto t = std::chrono::steady_clock::time_point{} + 100s;
    EXPECT_TRUE(b.failure(t));
    EXPECT_FALSE(b.failure(t + 100ms));
    EXPECT_FALSE(b.failure(t + 900ms));
    // The second is counted from the last failure and not from the last one logged: this is 1.8 s
    // after the logged one but 0.9 s after its predecessor. The next comes 1.2 s later and starts
    // a new burst.
    EXPECT_FALSE(b.failure(t + 1800ms));  // each within a second of the last
    EXPECT_TRUE(b.failure(t + 3s));
}

TEST(ServerPure, ConnectionCountPerAccountAndInAll) {
    // Three connections in all, two for each account. admit returns a place that is held until it
    // is reset or destroyed, so the named variables below keep theirs.
    ConnectionCount count(ConnectionCaps{3, 2});
    auto a1 = count.admit(1000u);
    auto a2 = count.admit(1000u);
    ASSERT_TRUE(a1 && a2);
    EXPECT_FALSE(count.admit(1000u));
    auto b1 = count.admit(1001u);
    ASSERT_TRUE(b1);
    // Account 1001 holds only one of its two places, but a1, a2 and b1 fill the total. A client
    // whose account is unknown is refused by the same total.
    EXPECT_FALSE(count.admit(1001u));  // three in all
    EXPECT_FALSE(count.admit(std::nullopt));
    EXPECT_EQ(count.open(), 3u);
    // Root has its own share, whatever the others hold.
    auto r1 = count.admit(0u);
    auto r2 = count.admit(0u);
    ASSERT_TRUE(r1 && r2);
    EXPECT_FALSE(count.admit(0u));
    // Root's two places are not part of open(), so it still reports the three of the other
    // accounts.
    EXPECT_EQ(count.open(), 3u);
    r1.reset();
    EXPECT_TRUE(count.admit(0u));
    a1.reset();
    EXPECT_TRUE(count.admit(1000u));  // dropped again at once
    // Only a2 and b1 are left: a1 was given back, and the place admitted on the line above lived
    // just for that expression.
    EXPECT_EQ(count.open(), 2u);
}

TEST_F(ServerTest, ConnectionsBeyondTheCapsAreClosedAtOnceAndOthersAreServed) {
    auto listener = claim_pipe(path_, ServerMode::service);
    ASSERT_TRUE(listener);
    auto [tx, rx] = rt::channel<StopRequest>(1);
    ServerOptions o;
    o.caps = ConnectionCaps{3, 2};
    ::testing::internal::CaptureStderr();
    auto server = rt::spawn(rt_.executor(), run_server(**listener, engine_, std::move(rx), ServerMode::service, o));

    // Another account fills its own share and is refused beyond it.
    bool as_nobody = false;
    // The connections are opened as the other account but pinged later by the test's own. The
    // expectations hold because the daemon counts by who connected, not by who writes.
    auto theirs = qirv::testing::as_account(
        qirv::testing::NOBODY,
        [&] {
            std::vector<int> fds;
            for (int i = 0; i < 3; ++i) fds.push_back(raw_connect(path_));
            return fds;
        },
        &as_nobody);
    ASSERT_TRUE(as_nobody);
    ASSERT_EQ(theirs.size(), 3u);
    EXPECT_EQ(ping_outcome(theirs[2]), "closed");
    // A third account fills the rest of the cap in all.
    auto others = qirv::testing::as_account(qirv::testing::NOBODY - 1, [&] {
        std::vector<int> fds;
        for (int i = 0; i < 3; ++i) fds.push_back(raw_connect(path_));
        return fds;
    });
    ASSERT_EQ(others.size(), 3u);
    // Two places are held by the first account, so this one makes three and the total is full. The
    // next two are refused although this account has one place left in its own share.
    EXPECT_EQ(ping_outcome(others[0]), "pong");
    EXPECT_EQ(ping_outcome(others[1]), "closed");
    EXPECT_EQ(ping_outcome(others[2]), "closed");
    // Root still gets in, up to its own share.
    int mine = raw_connect(path_);
    EXPECT_EQ(ping_outcome(mine), "pong");
    int also_mine = raw_connect(path_);
    EXPECT_EQ(ping_outcome(also_mine), "pong");
    int one_too_many = raw_connect(path_);
    EXPECT_EQ(ping_outcome(one_too_many), "closed");
    // A place freed is a place to be had again, once the daemon has seen it go.
    ::close(theirs[0]);
    // The daemon notices the close at some later moment, so single attempts are repeated until one
    // is served. Each closes its descriptor again, which keeps failed tries from piling up.
    EXPECT_TRUE(eventually(
        [&] {
            int fd = qirv::testing::as_account(qirv::testing::NOBODY, [&] { return raw_connect(path_); });
            const bool served = ping_outcome(fd) == "pong";
            ::close(fd);
            return served;
        },
        20ms));
    // This connection kept its place through all the refusals around it.
    EXPECT_EQ(ping_outcome(theirs[1]), "pong");

    ASSERT_TRUE(tx.try_send(StopRequest{}));
    ASSERT_TRUE(server.wait_for(HANG_GUARD));
    std::string logged = ::testing::internal::GetCapturedStderr();
    // Two refusals close together: one warning.
    std::size_t warnings = 0;
    for (std::size_t at = 0; (at = logged.find("refusing connections beyond the cap", at)) != std::string::npos; ++at)
        ++warnings;
    EXPECT_GE(warnings, 1u) << logged;
    // Normally the refusals form one burst. A slow run can leave a gap long enough to start a
    // second, so two warnings are accepted as well.
    EXPECT_LE(warnings, 2u) << logged;
    EXPECT_NE(logged.find("first from account 65534"), std::string::npos) << logged;
    // theirs[0] is left out because it is already closed; closing its number again could hit a
    // descriptor opened since.
    for (int fd : {theirs[1], theirs[2], others[0], others[1], others[2], mine, also_mine, one_too_many}) ::close(fd);
}

TEST_F(ServerTest, EachConnectIsMadeForTheAccountOfItsConnection) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as other accounts needs root";
    auto listener = claim_pipe(path_, ServerMode::service);
    ASSERT_TRUE(listener);
    auto [tx, rx] = rt::channel<StopRequest>(1);
    auto server = rt::spawn(rt_.executor(), run_server(**listener, engine_, std::move(rx), ServerMode::service));

    const vpn::Request connect{vpn::request::Connect{vpn::VpnConfig{vpn::WgConfig{}}}};
    const vpn::Request disconnect{vpn::request::Disconnect{}};
    const unsigned root = 0;
    // Root stands between the two others, so an account remembered from an earlier connection
    // would show up in the recorded list. Each round disconnects before the next account connects.
    for (unsigned uid : {qirv::testing::NOBODY, root, qirv::testing::NOBODY - 1}) {
        EXPECT_EQ(qirv::testing::ask_as(uid, path_, connect, HANG_GUARD), "ok") << uid;
        EXPECT_EQ(qirv::testing::ask_as(uid, path_, disconnect, HANG_GUARD), "ok") << uid;
    }
    EXPECT_EQ(engine_->connect_accounts(),
              (std::vector<vpn::Account>{qirv::testing::NOBODY, 0u, qirv::testing::NOBODY - 1}));

    ASSERT_TRUE(tx.try_send(StopRequest{}));
    ASSERT_TRUE(server.wait_for(HANG_GUARD));
}

TEST_F(ServerTest, AcceptedConnectionsAreCloseOnExec) {
    auto listener = claim_pipe(path_, ServerMode::service);
    ASSERT_TRUE(listener);
    auto [tx, rx] = rt::channel<StopRequest>(1);
    auto server = rt::spawn(rt_.executor(), run_server(**listener, engine_, std::move(rx), ServerMode::service));
    int fd = raw_connect(path_);
    // The kernel completes a connect before the daemon has accepted it. Only the pong proves that
    // the accepted descriptor exists and can be looked for.
    ASSERT_EQ(ping_outcome(fd), "pong");
    // The daemon's end: a socket named like the listener that does not listen.
    int found = 0;
    // Server and test share one process, so the daemon's descriptors are listed among the test's
    // own.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int d = std::atoi(e.path().filename().c_str());
        sockaddr_un name{};
        socklen_t len = sizeof name;
        int listening = 0;
        socklen_t llen = sizeof listening;
        if (::getsockname(d, reinterpret_cast<sockaddr*>(&name), &len) != 0 || name.sun_family != AF_UNIX) continue;
        // An accepted socket carries the listener's path, while the client's end was not bound and
        // has no name. The SO_ACCEPTCONN check below then sorts out the listener itself.
        if (std::string(name.sun_path) != path_) continue;
        if (::getsockopt(d, SOL_SOCKET, SO_ACCEPTCONN, &listening, &llen) != 0 || listening) continue;
        ++found;
        // Without the flag, a program started by the daemon would inherit the client's connection
        // and could keep it open after the daemon closed it.
        EXPECT_NE(::fcntl(d, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << d;
    }
    // Exactly one match is demanded, since a search that found nothing would pass without checking
    // any flag.
    EXPECT_EQ(found, 1);
    ::close(fd);
    ASSERT_TRUE(tx.try_send(StopRequest{}));
    ASSERT_TRUE(server.wait_for(HANG_GUARD));
}

// A listener whose accept fails for good.
class BrokenListener final : public PipeListener {
public:
    asio::awaitable<Result<AcceptedClient>> accept() override { co_return err("Bad file descriptor (os error 9)"); }
};

TEST_F(ServerTest, AServerThatFailsTakesTheTunnelDownFirst) {
    BrokenListener broken;
    // tx stays open during the call. A closed channel would also stop the server and hide that the
    // accept error is what ends it.
    auto [tx, rx] = rt::channel<StopRequest>(1);
    ::testing::internal::CaptureStderr();
    auto r = call(run_server(broken, engine_, std::move(rx), ServerMode::console));
    std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Bad file descriptor (os error 9)");
    // The disconnect is the only call the engine sees, and the accept error is still what the
    // caller gets back.
    EXPECT_EQ(engine_->calls(), std::vector<std::string>{"disconnect"});
    EXPECT_NE(logged.find("qirvvpnd: server failed: Bad file descriptor (os error 9); taking the tunnel down"),
              std::string::npos)
        << logged;
}

}  // namespace
}  // namespace qirv::daemon
