#include "daemon/server.h"

#include "fake_engine.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "vpn/daemon.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace qirv::daemon {
namespace {

using namespace std::chrono_literals;
using testing::FakeEngine;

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
        o.rpc_timeout = 5s;
        o.connector = vpn::system_daemon_connector(vpn::DaemonPeer{static_cast<std::uint32_t>(::getuid())});
        return std::make_shared<vpn::DaemonBackend>(path_, std::move(o));
    }

    template <class T>
    rt::detail::Flat<T> call(asio::awaitable<T> a) {
        auto h = rt::spawn(rt_.executor(), std::move(a));
        return h.wait_for(10s);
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
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    auto [tx, rx] = rt::channel<StopRequest>(1);
    auto server = rt::spawn(rt_.executor(), run_server(**listener, engine_, std::move(rx), ServerMode::service));

    auto b = client();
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
    auto r = server.wait_for(5s);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("qirvvpnd: SCM stop, shutting down"), std::string::npos);
    EXPECT_EQ(engine_->calls().back(), "disconnect");

    listener->reset();
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(ServerTest, ClosedStopChannelAlsoStops) {
    auto listener = claim_pipe(path_, ServerMode::service);
    ASSERT_TRUE(listener);
    auto [tx, rx] = rt::channel<StopRequest>(1);
    auto server = rt::spawn(rt_.executor(), run_server(**listener, engine_, std::move(rx), ServerMode::service));
    { auto gone = std::move(tx); }
    EXPECT_TRUE(server.wait_for(5s));
}

TEST_F(ServerTest, SecondClaimOfALiveSocketFailsAndLeavesItAlone) {
    auto first = claim_pipe(path_, ServerMode::console);
    ASSERT_TRUE(first);
    auto second = claim_pipe(path_, ServerMode::console);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "another daemon already serves " + path_);
    EXPECT_TRUE(std::filesystem::exists(path_));

    auto [tx, rx] = rt::channel<StopRequest>(1);
    auto server = rt::spawn(rt_.executor(), run_server(**first, engine_, std::move(rx), ServerMode::console));
    auto b = client();
    auto st_call = [](std::shared_ptr<vpn::DaemonBackend> b) -> asio::awaitable<vpn::VpnStatus> {
        co_return co_await b->status();
    };
    EXPECT_EQ(call(st_call(b))->state, vpn::ConnectionState::Disconnected);
    ASSERT_TRUE(tx.try_send(StopRequest{}));
    EXPECT_TRUE(server.wait_for(5s));
}

TEST_F(ServerTest, StaleSocketIsReplacedButOtherFilesAreNot) {
    // A socket file nobody listens on, as a crashed daemon leaves it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    EXPECT_TRUE(claim_pipe(path_, ServerMode::console));

    const std::string plain = (dir_ / "plain").string();
    std::ofstream(plain) << "keep me";
    auto r = claim_pipe(plain, ServerMode::console);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, plain + " exists and is not a socket");
    EXPECT_TRUE(std::filesystem::exists(plain));
}

TEST_F(ServerTest, SignalsStopTheConsoleServerAndASecondWaitsForTheTearDown) {
    auto listener = claim_pipe(path_, ServerMode::console);
    ASSERT_TRUE(listener);
    engine_->hold_disconnect = true;
    auto server = rt::spawn(rt_.executor(), run_console_server(**listener, engine_));
    // Once a request is answered the signals are ours.
    auto b = client();
    auto st_call = [](std::shared_ptr<vpn::DaemonBackend> b) -> asio::awaitable<vpn::VpnStatus> {
        co_return co_await b->status();
    };
    EXPECT_EQ(call(st_call(b))->state, vpn::ConnectionState::Disconnected);

    ::testing::internal::CaptureStderr();
    ::kill(::getpid(), SIGTERM);
    for (int i = 0; i < 500 && !engine_->in_disconnect; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(engine_->in_disconnect);
    ::kill(::getpid(), SIGINT);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(server.is_finished());
    engine_->release();
    auto r = server.wait_for(5s);
    ASSERT_TRUE(r) << r.error().message;
    std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("qirvvpnd: Ctrl-C, shutting down"), std::string::npos) << logged;
    EXPECT_NE(logged.find("qirvvpnd: SIGINT during shutdown; the tunnel is taken down first"), std::string::npos)
        << logged;
    EXPECT_EQ(engine_->calls().back(), "disconnect");
}

}  // namespace
}  // namespace qirv::daemon
