// The program itself: qirvvpnd --console on a socket in a temporary folder.

#include "hang_guard.h"
#include "runtime/runtime.h"
#include "vpn/daemon.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <deque>

namespace qirv::daemon {
namespace {

using namespace std::chrono_literals;
using qirv::testing::eventually;
namespace fs = std::filesystem;

// pid stays -1 until fork and becomes -1 again once wait_exit has reaped the child, so a positive
// value always means a child that still has to be waited for.
struct Program {
    pid_t pid = -1;
    fs::path log;
};

class ProgramTest : public ::testing::Test {
protected:
    ProgramTest() {
        // The process id and the test name keep parallel runs and tests apart. An earlier process
        // with the same id may have left the folder behind, so it is emptied before use.
        dir_ = fs::temp_directory_path() / ("qirv-program-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        sock_ = (dir_ / "d.sock").string();
    }
    ~ProgramTest() override {
        // The test for a positive pid matters: kill with -1 would signal every process this
        // account may signal. Each child is reaped before the folder goes, so none can still write
        // into it.
        for (auto& p : started_)
            if (p.pid > 0) {
                ::kill(p.pid, SIGKILL);
                ::waitpid(p.pid, nullptr, 0);
            }
        fs::remove_all(dir_);
    }

    Program& start(const std::string& tag, std::vector<std::string> args) {
        Program p;
        p.log = dir_ / (tag + ".log");
        p.pid = ::fork();
        if (p.pid == 0) {
            ::setenv("QIRVVPN_PIPE_NAME", sock_.c_str(), 1);
            ::setenv("QIRVVPN_OPENVPN_PIDFILE", (dir_ / "ovpn.pid").c_str(), 1);
            ::setenv("QIRVVPN_OPENCONNECT_PIDFILE", (dir_ / "occ.pid").c_str(), 1);
            ::setenv("QIRV_LOG_STYLE", "never", 1);
            ::setenv("QIRVVPN_STATE_DIR", (dir_ / "state").c_str(), 1);
            std::FILE* f = std::fopen(p.log.c_str(), "w");
            ::dup2(::fileno(f), 2);
            // The pointers refer to the strings in args, which stay alive up to execv, and execv
            // needs the closing null pointer. If it fails, _exit ends the child with 127 without
            // running the test program's own exit handlers.
            std::vector<char*> argv{const_cast<char*>(QIRVVPND_PATH)};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(QIRVVPND_PATH, argv.data());
            ::_exit(127);
        }
        started_.push_back(p);
        return started_.back();
    }

    // The exit code, or -1 when it has not ended within HANG_GUARD.
    static int wait_exit(Program& p) {
        // WNOHANG makes waitpid return 0 while the child runs, so the poll ends only when the
        // child is reaped. A death by signal is mapped above the usual exit codes, for example
        // SIGKILL (9) to 137.
        int status = 0;
        if (!eventually([&] { return ::waitpid(p.pid, &status, WNOHANG) == p.pid; }, 10ms)) return -1;
        p.pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    static std::string text(const fs::path& f) {
        std::ifstream in(f);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // The forked daemon runs under the test's own account, so that uid is the peer the connector
    // is given.
    vpn::VpnStatus status() {
        vpn::DaemonBackendOptions o;
        o.connector = vpn::system_daemon_connector(vpn::DaemonPeer{static_cast<std::uint32_t>(::getuid())});
        vpn::DaemonBackend b(sock_, std::move(o));
        rt::Runtime rt(1);
        return rt.block_on(b.status());
    }
    // Until the socket is up, status() reports Error, which here means "not yet". When the time
    // runs out the last Error is returned and the caller's expectation fails on it.
    vpn::VpnStatus wait_until_served() {
        vpn::VpnStatus s;
        (void)eventually(
            [&] {
                s = status();
                return s.state != vpn::ConnectionState::Error;
            },
            20ms);
        return s;
    }

    fs::path dir_;
    std::string sock_;
    // A deque, because start() hands out references: push_back leaves them valid, where a vector
    // could move its elements while a test still holds the first Program.
    std::deque<Program> started_;
};

TEST_F(ProgramTest, ServesUntilSigtermAndASecondDaemonLeavesItAlone) {
    // A left-over pid file of a process that is not OpenVPN: stale.
    std::ofstream(dir_ / "ovpn.pid") << ::getpid();
    Program& first = start("first", {"--console"});
    EXPECT_EQ(wait_until_served().state, vpn::ConnectionState::Disconnected);
    // The stale file is already gone when the first status is answered, so occ.pid, written after
    // this, cannot be removed by the first daemon's start.
    EXPECT_FALSE(fs::exists(dir_ / "ovpn.pid"));

    // The second one fails on the claim and never reaches its clean-up.
    std::ofstream(dir_ / "occ.pid") << ::getpid();
    Program& second = start("second", {"--console"});
    EXPECT_EQ(wait_exit(second), 1);
    EXPECT_NE(text(second.log).find("Error: another daemon already serves " + sock_), std::string::npos)
        << text(second.log);
    EXPECT_TRUE(fs::exists(dir_ / "occ.pid"));
    EXPECT_EQ(status().state, vpn::ConnectionState::Disconnected);

    ::kill(first.pid, SIGTERM);
    EXPECT_EQ(wait_exit(first), 0);
    std::string log = text(first.log);
    // The run's first record names the program, its version and how it runs.
    EXPECT_NE(log.substr(0, log.find('\n')).find(" INFO  qirvvpnd: qirvvpnd 0.1.2 starting in console mode"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("qirvvpnd listening on " + sock_ + " (console mode)"), std::string::npos) << log;
    // SIGTERM is logged with the same words as Ctrl-C.
    EXPECT_NE(log.find("qirvvpnd: Ctrl-C, shutting down"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(sock_));
}

TEST_F(ProgramTest, WithoutTheSwitchItFallsBackToConsoleMode) {
    // The switch is matched with its case, so "--Console" does not count as "--console" and the
    // daemon takes the fallback path.
    Program& p = start("plain", {"--Console"});
    EXPECT_EQ(wait_until_served().state, vpn::ConnectionState::Disconnected);
    ::kill(p.pid, SIGINT);
    EXPECT_EQ(wait_exit(p), 0);
    const auto log = text(p.log);
    EXPECT_NE(log.substr(0, log.find('\n')).find("qirvvpnd 0.1.2 starting in console mode"), std::string::npos) << log;
    EXPECT_NE(log.find("qirvvpnd: not launched by SCM, running in console mode"), std::string::npos) << log;
}

}  // namespace
}  // namespace qirv::daemon
