// The main road end to end, as the interface drives it: the command router
// against the stand-in service on loopback HTTPS, whose server list points at
// a wireguard-go server in a namespace of the test's own, with the real
// tunnel engine. First run, secure store, API base, sign-up with the mailed
// code, account, kill switch, routing policy, connect, status until traffic
// flows through the tunnel, disconnect, sign-out; afterwards the client's
// routes, rules, firewall and resolv.conf are as before.
//
// The client's side runs in its own network namespace and a private mount
// namespace (for resolv.conf): never the host's.

#include "hang_guard.h"
#include "e2e/wireguard_peer.h"
#include "app/stand_in_service.h"
#include "app/support.h"

#include "vpn/daemon.h"
#include "vpn/in_process/engine/engine.h"
#include "vpn/parser.h"

#include <cstdio>

namespace qirv::app::test {
namespace {

namespace e2e = qirv::testing::e2e;
namespace netns = qirv::testing::netns;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string USER = "road.user@example.com";
const std::string PASSWORD = "tunnel all the things";

// The client program's parts, made once the calling thread is inside the
// client's namespaces so that every thread they start is too.
struct ClientApp {
    explicit ClientApp(std::shared_ptr<vpn::VpnBackend> backend) : runtime(2, 2) {
        runtime.start();
        ctx = std::make_shared<AppContext>();
        ctx->store.paths = std::make_shared<platform::FixedAppPaths>(dir.path() / "app");
        ctx->store.credentials = std::make_shared<store::test::FakeCredentialStore>();
        ctx->runtime = runtime.executor();
        ctx->vpn = vpn::VpnState{std::move(backend)};
        ctx->time_zone = std::make_shared<subscription::FixedOffsetZone>(0);
        ctx->autostart = std::make_shared<FakeAutostart>();
        ctx->exit_app = [](int) {};
        ctx->parse_vpn_config = [](std::string_view text) { return vpn::parse_vpn_config(text); };
        ctx->make_public_ip_client = [] { return http::make_client(); };
    }
    ~ClientApp() {
        runtime.stop();
        runtime.join();
        store::testing::close_store();
    }

    CommandReply call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
        CommandArgs a;
        a.object = std::move(args);
        CommandRouter router(ctx);
        auto done = std::make_shared<std::promise<CommandReply>>();
        auto answer = done->get_future();
        if (!router.invoke(name, std::move(a), [done](CommandReply r) { done->set_value(std::move(r)); }))
            return err(CommandRouter::not_found_text(name));
        if (answer.wait_for(qirv::testing::HANG_GUARD) != std::future_status::ready) return err("test: no reply");
        return answer.get();
    }
    std::string ok(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
        auto r = call(name, std::move(args));
        EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().message);
        return r ? *r : "";
    }

    store::test::TempDir dir;
    rt::Runtime runtime;
    std::shared_ptr<AppContext> ctx;
};

void report_time(const std::string& mode, std::chrono::milliseconds connect_reply, std::chrono::milliseconds first_byte) {
    char line[256];
    std::snprintf(line, sizeof line, "e2e %s: vpn_connect answered after %lld ms; first byte through the tunnel after %lld ms\n",
                  mode.c_str(), static_cast<long long>(connect_reply.count()),
                  static_cast<long long>(first_byte.count()));
    std::fputs(line, stdout);
#ifdef QIRV_E2E_LOG_DIR
    fs::create_directories(QIRV_E2E_LOG_DIR);
    std::ofstream(fs::path(QIRV_E2E_LOG_DIR) / "connect-times.txt", std::ios::app) << line;
#endif
    ::testing::Test::RecordProperty(mode + "_first_byte_ms", std::to_string(first_byte.count()));
}

