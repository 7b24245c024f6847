#pragma once
// The real qirvvpnd in a client namespace, linked to a server namespace
// with openvpn and ocserv servers and the far addresses behind it
// (add_far_addresses): requests as other accounts, and snapshots of the
// client's namespace to compare before and after.

#include "ask_as.h"
#include "e2e/console_daemon.h"
#include "e2e/test_certificates.h"
#include "e2e/wireguard_peer.h"
#include "hang_guard.h"
#include "runtime/runtime.h"
#include "vpn/daemon.h"
#include "vpn/dns_stand_in.h"
#include "vpn/ipc.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qirv::daemon::hostile {

namespace fs = std::filesystem;
namespace e2e = qirv::testing::e2e;
namespace nn = qirv::testing::netns;

using namespace std::chrono_literals;
using qirv::testing::as_account;
using qirv::testing::ask_as;
using qirv::testing::eventually;
using qirv::testing::HANG_GUARD;
using qirv::testing::NOBODY;

inline constexpr unsigned OTHER_ACCOUNT = NOBODY - 1;
inline constexpr const char* SERVER = "10.77.0.2";
inline constexpr const char* OWN_ADDRESS = "10.77.0.1";      // the client's address on its own link
using nn::AROUND_TUNNEL;
using nn::THROUGH_TUNNEL;  // pushed as a route
using nn::bound_udp_socket;
using nn::COUNTED_PORT;
using nn::drain;
using nn::output_of;
inline constexpr const char* LAN_HOST = "10.77.0.9";
// The machine's name server where a test names one: no local network's,
// behind the server, reached on the client's link.
inline constexpr const char* NAME_SERVER = "198.18.0.53";
inline constexpr const char* USER = "alice";
inline constexpr const char* PASSWORD = "s3cret";
inline constexpr const char* REFUSED = "authentication failed (check credentials)";
inline constexpr const char* KILL_SWITCH_TABLE = "qirvvpn_killswitch";

void write_text(const fs::path& p, const std::string& text,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write);

std::vector<std::string> lines_of(const std::string& text);

// What differs between two snapshots, each line with the command that
// printed it; long lists are cut.
std::string changes(const std::string& before, const std::string& after);

std::string seconds(std::chrono::steady_clock::duration d);

// One command on openvpn's management socket: what it answered, up to and
// with the first line `last` accepts (notifications left out), or "" when
// the socket took no command or gave no such line within 5 s.
std::string management_command(const fs::path& socket, const std::string& command,
                               const std::function<bool(const std::string&)>& last);

// The field named `column` of `record`'s line in openvpn's "status 2"
// answer, found by its HEADER line; "" when there is none.
std::string status_field(const std::string& status, const std::string& record, const std::string& first,
                         const std::string& column);

// Ends USER's session on openvpn's management socket as the server's
// operator does (`client-kill` with `how`: HALT, RESTART): its answer
// ("SUCCESS: client-kill command succeeded\n"), or why there was none.
std::string kill_openvpn_client(const fs::path& socket, const std::string& how);

// A name server that reads every query and answers none, but for the one
// name given to `answer`.
class SilentNameServer {
public:
    // Before `open`: queries for `name` (any letter case) are answered, A
    // with `address`, AAAA with no record.
    void answer(std::string name, std::string address);
    bool open(nn::Namespace& ns, const std::string& address);
    ~SilentNameServer();

    int queries() const { return silent_ + answered_; }
    int silent() const { return silent_; }
    int answered() const { return answered_; }

private:
    std::string name_, address_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> silent_{0};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

// How a test's daemon differs from the usual one.
struct DaemonStart {
    fs::path tmpdir;                    // its temporary folder; the shared one when empty
    const nn::Namespace* in = nullptr;  // where it runs; the client's namespace when null
    std::string first;                  // a shell command before it, such as "ulimit -n 1024"
    std::vector<std::string> env;       // "NAME=value", in place of this process's NAME
};

class DaemonInNamespaces : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // ---- servers ----

    // An openvpn server on `port` that gives out `subnet`, pushes a route to
    // THROUGH_TUNNEL and then `pushed`, and takes `extra` configuration lines.
    // It lets USER in with PASSWORD and notes every login it is sent in
    // received_logins().
    void start_openvpn_server(int port, const std::string& subnet, const std::vector<std::string>& pushed = {},
                              const std::string& extra = {});

    // An ocserv on `port` that gives out `network`/24, routes THROUGH_TUNNEL
    // and takes `extra` configuration lines.
    void start_ocserv(int port, const std::string& network, const std::string& extra = {});

    // Where an openvpn server started with `extra` "management <it> unix"
    // takes its operator's commands.
    fs::path management_socket() const { return dir_ / "openvpn-management.sock"; }
    // That server ends USER's session (HALT) and the daemon notices: the
    // connection is lost, and with the kill switch on its lockdown stays.
    void lose_openvpn_session();

