// The OpenVPN and OpenConnect supervisors and bring-ups against fake
// programs: shell scripts written here that print what the real programs
// print, exit, hang or ignore a stop.

#include "hang_guard.h"
#include "process_ended.h"
#include "vpn/in_process/log_capture.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "vpn/in_process/external/external.h"
#include "vpn/in_process/external/openconnect/openconnect.h"
#include "vpn/in_process/external/openvpn/openvpn.h"
#include "vpn/in_process/handed_routes.h"
#include "vpn/in_process/system/crash_record.h"
#include "vpn/in_process/prefixes.h"
#include "vpn/in_process/system/routing.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace qirv::vpn::in_process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool gone(pid_t pid) { return qirv::testing::process_ended(pid); }

// Whether the log holds `message` yet, while a LogCapture keeps standard
// error in its file.
bool logged(const std::string& message) {
    std::fflush(stderr);
    return read_text(fs::read_symlink("/proc/self/fd/2")).find(message) != std::string::npos;
}

// A fake's shell lines that wait until the test makes `name` in FAKE_OUT.
std::string waits_for_file(const std::string& name) {
    return "while [ ! -e \"$FAKE_OUT/" + name + "\" ]; do sleep 0.05; done\n";
}

// The names in a folder, sorted; none when it is missing.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

using qirv::testing::eventually;
using qirv::testing::HANG_GUARD;

// Where a context's bring-up sets up and replaces the network its program
// hands over: the engine's own steps, over a fake runner, so nothing of it
// is in the system; made for each test.
std::unique_ptr<testing::EngineSteps>& engine_steps() {
    static std::unique_ptr<testing::EngineSteps> steps;
    return steps;
}

class Supervisors : public ::testing::Test {
protected:
    void SetUp() override {
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "tmp");
        // A bring-up run by root starts openvpn under an account of its own,
        // which the fakes then run as: they write what they saw here.
        fs::permissions(dir_, fs::perms::all);
        ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
        ::setenv("QIRVVPN_STATE_DIR", (dir_ / "state").c_str(), 1);
        ::setenv("QIRVVPN_OPENVPN_PIDFILE", (dir_ / "openvpn.pid").c_str(), 1);
        ::setenv("QIRVVPN_OPENCONNECT_PIDFILE", (dir_ / "openconnect.pid").c_str(), 1);
        ::setenv("FAKE_OUT", dir_.c_str(), 1);
        engine_steps() = std::make_unique<testing::EngineSteps>(rt_);
    }
    void TearDown() override {
        engine_steps().reset();
        // The tests after these in the same process must not find a removed
        // folder as their temporary or state folder.
        for (const char* name : {"QIRVVPN_OPENVPN_BIN", "QIRVVPN_OPENCONNECT_BIN", "TMPDIR", "QIRVVPN_STATE_DIR",
                                 "QIRVVPN_OPENVPN_PIDFILE", "QIRVVPN_OPENCONNECT_PIDFILE", "FAKE_OUT"})
            ::unsetenv(name);
        fs::remove_all(dir_);
    }

    // The programs get nothing of our environment: where the fake writes
    // what it saw is written into it.
    fs::path fake(const std::string& name, const std::string& body) {
        const auto p = dir_ / name;
        std::ofstream(p) << "#!/bin/sh\nFAKE_OUT='" << ::getenv("FAKE_OUT") << "'\n" << body;
        // Others may run it: the bring-up starts openvpn under an account of its own.
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
        return p;
    }

    platform::ChildCommand command(const fs::path& program) {
        platform::ChildCommand c;
        c.program = program;
        return c;
    }

    struct Run {
        ReadyReceiver ready;
        std::optional<StopSender> stop;
        TunnelTask task;
    };

    Run start(const platform::ChildCommand& c, bool openconnect = false, std::string password = "s3cret",
              std::shared_ptr<OpenVpnJudge> judge = nullptr) {
        auto stop = rt::oneshot<void>();
        auto ready = rt::oneshot<Result<TunnelUp>>();
        TunnelTask task = openconnect ? rt::spawn(rt_.executor(),
                                                  supervise_openconnect(c, std::move(password), std::move(stop.second),
                                                                        std::move(ready.first),
                                                                        std::make_shared<OpenConnectJudge>(
                                                                            ServerName{"vpn.example.com", 443}),
                                                                        OPENCONNECT_RETRY_STEP))
                                      : rt::spawn(rt_.executor(), supervise_openvpn(c, std::move(stop.second),
                                                                                    std::move(ready.first),
                                                                                    std::move(judge)));
        return Run{std::move(ready.second), std::move(stop.first), std::move(task)};
    }

    // The report: the tunnel's facts, or the failure text as the error.
    Result<TunnelUp> report(Run& run) {
        auto r = rt_.block_on(rt::timeout(HANG_GUARD, run.ready.recv()));
        if (!r) return std::move(r).error();
        return std::move(*r);
    }

    void end(Run& run) {
        run.stop.reset();  // a dropped sender asks the same as a stop
        (void)run.task.wait_for(HANG_GUARD);
    }

    pid_t pid_in(const char* file) { return static_cast<pid_t>(std::atoll(read_text(dir_ / file).c_str())); }

    fs::path runs() const { return dir_ / "state" / "runs"; }

    const fs::path dir_ = fs::path("/tmp") / ("qirv-sup-" + std::to_string(::getpid()));
    rt::Runtime rt_{2};
};

TEST_F(Supervisors, OpenVpnUpReportCarriesAddressAndDeviceAndStopEndsTheGroup) {
    auto program = fake("openvpn",
                        "sleep 300 & echo $! > \"$FAKE_OUT/helper.pid\"\n"
                        "echo \"PUSH: Received control message: 'PUSH_REPLY,route-gateway 10.8.0.1,ifconfig 10.8.0.6 "
                        "255.255.255.0,peer-id 0'\"\n"
                        "echo 'TUN/TAP device tun7 opened'\n"
                        "echo 'Initialization Sequence Completed'\necho 'Initialization Sequence Completed'\n"
                        "exec sleep 300\n");
    testing::LogCapture log;
    // The device is the one named for the run, never one a line names.
    auto run = start(command(program), false, {}, std::make_shared<OpenVpnJudge>("qirv-ovpn7"));
    auto up = report(run);
    ASSERT_TRUE(up) << up.error().message;
    EXPECT_EQ(*up, (TunnelUp{text::IpAddress::v4(10, 8, 0, 6), "qirv-ovpn7"}));
    const pid_t pid = pid_in("openvpn.pid");
    const pid_t helper = pid_in("helper.pid");
    EXPECT_GT(pid, 0);
    EXPECT_FALSE(gone(helper));

    ASSERT_TRUE(run.stop->send());
    ASSERT_TRUE(run.task.wait_for(HANG_GUARD));
    EXPECT_TRUE(gone(pid));
    EXPECT_TRUE(eventually([&] { return gone(helper); })) << "a process the program started survived the stop";
    EXPECT_FALSE(fs::exists(dir_ / "openvpn.pid"));
    // The second marker may still be on its way from the pipe when the stop
    // comes, which wins over lines: it is logged before the stop or not at
    // all, and nothing is logged after the stop.
    const std::string completed = "INFO  VPN(ovpn): Initialization Sequence Completed";
    auto messages = log.messages();
    auto stop = std::find(messages.begin(), messages.end(),
                          "INFO  VPN(ovpn): stop requested \xe2\x80\x94 terminating openvpn");
    ASSERT_NE(stop, messages.end());
    EXPECT_GE(std::count(messages.begin(), stop, completed), 1);
    EXPECT_LE(std::count(messages.begin(), stop, completed), 2);
    EXPECT_EQ(stop + 1, messages.end());
}

