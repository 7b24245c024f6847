// A Shadowsocks tunnel end to end: ss-server (shadowsocks-libev) in one
// network namespace with a web server and dnsmasq on an address that answers
// only what ss-server relays; our engine with its default local service in
// TUN mode in another. curl fetches a 16 MiB file by name through the
// tunnel (the name looked up over UDP through it too); afterwards the
// client's routes, firewall and DNS are exactly as before.

#include "e2e/wireguard_peer.h"
#include "hang_guard.h"
#include "vpn/in_process/log_capture.h"

#include "runtime/runtime.h"
#include "vpn/in_process/engine/engine.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

namespace qirv::vpn::in_process {
namespace {

namespace fs = std::filesystem;
namespace nn = qirv::testing::netns;
namespace e2e = qirv::testing::e2e;
using namespace std::chrono_literals;
using qirv::testing::eventually;
using qirv::testing::HANG_GUARD;

constexpr const char* SERVER = "10.77.0.2";
constexpr std::uint16_t SERVER_PORT = 8388;
constexpr std::uint16_t CHACHA_PORT = 8389;  // a second ss-server, with chacha20-ietf-poly1305
constexpr const char* FAR = "10.78.0.1";  // web server and dnsmasq; reached only through ss-server
constexpr const char* NAME = "files.e2e.test";
const std::string ORIGINAL_RESOLV = "# the client namespace's own\nnameserver 10.77.0.2\n";

// Whether something accepts TCP on ip:port, tried from inside `ns`.
bool accepting(nn::Namespace& ns, const char* ip, std::uint16_t port) {
    bool up = false;
    std::thread([&] {
        if (!ns.enter()) return;
        up = eventually(
            [&] {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(port);
                ::inet_pton(AF_INET, ip, &a.sin_addr);
                const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
                ::close(fd);
                return connected;
            },
            20ms);
        ns.leave();
    }).join();
    return up;
}

class ShadowsocksTun : public ::testing::Test {
protected:
    void SetUp() override {
        QIRV_REQUIRE_TUN_NETNS();
        for (const char* p : {"ss-server", "dnsmasq", "curl", "nft"}) {
            if (nn::find_program(p).empty() || !fs::exists("/usr/bin/python3")) {
                if (nn::under_ci()) FAIL() << "needs " << p << " and python3";
                GTEST_SKIP() << "needs " << p << " and python3";
            }
        }
        dir_ = fs::temp_directory_path() / ("qirv-ss-e2e-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "www");
        resolv_ = dir_ / "resolv.conf";
        std::ofstream(resolv_) << ORIGINAL_RESOLV;
        file_.resize(16 << 20);
        std::mt19937 rng(16);
        for (auto& c : file_) c = static_cast<char>(rng());
        std::ofstream(dir_ / "www" / "big.bin", std::ios::binary) << file_;
        std::ofstream(dir_ / "www" / "small.txt") << "hello\n";

        ASSERT_TRUE(client_.ok() && server_.ok());
        ASSERT_TRUE(nn::link_pair(client_, server_));
        ASSERT_EQ(client_.ip({"route", "add", "default", "via", SERVER}), 0);
        ASSERT_EQ(server_.ip({"addr", "add", std::string(FAR) + "/32", "dev", "lo"}), 0);
        // Forwarding is off in the server's namespace; the far address takes
        // only what comes from the namespace itself (ss-server's relays), and
        // refuses the rest at once.
        std::ofstream(dir_ / "server.nft") << "table inet qirv_ss_e2e {\n chain input {\n"
                                           << "  type filter hook input priority 0; policy accept;\n"
                                           << "  ip daddr " << FAR << " iifname != \"lo\" reject\n }\n}\n";
        ASSERT_EQ(nn::run(server_.exec({"nft", "-f", (dir_ / "server.nft").string()})), 0);

        pids_.push_back(nn::start(server_.exec({"ss-server", "-s", SERVER, "-p", std::to_string(SERVER_PORT), "-k",
                                                password_, "-m", "aes-256-gcm", "-u", "-v"}),
                                  (dir_ / "ss-server.log").string()));
        pids_.push_back(nn::start(server_.exec({"ss-server", "-s", SERVER, "-p", std::to_string(CHACHA_PORT), "-k",
                                                password_, "-m", "chacha20-ietf-poly1305", "-u", "-v"}),
                                  (dir_ / "ss-server-chacha.log").string()));
        pids_.push_back(nn::start(server_.exec({"/usr/bin/python3", "-m", "http.server", "8080", "--bind", FAR,
                                                "--directory", (dir_ / "www").string()}),
                                  (dir_ / "http.log").string()));
        pids_.push_back(nn::start(server_.exec({"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                                "--no-hosts", "--bind-interfaces", std::string("--listen-address=") + FAR,
                                                "--interface=lo", std::string("--address=/") + NAME + "/" + FAR,
                                                "--pid-file=" + (dir_ / "dnsmasq.pid").string(), "--log-queries",
                                                "--log-facility=" + (dir_ / "dnsmasq.log").string()}),
                                  (dir_ / "dnsmasq.out").string()));
        for (pid_t p : pids_) ASSERT_GT(p, 0);
        ASSERT_TRUE(accepting(server_, SERVER, SERVER_PORT)) << e2e::read_text(dir_ / "ss-server.log");
        ASSERT_TRUE(accepting(server_, SERVER, CHACHA_PORT)) << e2e::read_text(dir_ / "ss-server-chacha.log");
        ASSERT_TRUE(accepting(server_, FAR, 8080)) << e2e::read_text(dir_ / "http.log");
        ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "dnsmasq.pid"); }, 20ms))
            << e2e::read_text(dir_ / "dnsmasq.out");
    }

    void TearDown() override {
        for (pid_t p : pids_) nn::stop(p);
        std::error_code ec;
        if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_, ec);
    }

    // curl from the calling thread's namespaces: its exit code; the body in `out`.
    int curl(const std::string& url, const fs::path& out) {
        const std::string limit = std::to_string(std::chrono::seconds(HANG_GUARD).count());
        fs::remove(out);
        return nn::run({"curl", "-sS", "--max-time", limit, "-o", out.string(), url}, (dir_ / "curl.log").string());
    }

    nn::Namespace client_{"ssc"};
    nn::Namespace server_{"sss"};
    fs::path dir_;
    fs::path resolv_;
    std::string file_;
    const std::string password_ = "e2e-" + std::to_string(::getpid());
    std::vector<pid_t> pids_;
};