    // A name server of the test's (vpn/dns_stand_in.h) on `address`, port
    // 53, in the server's namespace, answering from `table`.
    std::unique_ptr<qirv::testing::DnsStandIn> name_server_at(const std::string& address,
                                                              qirv::testing::DnsTable table);
    // The machine's name server: one of the test's on NAME_SERVER, answering
    // from `table`, which resolv.conf names; null when it could not start.
    std::unique_ptr<qirv::testing::DnsStandIn> machine_name_server(qirv::testing::DnsTable table);

    // ---- the daemon ----

    // qirvvpnd --console in the client's namespace with its own resolv.conf,
    // or as `how` says; its connect time-out is HANG_GUARD, a bound only.
    void start_daemon(const DaemonStart& how = {});
    // Starts that daemon without waiting for it; daemon_ is its pid.
    void launch_daemon(const DaemonStart& how = {});

    // The client's resolv.conf as the machine's own, naming `servers` in order.
    void resolv_conf_naming(const std::vector<std::string>& servers) const;
    void resolv_conf_naming(const std::string& server) const { resolv_conf_naming(std::vector{server}); }

    fs::path log_path() const { return dir_ / "qirvvpnd.log"; }
    // Every user name and password line the openvpn servers were sent.
    std::string received_logins() const { return e2e::read_text(dir_ / "received"); }
    // The daemon's last lines, for failure messages.
    std::string log_tail() const;
    // How much the daemon has logged, and what it logged after `from` of it.
    std::size_t log_size() const { return e2e::read_text(log_path()).size(); }
    std::string log_since(std::size_t from) const;
    vpn::VpnStatus status() { return rt_.block_on(backend_->status()); }
    void disconnect();
    // Waits for the daemon to notice that its program is gone.
    void expect_lost();
    // The process of the running program, from the daemon's pid file.
    pid_t program_pid(const char* pidfile) const;

    // ---- profiles and requests ----

    // `extra`, the remote lines, then what every profile of these tests has.
    std::string profile(const std::string& remotes, const std::string& extra = {}) const;
    static std::string remote(int port) { return "remote " + std::string(SERVER) + " " + std::to_string(port) + "\n"; }
    static vpn::VpnConfig openvpn(std::string profile, const char* password = PASSWORD) {
        return vpn::OpenVpnConfig{std::move(profile), USER, password};
    }
    static vpn::VpnConfig openconnect(int port, const char* password = PASSWORD, const char* server = SERVER) {
        return vpn::OpenConnectConfig{server, std::to_string(port), USER, password};
    }
    // Waited for past the daemon's own connect limit, so that its answer is heard.
    std::string connect_as(unsigned uid, vpn::VpnConfig config,
                           std::chrono::milliseconds within = std::chrono::duration_cast<std::chrono::milliseconds>(
                               vpn::DEFAULT_CONNECT_TIMEOUT + HANG_GUARD)) {
        return ask_as(uid, socket_, vpn::Request{vpn::request::Connect{std::move(config)}}, within);
    }

    // ---- the client's namespace ----

    bool ping(const char* address);
    std::string routes() { return output_of(client_.exec({"ip", "-4", "route", "show", "table", "all"})); }

    // Routes and rules of every table, the firewall, resolv.conf and the
    // links, as a user would see them.
    std::string snapshot();

    // After an end: the namespace as `before` (the undo may take a moment to
    // show), and nothing of this client's left in vpnc-script's folder.
    void expect_as_before(const std::string& before, const std::string& end);

    // Files vpnc-script keeps for this client: a copy of its resolv.conf or
    // its routes through the client's own link.
    std::vector<std::string> vpnc_files_of_ours() const;

    // Every process in `ns` but this one.
    static std::vector<pid_t> processes_in(const nn::Namespace& ns);
    // Ends every process in `ns`.
    static void end_processes_in(const nn::Namespace& ns);

    const fs::path dir_ = fs::path("/tmp") / ("qirv-hostile-servers-" + std::to_string(::getpid()));
    const fs::path state_ = dir_ / "state";
    const fs::path resolv_ = dir_ / "resolv.conf";
    const std::string socket_ = (dir_ / "qirvvpnd.sock").string();
    // resolv.conf's first line: a copy of it names this test.
    const std::string marker_ = "# the client namespace's own, test " + std::to_string(::getpid());
    const std::string own_link_ = nn::client_link();
    nn::Namespace client_{"hc"};
    nn::Namespace server_{"hs"};
    std::vector<pid_t> servers_;
    pid_t daemon_ = -1;
    rt::Runtime rt_;
    std::shared_ptr<vpn::DaemonBackend> backend_;
};

}  // namespace qirv::daemon::hostile