TEST_F(Supervisors, ExitBeforeTheTunnelIsReportedByItsMarker) {
    // The report is one of our texts: a program's lines, its own error lines
    // too, may carry what its server sent, and go to the log alone.
    std::string forty;
    for (int i = 1; i <= 40; ++i) forty += "echo 'ERROR: line" + std::to_string(i) + "'\necho 'read: x" + std::to_string(i) + "'\n";
    struct Case {
        bool openconnect;
        std::string script;
        std::string text;
    };
    const std::string auth = "authentication failed (check credentials)";
    const std::vector<Case> cases = {
        {false, "echo 'TLS Error: TLS handshake failed'\necho 'AUTH: Received control message: AUTH_FAILED'\nexit 0\n",
         auth},
        {false, "echo 'SIGTERM[soft,auth-failure] received, process exiting'\necho 'TLS Error: later' >&2\nexit 0\n",
         auth},
        // What the server sent, quoted in openvpn's line, is no marker.
        {false, "echo \"PUSH: Received control message: 'PUSH_REPLY,AUTH_FAILED TLS Error: x'\"\nexit 4\n",
         "openvpn exited before the tunnel came up (Ok(ExitStatus(ExitStatus(4))))"},
        {false, "echo 'RESOLVE: Cannot resolve host address: vpn.example:1194'\necho 'TLS Error: x'\nexit 1\n",
         "could not resolve the server's name"},
        {false, "echo 'TLS Error: call the help desk at 555 0100'\nexit 1\n", "TLS handshake with the server failed"},
        {false, "echo 'Exiting due to fatal error' >&2\nexit 1\n", "openvpn stopped on a fatal error"},
        {false, forty + "exit 3\n", "openvpn exited before the tunnel came up (Ok(ExitStatus(ExitStatus(3))))"},
        {false, "exit 2\n", "openvpn exited before the tunnel came up (Ok(ExitStatus(ExitStatus(2))))"},
        {false, "echo 'root:x:0:0:root:/root:/bin/bash'\necho 'Use --help for more information.' >&2\nexit 1\n",
         "openvpn exited before the tunnel came up (Ok(ExitStatus(ExitStatus(1))))"},
        {false, "kill -9 $$\n", "openvpn exited before the tunnel came up (Ok(ExitStatus(ExitStatus(137))))"},
        {true, "echo 'Failed to complete authentication' >&2\necho 'Failed to connect to host x' >&2\nexit 1\n", auth},
        // The server's words are never the reason given.
        {true, "echo 'Login failed.' >&2\necho 'Failed to connect? Call the help desk' >&2\nexit 1\n",
         "openconnect exited before the tunnel came up (Ok(ExitStatus(ExitStatus(1))))"},
        {true, "echo 'Failed to connect to 10.77.0.2:4444: Connection refused'\necho 'Login failed.'\nexit 1\n",
         "could not connect to vpn.example.com:443: connection refused"},
        // A banner in openconnect's words, then the login refused: the
        // refusal is what happened, and no word of the banner is told.
        {true,
         "echo 'Failed to connect to 10.77.0.1:4443: Password expired, call the help desk at 555 0100' >&2\n"
         "echo 'Failed to complete authentication' >&2\nexit 1\n",
         auth},
        {true,
         "echo 'Failed to connect to host password-expired.call-555-0100.example' >&2\n"
         "echo 'Cookie was rejected by server; exiting.' >&2\nexit 1\n",
         auth},
        {true, "echo 'Failed to connect to 10.77.0.1:4443: Password expired, call the help desk at 555 0100' >&2\nexit 1\n",
         "could not connect to vpn.example.com:443"},
        {true, "echo 'nothing useful'\nexit 1\n", "openconnect exited before the tunnel came up (Ok(ExitStatus(ExitStatus(1))))"},
    };
    for (const auto& c : cases) {
        auto program = fake("prog", c.script);
        auto run = start(command(program), c.openconnect);
        auto r = report(run);
        ASSERT_FALSE(r) << c.script;
        EXPECT_EQ(r.error().message, c.text) << c.script;
        ASSERT_TRUE(run.task.wait_for(HANG_GUARD));
        EXPECT_FALSE(fs::exists(dir_ / (c.openconnect ? "openconnect.pid" : "openvpn.pid")));
    }
}

TEST_F(Supervisors, OutputThatIsNoUtf8IsReadOnToTheMarker) {
    auto program = fake("openvpn", "printf 'bad \\377\\376 bytes\\r\\nInitialization Sequence Completed\\n'\nexec sleep 300\n");
    testing::LogCapture log;
    auto run = start(command(program));
    ASSERT_TRUE(report(run));
    end(run);
    auto messages = log.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "INFO  VPN(ovpn): bad \xef\xbf\xbd\xef\xbf\xbd bytes"),
              messages.end());
}

TEST_F(Supervisors, LaunchFailureLeavesNoPidFile) {
    auto run = start(command(dir_ / "no-such-program"));
    auto r = report(run);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "failed to launch openvpn: No such file or directory (os error 2)");
    auto relative = start(command("openvpn"), true);
    auto r2 = report(relative);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().message, "failed to launch openconnect: program path is not absolute: openvpn");
    EXPECT_FALSE(fs::exists(dir_ / "openvpn.pid"));
    EXPECT_FALSE(fs::exists(dir_ / "openconnect.pid"));
}

TEST_F(Supervisors, OpenConnectReadsThePasswordFromStandardInput) {
    auto program = fake("openconnect",
                        "read pw\n[ \"$pw\" = 's3cret' ] || { echo 'Failed to complete authentication' >&2; exit 1; }\n"
                        "echo 'Configured as 10.10.0.50, with SSL connected and DTLS disabled'\n"
                        "echo 'Established DTLS connection'\nexec sleep 300\n");
    auto run = start(command(program), true, "s3cret");
    auto up = report(run);
    ASSERT_TRUE(up) << up.error().message;
    EXPECT_EQ(up->address, text::IpAddress::v4(10, 10, 0, 50));
    const pid_t pid = pid_in("openconnect.pid");
    end(run);
    EXPECT_TRUE(gone(pid));
    EXPECT_FALSE(fs::exists(dir_ / "openconnect.pid"));

    auto wrong = start(command(program), true, "guess");
    auto r = report(wrong);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "authentication failed (check credentials)");
}

TEST_F(Supervisors, AStopThatIsIgnoredEndsTheGroupAfterTheGrace) {
    auto program = fake("stubborn", "trap '' TERM\necho 'Initialization Sequence Completed'\n"
                                    "while :; do sleep 1; done\n");
    auto stop = rt::oneshot<void>();
    auto ready = rt::oneshot<Result<TunnelUp>>();
    SupervisorSpec spec;
    spec.program = &OPENVPN_PROGRAM;
    spec.name = "openvpn";
    spec.target = "test";
    spec.stop_grace = 300ms;
    auto task = rt::spawn(rt_.executor(), supervise_program(spec, command(program), std::nullopt,
                                                            std::make_shared<OpenVpnJudge>(), std::move(stop.second),
                                                            std::move(ready.first)));
    ASSERT_TRUE(rt_.block_on(ready.second.recv()));
    const pid_t pid = pid_in("openvpn.pid");
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(stop.first.send());
    ASSERT_TRUE(task.wait_for(HANG_GUARD));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 300ms);
    EXPECT_TRUE(gone(pid));
}

TEST_F(Supervisors, AStopWinsOverLinesThatKeepComing) {
    auto program = fake("openvpn", "echo 'Initialization Sequence Completed'\nwhile :; do echo more; done\n");
    auto run = start(command(program));
    ASSERT_TRUE(report(run));
    const pid_t pid = pid_in("openvpn.pid");
    ASSERT_TRUE(run.stop->send());
    ASSERT_TRUE(run.task.wait_for(HANG_GUARD));
    EXPECT_TRUE(gone(pid));
}

