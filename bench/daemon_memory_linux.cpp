// Resident memory of qirvvpnd under hostile local clients: before and after
// 1,000 clients that send a frame header announcing 1 MiB and nothing more,
// and before and after 64 clients that each send a whole 1 MiB frame of the
// costliest kind to read (an array of small values), plus the peak.
//
//   qirv_daemon_memory_bench <path of qirvvpnd>
//
// Meaningful with the optimised build (build/linux/src/qirvvpnd). As root
// the clients are spread over eight accounts, so that the per-account cap
// does not refuse most of them and the reader itself is measured. Ends with
// name=value lines (KiB).

#include "daemon/as_account.h"
#include "daemon/raw_client.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string header(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// The process's VmRSS or VmHWM, in KiB.
long status_kib(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

// `n` connections spread over the accounts (this process's own when not root).
std::vector<int> connections(int n, const std::string& path) {
    std::vector<int> fds;
    if (::geteuid() != 0) {
        for (int i = 0; i < n; ++i) fds.push_back(qirv::testing::raw_connect(path));
        return fds;
    }
    for (int a = 0; a < 8; ++a) {
        auto some = qirv::testing::as_account(qirv::testing::NOBODY - 8 + static_cast<unsigned>(a), [&] {
            std::vector<int> mine;
            for (int i = a; i < n; i += 8) mine.push_back(qirv::testing::raw_connect(path));
            return mine;
        });
        fds.insert(fds.end(), some.begin(), some.end());
    }
    return fds;
}

// Sends `bytes` whole, then waits for the daemon's answer or its close.
void send_and_wait(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
    char buf[256];
    (void)::recv(fd, buf, sizeof buf, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <path of qirvvpnd>\n", argv[0]);
        return 2;
    }
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);

    const fs::path dir = fs::temp_directory_path() / ("qirv-memory-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const std::string sock = (dir / "d.sock").string();

    const pid_t daemon = ::fork();
    if (daemon == 0) {
        ::setenv("QIRVVPN_PIPE_NAME", sock.c_str(), 1);
        ::setenv("QIRVVPN_STATE_DIR", (dir / "state").c_str(), 1);
        ::setenv("TMPDIR", dir.c_str(), 1);
        ::setenv("QIRV_LOG", "error", 1);
        std::FILE* log = std::fopen((dir / "qirvvpnd.log").c_str(), "w");
        if (log) ::dup2(::fileno(log), 2);
        ::execl(argv[1], argv[1], "--console", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int probe = -1;
    for (int i = 0; i < 500 && probe < 0; ++i) {
        std::this_thread::sleep_for(10ms);
        probe = qirv::testing::raw_connect(sock);
    }
    if (probe < 0) {
        std::fprintf(stderr, "qirvvpnd did not serve %s\n", sock.c_str());
        ::kill(daemon, SIGKILL);
        return 1;
    }
    send_and_wait(probe, header(15) + R"({"kind":"ping"})");
    ::close(probe);
    std::this_thread::sleep_for(200ms);
    const long start = status_kib(daemon, "VmRSS:");

    auto heads = connections(1000, sock);
    for (int fd : heads) (void)::send(fd, header(1048576).data(), 4, MSG_NOSIGNAL);
    std::this_thread::sleep_for(1s);
    const long after_headers = status_kib(daemon, "VmRSS:");
    for (int fd : heads) ::close(fd);
    std::this_thread::sleep_for(500ms);

    std::string body = R"({"kind":"ping","x":[0)";
    while (body.size() + 3 < 1048576) body += ",0";
    body += "]}";
    const std::string frame = header(static_cast<std::uint32_t>(body.size())) + body;
    const long before_large = status_kib(daemon, "VmRSS:");
    auto large = connections(64, sock);
    std::vector<std::thread> senders;
    for (int fd : large) senders.emplace_back(send_and_wait, fd, std::cref(frame));
    for (auto& t : senders) t.join();
    for (int fd : large) ::close(fd);
    std::this_thread::sleep_for(500ms);
    const long after_large = status_kib(daemon, "VmRSS:");
    const long peak = status_kib(daemon, "VmHWM:");

    int alive = ::kill(daemon, 0) == 0;
    ::kill(daemon, SIGTERM);
    int status = 0;
    ::waitpid(daemon, &status, 0);
    fs::remove_all(dir);

    std::printf("accounts=%d\n", ::geteuid() == 0 ? 8 : 1);
    std::printf("rss_start_kib=%ld\n", start);
    std::printf("rss_after_1000_header_only_kib=%ld\n", after_headers);
    std::printf("rss_before_64_large_kib=%ld\n", before_large);
    std::printf("rss_after_64_large_kib=%ld\n", after_large);
    std::printf("rss_peak_kib=%ld\n", peak);
    std::printf("daemon_alive_at_end=%d\n", alive);
    return 0;
}
