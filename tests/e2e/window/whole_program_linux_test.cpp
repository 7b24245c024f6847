// The whole program in its real window: the test build of qirv (API on
// loopback, the test authority) under Xvfb, with the stand-in service and a
// wireguard-go server in namespaces of the test's own. The test clicks and
// types as a user does (xdotool at the page's coordinates, 800×600): first
// start, secure storage, sign-in, the server list, connect, the connected
// dashboard with its byte counters moving, disconnect, quit. Screenshots of
// each step are kept beside the test log (build/logs/e2e/).

#include "e2e/wireguard_peer.h"
#include "app/stand_in_service.h"

#include <sys/wait.h>

namespace qirv::app::test {
namespace {

namespace e2e = qirv::testing::e2e;
namespace netns = qirv::testing::netns;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string USER = "window.user@example.com";
const std::string PASSWORD = "open sesame 42";

const fs::path LOGS = fs::path(QIRV_E2E_LOG_DIR) / "window";
// Regions of the 800×600 page: the account screens' form beside the brand
// panel, and a dialog in the middle.
const std::string FORM_SIDE = "540x600+260+0";
const std::string DIALOG = "384x280+208+120";

std::string missing_desktop_tools() {
    for (const char* tool : {"Xvfb", "xdotool", "import", "compare"})
        if (netns::find_program(tool).empty()) return std::string("needs ") + tool;
    return {};
}

// Xvfb, the program's window in it, and the user's hands.
class Desktop {
public:
    explicit Desktop(const fs::path& scratch) : home_(scratch / "home") {
        fs::create_directories(home_);
        fs::create_directories(LOGS);
        for (int n = 100 + ::getpid() % 700;; ++n) {
            if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
            display_ = ":" + std::to_string(n);
            break;
        }
        xvfb_ = netns::start({"Xvfb", display_, "-screen", "0", "800x600x24", "-nolisten", "tcp"},
                             (LOGS / "xvfb.log").string());
    }
    ~Desktop() {
        if (program_ > 0) netns::stop(program_);
        netns::stop(xvfb_);
    }

    std::vector<std::string> env() const {
        std::vector<std::string> e = {"DISPLAY=" + display_, "HOME=" + home_.string(),
                                      "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
                                      "XDG_DATA_HOME=" + (home_ / ".local/share").string(),
                                      "XDG_CACHE_HOME=" + (home_ / ".cache").string(),
                                      "XDG_RUNTIME_DIR=" + home_.string(), "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                      "QIRVVPN_BACKEND=in_process", "ASAN_OPTIONS=detect_leaks=0",
                                      "LIBGL_ALWAYS_SOFTWARE=1", "WEBKIT_DISABLE_COMPOSITING_MODE=1"};
        return e;
    }

    bool start_program() {
        program_log_ = (LOGS / "qirv_e2e.log").string();
        fs::remove(program_log_);
        if (!e2e::wait_for([&] { return fs::exists("/tmp/.X11-unix/X" + display_.substr(1)); }, 10s)) return false;
        program_ = netns::start({QIRV_E2E_PROGRAM}, program_log_, env());
        if (program_ <= 0) return false;
        return e2e::wait_for(
            [&] {
                window_ = tool_output({"xdotool", "search", "--name", "^Qirv$"});
                return !window_.empty();
            },
            30s);
    }
    std::string program_log() const { return e2e::read_text(program_log_); }
    pid_t program() const { return program_; }
    const std::string& window() const { return window_; }

    // A command's first output line, run against our display.
    std::string tool_output(std::vector<std::string> argv) const {
        const auto out = (home_ / "tool.out").string();
        fs::remove(out);
        const pid_t pid = netns::start(std::move(argv), out, env());
        if (pid <= 0 || netns::wait_exit(pid) != 0) return {};
        std::string text = e2e::read_text(out);
        return e2e::trimmed(text.substr(0, text.find('\n')));
    }
    int tool(std::vector<std::string> argv) const {
        const pid_t pid = netns::start(std::move(argv), (LOGS / "tools.log").string(), env());
        return pid <= 0 ? 127 : netns::wait_exit(pid);
    }