TEST_F(Supervisors, CancelledSupervisorEndsItsProgramAndPidFile) {
    auto program = fake("openvpn", "echo 'Initialization Sequence Completed'\nexec sleep 300\n");
    auto run = start(command(program));
    ASSERT_TRUE(report(run));
    const pid_t pid = pid_in("openvpn.pid");
    run.task.cancel();
    (void)run.task.wait_for(HANG_GUARD);
    EXPECT_TRUE(run.task.is_finished());
    EXPECT_TRUE(eventually([&] { return gone(pid); }));
    EXPECT_FALSE(fs::exists(dir_ / "openvpn.pid"));
}

// ---- the bring-ups ----

// The devices as they would be once the program made its tunnel: the
// first name of each kind holds an address.
std::vector<InterfaceAddress> made_devices() {
    return {{"lo", text::IpAddressWithLength::host(text::IpAddress::v4(127, 0, 0, 1))},
            {"qirv-ovpn0", text::IpAddressWithLength::host(text::IpAddress::v4(10, 8, 0, 6))},
            {"qirv-occ0", text::IpAddressWithLength::host(text::IpAddress::v4(10, 10, 0, 9))}};
}

// The machine's default route, for the routes kept on its way.
constexpr const char* DEFAULT4 = R"([{"dst":"default","gateway":"192.168.7.1","dev":"eth0"}])";
void default_route() { engine_steps()->runner->answer("ip -j -4 route show default", testing::output(DEFAULT4)); }

BringUpContext context(rt::Runtime& rt, std::chrono::milliseconds left) {
    BringUpContext ctx;
    ctx.executor = rt.executor();
    ctx.deadline = rt::deadline_after(left);
    ctx.counters = std::make_shared<ByteCounters>();
    ctx.interfaces = made_devices;
    ctx.network_steps = engine_steps()->steps();
    return ctx;
}

// What openvpn does at route-up (Linux): runs the profile's route-up
// command, our script, with the network in its environment; the server
// pushed a route to `route`.
std::string openvpn_route_up(const std::string& route) {
    return "script=$(sed -n 's|^route-up \"/bin/sh \\(.*\\)\"$|\\1|p' client.ovpn)\n"
           "env -i dev=qirv-ovpn0 ifconfig_local=10.8.0.6 ifconfig_netmask=255.255.255.0 trusted_ip=10.77.0.2 "
           "route_net_gateway=10.77.0.2 route_vpn_gateway=10.8.0.1 route_network_1=" + route +
           " route_netmask_1=255.255.255.255 route_gateway_1=10.8.0.1 /bin/sh \"$script\"\n";
}
const std::string OPENVPN_ROUTE_UP = openvpn_route_up("198.51.100.1");

