// The run command as a new user starts it, with no service configured and no
// display: `scripts/run.sh` builds (here: finds this build tree up to date),
// starts the local road on a virtual display, and the test clicks through the
// window it prints the number of: sign-up with the code "e-mailed" to the
// terminal, connect, the page behind the tunnel fetched as the terminal says,
// disconnect and close. Then nothing the command started may be left:
// processes, namespaces, mounts, the WireGuard socket, the scratch folder, the
// machine's own routes, rules and firewall. A second run is stopped with
// Ctrl-C while connected, with the same check.

#include "e2e/window/desktop.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <regex>

namespace qirv::app::test {
namespace {

namespace e2e = qirv::testing::e2e;
namespace netns = qirv::testing::netns;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path LOGS = fs::path(QIRV_E2E_LOG_DIR) / "run";
const std::string PASSWORD = "local road 42";
// Regions of the 800×600 page, as in the window test.
const std::string FORM_SIDE = "540x600+260+0";
const std::string DIALOG = "384x280+208+120";
// The connect button's ring at (500, 107) while connected.
const std::string CONNECTED_RING = "srgb(0,188,125)";

std::string run_capture(std::vector<std::string> argv) {
    // The first snapshot is taken before any run has made the folder.
    fs::create_directories(LOGS);
    const auto out = LOGS / "capture.txt";
    fs::remove(out);
    netns::run(std::move(argv), out.string());
    return e2e::read_text(out);
}

// The machine's own network as the programs could change it.
std::string host_snapshot() {
    std::string all;
    for (std::vector<std::string> argv : {std::vector<std::string>{"ip", "-4", "route", "show", "table", "all"},
                                          {"ip", "-6", "route", "show", "table", "all"},
                                          {"ip", "-4", "rule"},
                                          {"ip", "-6", "rule"},
                                          {"nft", "list", "ruleset"}}) {
        all += "$";
        for (const auto& a : argv) all += " " + a;
        all += "\n" + run_capture(argv);
    }
    return all;
}

// scripts/run.sh in a session of its own, as from a terminal: Ctrl-C is a
// SIGINT to its process group.
class RunCommand {
public:
    RunCommand() {
        fs::create_directories(LOGS);
        log_ = LOGS / ("run-" + std::to_string(++runs_) + ".log");
        fs::remove(log_);
        // A terminal's environment without a display; the build tree of this
        // test, or the one QIRV_RUN_PRESET names (the fresh-machine check runs
        // the optimised build a user gets).
        const char* preset = std::getenv("QIRV_RUN_PRESET");
        pid_ = session_ = netns::start({std::string(QIRV_SOURCE_DIR) + "/scripts/run.sh"}, log_.string(),
                                      {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                       "HOME=/root", "LANG=C.UTF-8", "TERM=dumb",
                                       "QIRV_RUN_PRESET=" + (preset && *preset
                                                                 ? std::string(preset)
                                                                 : fs::path(QIRV_BUILD_DIR).filename().string()),
                                       "ASAN_OPTIONS=detect_leaks=0"},
                                      POSIX_SPAWN_SETSID);
    }
    ~RunCommand() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGINT);
            int code = 0;
            if (!exited(60s, code)) ::kill(-pid_, SIGKILL), netns::wait_exit(pid_);
        }
    }

    pid_t session() const { return session_; }
    std::string output() const { return e2e::read_text(log_); }

    // The first match of `pattern` in the output (its first group), waiting
    // up to `within`; empty when it does not come or the command ends.
    std::string wait_for(const std::string& pattern, std::chrono::milliseconds within) {
        const std::regex re(pattern);
        std::string found;
        e2e::wait_for(
            [&] {
                std::smatch m;
                const std::string text = output();
                if (std::regex_search(text, m, re)) {
                    found = m.size() > 1 ? m[1].str() : m[0].str();
                    return true;
                }
                return pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) != 0 ? (pid_ = -1, true) : false;
            },
            within);
        return found;
    }
    void interrupt() { ::kill(-pid_, SIGINT); }
    bool exited(std::chrono::milliseconds within, int& code) {
        return e2e::wait_for(
            [&] {
                int status = 0;
                if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return false;
                code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                pid_ = -1;
                return true;
            },
            within);
    }

