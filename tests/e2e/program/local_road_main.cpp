// The run command's local road: everything the programs need, on this machine
// and out of its way. The end-to-end tests' own pieces put together for a
// user: a wireguard-go server in a network namespace with a small web page
// behind it, the stand-in service on loopback HTTPS (the test authority,
// trusted by the local build of qirv only), and qirvvpnd and that qirv in a
// second namespace with a private mount namespace whose /etc/resolv.conf is a
// file of ours, so the machine's own routes, DNS and firewall are never
// touched. When the window closes, or on Ctrl-C, everything goes again.
//
//   qirv_local_road --logs DIR      (root; run by scripts/run.sh)

#include "e2e/wireguard_peer.h"
#include "app/stand_in_service.h"

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cstdio>
#include <iostream>
#include <map>

namespace {

namespace e2e = qirv::testing::e2e;
namespace netns = qirv::testing::netns;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qirv::app::test::StandInService;

volatile sig_atomic_t stop_signal = 0;

void say(const std::string& line) {
    std::cout << "run: " << line << std::endl;
}

const char* const PAGE =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Behind the tunnel</title></head>"
    "<body style=\"font-family:sans-serif;margin:3em\"><h1>You are behind the tunnel</h1>"
    "<p>This page is served at 10.78.0.1 inside the WireGuard server's own network. "
    "Only a connected tunnel reaches it.</p></body></html>\n";

// A program of the local road in a process group of its own, so that the
// terminal's Ctrl-C reaches this program alone, which then stops everything in
// order (the client first, then the daemon, which takes the tunnel down).
pid_t spawn(const std::vector<std::string>& argv, const fs::path& log, const std::vector<std::string>& env) {
    fs::remove(log);
    return netns::start(argv, log.string(), env, POSIX_SPAWN_SETPGROUP);
}

// This process is the subreaper of what it starts: the processes a program
// leaves behind come back here. Reaps the ended ones of a program's group
// (never other children, such as the WireGuard server, which its owner waits for).
void reap_group(pid_t group) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = e2e::read_text(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        char state = 0;
        pid_t parent = 0, pgrp = 0;
        if (fields >> state >> parent >> pgrp && parent == ::getpid() && pgrp == group)
            ::waitpid(std::stoi(name), nullptr, WNOHANG);
    }
}

// Ends a program and every process of its group: `signal` first, SIGKILL
// after `grace`.
void stop_group(pid_t& pid, int signal, std::chrono::milliseconds grace) {
    if (pid <= 0) return;
    ::kill(-pid, signal);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    auto gone = [&] {
        reap_group(pid);
        return ::kill(-pid, 0) != 0 && errno == ESRCH;
    };
    while (!gone() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    if (!gone()) {
        ::kill(-pid, SIGKILL);
        e2e::wait_for(gone, 5s);
    }
    pid = -1;
}

// The programs' environment: this one's, with the daemon's endpoint and state
// folder moved into the scratch folder, and the client's settings, data and
// keyring kept apart from the user's (a session bus would lead to the user's
// real keyring).
std::vector<std::string> program_env(const fs::path& scratch) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string item(*e);
        const auto eq = item.find('=');
        if (eq != std::string::npos) env[item.substr(0, eq)] = item.substr(eq + 1);
    }
    const fs::path home = scratch / "home";
    fs::create_directories(home);
    if (!env.contains("XAUTHORITY") && env.contains("HOME") && fs::exists(fs::path(env["HOME"]) / ".Xauthority"))
        env["XAUTHORITY"] = (fs::path(env["HOME"]) / ".Xauthority").string();
    env.erase("DBUS_SESSION_BUS_ADDRESS");
    env["XDG_CONFIG_HOME"] = (home / ".config").string();
    env["XDG_DATA_HOME"] = (home / ".local/share").string();
    env["XDG_CACHE_HOME"] = (home / ".cache").string();
    env["QIRVVPN_PIPE_NAME"] = (scratch / "qirvvpnd.sock").string();
    env["QIRVVPN_STATE_DIR"] = (scratch / "state").string();
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

std::string server_line(const StandInService::Server& s) { return s.country + ", " + s.city; }

}  // namespace