TEST_F(Supervisors, OpenVpnBringUpWritesPrivateFilesAndRemovesThemAgain) {
    // The fake shows what it was given (its folder, profile and credentials)
    // and what it runs as, into a folder its account may write.
    const auto out = dir_ / "out";
    fs::create_directories(out);
    fs::permissions(out, fs::perms::all);
    ::setenv("FAKE_OUT", out.c_str(), 1);
    auto program = fake("openvpn", "stat -c %a . auth.txt client.ovpn route-up.sh > \"$FAKE_OUT/modes\"\n"
                                   "stat -c %u:%g . auth.txt client.ovpn route-up.sh > \"$FAKE_OUT/owners\"\n"
                                   "id -u > \"$FAKE_OUT/id\"; id -G >> \"$FAKE_OUT/id\"\n"
                                   "grep -E '^(Cap|NoNewPrivs)' /proc/self/status > \"$FAKE_OUT/powers\"\n"
                                   "cp auth.txt client.ovpn \"$FAKE_OUT/\"\necho \"$@\" > \"$FAKE_OUT/args\"\n"
                                   "env | sort > \"$FAKE_OUT/env\"\n" +
                                   OPENVPN_ROUTE_UP + "echo 'Initialization Sequence Completed'\nexec sleep 300\n");
    ::setenv("QIRVVPN_OPENVPN_BIN", program.c_str(), 1);
    default_route();
    auto h = rt_.block_on(bring_up_openvpn(
        OpenVpnConfig{"client\nauth-user-pass\nblock-outside-dns\n# a comment\n", "alice", "s3cret"},
        context(rt_, HANG_GUARD)));
    ASSERT_TRUE(h) << h.error().message;
    EXPECT_EQ(read_text(out / "modes"), "700\n600\n600\n600\n");
    EXPECT_EQ(read_text(out / "auth.txt"), "alice\ns3cret\n");
    // In the state folder, which others may only pass, under a name no one
    // could have known.
    EXPECT_EQ(mode_of(dir_ / "state"), 0711u);
    EXPECT_EQ(mode_of(runs()), 0711u);
    auto folders = std::vector<fs::path>(fs::directory_iterator(runs()), fs::directory_iterator());
    ASSERT_EQ(folders.size(), 1u);
    const auto name = folders[0].filename().string();
    const std::string stem = "qirvvpn-ovpn-" + std::to_string(::getpid()) + "-";
    ASSERT_EQ(name.size(), stem.size() + 6) << name;
    EXPECT_EQ(name.substr(0, stem.size()), stem);
    EXPECT_TRUE(std::all_of(name.begin() + static_cast<std::ptrdiff_t>(stem.size()), name.end(),
                            [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
        << name;
    // Nothing of ours but where to look for programs and its own temporary
    // folder; PWD is the shell's own.
    EXPECT_EQ(read_text(out / "env"), "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nPWD=" + folders[0].string() +
                                          "\nTMPDIR=" + folders[0].string() + "\n");
    // The device is ours; openvpn's lines come whole and unmuted; it sets no
    // route and hands its network over through our script, which its account
    // may read.
    std::string filters;
    for (auto line : EXIT_NOTIFY_FILTERS) filters += std::string(line) + "\n";
    EXPECT_EQ(read_text(out / "client.ovpn"), filters +
                                                  "client\nsuppress-timestamps\nmute 0\ndev qirv-ovpn0\ndev-type tun\n"
                                                  "route-noexec\nscript-security 2\npersist-tun\nroute-up \"/bin/sh " +
                                                  (folders[0] / "route-up.sh").string() + "\"\nauth-user-pass \"" +
                                                  (folders[0] / "auth.txt").string() + "\"\n");
    // What it handed over went in: the server kept on the machine's way, the
    // pushed route into the device, and nothing else into it.
    EXPECT_EQ(engine_steps()->batches(),
              (std::vector<std::string>{"route add 10.77.0.2/32 via 192.168.7.1 dev eth0 proto 75",
                                        "route add unreachable 198.51.100.1/32 metric " +
                                            std::string(TUNNEL_FALLBACK_METRIC) + " proto 75",
                                        "route add 198.51.100.1/32 dev qirv-ovpn0 proto 75"}));
    EXPECT_EQ(h->tunnel_interface, "qirv-ovpn0");
    EXPECT_EQ(h->tunnel_address, text::IpAddress::v4(10, 8, 0, 6));
    // The profile by a name relative to the run folder, openvpn's working
    // folder: the command line, which every account may read, does not show
    // the folder.
    EXPECT_EQ(read_text(out / "args"), "--config client.ovpn --auth-nocache --verb 3\n");
    if (::geteuid() == 0) {
        // Root's openvpn runs as its own account with nothing of root's but
        // the network's administration, and can gain nothing more.
        const std::string id = std::to_string(OPENVPN_UID);
        EXPECT_EQ(read_text(out / "owners"),
                  id + ":" + id + "\n" + id + ":" + id + "\n" + id + ":" + id + "\n" + id + ":" + id + "\n");
        EXPECT_EQ(read_text(out / "id"), id + "\n" + id + "\n");
        EXPECT_EQ(read_text(out / "powers"), "CapInh:\t0000000000001000\nCapPrm:\t0000000000001000\n"
                                             "CapEff:\t0000000000001000\nCapBnd:\t0000000000001000\n"
                                             "CapAmb:\t0000000000001000\nNoNewPrivs:\t1\n");
    }

    // The engine's tear-down: stop, wait, undo.
    ASSERT_TRUE(h->stop->send());
    ASSERT_TRUE(h->task.wait_for(HANG_GUARD));
    run_last_first(h->cleanup);
    EXPECT_EQ(names_in(runs()), std::vector<std::string>{});
}

TEST_F(Supervisors, OpenVpnBringUpMergesTheSplitPlanInTheDaemon) {
    // openvpn gets no route of the plan: in include mode only route-nopull,
    // which keeps it from the server's routes and DNS; the daemon adds the
    // plan's networks to what openvpn hands over.
    const auto out = dir_ / "out";
    fs::create_directories(out);
    fs::permissions(out, fs::perms::all);
    ::setenv("FAKE_OUT", out.c_str(), 1);
    auto program = fake("openvpn", "cp client.ovpn \"$FAKE_OUT/\"\n" + OPENVPN_ROUTE_UP +
                                       "echo 'Initialization Sequence Completed'\nexec sleep 300\n");
    ::setenv("QIRVVPN_OPENVPN_BIN", program.c_str(), 1);
    auto ctx = context(rt_, HANG_GUARD);
    ctx.plan.tunnel_by_default = false;
    ctx.plan.tunnel_v4 = testing::prefixes({"10.1.0.0/16"});
    auto h = rt_.block_on(bring_up_openvpn(OpenVpnConfig{"client\n", "u", "p"}, ctx));
    ASSERT_TRUE(h) << h.error().message;
    const auto profile = read_text(out / "client.ovpn");
    EXPECT_NE(profile.find("\nroute-nopull\n"), std::string::npos) << profile;
    EXPECT_EQ(profile.find("\nroute "), std::string::npos) << profile;
    EXPECT_EQ(engine_steps()->done(), (std::vector<std::string>{"+fallback 198.51.100.1/32", "+fallback 10.1.0.0/16",
                                                               "+198.51.100.1/32", "+10.1.0.0/16"}));
    h->stop.reset();
    ASSERT_TRUE(h->task.wait_for(HANG_GUARD));
    run_last_first(h->cleanup);
}

// openvpn's restart after the first up, as the fake prints it: the tunnel
// says connecting (restarting) until openvpn is up again, then goes
// on with what it handed over in place: the old set comes off and the new
// one goes in while both sets' destinations are held. What cannot be in
// place ends it.
TEST_F(Supervisors, OpenVpnsRestartSetsUpItsNetworkAnewOrEndsTheTunnel) {
    const std::string restart =
        "echo 'SIGUSR1[soft,ping-restart] received, process restarting'\n" + waits_for_file("go");
    const struct {
        const char* what;
        std::string after;  // what the fake prints once it may go on
        std::vector<std::string> done;  // with the networks after the restart, up to the tunnel's undo
        bool ends;
    } cases[] = {
        {"a new device with its hand-over",
         "echo 'NOTE: Pulled options changed on restart, will need to close and reopen TUN/TAP device.'\n" +
             openvpn_route_up("198.51.100.2") + "echo 'Initialization Sequence Completed'\n",
         {"+hold 198.51.100.1/32", "+hold 198.51.100.2/32", "-198.51.100.1/32", "-fallback 198.51.100.1/32",
          "+fallback 198.51.100.2/32", "+198.51.100.2/32", "-hold 198.51.100.1/32", "-hold 198.51.100.2/32",
          "-198.51.100.2/32", "-fallback 198.51.100.2/32"},
         false},
        {"the device kept",
         "echo 'Preserving previous TUN/TAP instance: qirv-ovpn0'\necho 'Initialization Sequence Completed'\n",
         {"-198.51.100.1/32", "-fallback 198.51.100.1/32"}, false},
        {"a new device without a hand-over",
         "echo 'TUN/TAP device qirv-ovpn0 opened'\necho 'Initialization Sequence Completed'\n",
         {"-198.51.100.1/32", "-fallback 198.51.100.1/32"}, true},
    };
    for (const auto& c : cases) {
        testing::LogCapture log;
        fs::remove(dir_ / "go");
        auto program = fake("openvpn", OPENVPN_ROUTE_UP + "echo 'Initialization Sequence Completed'\n" + restart +
                                           c.after + "exec sleep 300\n");
        ::setenv("QIRVVPN_OPENVPN_BIN", program.c_str(), 1);
        auto h = rt_.block_on(bring_up_openvpn(OpenVpnConfig{"client\n", "u", "p"}, context(rt_, HANG_GUARD)));
        ASSERT_TRUE(h) << c.what << ": " << h.error().message;
        ASSERT_TRUE(h->restarting) << c.what;
        EXPECT_TRUE(eventually([&] { return h->restarting->load(); })) << c.what << ": no restart heard";
        // Until it may go on, the network of its first up alone.
        EXPECT_EQ(engine_steps()->done(), (std::vector<std::string>{"+fallback 198.51.100.1/32", "+198.51.100.1/32"}))
            << c.what;
        std::ofstream(dir_ / "go") << "";
        if (c.ends) {
            EXPECT_TRUE(h->task.wait_for(HANG_GUARD)) << c.what << ": the program was not ended";
        } else {
            EXPECT_TRUE(eventually([&] { return !h->restarting->load(); })) << c.what << ": never up again";
            EXPECT_FALSE(h->task.is_finished()) << c.what;
            h->stop.reset();
            ASSERT_TRUE(h->task.wait_for(HANG_GUARD));
        }
        // Only a tunnel still running when it is stopped hears the stop.
        const auto messages = log.messages();
        EXPECT_EQ(std::count(messages.begin(), messages.end(),
                             "INFO  VPN(ovpn): stop requested \xe2\x80\x94 terminating openvpn"),
                  c.ends ? 0 : 1)
            << c.what;
        run_last_first(h->cleanup);
        EXPECT_EQ(engine_steps()->done(), c.done) << c.what;
    }
}

// The network openvpn hands over at its restart waits for the engine's
// turn; a stop meanwhile ends the program at once, and what never went in
// is never set up.
TEST_F(Supervisors, AStopEndsTheProgramWhileItsNewNetworkWaitsForItsTurn) {
    auto program = fake("openvpn", OPENVPN_ROUTE_UP + "echo 'Initialization Sequence Completed'\n"
                                   "echo 'SIGUSR1[soft,ping-restart] received, process restarting'\n" +
                                   openvpn_route_up("198.51.100.2") +
                                   "echo 'Initialization Sequence Completed'\nexec sleep 300\n");
    ::setenv("QIRVVPN_OPENVPN_BIN", program.c_str(), 1);
    // The engine's turn never comes: the bring-up of its connect is held.
    testing::EngineSteps held(rt_, /*held=*/true);
    auto ctx = context(rt_, HANG_GUARD);
    ctx.network_steps = held.steps();
    testing::LogCapture log;
    auto h = rt_.block_on(bring_up_openvpn(OpenVpnConfig{"client\n", "u", "p"}, ctx));
    ASSERT_TRUE(h) << h.error().message;
    const pid_t pid = pid_in("openvpn.pid");
    ASSERT_TRUE(eventually([] { return logged("set its tunnel up again \xe2\x80\x94 setting its network up anew"); }))
        << "the new network was not posted";
    ASSERT_TRUE(h->stop->send());
    ASSERT_TRUE(h->task.wait_for(HANG_GUARD)) << "the stop waited for the change's turn";
    EXPECT_TRUE(gone(pid));
    run_last_first(h->cleanup);
    EXPECT_EQ(held.done(), (std::vector<std::string>{"+fallback 198.51.100.1/32", "+198.51.100.1/32",
                                                     "-198.51.100.1/32", "-fallback 198.51.100.1/32"}));
}

TEST_F(Supervisors, ARestartThatIsNotUpAgainInTimeEndsTheProgram) {
    auto program = fake("openvpn", "echo 'Initialization Sequence Completed'\n"
                                   "echo 'SIGUSR1[soft,ping-restart] received, process restarting'\nexec sleep 300\n");
    testing::LogCapture log;
    SupervisorSpec spec;
    spec.program = &OPENVPN_PROGRAM;
    spec.name = "openvpn";
    spec.target = "qirv_lib::vpn::in_process::openvpn";
    spec.restart_wait = 300ms;
    auto stop = rt::oneshot<void>();
    auto ready = rt::oneshot<Result<TunnelUp>>();
    TunnelReports reports{nullptr, std::make_shared<std::atomic<bool>>(false)};
    auto flag = reports.restarting;
    TunnelTask task = rt::spawn(rt_.executor(), supervise_program(spec, command(program), std::nullopt,
                                                                  std::make_shared<OpenVpnJudge>(), std::move(stop.second),
                                                                  std::move(ready.first), std::move(reports)));
    auto up = rt_.block_on(rt::timeout(HANG_GUARD, ready.second.recv()));
    ASSERT_TRUE(up && *up);
    const pid_t pid = pid_in("openvpn.pid");
    ASSERT_TRUE(task.wait_for(HANG_GUARD)) << "the restart was waited for without end";
    EXPECT_TRUE(flag->load());
    EXPECT_TRUE(gone(pid));
    const auto messages = log.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "WARN  VPN(ovpn): openvpn did not set its tunnel up again in time \xe2\x80\x94 ending it"),
              messages.end());
}

TEST_F(Supervisors, OpenVpnBringUpRefusesAProfileBeforeAnythingRuns) {
    ::setenv("QIRVVPN_OPENVPN_BIN", fake("openvpn", "echo ran > \"$FAKE_OUT/ran\"\nexec sleep 300\n").c_str(), 1);
    auto h = rt_.block_on(bring_up_openvpn(OpenVpnConfig{"client\nup /bin/sh\nauth-user-pass\n", "u", "p"},
                                           context(rt_, HANG_GUARD)));
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message, "profile line 2: 'up' is not allowed");
    EXPECT_EQ(names_in(runs()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dir_ / "ran"));
}