private:
    static inline int runs_ = 0;
    fs::path log_;
    pid_t pid_ = -1;
    pid_t session_ = -1;
};

// What the local road named after its pid: namespaces, the WireGuard
// server's interface, the scratch folder.
struct Names {
    std::string client, server, pid;
};

// Processes of the session, namespaces, mounts, the WireGuard socket and the
// scratch folder still there; empty when all are gone.
std::string leftovers(pid_t session, const Names& names, const std::string& display) {
    std::string left;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = e2e::read_text(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0, group = 0, sid = 0;
        if (fields >> state >> parent >> group >> sid && sid == session)
            left += "process " + pid + " " + stat.substr(0, close + 1) + "\n";
    }
    const std::string netns_list = run_capture({"ip", "netns", "list"});
    for (const auto& ns : {names.client, names.server})
        if (netns_list.find(ns) != std::string::npos) left += "namespace " + ns + "\n";
    const std::string mounts = e2e::read_text("/proc/self/mountinfo");
    std::istringstream lines(mounts);
    for (std::string line; std::getline(lines, line);)
        if (line.find(names.client) != std::string::npos || line.find(names.server) != std::string::npos ||
            line.find("qirv-e2e-" + names.pid) != std::string::npos)
            left += "mount " + line + "\n";
    if (fs::exists("/var/run/wireguard/wge" + names.pid + ".sock")) left += "wireguard-go's socket\n";
    if (fs::exists("/tmp/qirv-e2e-" + names.pid)) left += "folder /tmp/qirv-e2e-" + names.pid + "\n";
    if (fs::exists("/tmp/.X" + display.substr(1) + "-lock")) left += "the virtual display " + display + "\n";
    return left;
}

// The page behind the tunnel, fetched as the terminal tells the user to.
std::string fetch_page(const Names& names) {
    return run_capture({"ip", "netns", "exec", names.client, "curl", "-s", "--max-time", "5", "http://10.78.0.1/"});
}

// Starts the run command and goes with the window from its first screen to a
// connected tunnel: sign-up, the code from the terminal, the server list.
struct Session {
    RunCommand run;
    Names names;
    std::string display;
    std::unique_ptr<e2e::Desktop> desktop;
    fs::path scratch;

