// Our tunnel against a real WireGuard peer: wireguard-go serves in one
// namespace, our start and packet loop run as the client in another, joined
// by a veth pair. Ping and TCP (iperf3) go through the tunnel both ways, and
// the server's `wg show` confirms the handshake.
//
// TCP streams whose every byte is checked then cross it both ways: alone,
// side by side, and with datagrams lost. The device cuts and joins TCP
// segments and the kernel trusts what it joined as checksummed, so a mistake
// there would corrupt data without any other sign.

#include "tunnel_netns.h"
#include "hang_guard.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "vpn/in_process/wireguard_loop/tunnel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <sstream>

namespace qirv::vpn::in_process {
namespace {

using namespace std::chrono_literals;
using qirv::testing::eventually;
using qirv::testing::HANG_GUARD;

// HANG_GUARD in whole seconds, for programs that take their limits as text.
const std::string GUARD_SECONDS = std::to_string(std::chrono::seconds(HANG_GUARD).count());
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

struct StopDaemon {
    pid_t pid = -1;
    ~StopDaemon() { netns::stop(pid); }
};

// wireguard-go serving 10.66.0.1 in the server namespace, our tunnel as
// 10.66.0.2 in the client namespace with its packet loop running; the test
// thread stays in the client namespace.
class WireGuardInterop : public ::testing::Test {
protected:
    void SetUp() override {
        QIRV_REQUIRE_TUN_NETNS();
        for (const char* tool : {"wireguard-go", "wg", "iperf3", "ping", "nft"}) {
            if (netns::find_program(tool).empty()) {
                if (netns::under_ci()) FAIL() << "needs " << tool;
                GTEST_SKIP() << "needs " << tool;
            }
        }
        scratch.emplace();
        client.emplace("wa");
        server.emplace("wb");
        ASSERT_TRUE(client->ok() && server->ok());
        ASSERT_TRUE(netns::link_pair(*client, *server));

        std::string server_key, client_key;
        std::tie(server_key, server_pub) = wg_key_pair(*scratch, "server");
        std::tie(client_key, client_pub) = wg_key_pair(*scratch, "client");
        ASSERT_EQ(server_pub.size(), 44u);
        ASSERT_EQ(client_pub.size(), 44u);

        // The UAPI socket lives on the shared filesystem: the name must be ours alone.
        wgs = "wgs" + std::to_string(::getpid());
        wg_daemon.pid = netns::start(server->exec({"wireguard-go", "-f", wgs}), log("wireguard-go.log"));
        ASSERT_GT(wg_daemon.pid, 0);
        ASSERT_TRUE(eventually([&] { return fs::exists("/var/run/wireguard/" + wgs + ".sock"); }, 20ms))
            << read_text(log("wireguard-go.log"));
        {
            std::ofstream conf(*scratch / "server.conf");
            conf << "[Interface]\nPrivateKey = " << server_key << "\nListenPort = 51820\n"
                 << "[Peer]\nPublicKey = " << client_pub << "\nAllowedIPs = 10.66.0.2/32, fd66::2/128\n";
        }
        ASSERT_EQ(netns::run(server->exec({"wg", "setconf", wgs, log("server.conf")})), 0);
        ASSERT_EQ(server->ip({"addr", "add", "10.66.0.1/24", "dev", wgs}), 0);
        ASSERT_EQ(server->ip({"addr", "add", "fd66::1/64", "dev", wgs, "nodad"}), 0);
        ASSERT_EQ(server->ip({"link", "set", wgs, "up"}), 0);

        // Our client, in its namespace with the runtime's threads.
        ASSERT_TRUE(client->enter());
        rt.emplace(2);
        rt->start();
        WgConfig config;
        config.private_key = client_key;
        config.addresses = {"10.66.0.2/32"};
        config.peer.public_key = server_pub;
        config.peer.endpoint = *text::parse_socket_address("10.77.0.2:51820");
        config.peer.allowed_ips = {"10.66.0.0/24"};
        auto routes = [this](const RoutingRequest& r) {
            const std::string name = r.tun_name;
            RoutingOutcome out;
            // The device takes IPv4 only; its IPv6 address is added here.
            if (client->ip({"route", "add", "10.66.0.0/24", "dev", name}) != 0 ||
                client->ip({"addr", "add", "fd66::2/128", "dev", name, "nodad"}) != 0 ||
                client->ip({"route", "add", "fd66::/64", "dev", name}) != 0)
                return out;
            out.undo = UndoAction([this, name] {
                client->ip({"route", "del", "fd66::/64", "dev", name});
                client->ip({"route", "del", "10.66.0.0/24", "dev", name});
            });
            return out;
        };
        auto started = start_wireguard_tunnel(config, {}, rt->executor(), system_wireguard(routes, nullptr));
        ASSERT_TRUE(started) << started.error().message;
        tunnel.emplace(std::move(*started));
        auto [stop_tx, stop_rx] = rt::oneshot<void>();
        stop_loop.emplace(std::move(stop_tx));
        loop.emplace(rt::spawn(rt->executor(), run_tunnel_loop(tunnel->device, tunnel->endpoint, tunnel->wg,
                                                                tunnel->socket, tunnel->mtu, rx, tx,
                                                                std::move(stop_rx))));
        tunnel->device.reset();
    }