// Drives the road with `backend`; `mode` names it in the measurements.
void drive_main_road(e2e::WireGuardPeer& peer, const fs::path& resolv_conf,
                     const std::function<std::shared_ptr<vpn::VpnBackend>()>& make_backend, const std::string& mode) {
    const std::string before = e2e::system_snapshot(peer.client(), peer.scratch(), resolv_conf);
    // Nothing reaches the far address before the tunnel is up.
    ASSERT_FALSE(e2e::echo_round_trip(1, 300ms));

    ClientApp app(make_backend());
    StandInService service(peer.scratch() / "mailed-codes.txt");
    service.add_server({.vpn_server_id = 7, .ip_id = 70, .ip = e2e::SERVER_ENDPOINT, .type = 5,
                        .profile = peer.profile(), .country = "Peerland", .short_code = "PL"});
    app.ctx->api.settings.default_base_url = service.base();
    app.ctx->api.settings.mirror_base_urls.clear();
    app.ctx->api.make_client = StandInService::client_maker();

    EXPECT_EQ(app.ok("is_first_run"), "true");
    EXPECT_EQ(app.ok("secure_store_status"), "\"ok\"");
    EXPECT_EQ(app.ok("resolve_base_url"), "null");
    EXPECT_EQ(app.ok("sign_up", {{"username", USER}, {"password", PASSWORD}, {"confirmPassword", PASSWORD}}),
              "\"" + USER + "\"");
    const auto code = service.last_code(USER);
    ASSERT_TRUE(code) << "no code was mailed";
    auto verified =
        nlohmann::json::parse(app.ok("verify_otp", {{"username", USER}, {"token", *code}, {"otpContext", "sign_up"}}));
    ASSERT_EQ(verified["isLoginSuccess"], true) << verified.dump();

    auto account = nlohmann::json::parse(app.ok("get_login_data"));
    ASSERT_EQ(account["userInfo"]["userName"], USER);
    ASSERT_EQ(account["servers"].size(), 1u) << account.dump();
    const auto& server = account["servers"][0];

    EXPECT_EQ(app.ok("vpn_set_kill_switch", {{"enabled", true}}), "null");
    nlohmann::json policy = {{"defaultAction", "tunnel"}, {"nets", {{{"value", "192.168.0.0/16"}, {"action", "bypass"}}}}};
    EXPECT_EQ(app.ok("vpn_set_split_policy", {{"policy", policy}}), "null");

    const auto start = Clock::now();
    auto connected = app.call("vpn_connect", {{"vpnServerId", server["vpnServerId"]}, {"ipId", server["ipId"]},
                                              {"vpnType", server.value("vpnType", 5)}});
    const auto answered = Clock::now();
    ASSERT_TRUE(connected) << connected.error().message;
    EXPECT_EQ(service.downloads(), 1u);

    // The interface polls the status until it says connected.
    nlohmann::json status;
    ASSERT_TRUE(e2e::wait_for(
        [&] {
            status = nlohmann::json::parse(app.ok("vpn_status"));
            return status["state"] == "connected";
        },
        20s))
        << status.dump();
    EXPECT_EQ(status["killSwitch"], true);

    // The first byte through the tunnel, then a larger transfer and a ping.
    bool through = false;
    while (!through && Clock::now() - start < 20s) through = e2e::echo_round_trip(1, 500ms);
    const auto first_byte = Clock::now();
    ASSERT_TRUE(through) << "nothing came back through the tunnel\n" << e2e::read_text(peer.scratch() / "wireguard-go.log");
    report_time(mode, std::chrono::duration_cast<std::chrono::milliseconds>(answered - start),
                std::chrono::duration_cast<std::chrono::milliseconds>(first_byte - start));
    EXPECT_TRUE(e2e::echo_round_trip(1 << 20, 10s)) << "1 MiB echo through the tunnel";
    const auto ping_log = (peer.scratch() / "ping.log").string();
    EXPECT_EQ(netns::run({"ping", "-c", "2", "-i", "0.2", "-W", "2", e2e::FAR_ADDRESS}, ping_log), 0)
        << e2e::read_text(ping_log);

    // The server saw our key, and both counters moved.
    const auto fields = peer.peer_fields();
    ASSERT_GE(fields.size(), 7u);
    EXPECT_EQ(fields[0], peer.client_public_key());
    EXPECT_GT(std::stoll(fields[5]), 1'000'000);
    status = nlohmann::json::parse(app.ok("vpn_status"));
    EXPECT_GT(status["bytesRx"].get<std::int64_t>(), 1'000'000) << status.dump();
    EXPECT_GT(status["bytesTx"].get<std::int64_t>(), 1'000'000) << status.dump();
    // The profile's DNS server is in force while connected.
    EXPECT_NE(e2e::read_text(resolv_conf).find("nameserver 10.66.0.1"), std::string::npos)
        << e2e::read_text(resolv_conf);

    EXPECT_EQ(app.ok("vpn_disconnect"), "null");
    ASSERT_TRUE(service.server().wait_until([&] { return service.notices().size() == 1; }));
    EXPECT_EQ(service.notices()[0].vpn_server_id, 7);
    EXPECT_EQ(nlohmann::json::parse(app.ok("vpn_status"))["state"], "disconnected");
    EXPECT_FALSE(e2e::echo_round_trip(1, 300ms)) << "the far address is still reachable";

    EXPECT_EQ(app.ok("logout"), "null");
    EXPECT_EQ(app.ok("check_auth"), "false");
    EXPECT_EQ(e2e::system_snapshot(peer.client(), peer.scratch(), resolv_conf), before);
}