    void click(int x, int y) {
        tool({"xdotool", "mousemove", "--window", window_, std::to_string(x), std::to_string(y), "click", "1"});
        std::this_thread::sleep_for(300ms);
    }
    // The page handles keys after the window host has passed them on: a
    // click right after typing can overtake the last keys.
    void type(const std::string& text) {
        tool({"xdotool", "type", "--delay", "40", text});
        std::this_thread::sleep_for(1500ms);
    }
    fs::path screenshot(const std::string& name) {
        const auto file = LOGS / (name + ".png");
        tool({"import", "-window", "root", file.string()});
        return file;
    }
    // A screenshot once the screen has stopped changing (two shots 250 ms
    // apart alike in `region`, the whole screen when empty), or the last one
    // after `within`: animations and replies take as long as they take on a
    // loaded machine. The brand backdrop of the account screens moves all the
    // time, so those compare the form's side only.
    fs::path settled(const std::string& name, const std::string& region = "", std::chrono::milliseconds within = 15s) {
        const auto file = LOGS / (name + ".png");
        const auto previous = home_ / "previous.png";
        tool({"import", "-window", "root", previous.string()});
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(250ms);
            tool({"import", "-window", "root", file.string()});
            const bool alike = region.empty() ? tool({"compare", "-metric", "AE", previous.string(), file.string(),
                                                      (home_ / "diff.png").string()}) == 0
                                              : !region_differs(previous, file, region);
            if (alike) break;
            fs::copy_file(file, previous, fs::copy_options::overwrite_existing);
        }
        return file;
    }
    // The pixels of a region of two screenshots differ.
    bool region_differs(const fs::path& a, const fs::path& b, const std::string& geometry) {
        const auto ca = (home_ / "a.png").string(), cb = (home_ / "b.png").string();
        tool({"convert", a.string(), "-crop", geometry, "+repage", ca});
        tool({"convert", b.string(), "-crop", geometry, "+repage", cb});
        // compare exits 0 when the images are alike, 1 when they differ.
        return tool({"compare", "-metric", "AE", ca, cb, (home_ / "diff.png").string()}) == 1;
    }
    void close_window() {
        tool({"/usr/bin/python3", std::string(QIRV_E2E_SOURCE_DIR) + "/close_window.py", window_});
        std::this_thread::sleep_for(500ms);
    }
    bool program_exited(std::chrono::milliseconds within, int& code) {
        return e2e::wait_for(
            [&] {
                int status = 0;
                if (::waitpid(program_, &status, WNOHANG) != program_) return false;
                code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                program_ = -1;
                return true;
            },
            within);
    }

private:
    fs::path home_;
    std::string display_;
    pid_t xvfb_ = -1;
    pid_t program_ = -1;
    std::string program_log_;
    std::string window_;
};

bool requested(StandInService& service, const std::string& path) {
    for (const auto& r : service.server().requests())
        if (r.path.ends_with(path)) return true;
    return false;
}

TEST(WholeProgram, SignInConnectDisconnectQuitInTheRealWindow) {
    QIRV_REQUIRE_E2E_PEER();
    if (auto why = missing_desktop_tools(); !why.empty()) {
        if (netns::under_ci()) FAIL() << why;
        GTEST_SKIP() << why;
    }
    e2e::WireGuardPeer peer;
    ASSERT_TRUE(peer.ok()) << peer.why();
    const fs::path resolv_conf = peer.scratch() / "resolv.conf";
    std::ofstream(resolv_conf) << "# the client namespace's own\nnameserver 10.77.0.2\n";
    e2e::ClientSide side(peer.client(), resolv_conf);
    ASSERT_TRUE(side.ok()) << side.why();
    const std::string before = e2e::system_snapshot(peer.client(), peer.scratch(), resolv_conf);

    StandInService service(peer.scratch() / "mailed-codes.txt", QIRV_E2E_PORT);
    service.add_account(USER, PASSWORD);
    service.add_server({.vpn_server_id = 7, .ip_id = 70, .ip = e2e::SERVER_ENDPOINT, .type = 5,
                        .profile = peer.profile(), .country = "Netherlands", .short_code = "NL", .city = "Amsterdam"});

    Desktop desktop(peer.scratch());
    ASSERT_TRUE(desktop.start_program()) << desktop.program_log();
    std::this_thread::sleep_for(3s);  // the splash screen's minimum time

    // First start: the welcome screen after the splash, then the choice of
    // secure storage.
    desktop.settled("01-welcome", FORM_SIDE, 20s);
    desktop.click(530, 452);  // Get Started
    desktop.settled("02-secure-storage", DIALOG);
    desktop.click(509, 443);  // Continue anyway
    desktop.settled("03-sign-in", FORM_SIDE);

    desktop.click(530, 234);
    desktop.type(USER);
    // The page takes the keys in its own time: let them all land before the
    // click moves the focus, or the last ones end up in the password field.
    desktop.settled("03b-email-typed", FORM_SIDE);
    desktop.click(530, 300);
    desktop.type(PASSWORD);
    desktop.settled("04-sign-in-filled", FORM_SIDE);
    desktop.click(530, 344);  // Sign In
    ASSERT_TRUE(e2e::wait_for([&] { return requested(service, "login"); }, 10s)) << desktop.program_log();
    desktop.settled("05-dashboard");

    // The server list: the country, then the server, then the confirmation.
    desktop.click(70, 133);
    desktop.settled("06-servers");
    desktop.click(400, 177);
    desktop.settled("07-servers-open");
    desktop.click(400, 217);
    desktop.settled("07b-servers-city");
    desktop.click(400, 255);
    desktop.settled("08-connect-confirm");
    desktop.click(400, 328);  // Yes, connect
    ASSERT_TRUE(e2e::wait_for([&] { return service.downloads() >= 1; }, 15s)) << desktop.program_log();
    std::this_thread::sleep_for(2s);

    // Connected: a handshake at the server, traffic through the tunnel, the
    // counters on the dashboard moving.
    ASSERT_TRUE(e2e::wait_for(
        [&] {
            auto f = peer.peer_fields();
            return f.size() >= 7 && f[4] != "0";
        },
        15s))
        << desktop.program_log();
    EXPECT_TRUE(e2e::echo_round_trip(1 << 20, 10s));
    std::this_thread::sleep_for(1500ms);
    const auto connected = desktop.screenshot("09-dashboard-connected");
    EXPECT_TRUE(e2e::echo_round_trip(1 << 20, 10s));
    std::this_thread::sleep_for(1500ms);
    const auto later = desktop.screenshot("10-dashboard-connected-later");
    EXPECT_TRUE(desktop.region_differs(connected, later, "180x90+410+490")) << "the data counters did not move";

    desktop.click(500, 192);  // Disconnect
    ASSERT_TRUE(service.server().wait_until([&] { return service.notices().size() == 1; }, 15s))
        << desktop.program_log();
    const auto disconnected = desktop.settled("11-dashboard-disconnected");
    EXPECT_TRUE(desktop.region_differs(later, disconnected, "200x200+400+95")) << "the connect button did not change";
    EXPECT_FALSE(e2e::echo_round_trip(1, 300ms)) << "the far address is still reachable";

    // Quit: the close request reaches the page, which asks first.
    desktop.close_window();
    desktop.settled("12-quit-dialog");
    desktop.click(551, 362);
    int code = -1;
    ASSERT_TRUE(desktop.program_exited(10s, code)) << desktop.program_log();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(e2e::system_snapshot(peer.client(), peer.scratch(), resolv_conf), before);
}

}  // namespace
}  // namespace qirv::app::test