    void TearDown() override {
        if (loop) {
            (void)stop_loop->send();
            EXPECT_TRUE(loop->wait_for(HANG_GUARD));
        }
        if (tunnel)
            for (auto it = tunnel->cleanup.rbegin(); it != tunnel->cleanup.rend(); ++it) it->run();
        if (client) client->leave();
    }

    std::string log(const std::string& name) const { return (*scratch / name).string(); }

    // Declared in the order they are made: torn down the other way round.
    std::optional<Scratch> scratch;
    std::optional<netns::Namespace> client;
    std::optional<netns::Namespace> server;
    std::string server_pub, client_pub, wgs;
    StopDaemon wg_daemon;
    std::optional<rt::Runtime> rt;
    std::optional<WgTunnel> tunnel;
    ByteCounter rx = std::make_shared<std::atomic<std::uint64_t>>(0);
    ByteCounter tx = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::optional<rt::OneshotSender<void>> stop_loop;
    std::optional<rt::JoinHandle<void>> loop;
};

TEST_F(WireGuardInterop, PingAndTcpBothWaysAgainstWireguardGo) {
    const auto ping_log = log("ping.log");
    EXPECT_EQ(netns::run(client->exec({"ping", "-c", "3", "-i", "0.2", "-W", GUARD_SECONDS, "10.66.0.1"}), ping_log), 0)
        << read_text(ping_log);
    EXPECT_EQ(netns::run(server->exec({"ping", "-c", "3", "-i", "0.2", "-W", GUARD_SECONDS, "10.66.0.2"}), ping_log), 0)
        << read_text(ping_log);

    // TCP both ways: iperf3 sends 4 MB to the server, then (-R) from it.
    const auto iperf_log = log("iperf3.log");
    const auto server_log = log("iperf3-server.log");
    StopDaemon stop_iperf{netns::start(server->exec({"iperf3", "-s", "-B", "10.66.0.1", "--forceflush"}), server_log)};
    int runs = 0;
    for (const bool reverse : {false, true}) {
        // The server listens again after each run, and says so.
        ASSERT_TRUE(eventually(
            [&] {
                const auto text = read_text(server_log);
                int listening = 0;
                for (auto at = text.find("Server listening"); at != std::string::npos;
                     at = text.find("Server listening", at + 1))
                    ++listening;
                return listening > runs;
            },
            20ms))
            << read_text(server_log);
        std::vector<std::string> argv = {"iperf3", "-c", "10.66.0.1", "-n", "4M", "--connect-timeout",
                                         std::to_string(std::chrono::milliseconds(HANG_GUARD).count())};
        if (reverse) argv.push_back("-R");
        const int rc = netns::run(client->exec(argv), iperf_log);
        ++runs;
        EXPECT_EQ(rc, 0) << (reverse ? "from the server" : "to the server") << "\n" << read_text(iperf_log);
    }

    // The server's view: a completed handshake with our key, data both ways.
    const auto show = log("show.txt");
    ASSERT_EQ(netns::run(server->exec({"wg", "show", wgs, "dump"}), show), 0);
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
}

// ---- Content-checked TCP streams ----

// The stream's bytes: word i is splitmix64 of the seed and i, so both ends
// make it alike and any offset can be made again to explain a difference.
std::uint64_t stream_word(std::uint64_t seed, std::uint64_t i) {
    std::uint64_t z = seed + (i + 1) * 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

void stream_bytes(std::uint64_t seed, std::uint64_t offset, std::span<std::uint8_t> out) {
    std::size_t n = 0;
    while (n < out.size()) {
        const std::uint64_t at = offset + n;
        const std::uint64_t w = stream_word(seed, at / 8);
        for (std::size_t b = at % 8; b < 8 && n < out.size(); ++b) out[n++] = static_cast<std::uint8_t>(w >> (8 * b));
    }
}

struct Transfer {
    std::string name;
    bool to_server = true;
    std::uint64_t seed = 0;
    std::size_t length = 0;
    std::vector<std::size_t> writes;  // the sender's write sizes, in a cycle
    std::uint16_t port = 0;
    bool v6 = false;
};

using Clock = std::chrono::steady_clock;

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string hex(std::span<const std::uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (auto b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// Blocking calls give up after a while, so a stall fails instead of hanging.
void set_timeouts(int fd) {
    const timeval tv{std::chrono::seconds(HANG_GUARD).count(), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

struct Address {
    sockaddr_storage storage{};
    socklen_t size = 0;
    int family() const { return storage.ss_family; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

Address server_address(bool v6, std::uint16_t port) {
    Address a;
    if (v6) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&a.storage);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(port);
        ::inet_pton(AF_INET6, "fd66::1", &sa->sin6_addr);
        a.size = sizeof *sa;
    } else {
        auto* sa = reinterpret_cast<sockaddr_in*>(&a.storage);
        sa->sin_family = AF_INET;
        sa->sin_port = htons(port);
        ::inet_pton(AF_INET, "10.66.0.1", &sa->sin_addr);
        a.size = sizeof *sa;
    }
    return a;
}

// A listening socket on `address` made by a thread of its own inside
// namespace `ns`: a socket stays in the namespace it was made in.
int listen_in(const std::string& ns, const Address& address, std::string& error) {
    int fd = -1;
    std::thread([&] {
        const int nsfd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) {
            error = errno_text("enter " + ns);
            if (nsfd >= 0) ::close(nsfd);
            return;
        }
        ::close(nsfd);
        fd = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, address.get(), address.size) != 0 || ::listen(fd, 4) != 0) {
            error = errno_text("listen");
            ::close(fd);
            fd = -1;
            return;
        }
        set_timeouts(fd);
    }).join();
    return fd;
}

// Writes the stream in the transfer's write sizes, then ends it and waits
// for the receiver to close its side.
std::string send_stream(int fd, const Transfer& t, Clock::time_point deadline) {
    if (t.writes.size() > 1) {
        // Small writes leave at once as short segments with PSH, mid-stream.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    std::vector<std::uint8_t> buf(*std::max_element(t.writes.begin(), t.writes.end()));
    std::size_t sent = 0;
    for (std::size_t k = 0; sent < t.length; ++k) {
        if (Clock::now() > deadline) return "too slow: " + std::to_string(sent) + " bytes sent in the time allowed";
        const std::size_t n = std::min(t.writes[k % t.writes.size()], t.length - sent);
        stream_bytes(t.seed, sent, {buf.data(), n});
        for (std::size_t done = 0; done < n;) {
            const ssize_t w = ::send(fd, buf.data() + done, n - done, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return errno_text("send at offset " + std::to_string(sent + done));
            done += static_cast<std::size_t>(w);
        }
        sent += n;
    }
    ::shutdown(fd, SHUT_WR);
    std::uint8_t b;
    ssize_t r;
    while ((r = ::recv(fd, &b, 1, 0)) < 0 && errno == EINTR) {
    }
    if (r < 0) return errno_text("waiting for the receiver to close");
    return {};
}

// Reads the stream to its end and checks every byte: the first difference
// names its offset, the bytes there, and where in the stream the bytes
// received there belong (a repeated, lost or reordered piece shows as such).
std::string receive_stream(int fd, const Transfer& t, Clock::time_point deadline) {
    std::vector<std::uint8_t> buf(65536 + 1), expected(buf.size());
    std::size_t got = 0;
    for (;;) {
        if (Clock::now() > deadline) return "too slow: " + std::to_string(got) + " bytes received in the time allowed";
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno_text("receive after " + std::to_string(got) + " bytes");
        if (n == 0) break;
        const auto size = static_cast<std::size_t>(n);
        const std::size_t checked = std::min(size, t.length - std::min(got, t.length));
        stream_bytes(t.seed, got, {expected.data(), checked});
        const auto diff = std::mismatch(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(checked),
                                        expected.begin());
        if (diff.first != buf.begin() + static_cast<std::ptrdiff_t>(checked)) {
            const auto at = static_cast<std::size_t>(diff.first - buf.begin());
            const std::size_t show = std::min<std::size_t>(16, checked - at);
            std::ostringstream o;
            o << "first difference at offset " << got + at << " (this read: " << size << " bytes from offset " << got
              << ")\n  got      " << hex({buf.data() + at, show}) << "\n  expected " << hex({expected.data() + at, show})
              << "\n  " << std::inner_product(buf.begin() + static_cast<std::ptrdiff_t>(at),
                                            buf.begin() + static_cast<std::ptrdiff_t>(at + std::min<std::size_t>(64, checked - at)),
                                            expected.begin() + static_cast<std::ptrdiff_t>(at), 0, std::plus<>(),
                                            std::not_equal_to<>())
              << " of the next " << std::min<std::size_t>(64, checked - at) << " bytes differ";
            // Where the received bytes come from, within 1 MiB either way.
            if (show == 16) {
                const std::uint64_t from = got + at > (1u << 20) ? got + at - (1u << 20) : 0;
                std::vector<std::uint8_t> window(std::min<std::uint64_t>(t.length - from, 2u << 20));
                stream_bytes(t.seed, from, window);
                const auto hit = std::search(window.begin(), window.end(), buf.begin() + static_cast<std::ptrdiff_t>(at),
                                             buf.begin() + static_cast<std::ptrdiff_t>(at + 16));
                if (hit != window.end())
                    o << "\n  the bytes received there belong at offset " << from + (hit - window.begin());
                else
                    o << "\n  the bytes received there are not from the stream near that offset";
            }
            return o.str();
        }
        if (checked < size) return "more than the " + std::to_string(t.length) + " bytes sent";
        got += size;
    }
    if (got != t.length) return "the stream ended after " + std::to_string(got) + " of " + std::to_string(t.length) + " bytes";
    return {};
}

// Runs the transfers at the same time, each on a connection of its own from
// the client to the server's port; one failure text per transfer, empty
// when its bytes arrived intact.
std::vector<std::string> run_transfers(const std::string& server_ns, const std::vector<Transfer>& transfers,
                                       Clock::time_point deadline) {
    std::vector<std::string> client_result(transfers.size()), server_result(transfers.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < transfers.size(); ++i) {
        const Transfer& t = transfers[i];
        std::string error;
        const Address address = server_address(t.v6, t.port);
        const int listener = listen_in(server_ns, address, error);
        if (listener < 0) {
            server_result[i] = error;
            continue;
        }
        threads.emplace_back([&, listener, i] {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            ::close(listener);
            if (fd < 0) {
                server_result[i] = errno_text("accept");
                return;
            }
            set_timeouts(fd);
            server_result[i] = transfers[i].to_server ? receive_stream(fd, transfers[i], deadline)
                                                      : send_stream(fd, transfers[i], deadline);
            ::close(fd);
        });
        // Made by the test thread's child: in the client namespace.
        threads.emplace_back([&, address, i] {
            const int fd = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
            set_timeouts(fd);
            if (::connect(fd, address.get(), address.size) != 0) {
                client_result[i] = errno_text("connect");
            } else {
                client_result[i] = transfers[i].to_server ? send_stream(fd, transfers[i], deadline)
                                                          : receive_stream(fd, transfers[i], deadline);
            }
            ::close(fd);
        });
    }
    for (auto& th : threads) th.join();
    std::vector<std::string> out;
    for (std::size_t i = 0; i < transfers.size(); ++i) {
        // The receiver's finding comes first: the sender's is mostly its echo.
        const Transfer& t = transfers[i];
        const auto& receiver = t.to_server ? server_result[i] : client_result[i];
        const auto& sender = t.to_server ? client_result[i] : server_result[i];
        std::string r;
        if (!receiver.empty()) r += "receiver: " + receiver;
        if (!sender.empty()) r += (r.empty() ? "" : "; ") + std::string("sender: ") + sender;
        out.push_back(r);
    }
    return out;
}

TEST_F(WireGuardInterop, TcpStreamsArriveByteForByteBothWays) {
    // One echo first: the handshake is done before the first connection.
    EXPECT_EQ(netns::run(client->exec({"ping", "-c", "1", "-W", GUARD_SECONDS, "10.66.0.1"})), 0);

    constexpr std::size_t MiB = 1 << 20;
    const std::vector<std::size_t> bulk = {256 * 1024};
    // Short writes between full segments (1448 bytes with timestamps at the
    // server's MTU, a little less through ours) and a large odd one.
    const std::vector<std::size_t> odd = {1, 1000, 1448, 1449, 65536 + 7, 1, 7, 2896, 1367, 40000};
    const auto deadline = Clock::now() + HANG_GUARD;
    struct Phase {
        bool lossy = false;
        std::vector<Transfer> transfers;
    };
    const std::vector<Phase> phases = {
        // One large stream each way alone: the device cuts what the client
        // sends, and joins what it receives.
        {false, {{"16 MiB to the server", true, 1, 16 * MiB, bulk, 7001}}},
        {false, {{"16 MiB from the server", false, 2, 16 * MiB, bulk, 7002}}},
        // Streams interleaved, both ways at once, with short segments.
        {false,
         {{"odd writes to the server", true, 3, 3 * MiB + 13, odd, 7003},
          {"odd writes from the server", false, 4, 3 * MiB + 17, odd, 7004},
          {"bulk to the server beside others", true, 5, 4 * MiB + 1, bulk, 7005},
          {"bulk from the server beside others", false, 6, 4 * MiB + 3, bulk, 7006},
          {"odd writes from the server beside others", false, 7, 2 * MiB + 5, odd, 7007}}},
        // Over IPv6, whose headers the device reads and writes differently.
        {false,
         {{"bulk to the server over IPv6", true, 12, 4 * MiB + 5, bulk, 7012, true},
          {"bulk from the server over IPv6", false, 13, 4 * MiB + 3, bulk, 7013, true},
          {"odd writes to the server over IPv6", true, 14, 2 * MiB + 3, odd, 7014, true},
          {"odd writes from the server over IPv6", false, 15, 2 * MiB + 9, odd, 7015, true}}},
        // Lost datagrams (last: the losses stay): segments arrive out of order
        // and again, and the device must not join across a gap.
        {true,
         {{"bulk to the server with losses", true, 8, 4 * MiB + 9, bulk, 7008},
          {"bulk from the server with losses", false, 9, 4 * MiB + 11, bulk, 7009},
          {"odd writes to the server with losses", true, 10, 2 * MiB + 1, odd, 7010},
          {"odd writes from the server with losses", false, 11, 2 * MiB + 7, odd, 7011},
          {"bulk to the server over IPv6 with losses", true, 16, 2 * MiB + 1, bulk, 7016, true},
          {"odd writes from the server over IPv6 with losses", false, 17, 2 * MiB + 1, odd, 7017, true}}},
    };
    for (const auto& phase : phases) {
        if (phase.lossy) {
            // One in 50 data datagrams dropped each way, in the client's
            // namespace; handshake messages are shorter and always pass.
            std::ofstream(log("loss.nft"))
                << "table inet qirv_loss {\n"
                   "  chain in { type filter hook input priority 0; udp sport 51820 meta length > 400 "
                   "numgen random mod 50 == 0 counter drop; }\n"
                   "  chain out { type filter hook output priority 0; udp dport 51820 meta length > 400 "
                   "numgen random mod 50 == 0 counter drop; }\n"
                   "}\n";
            ASSERT_EQ(netns::run(client->exec({"nft", "-f", log("loss.nft")}), log("nft.log")), 0)
                << read_text(log("nft.log"));
        }
        const auto results = run_transfers(server->name(), phase.transfers, deadline);
        bool failed = false;
        for (std::size_t i = 0; i < results.size(); ++i) {
            EXPECT_TRUE(results[i].empty()) << phase.transfers[i].name << ": " << results[i];
            failed = failed || !results[i].empty();
        }
        // A stall or corruption in one phase would only repeat in the next.
        ASSERT_FALSE(failed);
        if (phase.lossy) {
            // The losses did happen, both ways.
            ASSERT_EQ(netns::run(client->exec({"nft", "list", "table", "inet", "qirv_loss"}), log("nft.log")), 0);
            std::istringstream rules(read_text(log("nft.log")));
            int chains_with_drops = 0;
            for (std::string word; rules >> word;) {
                if (word != "packets") continue;
                long count = 0;
                rules >> count;
                if (count > 0) ++chains_with_drops;
            }
            EXPECT_EQ(chains_with_drops, 2) << read_text(log("nft.log"));
        }
    }
    // What the loop moved is at least what the streams carried.
    EXPECT_GT(rx->load(), 39 * MiB);
    EXPECT_GT(tx->load(), 37 * MiB);
}

}  // namespace
}  // namespace qirv::vpn::in_process