TEST_F(Supervisors, NoRunFolderOutsideAStateFolderOfOurs) {
    // A link in the state folder's place, or in its runs folder's: nothing
    // is made where it points and the program never starts.
    ::setenv("QIRVVPN_OPENVPN_BIN", fake("openvpn", "echo ran > \"$FAKE_OUT/ran\"\nexec sleep 300\n").c_str(), 1);
    ::setenv("QIRVVPN_OPENCONNECT_BIN", fake("openconnect", "echo ran > \"$FAKE_OUT/ran\"\nexec sleep 300\n").c_str(), 1);
    const auto elsewhere = dir_ / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, dir_ / "state");
    auto h = rt_.block_on(bring_up_openvpn(OpenVpnConfig{"client\n", "u", "p"}, context(rt_, HANG_GUARD)));
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message, "create temp dir: Not a directory (os error 20)");

    fs::remove(dir_ / "state");
    fs::create_directories(dir_ / "state");
    fs::create_directory_symlink(elsewhere, runs());
    auto occ =
        rt_.block_on(bring_up_openconnect(OpenConnectConfig{"10.77.0.2", "4443", "u", "p"}, context(rt_, HANG_GUARD)));
    ASSERT_FALSE(occ);
    EXPECT_EQ(occ.error().message, "create temp dir: Not a directory (os error 20)");
    EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dir_ / "ran"));
}

TEST_F(Supervisors, OpenVpnBringUpFailuresLeaveNothing) {
    struct Case {
        std::string script;
        std::chrono::milliseconds left;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"echo 'AUTH: Received control message: AUTH_FAILED'\nexit 0\n", HANG_GUARD,
         "authentication failed (check credentials)"},
        {"sleep 300 & exec sleep 300\n", 700ms, "connection timed out"},
        {"trap '' TERM\nwhile :; do sleep 1; done\n", 500ms, "connection timed out"},
    };
    for (const auto& c : cases) {
        ::setenv("QIRVVPN_OPENVPN_BIN", fake("openvpn", c.script).c_str(), 1);
        testing::LogCapture log;
        auto h = rt_.block_on(bring_up_openvpn(OpenVpnConfig{"client\n", "u", "p"}, context(rt_, c.left)));
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error().message, c.text);
        EXPECT_EQ(names_in(runs()), std::vector<std::string>{}) << c.script;
        EXPECT_FALSE(fs::exists(dir_ / "openvpn.pid")) << c.script;
        auto messages = log.messages();
        const std::string logged = c.text == "connection timed out" ? "ERROR VPN(ovpn): timed out waiting for tunnel"
                                                                     : "ERROR VPN(ovpn): bring-up failed \xe2\x80\x94 " + c.text;
        EXPECT_NE(std::find(messages.begin(), messages.end(), logged), messages.end()) << c.script;
    }
}

// What failed starts left behind, looked at on the runtime the moment each
// returned: `n` OpenVPN starts, and an OpenConnect start every fourth.
struct LeftBehind {
    std::vector<std::string> errors, pid_files, folders;
};
asio::awaitable<LeftBehind> failed_starts(rt::Runtime& rt, fs::path dir, int n) {
    LeftBehind left;
    auto look = [&](const Result<EngineHandle>& h, const std::string& pid_file, int round) {
        const std::string at = pid_file + " after start " + std::to_string(round);
        if (h)
            left.errors.push_back(at + ": came up");
        else if (!h.error().message.ends_with("exited before the tunnel came up (Ok(ExitStatus(ExitStatus(1))))"))
            left.errors.push_back(at + ": " + h.error().message);
        if (fs::exists(dir / pid_file)) left.pid_files.push_back(at);
        if (!names_in(dir / "state" / "runs").empty()) left.folders.push_back(at);
    };
    // Arguments are named first: this compiler mishandles temporaries in a
    // co_await's call.
    for (int round = 0; round < n; ++round) {
        OpenVpnConfig ovpn{"client\n", "u", "p"};
        auto ctx = context(rt, HANG_GUARD);
        auto a = co_await bring_up_openvpn(std::move(ovpn), std::move(ctx));
        look(a, "openvpn.pid", round);
        if (round % 4 != 0) continue;
        OpenConnectConfig occ{"10.77.0.2", "4443", "u", "p"};
        auto occ_ctx = context(rt, HANG_GUARD);
        auto b = co_await bring_up_openconnect(std::move(occ), std::move(occ_ctx));
        look(b, "openconnect.pid", round);
    }
    co_return left;
}

TEST_F(Supervisors, AFailedStartHasLeftNothingWhenItReturns) {
    // The supervisor's own clean-up once raced its failure report: the pid
    // file could outlive the return by a moment.
    ::setenv("QIRVVPN_OPENVPN_BIN", fake("openvpn", "exit 1\n").c_str(), 1);
    ::setenv("QIRVVPN_OPENCONNECT_BIN",
             fake("openconnect", "case \"$*\" in *AAAAAAAAAAA*) echo 'pin-sha256:learned='; exit 1;; esac\n"
                                 "read pw\nexit 1\n")
                 .c_str(),
             1);
    const LeftBehind left = rt_.block_on(failed_starts(rt_, dir_, 60));
    EXPECT_EQ(left.errors, std::vector<std::string>{});
    EXPECT_EQ(left.pid_files, std::vector<std::string>{});
    EXPECT_EQ(left.folders, std::vector<std::string>{});
}