TEST(MainRoad, InProcessEngineThroughTheRouter) {
    QIRV_REQUIRE_E2E_PEER();
    e2e::WireGuardPeer peer;
    ASSERT_TRUE(peer.ok()) << peer.why();
    const fs::path resolv_conf = peer.scratch() / "resolv.conf";
    std::ofstream(resolv_conf) << "# the client namespace's own\nnameserver 10.77.0.2\n";
    // The engine's record of changes goes to a folder of the test's own.
    ::setenv("QIRVVPN_STATE_DIR", (peer.scratch() / "state").c_str(), 1);
    {
        e2e::ClientSide side(peer.client(), resolv_conf);
        ASSERT_TRUE(side.ok()) << side.why();
        drive_main_road(peer, resolv_conf, [] { return vpn::in_process::new_in_process_backend(); }, "in_process");
    }
}

#ifdef QIRVVPND_PATH
// The same road with the engine behind qirvvpnd --console, which runs in the
// client's namespaces (it inherits them from this thread) and is reached
// through DaemonBackend on a socket of the test's own.
TEST(MainRoad, DaemonThroughTheRouter) {
    QIRV_REQUIRE_E2E_PEER();
    e2e::WireGuardPeer peer;
    ASSERT_TRUE(peer.ok()) << peer.why();
    const fs::path resolv_conf = peer.scratch() / "resolv.conf";
    std::ofstream(resolv_conf) << "# the client namespace's own\nnameserver 10.77.0.2\n";
    const std::string socket = (peer.scratch() / "qirvvpnd.sock").string();
    const fs::path log = peer.scratch() / "qirvvpnd.log";
    {
        e2e::ClientSide side(peer.client(), resolv_conf);
        ASSERT_TRUE(side.ok()) << side.why();
        ::setenv("QIRVVPN_PIPE_NAME", socket.c_str(), 1);
        ::setenv("QIRVVPN_STATE_DIR", (peer.scratch() / "state").c_str(), 1);
        ::setenv("QIRVVPN_OPENVPN_PIDFILE", (peer.scratch() / "ovpn.pid").c_str(), 1);
        ::setenv("QIRVVPN_OPENCONNECT_PIDFILE", (peer.scratch() / "occ.pid").c_str(), 1);
        const pid_t daemon = netns::start({QIRVVPND_PATH, "--console"}, log.string());
        ::unsetenv("QIRVVPN_PIPE_NAME");
        ASSERT_GT(daemon, 0);
        struct Stop {
            pid_t pid;
            ~Stop() { netns::stop(pid); }
        } stop{daemon};
        ASSERT_TRUE(e2e::wait_for([&] { return fs::exists(socket); }, 10s)) << e2e::read_text(log);
        drive_main_road(peer, resolv_conf, [&] { return std::make_shared<vpn::DaemonBackend>(socket); }, "daemon");
        if (HasFailure()) std::cout << "--- qirvvpnd\n" << e2e::read_text(log);
    }
}
#endif

}  // namespace
}  // namespace qirv::app::test