int main(int argc, char** argv) {
    fs::path logs = "build/logs/run";
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::string(argv[i]) == "--logs") logs = argv[i + 1];
    if (::geteuid() != 0) {
        std::cerr << "run: the local road makes network namespaces: run it as root\n";
        return 1;
    }
    if (auto why = netns::missing_capability(); !why.empty()) {
        std::cerr << "run: the local road " << why << "\n";
        return 1;
    }
    if (auto why = e2e::missing_tools(); !why.empty()) {
        std::cerr << "run: the local road " << why << " (scripts/setup.sh installs it)\n";
        return 1;
    }
    fs::create_directories(logs);
    logs = fs::absolute(logs);

    // A stop request is noted and acted on once what is being set up is
    // complete, so the teardown always finds whole pieces. Handlers (unlike a
    // blocked mask) do not pass on to the programs started here.
    struct sigaction on_stop {};
    on_stop.sa_handler = [](int sig) { stop_signal = sig; };
    sigemptyset(&on_stop.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &on_stop, nullptr);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    e2e::WireGuardPeer peer;
    if (!peer.ok()) {
        std::cerr << "run: cannot set up the WireGuard server: " << peer.why() << "\n";
        return 1;
    }
    // The page behind the tunnel: its socket is made inside the server's
    // namespace, where the server's filter lets only the tunnel reach it.
    std::unique_ptr<qirv::test::TestServer> page;
    if (peer.server().enter()) {
        try {
            page = std::make_unique<qirv::test::TestServer>(std::nullopt, e2e::FAR_ADDRESS, 80);
            page->on_request([](const qirv::test::RecordedRequest&) {
                return qirv::test::Reply::text(PAGE, "text/html; charset=utf-8");
            });
        } catch (const std::exception& e) {
            std::cerr << "run: cannot serve the page behind the tunnel: " << e.what() << "\n";
        }
        peer.server().leave();
    }
    if (!page) return 1;

    const fs::path scratch = peer.scratch();
    const fs::path resolv_conf = scratch / "resolv.conf";
    std::ofstream(resolv_conf) << "# the local road's own; the machine's resolv.conf is not touched\n"
                                  "nameserver 10.77.0.2\n";
    e2e::ClientSide side(peer.client(), resolv_conf);
    if (!side.ok()) {
        std::cerr << "run: " << side.why() << "\n";
        return 1;
    }

    // From here on this thread (and what it starts) is in the client's
    // namespaces: the service listens on that namespace's loopback.
    std::unique_ptr<StandInService> service;
    try {
        service = std::make_unique<StandInService>(scratch / "mailed-codes.txt", QIRV_LOCAL_PORT);
    } catch (const std::exception& e) {
        std::cerr << "run: cannot start the stand-in service: " << e.what() << "\n";
        return 1;
    }
    service->on_mail([](const std::string& user, const std::string& code) {
        say("e-mail to " + user + ": your verification code is " + code);
    });
    const StandInService::Server answering{.vpn_server_id = 1, .ip_id = 11, .ip = e2e::SERVER_ENDPOINT,
                                           .type = 5, .profile = peer.profile(), .country = "Netherlands",
                                           .short_code = "NL", .city = "Amsterdam"};
    service->add_server(answering);
    // Listed only: their endpoints (documentation addresses) never answer.
    std::vector<StandInService::Server> silent = {
        {.vpn_server_id = 2, .ip_id = 21, .ip = "192.0.2.21:51820", .country = "Germany", .short_code = "DE",
         .city = "Frankfurt"},
        {.vpn_server_id = 3, .ip_id = 31, .ip = "192.0.2.31:51820", .country = "Japan", .short_code = "JP",
         .city = "Tokyo"},
        {.vpn_server_id = 4, .ip_id = 41, .ip = "192.0.2.41:51820", .country = "Canada", .short_code = "CA",
         .city = "Toronto"}};
    std::string silent_names;
    for (auto& s : silent) {
        s.profile = peer.profile();
        const auto at = s.profile.find(e2e::SERVER_ENDPOINT);
        s.profile.replace(at, std::string(e2e::SERVER_ENDPOINT).size(), s.ip);
        silent_names += (silent_names.empty() ? "" : "; ") + server_line(s);
        service->add_server(s);
    }

    const auto env = program_env(scratch);
    pid_t daemon = spawn({QIRV_LOCAL_DAEMON, "--console"}, logs / "qirvvpnd.log", env);
    const fs::path socket = scratch / "qirvvpnd.sock";
    if (daemon <= 0 || !e2e::wait_for([&] { return fs::exists(socket); }, 20s)) {
        std::cerr << "run: qirvvpnd did not start:\n" << e2e::read_text(logs / "qirvvpnd.log");
        stop_group(daemon, SIGTERM, 5s);
        return 1;
    }
    pid_t client = spawn({QIRV_LOCAL_CLIENT}, logs / "qirv.log", env);
    if (client <= 0) {
        std::cerr << "run: cannot start qirv\n";
        stop_group(daemon, SIGTERM, 5s);
        return 1;
    }

    const std::string c = peer.client().name(), s = peer.server().name();
    say("the local road is up; nothing here leaves this machine:");
    say("  the service: a stand-in on " + service->base() + " (its test authority is trusted by this build only)");
    say("  servers: " + server_line(answering) + " (a wireguard-go server that answers); " + silent_names +
        " (listed only, never answer)");
    say("  namespaces: " + c + " (qirvvpnd and qirv: their own routes, DNS and firewall), " + s +
        " (the WireGuard server)");
    say("try it: sign up with any address and password; the code that is \"e-mailed\" appears here.");
    say("  connect to " + server_line(answering) + ", then open the page behind the tunnel:");
    say("    sudo ip netns exec " + c + " curl http://" + std::string(e2e::FAR_ADDRESS) + "/");
    say("  it answers only while connected. Logs: " + (logs / "qirvvpnd.log").string() + ", " +
        (logs / "qirv.log").string());
    say("close the window (or press Ctrl-C) to stop: everything the local road made goes with it.");

    int code = 0;
    for (;;) {
        std::this_thread::sleep_for(100ms);
        if (const int sig = stop_signal) {
            say("stopping (signal " + std::to_string(sig) + ")");
            code = 128 + sig;
            break;
        }
        int status = 0;
        if (::waitpid(client, &status, WNOHANG) == client) {
            code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // The group's other members (the web engine's processes) may outlive it.
            stop_group(client, SIGTERM, 3s);
            break;
        }
        if (::waitpid(daemon, &status, WNOHANG) == daemon) {
            say("qirvvpnd stopped; see " + (logs / "qirvvpnd.log").string());
            daemon = -1;
            code = 1;
            break;
        }
    }
    stop_group(client, SIGTERM, 3s);
    // The daemon takes a tunnel down before it exits.
    stop_group(daemon, SIGTERM, 15s);
    service.reset();
    page.reset();
    say("stopped; the namespaces " + c + " and " + s + " and the folder " + scratch.string() + " are removed");
    return code;
}