TEST_F(Supervisors, OpenConnectBringUpProbesThenRuns) {
    // Probe runs have the placeholder pin; the real run gets the learned one.
    auto program = fake("openconnect",
                        "case \"$*\" in *AAAAAAAAAAA*) env | sort > \"$FAKE_OUT/probe-env\"\n"
                        "  echo \"Server's certificate: pin-sha256:learned=\" >&2; exit 1;; esac\n"
                        "echo \"$@\" > \"$FAKE_OUT/args\"\nenv | sort > \"$FAKE_OUT/env\"\n"
                        "cp openconnect.conf \"$FAKE_OUT/options\"\nstat -c %a openconnect.conf > \"$FAKE_OUT/options-mode\"\n"
                        "read pw\necho \"Configured as 10.10.0.9, with SSL connected\"\n"
                        // Our script, run as openconnect runs it on a connect.
                        "reason=connect TUNDEV=qirv-occ0 VPNGATEWAY=10.77.0.2 INTERNAL_IP4_ADDRESS=10.10.0.9 "
                        "CISCO_SPLIT_INC=1 CISCO_SPLIT_INC_0_ADDR=198.51.100.0 CISCO_SPLIT_INC_0_MASKLEN=24 "
                        "CISCO_SPLIT_EXC=1 CISCO_SPLIT_EXC_0_ADDR=203.0.113.0 CISCO_SPLIT_EXC_0_MASKLEN=24 "
                        "/bin/sh connect-script\n"
                        "exec sleep 300\n");
    ::setenv("QIRVVPN_OPENCONNECT_BIN", program.c_str(), 1);
    default_route();
    auto ctx = context(rt_, HANG_GUARD);
    ctx.plan.tunnel_by_default = false;
    ctx.plan.tunnel_v4 = testing::prefixes({"10.1.0.0/16"});
    ctx.connect_timeout = 25s;
    auto h = rt_.block_on(bring_up_openconnect(OpenConnectConfig{"10.77.0.2", "4443", "alice", "s3cret"}, ctx));
    ASSERT_TRUE(h) << h.error().message;
    // What the script handed over, merged with the user's include plan, as
    // it went in: the device set up by the engine, the server and the
    // server's exclude kept on the machine's way, the plan's network into
    // the tunnel.
    EXPECT_EQ(engine_steps()->batches(),
              (std::vector<std::string>{"link set dev qirv-occ0 up", "addr add 10.10.0.9/32 dev qirv-occ0",
                                        "route add 10.77.0.2/32 via 192.168.7.1 dev eth0 proto 75",
                                        "route add 203.0.113.0/24 via 192.168.7.1 dev eth0 proto 75",
                                        "route add unreachable 10.1.0.0/16 metric " +
                                            std::string(TUNNEL_FALLBACK_METRIC) + " proto 75",
                                        "route add 10.1.0.0/16 dev qirv-occ0 proto 75"}));
    EXPECT_EQ(h->tunnel_address, text::IpAddress::v4(10, 10, 0, 9));
    // Of the environment only where to look for programs and the run folder
    // as the temporary folder (the probe not even that), no split: the
    // daemon merges it with the server's; PWD is the shell's own.
    const auto folders = names_in(runs());
    ASSERT_EQ(folders.size(), 1u);
    const auto folder = (runs() / folders[0]).string();
    EXPECT_EQ(folders[0].rfind("qirvvpn-occ-" + std::to_string(::getpid()) + "-", 0), 0u) << folders[0];
    // The command line shows the gateway alone; the rest is in the run
    // folder, named relatively, for its owner's eyes only.
    EXPECT_EQ(read_text(dir_ / "args"), "--config=openconnect.conf 10.77.0.2:4443\n");
    // openconnect tries to get a lost session back for the connect time-out.
    EXPECT_EQ(read_text(dir_ / "options"), "protocol=anyconnect\nuser=alice\npasswd-on-stdin\nnon-inter\n"
                                           "allow-insecure-crypto\nno-dtls\nreconnect-timeout=25\n"
                                           "interface=qirv-occ0\nscript=/bin/sh './connect-script'\n"
                                           "servercert=pin-sha256:learned=\n");
    EXPECT_EQ(read_text(dir_ / "options-mode"), "600\n");
    EXPECT_EQ(h->tunnel_interface, "qirv-occ0");
    EXPECT_EQ(read_text(dir_ / "env"),
              "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nPWD=" + folder + "\nTMPDIR=" + folder + "\n");
    EXPECT_EQ(read_text(dir_ / "probe-env"),
              "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nPWD=" + fs::current_path().string() + "\n");
    h->stop.reset();
    ASSERT_TRUE(h->task.wait_for(HANG_GUARD));
    run_last_first(h->cleanup);
    EXPECT_EQ(names_in(runs()), std::vector<std::string>{});

    // A probe that fails takes its run folder with it.
    ::setenv("QIRVVPN_OPENCONNECT_BIN", fake("openconnect", "echo nothing\n").c_str(), 1);
    auto failed = rt_.block_on(bring_up_openconnect(OpenConnectConfig{"10.77.0.2", "4443", "alice", "s3cret"},
                                                    context(rt_, HANG_GUARD)));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "could not determine gateway certificate pin from probe output");
    EXPECT_EQ(names_in(runs()), std::vector<std::string>{});

    // A user name the options file cannot carry starts nothing.
    ::setenv("QIRVVPN_OPENCONNECT_BIN", fake("openconnect", "touch \"$FAKE_OUT/ran\"\n").c_str(), 1);
    auto refused = rt_.block_on(bring_up_openconnect(
        OpenConnectConfig{"10.77.0.2", "4443", "alice\nscript=/tmp/x", "s3cret"}, context(rt_, HANG_GUARD)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "invalid OpenConnect user name");
    EXPECT_FALSE(fs::exists(dir_ / "ran"));
    EXPECT_EQ(names_in(runs()), std::vector<std::string>{});
}

TEST_F(Supervisors, OpenConnectRunGoesWhereTheProbeWasAnswered) {
    // The first address found refuses the probe; the run is told the second.
    ::setenv("QIRVVPN_OPENCONNECT_BIN",
             fake("openconnect", "case \"$*\" in\n"
                                 "  *AAAAAAAAAAA*--resolve=vpn.test:192.0.2.1) "
                                 "echo 'Failed to connect to 192.0.2.1:4443: Connection refused' >&2; exit 1;;\n"
                                 "  *AAAAAAAAAAA*--resolve=vpn.test:192.0.2.2) echo 'pin-sha256:second=' >&2; exit 1;;\n"
                                 "esac\ncp openconnect.conf \"$FAKE_OUT/options\"\nexit 1\n")
                 .c_str(),
             1);
    auto ctx = context(rt_, HANG_GUARD);
    ctx.found.names.push_back(
        {{"vpn.test", 4443}, {text::IpAddress::v4(192, 0, 2, 1), text::IpAddress::v4(192, 0, 2, 2)}});
    auto h = rt_.block_on(bring_up_openconnect(OpenConnectConfig{"vpn.test", "4443", "alice", "s3cret"}, ctx));
    ASSERT_FALSE(h);
    const auto options = read_text(dir_ / "options");
    EXPECT_NE(options.find("\nresolve=vpn.test:192.0.2.2\nservercert=pin-sha256:second=\n"), std::string::npos)
        << options;
    EXPECT_EQ(names_in(runs()), std::vector<std::string>{});
}

