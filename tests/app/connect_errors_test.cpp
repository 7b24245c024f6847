// The window tries a failed connect again unless the error holds a piece of
// its list of failures that another attempt cannot mend. The list lives in
// the web interface's sources; here the texts the engine, the daemon and the
// commands answer are judged against it, so that a refusal missing from the
// list shows here rather than as three attempts in the window.

#include "app/vpn_commands.h"
#include "vpn/daemon.h"
#include "vpn/in_process/engine/engine.h"
#include "vpn/in_process/external/openconnect/openconnect.h"
#include "vpn/in_process/system/routing.h"
#include "vpn/in_process/shadowsocks/ss.h"
#include "test_paths.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qirv::app {
namespace {

std::vector<std::string> non_retryable_list() {
    const auto path = std::filesystem::path(qirv::tests_source_dir()) / ".." / "web" / "src" / "dashboard" /
                      "non-retryable-errors.json";
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return nlohmann::json::parse(in).get<std::vector<std::string>>();
}

// The window's rule: a case-sensitive piece of the text.
bool gives_up(const std::vector<std::string>& list, const std::string& text) {
    for (const auto& piece : list)
        if (text.find(piece) != std::string::npos) return true;
    return false;
}

std::string text_of(std::string_view s) { return std::string(s); }

TEST(ConnectErrors, RefusalsThatCannotMendEndTheWindowsAttempts) {
    using namespace vpn::in_process;
    const auto list = non_retryable_list();
    ASSERT_FALSE(list.empty());
    const auto bad_port = check_openconnect_address(vpn::OpenConnectConfig{"vpn.example", "0", "u", "p"});
    const auto bad_server = check_openconnect_address(vpn::OpenConnectConfig{"-x", "443", "u", "p"});
    ASSERT_FALSE(bad_port);
    ASSERT_FALSE(bad_server);
    const auto no_port = split_server_address("10.0.0.1");
    const auto bad_address = split_server_address("evil host:443");
    const auto no_address = split_server_address(" ");
    ASSERT_FALSE(no_port);
    ASSERT_FALSE(bad_address);
    ASSERT_FALSE(no_address);

    const std::vector<std::string> refusals = {
        // the engine
        "Already connected",
        text_of(CONNECTION_SUPERSEDED),
        text_of(CONNECTION_CANCELLED),
        text_of(CONNECTION_TIMED_OUT),
        text_of(PREVIOUS_STILL_GOING),
        text_of(SS_TIMED_OUT),
        // a gateway that never answered: as long a wait as the deadline's
        "could not connect to vpn.example:443: timed out",
        text_of(KILL_SWITCH_ENGAGE_FAILED),
        text_of(TUNNEL_ROUTES_FAILED) + ": no interface 'qirvss'",
        text_of(TUNNEL_ROUTES_FAILED) + ": every route into the tunnel was refused",
        text_of(SS_SERVICE_NOT_AVAILABLE),
        "authentication failed (check credentials)",
        "failed to launch openvpn: No such file or directory (os error 2)",
        "failed to launch openconnect: program path is not absolute: openconnect",
        "cert-pin probe failed to launch: No such file or directory (os error 2)",
        bad_port.error().message,
        bad_server.error().message,
        // a profile the daemon refuses, named by its line
        "profile line 2: 'up' is not allowed",
        "openvpn profile line 3: 'plugin' is not allowed",
        // the daemon's own account for openvpn on Linux taken by another
        "openvpn's account: uid 65533 belongs to the account games",
        // the commands
        "Not logged in",
        "Selected server not found in account data",
        no_port.error().message,
        bad_address.error().message,
        no_address.error().message,
        "openvpn profile utf-8: invalid byte at 7",
    };
    for (const auto& text : refusals) EXPECT_TRUE(gives_up(list, text)) << "tried again: " << text;
}

TEST(ConnectErrors, FailuresALaterAttemptCanMendAreTriedAgain) {
    using namespace vpn::in_process;
    const auto list = non_retryable_list();
    const std::vector<std::string> transient = {
        text_of(ENGINE_BUSY),
        text_of(vpn::DAEMON_RPC_TIMEOUT),
        "openvpn exited before the tunnel came up (Ok(ExitStatus(ExitStatus(1))))",
        "openconnect supervisor exited unexpectedly",
        "could not connect to vpn.example:443: connection refused",
        "shadowsocks service failed: bind: address in use",
        "daemon read: early eof",
        "Config download failed",
    };
    for (const auto& text : transient) EXPECT_FALSE(gives_up(list, text)) << "given up: " << text;
}

}  // namespace
}  // namespace qirv::app
