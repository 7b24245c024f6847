// The server ends the session (openvpn's client-kill with HALT, ocserv's
// occtl disconnect) and the program exits by itself: qirvvpnd undoes the
// tunnel at once, with no request from anyone: the client's namespace and
// the daemon's state folder are as before the connect, the status then
// says the connection was lost, a kill switch's lockdown stays, and
// another account's connect is let in.

#include "case_names.h"
#include "hostile_servers.h"
#include "vpn/in_process/system/crash_record.h"

#include <cstdio>
#include <functional>
#include <iostream>

namespace qirv::daemon {
namespace {

using namespace hostile;

constexpr int OPENVPN_PORT = 1194;
constexpr int OCSERV_PORT = 4443;

struct SessionEndCase {
    const char* name;
    bool openconnect;
    bool kill_switch;
    // What the program says of the server's end, in the daemon's log.
    const char* program_says;
};

void PrintTo(const SessionEndCase& c, std::ostream* os) { *os << c.name; }

class SessionEnds : public HostileServers, public ::testing::WithParamInterface<SessionEndCase> {
protected:
    void start_server() {
        if (GetParam().openconnect)
            start_ocserv(OCSERV_PORT, "10.10.0.0", "dns = 10.10.0.1\n");
        else
            start_openvpn_server(OPENVPN_PORT, "10.8.0.0", {"dhcp-option DNS 10.8.0.1"},
                                 "management " + management_socket().string() + " unix\n");
    }

    vpn::VpnConfig config() const {
        return GetParam().openconnect ? openconnect(OCSERV_PORT) : openvpn(profile(remote(OPENVPN_PORT)));
    }
    const char* pidfile() const {
        return GetParam().openconnect ? "qirvvpn-openconnect.pid" : "qirvvpn-openvpn.pid";
    }

    // The server ends USER's session as its operator would.
    void end_session() {
        if (GetParam().openconnect) {
            const auto out = dir_ / "occtl.txt";
            const auto socket = dir_ / ("ocserv-" + std::to_string(OCSERV_PORT) + ".occtl");
            ASSERT_EQ(nn::run(server_.exec({"occtl", "-s", socket.string(), "disconnect", "user", USER}), out.string()), 0)
                << e2e::read_text(out);
            return;
        }
        ASSERT_EQ(kill_openvpn_client(management_socket(), "HALT"), "SUCCESS: client-kill command succeeded\n");
    }

    // The daemon's state folder, where its pid files and the programs' run
    // folders are: every path in it.
    std::string state_folder() const {
        std::set<std::string> paths;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(state_, ec), end; !ec && it != end; it.increment(ec))
            paths.insert(it->path().lexically_relative(state_).string());
        std::string out = "$ ls -R state\n";
        for (const auto& p : paths) out += p + "\n";
        return out;
    }

    // The snapshot of the client's namespace and of the state folder; with
    // the kill switch kept, the firewall and the record that holds the
    // lockdown are left out (the lockdown stays).
    std::string comparable() {
        std::string all;
        bool firewall = false;
        for (const auto& line : lines_of(snapshot() + state_folder())) {
            if (line.rfind("$ ", 0) == 0) firewall = GetParam().kill_switch && line == "$ nft list ruleset";
            if (!firewall && !(GetParam().kill_switch && line == vpn::in_process::RECORD_FILE_NAME)) all += line + "\n";
        }
        return all;
    }
};

TEST_P(SessionEnds, TheDaemonPutsEverythingBackAtOnceWithNoRequestAndLetsTheNextConnectIn) {
    const auto& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_server());
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    if (c.kill_switch) {
        ASSERT_TRUE(rt_.block_on(backend_->set_kill_switch(true)));
    }
    const std::string before = comparable();
    const std::string everything_before = snapshot();
    const std::string state_before = state_folder();

    ASSERT_EQ(connect_as(NOBODY, config()), "ok") << log_tail();
    // The control: the run changed the namespace and the state folder.
    const std::string connected = comparable();
    EXPECT_NE(connected, before);
    EXPECT_NE(e2e::read_text(resolv_).find(c.openconnect ? "nameserver 10.10.0.1" : "nameserver 10.8.0.1"),
              std::string::npos)
        << e2e::read_text(resolv_) << log_tail();
    const pid_t pid = program_pid(pidfile());
    ASSERT_GT(pid, 0);

    ASSERT_NO_FATAL_FAILURE(end_session());
    const bool exited = eventually([&] { return ::kill(pid, 0) != 0; }, 20ms);
    ASSERT_TRUE(exited) << "the program did not end when its server ended the session\n" << log_tail();
    const auto gone = std::chrono::steady_clock::now();
    EXPECT_NE(e2e::read_text(log_path()).find(c.program_says), std::string::npos) << log_tail();

    // No request reaches the daemon until everything is back: the undo
    // comes by itself.
    std::string now;
    const bool back = eventually([&] { return (now = comparable()) == before; }, 20ms);
    EXPECT_TRUE(back) << "the program's end was not undone without a request:\n" << changes(before, now) << log_tail();
    std::cout << "[          ] back as before " << seconds(std::chrono::steady_clock::now() - gone)
              << " after the program ended\n";
    std::string left;
    for (const auto& file : vpnc_files_of_ours()) left += "  " + file + "\n";
    EXPECT_TRUE(left.empty()) << "/run/vpnc holds:\n" << left;

    const auto lost = status();
    EXPECT_EQ(vpn::json_name(lost.state), "error");
    EXPECT_EQ(lost.error.value_or(""), "connection lost");
    expect_after_a_loss(c.kill_switch, "after the server ended the session");

    // Another account's connect is let in, and its disconnect leaves
    // everything as before the first connect, the lockdown lifted.
    ASSERT_EQ(connect_as(OTHER_ACCOUNT, config()), "ok") << log_tail();
    disconnect();
    expect_as_before(everything_before, "the other account's disconnect");
    EXPECT_EQ(state_folder(), state_before);
}

const SessionEndCase SESSION_END_CASES[] = {
    {"openvpn_client_kill_halt", false, false, "VPN(ovpn): SIGTERM[soft,server-pushed-halt] received, process exiting"},
    {"openvpn_client_kill_halt_with_the_kill_switch", false, true,
     "VPN(ovpn): SIGTERM[soft,server-pushed-halt] received, process exiting"},
    {"ocserv_occtl_disconnect", true, false, "VPN(occ): Session terminated by server; exiting."},
    {"ocserv_occtl_disconnect_with_the_kill_switch", true, true, "VPN(occ): Session terminated by server; exiting."},
};

INSTANTIATE_TEST_SUITE_P(Servers, SessionEnds, ::testing::ValuesIn(SESSION_END_CASES), test_names::by_name);

}  // namespace
}  // namespace qirv::daemon