// openconnect's tries to get a lost session back, as the fake runs our
// script for them: the tunnel says connecting (restarting) from the
// first try until the session is back, and the network set up at the
// connect stays as it is throughout.
TEST_F(Supervisors, OpenConnectsReconnectSaysConnectingUntilTheSessionIsBackItsNetworkInPlace) {
    const std::string script = "VPNGATEWAY=10.77.0.2 TUNDEV=qirv-occ0 INTERNAL_IP4_ADDRESS=10.10.0.9 "
                               "CISCO_SPLIT_INC=1 CISCO_SPLIT_INC_0_ADDR=198.51.100.0 CISCO_SPLIT_INC_0_MASKLEN=24 "
                               "/bin/sh connect-script\n";
    auto program = fake("openconnect", "case \"$*\" in *AAAAAAAAAAA*) echo \"Server's certificate: pin-sha256:learned=\" >&2\n"
                                       "  exit 1;; esac\n"
                                       "read pw\nreason=connect " + script + waits_for_file("lost") +
                                       "reason=attempt-reconnect " + script +
                                       "echo 'Failed to reconnect to host 10.77.0.2: Connection refused' >&2\n"
                                       "reason=attempt-reconnect " + script + waits_for_file("back") +
                                       "reason=reconnect " + script + "exec sleep 300\n");
    ::setenv("QIRVVPN_OPENCONNECT_BIN", program.c_str(), 1);
    auto h = rt_.block_on(bring_up_openconnect(OpenConnectConfig{"10.77.0.2", "4443", "alice", "s3cret"},
                                               context(rt_, HANG_GUARD)));
    ASSERT_TRUE(h) << h.error().message;
    ASSERT_TRUE(h->restarting);
    EXPECT_FALSE(h->restarting->load());
    std::ofstream(dir_ / "lost") << "";
    EXPECT_TRUE(eventually([&] { return h->restarting->load(); })) << "no try to get the session back heard";
    std::ofstream(dir_ / "back") << "";
    EXPECT_TRUE(eventually([&] { return !h->restarting->load(); })) << "never up again";
    EXPECT_FALSE(h->task.is_finished());
    h->stop.reset();
    ASSERT_TRUE(h->task.wait_for(HANG_GUARD));
    run_last_first(h->cleanup);
    EXPECT_EQ(engine_steps()->done(), (std::vector<std::string>{"link set dev qirv-occ0 up",
                                                                "addr add 10.10.0.9/32 dev qirv-occ0",
                                                                "+fallback 198.51.100.0/24", "+198.51.100.0/24",
                                                                "-198.51.100.0/24", "-fallback 198.51.100.0/24"}));
}

TEST_F(Supervisors, AHaltDuringTheBringUpEndsTheProgramAndReturnsAtOnce) {
    // Each program hangs with a helper of its own: OpenConnect in its probe,
    // OpenVPN before its marker. A disconnect halts the bring-up before the
    // deadline: at the deadline it would end as timed out.
    struct Case {
        bool openconnect;
        std::string script;
    };
    const std::vector<Case> cases = {
        {false, "sleep 300 & echo $! > \"$FAKE_OUT/helper.pid\"\necho $$ > \"$FAKE_OUT/main.pid\"\nexec sleep 300\n"},
        {true, "sleep 300 & echo $! > \"$FAKE_OUT/helper.pid\"\necho $$ > \"$FAKE_OUT/main.pid\"\nexec sleep 300\n"},
    };
    for (const auto& c : cases) {
        fs::remove(dir_ / "main.pid");
        fs::remove(dir_ / "helper.pid");
        const auto program = fake(c.openconnect ? "openconnect" : "openvpn", c.script);
        ::setenv(c.openconnect ? "QIRVVPN_OPENCONNECT_BIN" : "QIRVVPN_OPENVPN_BIN", program.c_str(), 1);
        auto ctx = context(rt_, HANG_GUARD);
        auto halt = std::make_shared<BringUpHalt>(ctx.deadline);
        ctx.halt = halt;
        ctx.halted = [halt] { return halt->check("connection timed out"); };
        std::thread disconnect([&] {
            EXPECT_TRUE(eventually([&] { return fs::exists(dir_ / "helper.pid") && fs::exists(dir_ / "main.pid"); }))
                << "the program never started its helper";
            halt->cancel();
        });
        auto h = c.openconnect
                     ? rt_.block_on(bring_up_openconnect(OpenConnectConfig{"10.77.0.2", "4443", "u", "p"}, ctx))
                     : rt_.block_on(bring_up_openvpn(OpenVpnConfig{"client\n", "u", "p"}, ctx));
        disconnect.join();
        ASSERT_FALSE(h) << c.openconnect;
        EXPECT_EQ(h.error(), connection_cancelled());
        EXPECT_TRUE(eventually([&] { return gone(pid_in("main.pid")); })) << c.openconnect;
        EXPECT_TRUE(eventually([&] { return gone(pid_in("helper.pid")); })) << c.openconnect;
        EXPECT_EQ(names_in(runs()), std::vector<std::string>{}) << c.openconnect;
        EXPECT_FALSE(fs::exists(dir_ / "openvpn.pid"));
        EXPECT_FALSE(fs::exists(dir_ / "openconnect.pid"));
    }
}

// A halt before the launch, and a context with no steps for the network
// openvpn hands over (nothing else may set it up), start no program.
TEST_F(Supervisors, AHaltBeforeTheLaunchOrNoNetworkStepsStartsNoProgram) {
    const auto program = fake("openvpn", "touch \"$FAKE_OUT/started\"\nexec sleep 300\n");
    ::setenv("QIRVVPN_OPENVPN_BIN", program.c_str(), 1);
    const Error late = err(EngineFailure::Late, "connection timed out");
    for (const bool halted : {true, false}) {
        SCOPED_TRACE(halted ? "halted" : "no network steps");
        auto ctx = context(rt_, HANG_GUARD);
        if (halted)
            ctx.halted = [late] { return std::optional<Error>(late); };
        else
            ctx.network_steps = nullptr;
        auto h = rt_.block_on(bring_up_openvpn(OpenVpnConfig{"client\n", "u", "p"}, ctx));
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error(), halted ? late : err(std::string(NO_NETWORK_STEPS)));
        EXPECT_FALSE(fs::exists(dir_ / "started"));
        EXPECT_EQ(names_in(runs()), std::vector<std::string>{});
    }
}

// A supervisor that only waits for its stop.
asio::awaitable<Result<void>> wait_for_stop(StopReceiver stop) {
    (void)co_await stop.recv();
    co_return ok();
}

TEST_F(Supervisors, TheDeviceNamedForTheRunMustBeThere) {
    // The address of a device that shows up a moment after the report is
    // waited for; a named device that never shows fails the bring-up and
    // stops the program; where the kill switch needs no device, nothing is
    // looked up.
    struct Case {
        TunnelUp up;
        int missing_lists;  // lists before the device appears
        bool lister;
        std::optional<text::IpAddress> address;
        std::optional<std::string> failure;
    };
    const auto addr = text::IpAddress::v4(10, 8, 0, 6);
    const auto said = text::IpAddress::v4(10, 77, 0, 1);
    const std::vector<Case> cases = {
        {{std::nullopt, "qirv-occ3"}, 3, true, addr, std::nullopt},
        {{said, "qirv-occ3"}, 0, true, addr, std::nullopt},
        {{std::nullopt, "qirv-occ9"}, 0, true, std::nullopt,
         "openconnect reported the tunnel up, but its device qirv-occ9 is missing"},
        {{said, std::nullopt}, 0, false, said, std::nullopt},
        {{said, "qirv-occ9"}, 0, false, said, std::nullopt},
    };
    for (const auto& c : cases) {
        int calls = 0;
        InterfaceLister list;
        if (c.lister)
            list = [&] {
                std::vector<InterfaceAddress> now = {
                    {"lo", text::IpAddressWithLength::host(text::IpAddress::v4(127, 0, 0, 1))}};
                if (++calls > c.missing_lists) now.push_back({"qirv-occ3", addr});
                return now;
            };
        auto stop = rt::oneshot<void>();
        auto ready = rt::oneshot<Result<TunnelUp>>();
        Result<TunnelUp> report = c.up;
        ASSERT_TRUE(ready.first.send(std::move(report)));
        auto task = rt::spawn(rt_.executor(), wait_for_stop(std::move(stop.second)));
        bool cleaned = false;
        UndoList cleanup;
        cleanup.push_back(UndoAction([&] { cleaned = true; }));
        auto ctx = context(rt_, HANG_GUARD);
        StartedProgram started{"occ", "openconnect", std::move(ready.second), std::move(stop.first), std::move(task),
                               std::move(cleanup), list, nullptr, nullptr};
        auto got = rt_.block_on(finish_external_bring_up(std::move(started), ctx));
        if (c.failure) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message, *c.failure);
            EXPECT_TRUE(cleaned);
            continue;
        }
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->tunnel_address, c.address);
        EXPECT_EQ(got->tunnel_interface, c.up.device);
        EXPECT_FALSE(cleaned);
        got->stop.reset();
        ASSERT_TRUE(got->task.wait_for(HANG_GUARD));
    }
}

