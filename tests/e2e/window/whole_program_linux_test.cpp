// The whole program in its real window: the test build of qirv (API on
// loopback, the test authority) under Xvfb, with the stand-in service and a
// wireguard-go server in namespaces of the test's own. The test clicks and
// types as a user does (xdotool at the page's coordinates, 800×600): first
// start, secure storage, sign-in, the server list, connect, the connected
// dashboard with its byte counters moving, disconnect, quit. Screenshots of
// each step are kept beside the test log (build/logs/e2e/).

#include "e2e/window/desktop.h"
#include "app/stand_in_service.h"
#include "hang_guard.h"

#include <sys/wait.h>

namespace qirv::app::test {
namespace {

namespace e2e = qirv::testing::e2e;
namespace netns = qirv::testing::netns;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Desktop;
using e2e::missing_desktop_tools;

const std::string USER = "window.user@example.com";
const std::string PASSWORD = "open sesame 42";

const fs::path LOGS = fs::path(QIRV_E2E_LOG_DIR) / "window";
// Regions of the 800×600 page: the account screens' form beside the brand
// panel, and a dialog in the middle.
const std::string FORM_SIDE = "540x600+260+0";
const std::string DIALOG = "384x280+208+120";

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

    Desktop desktop(peer.scratch(), LOGS);
    ASSERT_TRUE(desktop.start_program(QIRV_E2E_PROGRAM)) << desktop.program_log();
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
    ASSERT_TRUE(e2e::wait_for([&] { return requested(service, "login"); }, qirv::testing::HANG_GUARD))
        << desktop.program_log();
    const auto dashboard = desktop.settled("05-dashboard");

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
    ASSERT_TRUE(e2e::wait_for([&] { return service.downloads() >= 1; }, qirv::testing::HANG_GUARD))
        << desktop.program_log();

    // Connected: a handshake at the server, traffic through the tunnel, the
    // counters on the dashboard moving.
    ASSERT_TRUE(e2e::wait_for(
        [&] {
            auto f = peer.peer_fields();
            return f.size() >= 7 && f[4] != "0";
        },
        qirv::testing::HANG_GUARD))
        << desktop.program_log();
    // The page shows the tunnel's traffic at its next poll of the status:
    // screenshots until the data counters differ from those of `since`.
    const auto counted = [&](const fs::path& since, const std::string& name, fs::path& shot) {
        return e2e::wait_for(
            [&] {
                shot = desktop.screenshot(name);
                return desktop.region_differs(since, shot, "180x90+410+490");
            },
            qirv::testing::HANG_GUARD);
    };
    EXPECT_TRUE(e2e::echo_round_trip(1 << 20, qirv::testing::HANG_GUARD));
    fs::path connected, later;
    ASSERT_TRUE(counted(dashboard, "09-dashboard-connected", connected)) << "the data counters never showed";
    EXPECT_TRUE(e2e::echo_round_trip(1 << 20, qirv::testing::HANG_GUARD));
    EXPECT_TRUE(counted(connected, "10-dashboard-connected-later", later)) << "the data counters did not move";

    desktop.click(500, 192);  // Disconnect
    ASSERT_TRUE(service.server().wait_until([&] { return service.notices().size() == 1; }))
        << desktop.program_log();
    const auto disconnected = desktop.settled("11-dashboard-disconnected");
    EXPECT_TRUE(desktop.region_differs(later, disconnected, "200x200+400+95")) << "the connect button did not change";
    EXPECT_FALSE(e2e::echo_round_trip(1, 300ms)) << "the far address is still reachable";

    // Quit: the close request reaches the page, which asks first.
    desktop.close_window();
    desktop.settled("12-quit-dialog");
    desktop.click(551, 362);
    int code = -1;
    ASSERT_TRUE(desktop.program_exited(qirv::testing::HANG_GUARD, code)) << desktop.program_log();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(e2e::system_snapshot(peer.client(), peer.scratch(), resolv_conf), before);
}

}  // namespace
}  // namespace qirv::app::test