TEST_F(ShadowsocksTun, CurlAndDnsThroughTheTunnelThenEverythingIsBack) {
    const std::string before = e2e::system_snapshot(client_, dir_, resolv_);
    std::vector<std::string> messages;
    std::thread([&] {
        e2e::ClientSide side(client_, resolv_);
        ASSERT_TRUE(side.ok()) << side.why();
        // The far side answers nothing that comes straight from the client.
        EXPECT_NE(curl(std::string("http://") + FAR + ":8080/big.bin", dir_ / "direct.bin"), 0);

        testing::LogCapture logs;
        {
            rt::Runtime rt;
            auto engine = new_in_process_backend();
            ASSERT_TRUE(rt.block_on(engine->set_kill_switch(true)));
            ASSERT_TRUE(rt.block_on(engine->set_connect_timeout(HANG_GUARD)));
            SsConfig config{SERVER, SERVER_PORT, "aes-256-gcm", password_, {*text::parse_ip(FAR)}};
            auto r = rt.block_on(engine->connect(std::move(config)));
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(rt.block_on(engine->status()).state, ConnectionState::Connected);
            EXPECT_NE(e2e::read_text("/etc/resolv.conf").find(std::string("nameserver ") + FAR), std::string::npos);

            // By name: the lookup goes over UDP to dnsmasq through the tunnel.
            const auto body = dir_ / "big.bin";
            const int code = curl(std::string("http://") + NAME + ":8080/big.bin", body);
            EXPECT_EQ(code, 0) << e2e::read_text(dir_ / "curl.log");
            EXPECT_TRUE(e2e::read_text(body) == file_) << "the file came through altered or cut";
            EXPECT_NE(e2e::read_text(dir_ / "dnsmasq.log").find(std::string("query[A] ") + NAME), std::string::npos);
            EXPECT_EQ(rt.block_on(engine->status()).state, ConnectionState::Connected);

            ASSERT_TRUE(rt.block_on(engine->disconnect()));
            EXPECT_EQ(rt.block_on(engine->status()).state, ConnectionState::Disconnected);
        }
        messages = logs.messages();
        EXPECT_NE(curl(std::string("http://") + FAR + ":8080/big.bin", dir_ / "after.bin"), 0);
    }).join();
    EXPECT_EQ(e2e::system_snapshot(client_, dir_, resolv_), before);
    const auto has = [&](const std::string& line) {
        return std::find(messages.begin(), messages.end(), line) != messages.end();
    };
    EXPECT_TRUE(has(std::string("INFO  VPN(ss): resolved ") + SERVER + " -> " + SERVER));
    EXPECT_TRUE(has("INFO  VPN(ss): config parsed ok — 1 server(s), 1 local(s)"));
    for (const auto& m : messages) EXPECT_EQ(m.find(password_), std::string::npos) << m;
}