    ::testing::AssertionResult start(const std::string& tag) {
        display = run.wait_for("DISPLAY=(:[0-9]+)", 240s);
        if (display.empty()) return ::testing::AssertionFailure() << "no display line:\n" << run.output();
        run.wait_for("try it:", 120s);
        std::smatch m;
        const std::string text = run.output();
        if (!std::regex_search(text, m, std::regex("namespaces: (qec([0-9]+)) .*, (qes[0-9]+) ")))
            return ::testing::AssertionFailure() << "no namespaces line:\n" << text;
        names = {m[1].str(), m[3].str(), m[2].str()};
        scratch = LOGS / ("scratch-" + tag);
        fs::remove_all(scratch);
        desktop = std::make_unique<e2e::Desktop>(scratch, LOGS / tag, display);
        if (!desktop->find_window(60s))
            return ::testing::AssertionFailure() << "no window:\n"
                                                 << run.output() << "\n" << desktop->diagnosis();
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult sign_up_and_connect(const std::string& user) {
        auto& d = *desktop;
        std::this_thread::sleep_for(3s);  // the splash screen's minimum time
        d.settled("01-welcome", FORM_SIDE, 20s);
        d.click(530, 452);  // Get Started
        d.settled("02-secure-storage", DIALOG, 8s);
        d.click(509, 443);  // Continue anyway
        d.settled("03-sign-in", FORM_SIDE);
        d.click(607, 464);  // Sign up
        d.settled("04-sign-up", FORM_SIDE);
        d.click(530, 240);  // Email
        d.type(user);
        // The page takes the keys in its own time: let them all land before
        // the click moves the focus.
        d.settled("05-email-typed", FORM_SIDE, 5s);
        d.click(530, 302);  // Password
        d.type(PASSWORD);
        d.settled("06-password-typed", FORM_SIDE, 5s);
        d.click(530, 364);  // Confirm Password
        d.type(PASSWORD);
        d.settled("07-sign-up-filled", FORM_SIDE, 5s);
        d.click(530, 406);  // Create Account
        const std::string code = run.wait_for("e-mail to " + user + ": your verification code is ([0-9]{4})", 15s);
        if (code.empty()) return ::testing::AssertionFailure() << "no code in the terminal:\n" << run.output();
        d.settled("08-code", FORM_SIDE);
        d.click(459, 276);  // the code's first box
        d.type(code);
        d.settled("08b-code-typed", FORM_SIDE, 5s);
        d.click(530, 340);  // Verify Code
        d.settled("09-dashboard");
        // The first server of the list is selected: Netherlands, Amsterdam.
        d.click(500, 192);  // Tap to Connect
        const bool through = e2e::wait_for(
            [&] { return fetch_page(names).find("You are behind the tunnel") != std::string::npos; }, 30s);
        if (!through) {
            d.screenshot("10-connected");
            return ::testing::AssertionFailure() << "the page behind the tunnel did not answer:\n" << run.output();
        }
        // The tunnel can be up before the page has polled its status: the
        // button takes a click only once its ring is green (connected).
        if (!d.wait_for_pixel("10-connected", 500, 107, CONNECTED_RING, 15s))
            return ::testing::AssertionFailure() << "the window did not show connected";
        return ::testing::AssertionSuccess();
    }

};

std::string missing() {
    if (auto why = netns::missing_capability(); !why.empty()) return why;
    if (auto why = e2e::missing_tools(); !why.empty()) return why;
    if (auto why = e2e::missing_desktop_tools(); !why.empty()) return why;
    if (netns::find_program("curl").empty()) return "needs curl";
    return {};
}

#define QIRV_REQUIRE_RUN_COMMAND()                   \
    do {                                             \
        if (auto why_ = missing(); !why_.empty()) {  \
            if (netns::under_ci()) FAIL() << why_;   \
            GTEST_SKIP() << why_;                    \
        }                                            \
    } while (0)

TEST(RunCommand, LocalRoadSignUpConnectPageDisconnectCloseLeavesNothing) {
    QIRV_REQUIRE_RUN_COMMAND();
    const std::string before = host_snapshot();
    ASSERT_NE(before.find("lookup main"), std::string::npos) << before;
    Session s;
    ASSERT_TRUE(s.start("close"));
    const std::string first_lines = s.run.output();
    EXPECT_NE(first_lines.find("no service is configured"), std::string::npos) << first_lines;
    ASSERT_TRUE(s.sign_up_and_connect("new.user@example.com"));

    s.desktop->click(500, 192);  // Disconnect
    EXPECT_TRUE(e2e::wait_for([&] { return fetch_page(s.names).empty(); }, 15s)) << "the page still answers";
    s.desktop->screenshot("11-disconnected");

    s.desktop->close_window();
    s.desktop->settled("12-quit-dialog");
    s.desktop->click(551, 362);
    int code = -1;
    ASSERT_TRUE(s.run.exited(60s, code)) << s.run.output();
    EXPECT_EQ(code, 0) << s.run.output();
    EXPECT_EQ(leftovers(s.run.session(), s.names, s.display), "");
    EXPECT_EQ(host_snapshot(), before);
}

TEST(RunCommand, CtrlCWhileConnectedLeavesNothing) {
    QIRV_REQUIRE_RUN_COMMAND();
    const std::string before = host_snapshot();
    ASSERT_NE(before.find("lookup main"), std::string::npos) << before;
    Session s;
    ASSERT_TRUE(s.start("ctrl-c"));
    const pid_t session = s.run.session();
    ASSERT_TRUE(s.sign_up_and_connect("another.user@example.com"));

    s.run.interrupt();
    int code = -1;
    ASSERT_TRUE(s.run.exited(60s, code)) << s.run.output();
    EXPECT_EQ(code, 130) << s.run.output();
    EXPECT_EQ(leftovers(session, s.names, s.display), "");
    EXPECT_EQ(host_snapshot(), before);
}

}  // namespace
}  // namespace qirv::app::test