TEST_F(Supervisors, RunFoldersAreTheDaemonsOwnWhateverTheTemporaryFolder) {
    // An account has filled a shared temporary folder with links under the
    // names runs once had; or the daemon's own is private, which openvpn's
    // account could not enter.
    const auto out = dir_ / "out";
    fs::create_directories(out);
    fs::permissions(out, fs::perms::all);
    ::setenv("FAKE_OUT", out.c_str(), 1);
    const auto victim = dir_ / "victim";
    fs::create_directories(victim);
    std::ofstream(victim / "file") << "precious";
    const auto tmp = dir_ / "tmp";
    std::vector<std::string> planted;
    for (int n = 0; n < 64; ++n)
        for (const char* prefix : {"qirvvpn-ovpn-", "qirvvpn-occ-"}) {
            planted.push_back(prefix + std::to_string(::getpid()) + "-" + std::to_string(n));
            fs::create_directory_symlink(victim, tmp / planted.back());
        }
    std::sort(planted.begin(), planted.end());
    auto program = fake("openvpn", "pwd > \"$FAKE_OUT/pwd\"\ntouch \"$TMPDIR/mine\" && echo yes > \"$FAKE_OUT/writes\"\n" +
                                   OPENVPN_ROUTE_UP + "echo 'Initialization Sequence Completed'\nexec sleep 300\n");
    ::setenv("QIRVVPN_OPENVPN_BIN", program.c_str(), 1);
    for (auto mode : {fs::perms::all | fs::perms::sticky_bit, fs::perms::owner_all}) {
        fs::permissions(tmp, mode);
        fs::remove(out / "pwd");
        fs::remove(out / "writes");
        auto h = rt_.block_on(bring_up_openvpn(OpenVpnConfig{"client\n", "u", "p"}, context(rt_, HANG_GUARD)));
        ASSERT_TRUE(h) << h.error().message;
        const auto folders = names_in(runs());
        ASSERT_EQ(folders.size(), 1u);
        EXPECT_EQ(read_text(out / "pwd"), (runs() / folders[0]).string() + "\n");
        EXPECT_EQ(read_text(out / "writes"), "yes\n");
        ASSERT_TRUE(h->stop->send());
        ASSERT_TRUE(h->task.wait_for(HANG_GUARD));
        run_last_first(h->cleanup);
        EXPECT_EQ(names_in(runs()), std::vector<std::string>{});
        EXPECT_EQ(names_in(tmp), planted);
        EXPECT_EQ(names_in(victim), std::vector<std::string>{"file"});
    }
}

TEST_F(Supervisors, RunFoldersOfEndedProcessesGoAtStart) {
    // An ended process: a child of ours that has been reaped.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string dead = std::to_string(child);
    const std::string alive = std::to_string(::getppid());
    const std::string own = std::to_string(::getpid());
    const auto victim = dir_ / "victim";
    fs::create_directories(victim / "inside");
    std::ofstream(victim / "inside" / "file") << "precious";

    fs::create_directories(runs());
    const std::vector<std::string> kept = {
        "qirvvpn-ovpn-" + alive + "-Ab3xYz", "qirvvpn-ovpn-" + own + "-Q1w2E3", "qirvvpn-ovpn-x-1",
        "qirvvpn-ovpn-" + dead + "-a.b", "qirvvpn-ovpn--abc", "other-" + dead + "-0"};
    for (const auto& name : kept) fs::create_directories(runs() / name / "inside");
    // A stale run's folder whose account left links to what is not its own.
    for (const std::string& name : std::vector<std::string>{"qirvvpn-ovpn-" + dead + "-Xy7Zq0", "qirvvpn-occ-" + dead + "-3"}) {
        fs::create_directories(runs() / name / "deep" / "er");
        std::ofstream(runs() / name / "deep" / "er" / "log") << "x";
        fs::create_directory_symlink(victim, runs() / name / "escape");
        fs::create_directory_symlink(victim, runs() / name / "deep" / "escape");
        fs::create_symlink(victim / "inside" / "file", runs() / name / "deep" / "file");
    }
    std::ofstream(runs() / ("qirvvpn-occ-" + dead + "-7")) << "a file, not a folder";
    fs::create_directory_symlink(victim, runs() / ("qirvvpn-ovpn-" + dead + "-link9"));
    // The temporary folder is no place of ours any more: nothing there is touched.
    fs::create_directories(dir_ / "tmp" / ("qirvvpn-ovpn-" + dead + "-0"));

    testing::LogCapture log;
    remove_stale_run_folders();
    auto expected = kept;
    expected.push_back("qirvvpn-occ-" + dead + "-7");
    expected.push_back("qirvvpn-ovpn-" + dead + "-link9");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(runs()), expected);
    EXPECT_EQ(read_text(victim / "inside" / "file"), "precious");
    EXPECT_EQ(names_in(dir_ / "tmp"), std::vector<std::string>{"qirvvpn-ovpn-" + dead + "-0"});
    auto messages = log.messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.find("left by an earlier run") != std::string::npos; }),
              2);
}

TEST_F(Supervisors, EveryFileInTheStateFolderIsTheOwnersAlone) {
    // Others may pass through the state folder to a run folder: nothing the
    // engine writes there may be readable, whatever the umask.
    ::unsetenv("QIRVVPN_OPENVPN_PIDFILE");
    ::unsetenv("QIRVVPN_OPENCONNECT_PIDFILE");
    const auto old = ::umask(0);
    const auto self = static_cast<std::uint32_t>(::getpid());
    write_pid_file(OPENVPN_PROGRAM, self);
    write_pid_file(OPENCONNECT_PROGRAM, self);
    CrashRecord record;
    ASSERT_TRUE(record.attach(dir_ / "state"));
    RecordEntry entry;
    entry.kind = std::string(RECORD_ROUTES);
    entry.commands = {RecordedCommand{"ip", {"route", "del", "10.0.0.0/8"}, std::nullopt}};
    record.add(entry);
    // An interrupted write leaves its temporary file behind.
    (void)platform::write_file_atomic(dir_ / "state" / RECORD_FILE_NAME, "{}",
                                      {[](const fs::path&) -> Result<void> { return err("stopped"); }});
    auto run = make_run_folder(OPENVPN_PROGRAM);
    ::umask(old);
    ASSERT_TRUE(run) << run.error().message;

    EXPECT_EQ(mode_of(dir_ / "state"), 0711u);
    EXPECT_EQ(mode_of(runs()), 0711u);
    EXPECT_EQ(mode_of(*run), 0700u);
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir_ / "state")) {
        if (e.path() == runs()) continue;
        files.push_back(e.path().filename().string());
        EXPECT_TRUE(e.is_regular_file()) << e.path();
        EXPECT_EQ(mode_of(e.path()) & 077, 0u) << e.path();
    }
    EXPECT_EQ(files.size(), 5u);  // two pid files, the record, its lock, a temporary file
}

}  // namespace
}  // namespace qirv::vpn::in_process