// A small HTTP request over a fresh connection from the calling thread's
// namespace: the first byte of the answer, or "" when none came within HANG_GUARD.
std::string first_byte_of(const char* ip, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval limit{std::chrono::seconds(HANG_GUARD).count(), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    std::string got;
    const std::string request = "GET /small.txt HTTP/1.0\r\n\r\n";
    char c = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
        ::recv(fd, &c, 1, 0) == 1)
        got.assign(1, c);
    ::close(fd);
    return got;
}

// The time from the connect request to the first byte of a fetch started as
// soon as the engine says connected: a connect that answers before the
// tunnel carries packets, or a first packet lost while its relay opens,
// shows here as a second (the kernel's first retransmission). Printed, not
// asserted: the figure depends on the machine.
TEST_F(ShadowsocksTun, FirstByteSoonAfterTheConnectRequest) {
    for (const auto& [method, port] : {std::pair{"aes-256-gcm", SERVER_PORT}, std::pair{"chacha20-ietf-poly1305", CHACHA_PORT}}) {
        SCOPED_TRACE(method);
        std::thread([&, method = method, port = port] {
            e2e::ClientSide side(client_, resolv_);
            ASSERT_TRUE(side.ok()) << side.why();
            rt::Runtime rt;
            auto engine = new_in_process_backend();
            ASSERT_TRUE(rt.block_on(engine->set_connect_timeout(HANG_GUARD)));
            SsConfig config{SERVER, port, method, password_, {}};
            const auto asked = std::chrono::steady_clock::now();
            auto r = rt.block_on(engine->connect(std::move(config)));
            ASSERT_TRUE(r) << r.error().message;
            const auto connected = std::chrono::steady_clock::now();
            const std::string first = first_byte_of(FAR, 8080);
            const auto answered = std::chrono::steady_clock::now();
            EXPECT_EQ(first, "H");
            const auto ms = [&](auto t) { return std::chrono::duration<double, std::milli>(t - asked).count(); };
            std::printf("shadowsocks %s: connected after %.1f ms, first byte after %.1f ms (from the connect request)\n",
                        method, ms(connected), ms(answered));
            std::fflush(stdout);
            ASSERT_TRUE(rt.block_on(engine->disconnect()));
        }).join();
    }
}

// A disconnect while a download is under way (data being opened and queued
// towards an application that reads slowly) stops cleanly and cuts it.
TEST_F(ShadowsocksTun, DisconnectInTheMiddleOfADownload) {
    std::thread([&] {
        e2e::ClientSide side(client_, resolv_);
        ASSERT_TRUE(side.ok()) << side.why();
        rt::Runtime rt;
        auto engine = new_in_process_backend();
        ASSERT_TRUE(rt.block_on(engine->set_connect_timeout(HANG_GUARD)));
        SsConfig config{SERVER, CHACHA_PORT, "chacha20-ietf-poly1305", password_, {}};
        auto r = rt.block_on(engine->connect(std::move(config)));
        ASSERT_TRUE(r) << r.error().message;
        const auto body = dir_ / "slow.bin";
        const pid_t curl = nn::start({"curl", "-sS", "--max-time", std::to_string(std::chrono::seconds(HANG_GUARD).count()),
                                      "--limit-rate", "1M", "-o", body.string(),
                                      std::string("http://") + FAR + ":8080/big.bin"},
                                     (dir_ / "slow-curl.log").string());
        ASSERT_GT(curl, 0);
        const auto got = [&]() -> std::uintmax_t {
            std::error_code ec;
            const auto n = fs::file_size(body, ec);
            return ec ? 0 : n;
        };
        ASSERT_TRUE(eventually([&] { return got() >= 256 * 1024; }, 20ms)) << e2e::read_text(dir_ / "slow-curl.log");
        ASSERT_TRUE(rt.block_on(engine->disconnect()));
        EXPECT_EQ(rt.block_on(engine->status()).state, ConnectionState::Disconnected);
        EXPECT_NE(nn::wait_exit(curl), 0) << "the download went on after the disconnect";
        EXPECT_LT(got(), file_.size());
    }).join();
}

}  // namespace
}  // namespace qirv::vpn::in_process
