// qirvvpnd as it runs for real (root, a WireGuard tunnel with the kill switch
// in a client namespace) against clients of accounts that are not root:
// floods of idle connections, of frames that announce a megabyte and send
// nothing, clients that never read their answers, a pid file planted where
// the daemon used to look, and profiles whose names a name server never
// answers. The daemon must keep serving, keep the tunnel and its lockdown,
// keep its memory, end no process it did not start, and end when told to;
// when it stops, everything it changed is put back.

#include "daemon_in_namespaces.h"
#include "netns_required.h"
#include "raw_client.h"
#include "vpn/parser.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

namespace qirv::daemon {
namespace {

using namespace hostile;
using qirv::testing::raw_connect;

// `n` connections made as `uid`, each sending `bytes` (nothing when empty).
std::vector<int> connections_of(unsigned uid, int n, const std::string& path, const std::string& bytes = {}) {
    return as_account(uid, [&] {
        std::vector<int> fds;
        for (int i = 0; i < n; ++i) {
            const int fd = raw_connect(path);
            if (fd < 0) continue;
            if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            fds.push_back(fd);
        }
        return fds;
    });
}

void close_all(std::vector<int>& fds) {
    for (int fd : fds) ::close(fd);
    fds.clear();
}

std::string header(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// Resident memory of a process, in KiB.
long resident_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

bool alive(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

// The descriptors a process holds.
std::size_t descriptors_of(pid_t pid) {
    std::error_code ec;
    const fs::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", ec);
    return ec ? 0 : static_cast<std::size_t>(std::distance(fds, fs::directory_iterator()));
}

// Whether the other end has read everything sent on each of `fds` (or
// closed it, which drops what it had not read).
bool all_read(const std::vector<int>& fds) {
    return std::all_of(fds.begin(), fds.end(), [](int fd) {
        int unread = 0;
        return ::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0;
    });
}

class HostileClients : public DaemonInNamespaces {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(DaemonInNamespaces::SetUp());
        if (IsSkipped()) return;
        // The hostile accounts' connections are held by this process.
        rlimit lim{};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
        QIRV_REQUIRE_NETNS(lim.rlim_cur >= 4096, "needs 4096 descriptors");
    }

    // The daemon as `how` says, its descriptors limited as on a common
    // system (1024, soft and hard).
    void start_limited_daemon(DaemonStart how = {}) {
        how.first = "ulimit -n 1024";
        start_daemon(how);
    }
};

TEST_F(HostileClients, FloodsAndSilentReadersNeitherStopNorStarveTheDaemonNorCutTheTunnel) {
    QIRV_REQUIRE_E2E_PEER();
    e2e::WireGuardPeer peer;
    ASSERT_TRUE(peer.ok()) << peer.why();
    const std::string before = e2e::system_snapshot(peer.client(), dir_, resolv_);
    // Under the sanitizer freed memory waits in a quarantine of 256 MB that
    // would swamp the figures below; a small one keeps them the program's.
    const char* asan = std::getenv("ASAN_OPTIONS");
    ASSERT_NO_FATAL_FAILURE(start_limited_daemon(
        {.in = &peer.client(),
         .env = {std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "quarantine_size_mb=8"}}));

    // Root brings a tunnel up with the kill switch.
    ASSERT_TRUE(rt_.block_on(backend_->set_kill_switch(true)));
    ASSERT_TRUE(rt_.block_on(backend_->set_connect_timeout(HANG_GUARD)));
    auto config = vpn::parse_wireguard_ini(peer.profile());
    ASSERT_TRUE(config) << config.error().message;
    auto up = rt_.block_on(backend_->connect(std::move(*config)));
    ASSERT_TRUE(up) << up.error().message << "\n" << e2e::read_text(log_path());
    auto tunnel_carries = [&] {
        bool ok = false;
        std::thread([&] {
            if (!peer.client().enter()) return;
            ok = eventually([] { return e2e::echo_round_trip(1000, HANG_GUARD); }, 20ms);
            peer.client().leave();
        }).join();
        return ok;
    };
    ASSERT_TRUE(tunnel_carries());

    // Fifty clients that send requests without end and never read the
    // answers: once the socket's buffers are full the daemon's writes wait
    // on them, and there is always a whole request to read.
    std::string statuses;
    for (int i = 0; i < 20000; ++i) statuses += header(17) + R"({"kind":"status"})";
    auto silent = connections_of(NOBODY, 50, socket_);
    std::atomic<int> let_go{0};
    std::vector<std::thread> writers;
    for (int fd : silent)
        writers.emplace_back([fd, &statuses, &let_go] {
            std::size_t sent = 0;
            while (sent < statuses.size()) {
                const ssize_t n = ::send(fd, statuses.data() + sent, statuses.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            if (sent < statuses.size()) ++let_go;  // the daemon closed the connection
        });

    // 1,100 idle connections of another account.
    const auto held = descriptors_of(daemon_);
    auto idle = connections_of(NOBODY - 1, 1100, socket_);
    EXPECT_EQ(idle.size(), 1100u);
    EXPECT_TRUE(alive(daemon_)) << e2e::read_text(log_path());
    auto s = status();
    EXPECT_EQ(s.state, vpn::ConnectionState::Connected) << e2e::read_text(log_path());
    close_all(idle);

    // 1,000 frames that announce a megabyte and send nothing more, from
    // eight accounts: measured from when the daemon has let the idle
    // connections go, to when it has read every header.
    EXPECT_TRUE(eventually([&] { return descriptors_of(daemon_) <= held; }, 20ms))
        << "the daemon holds " << descriptors_of(daemon_) << " descriptors, " << held << " before the idle ones";
    const long base_kib = resident_kib(daemon_);
    std::vector<int> headers;
    for (unsigned uid = NOBODY - 9; uid < NOBODY - 1; ++uid) {
        auto some = connections_of(uid, 125, socket_, header(1048576));
        headers.insert(headers.end(), some.begin(), some.end());
    }
    EXPECT_TRUE(eventually([&] { return all_read(headers); }, 20ms)) << "the daemon left headers unread";
    const long flooded_kib = resident_kib(daemon_);
    EXPECT_LT(flooded_kib - base_kib, 64 * 1024) << "from " << base_kib << " KiB to " << flooded_kib << " KiB";
    EXPECT_TRUE(alive(daemon_));
    s = status();
    EXPECT_EQ(s.state, vpn::ConnectionState::Connected);
    close_all(headers);

    // The silent readers are let go, each at the write limit (30 s).
    EXPECT_TRUE(eventually([&] { return let_go == static_cast<int>(silent.size()); }, 100ms))
        << let_go << " of " << silent.size() << " clients that never read let go";
    for (int fd : silent) ::shutdown(fd, SHUT_RDWR);
    for (auto& w : writers) w.join();
    close_all(silent);

    // Through all of it the tunnel and its lockdown stayed.
    EXPECT_TRUE(alive(daemon_)) << e2e::read_text(log_path());
    s = status();
    EXPECT_EQ(s.state, vpn::ConnectionState::Connected);
    EXPECT_TRUE(s.kill_switch);
    EXPECT_NE(e2e::system_snapshot(peer.client(), dir_, resolv_).find("qirvvpn_killswitch"), std::string::npos);
    EXPECT_TRUE(tunnel_carries());

    // A stop, then a second signal during the tear-down: everything goes back.
    ASSERT_EQ(::kill(daemon_, SIGTERM), 0);
    ::kill(daemon_, SIGHUP);
    EXPECT_EQ(nn::wait_exit(daemon_), 0) << e2e::read_text(log_path());
    daemon_ = -1;
    EXPECT_EQ(e2e::system_snapshot(peer.client(), dir_, resolv_), before) << e2e::read_text(log_path());
}

TEST_F(HostileClients, LookupsASilentNameServerNeverAnswersDoNotKeepTheDaemonFromEnding) {
    // A name server that takes the questions and never answers, and a
    // resolver that waits as long as it may for each answer.
    SilentNameServer silent;
    ASSERT_TRUE(silent.open(client_, "127.0.0.1"));
    std::ofstream(resolv_, std::ios::trunc) << "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";
    ASSERT_NO_FATAL_FAILURE(start_limited_daemon());

    // A profile of many names; the connect is still looking them up when a
    // disconnect halts it.
    std::string profile = "client\n";
    for (int i = 0; i < 32; ++i) profile += "remote r" + std::to_string(i) + ".example\n";
    std::thread connecting([&] {
        rt::Runtime own(1);
        vpn::DaemonBackend client(socket_);
        (void)own.block_on(client.connect(vpn::OpenVpnConfig{profile, "u", "p"}));
    });
    ASSERT_TRUE(eventually([&] { return silent.queries() > 0; })) << e2e::read_text(log_path());
    EXPECT_EQ(status().state, vpn::ConnectionState::Connecting) << e2e::read_text(log_path());
    EXPECT_TRUE(rt_.block_on(backend_->disconnect()));
    connecting.join();
    EXPECT_NE(status().state, vpn::ConnectionState::Connecting);

    // The lookups go on, and the daemon ends all the same.
    ASSERT_EQ(::kill(daemon_, SIGTERM), 0);
    // Each lookup waits up to 30 s a try, five times: more than HANG_GUARD.
    int exit_status = 0;
    const bool ended = eventually([&] { return ::waitpid(daemon_, &exit_status, WNOHANG) == daemon_; }, 50ms);
    ASSERT_TRUE(ended) << "qirvvpnd still runs after SIGTERM:\n" << e2e::read_text(log_path());
    daemon_ = -1;
    EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0) << e2e::read_text(log_path());
}

TEST_F(HostileClients, APlantedPidFileEndsNoProcess) {
    // A root process named like the VPN program the engine runs.
    const fs::path image = dir_ / "openvpn";
    fs::copy_file("/bin/sleep", image);
    const pid_t victim = nn::start({image.string(), "60"});
    ASSERT_GT(victim, 0);
    ASSERT_TRUE(eventually([&] { return e2e::read_text("/proc/" + std::to_string(victim) + "/comm") == "openvpn\n"; }));
    std::ifstream stat("/proc/" + std::to_string(victim) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::string start_time = [&] {
        auto rest = line.substr(line.rfind(')') + 2);
        std::istringstream fields(rest);
        std::string f;
        for (int i = 3; i <= 22; ++i) fields >> f;
        return f;
    }();

    // Another account plants pid files where the daemon used to look, and
    // cannot write where it looks now.
    fs::create_directories(state_);
    fs::permissions(state_, fs::perms::owner_all);
    bool planted = false, refused = false;
    as_account(NOBODY, [&] {
        std::ofstream(dir_ / "tmp" / "qirvvpn-openvpn.pid") << victim;
        std::ofstream(dir_ / "tmp" / "qirvvpn-openconnect.pid") << victim << " " << start_time;
        planted = fs::exists(dir_ / "tmp" / "qirvvpn-openvpn.pid");
        const int fd = ::open((state_ / "qirvvpn-openvpn.pid").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        refused = fd < 0 && errno == EACCES;
        if (fd >= 0) ::close(fd);
        return 0;
    });
    ASSERT_TRUE(planted);
    EXPECT_TRUE(refused);

    // In the client's namespace, as everything here that runs as root. It
    // serves only once its start-up clean-up is done.
    ASSERT_NO_FATAL_FAILURE(start_limited_daemon());
    EXPECT_TRUE(alive(victim)) << e2e::read_text(log_path());
    EXPECT_EQ(e2e::read_text(log_path()).find("terminating"), std::string::npos) << e2e::read_text(log_path());
    nn::stop(daemon_);
    daemon_ = -1;
    EXPECT_TRUE(alive(victim));
    ::kill(victim, SIGKILL);
    nn::wait_exit(victim);
}

}  // namespace
}  // namespace qirv::daemon
