// Our tunnel against a real WireGuard peer: wireguard-go serves in one
// namespace, our start and packet loop run as the client in another, joined
// by a veth pair. Ping and TCP (iperf3) go through the tunnel both ways, and
// the server's `wg show` confirms the handshake.

#include "tunnel_netns.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "vpn/in_process/tunnel.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qirv::vpn::in_process {
namespace {

using namespace std::chrono_literals;
namespace netns = qirv::testing::netns;
namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    std::string t = s.str();
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    return t;
}

// A scratch folder removed at the end.
struct Scratch {
    fs::path dir = fs::temp_directory_path() / ("qirv-wg-" + std::to_string(::getpid()));
    Scratch() {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~Scratch() { fs::remove_all(dir); }
    fs::path operator/(const std::string& name) const { return dir / name; }
};

// A key pair from wg itself.
std::pair<std::string, std::string> wg_key_pair(const Scratch& s, const std::string& name) {
    const auto key = (s / name).string();
    netns::run({"/bin/sh", "-c", "umask 077; wg genkey > " + key + " && wg pubkey < " + key + " > " + key + ".pub"});
    return {read_text(key), read_text(key + ".pub")};
}

bool wait_for(const std::function<bool()>& f, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        if (f()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return f();
}

TEST(WireGuardInterop, PingAndTcpBothWaysAgainstWireguardGo) {
    QIRV_REQUIRE_TUN_NETNS();
    for (const char* tool : {"wireguard-go", "wg", "iperf3", "ping"}) {
        if (netns::find_program(tool).empty()) {
            if (netns::under_ci()) FAIL() << "needs " << tool;
            GTEST_SKIP() << "needs " << tool;
        }
    }
    Scratch scratch;
    netns::Namespace client("wa");
    netns::Namespace server("wb");
    ASSERT_TRUE(client.ok() && server.ok());
    ASSERT_TRUE(netns::link_pair(client, server));

    const auto [server_key, server_pub] = wg_key_pair(scratch, "server");
    const auto [client_key, client_pub] = wg_key_pair(scratch, "client");
    ASSERT_EQ(server_pub.size(), 44u);
    ASSERT_EQ(client_pub.size(), 44u);

    // The UAPI socket lives on the shared filesystem: the name must be ours alone.
    const std::string wgs = "wgs" + std::to_string(::getpid());
    const pid_t wg_pid = netns::start(server.exec({"wireguard-go", "-f", wgs}), (scratch / "wireguard-go.log").string());
    ASSERT_GT(wg_pid, 0);
    struct StopDaemon {
        pid_t pid;
        ~StopDaemon() { netns::stop(pid); }
    } stop_wg{wg_pid};
    ASSERT_TRUE(wait_for([&] { return fs::exists("/var/run/wireguard/" + wgs + ".sock"); }, 5s))
        << read_text(scratch / "wireguard-go.log");
    {
        std::ofstream conf(scratch / "server.conf");
        conf << "[Interface]\nPrivateKey = " << server_key << "\nListenPort = 51820\n"
             << "[Peer]\nPublicKey = " << client_pub << "\nAllowedIPs = 10.66.0.2/32\n";
    }
    ASSERT_EQ(netns::run(server.exec({"wg", "setconf", wgs, (scratch / "server.conf").string()})), 0);
    ASSERT_EQ(server.ip({"addr", "add", "10.66.0.1/24", "dev", wgs}), 0);
    ASSERT_EQ(server.ip({"link", "set", wgs, "up"}), 0);

    // Our client, in its namespace with the runtime's threads.
    ASSERT_TRUE(client.enter());
    rt::Runtime rt{2};
    rt.start();
    WgConfig config;
    config.private_key = client_key;
    config.addresses = {"10.66.0.2/32"};
    config.peer.public_key = server_pub;
    config.peer.endpoint = *text::parse_socket_address("10.77.0.2:51820");
    config.peer.allowed_ips = {"10.66.0.0/24"};
    auto routes = [&client](const std::string& name, const text::IpAddress&, const text::IpAddress&,
                            const SplitPlan&) -> std::optional<UndoAction> {
        if (client.ip({"route", "add", "10.66.0.0/24", "dev", name}) != 0) return std::nullopt;
        return UndoAction([&client, name] { client.ip({"route", "del", "10.66.0.0/24", "dev", name}); });
    };
    auto tunnel = start_wireguard_tunnel(config, {}, rt.executor(), system_tunnel_steps(routes, nullptr));
    ASSERT_TRUE(tunnel) << tunnel.error().message;
    auto rx = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto tx = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto [stop_tx, stop_rx] = rt::oneshot<void>();
    auto task = rt::spawn(rt.executor(), run_tunnel_loop(tunnel->device, tunnel->endpoint, tunnel->wg, tunnel->socket,
                                                         tunnel->mtu, rx, tx, std::move(stop_rx)));
    tunnel->device.reset();

    const auto ping_log = (scratch / "ping.log").string();
    EXPECT_EQ(netns::run(client.exec({"ping", "-c", "3", "-i", "0.2", "-W", "2", "10.66.0.1"}), ping_log), 0)
        << read_text(ping_log);
    EXPECT_EQ(netns::run(server.exec({"ping", "-c", "3", "-i", "0.2", "-W", "2", "10.66.0.2"}), ping_log), 0)
        << read_text(ping_log);

    // TCP both ways: iperf3 sends 4 MB to the server, then (-R) from it.
    const auto iperf_log = (scratch / "iperf3.log").string();
    const pid_t iperf_pid = netns::start(server.exec({"iperf3", "-s", "-B", "10.66.0.1"}), iperf_log);
    StopDaemon stop_iperf{iperf_pid};
    for (const bool reverse : {false, true}) {
        std::vector<std::string> argv = {"iperf3", "-c", "10.66.0.1", "-n", "4M", "--connect-timeout", "2000"};
        if (reverse) argv.push_back("-R");
        int rc = 1;
        // The server may still be starting.
        for (int attempt = 0; attempt < 20 && rc != 0; ++attempt) {
            rc = netns::run(client.exec(argv), iperf_log);
            if (rc != 0) std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(rc, 0) << (reverse ? "from the server" : "to the server") << "\n" << read_text(iperf_log);
    }

    // The server's view: a completed handshake with our key, data both ways.
    const auto show = (scratch / "show.txt").string();
    ASSERT_EQ(netns::run(server.exec({"wg", "show", wgs, "dump"}), show), 0);
    std::istringstream lines(read_text(show));
    std::string line;
    std::getline(lines, line);  // the interface itself
    ASSERT_TRUE(std::getline(lines, line)) << read_text(show);
    std::vector<std::string> fields;
    std::istringstream cols(line);
    for (std::string f; std::getline(cols, f, '\t');) fields.push_back(f);
    // public-key, preshared-key, endpoint, allowed-ips, latest-handshake, rx, tx, keepalive
    ASSERT_GE(fields.size(), 7u) << line;
    EXPECT_EQ(fields[0], client_pub);
    EXPECT_EQ(fields[2].rfind("10.77.0.1:", 0), 0u) << line;
    EXPECT_GT(std::stoll(fields[4]), 0) << line;
    // iperf3 counts what its sender wrote; what was still in flight at the
    // end of a run never arrives, so less than 4 MB each way can show here.
    EXPECT_GT(std::stoll(fields[5]), 1'000'000) << line;
    EXPECT_GT(std::stoll(fields[6]), 1'000'000) << line;
    EXPECT_GT(rx->load(), 1'000'000u);
    EXPECT_GT(tx->load(), 1'000'000u);

    (void)stop_tx.send();
    EXPECT_TRUE(task.wait_for(10s));
    for (auto it = tunnel->cleanup.rbegin(); it != tunnel->cleanup.rend(); ++it) it->run();
    client.leave();
}

}  // namespace
}  // namespace qirv::vpn::in_process
