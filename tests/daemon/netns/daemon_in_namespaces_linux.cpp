/*
 * Builds a client and a server network namespace, runs openvpn, ocserv and the daemon in them, and
 * compares the client's state before and after a connection. SetUp lays down the folder, link,
 * certificates and login check that the start functions need. A test then starts servers and the
 * daemon, takes a snapshot(), and hands it to expect_as_before() once the connection has ended.
 * Everything a run writes goes under dir_, while marker_ and the client link's name tell this
 * test's files from others in /run/vpnc. The free functions at the top parse text and talk to
 * openvpn's management socket.
 */
#include "daemon_in_namespaces.h"

#include "text/ascii.h"

#include <sys/un.h>

#include <cstdio>
#include <functional>

namespace qirv::daemon::hostile {

void write_text(const fs::path& p, const std::string& text, fs::perms perms) {
    // The unnamed stream is closed at the end of this statement, so the text is on file before the
    // permissions change. If the file could not be made, the next call throws.
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, perms);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    // Empty lines are kept, but a final newline adds no line: "a\n\nb\n" gives "a", "" and "b",
    // just as "a\n\nb" does.
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string changes(const std::string& before, const std::string& after) {
    auto keyed = [](const std::string& text) {
        // A multiset, so that repeats count: a route listed twice before and once after shows as
        // one line gone. The order of lines is lost, so two snapshots that differ only in order
        // give an empty text.
        std::multiset<std::string> out;
        std::string command;
        for (const auto& line : lines_of(text)) {
            // A "$ " line names the command for the lines below it: "$ ip -br link show" followed
            // by "lo UP" is kept as "ip -br link show  |  lo UP". Equal lines of two commands thus
            // stay apart.
            if (line.rfind("$ ", 0) == 0)
                command = line.substr(2);
            else
                out.insert(command + "  |  " + line);
        }
        return out;
    };
    const auto b = keyed(before), a = keyed(after);
    std::vector<std::string> gone, added;
    std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(gone));
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(added));
    std::string text;
    // One limit for both lists, with the lost lines first: 45 gone and 3 added print 40 gone and
    // then "... and 8 more".
    std::size_t shown = 0;
    for (const auto& [sign, list] : {std::pair{"  gone:  ", &gone}, std::pair{"  added: ", &added}})
        for (const auto& line : *list)
            if (++shown <= 40) text += sign + line + "\n";
    if (shown > 40) text += "  ... and " + std::to_string(shown - 40) + " more\n";
    return text;
}

std::string seconds(std::chrono::steady_clock::duration d) {
    std::ostringstream out;
    // With std::fixed the precision counts decimals: 1500 ms gives "1.5 s", and 20 ms gives "0.0
    // s".
    out.precision(1);
    out << std::fixed << std::chrono::duration<double>(d).count() << " s";
    return out.str();
}

std::string management_command(const fs::path& socket, const std::string& command,
                               const std::function<bool(const std::string&)>& last) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // snprintf cuts what does not fit and still ends the string, so the socket's path has to be
    // shorter than sun_path for connect to find it.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket.c_str());
    // The limit holds for each recv, not for the whole exchange: it starts again whenever bytes
    // arrive.
    const timeval limit{std::chrono::seconds(HANG_GUARD).count(), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        // Commands go after the greeting: sent before it, they are lost.
        std::string pending;
        bool greeted = false, sent = false, done = false;
        char buf[4096];
        while (!done) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
            // The stream may split a line anywhere, so only text up to a newline is taken and the
            // rest waits in `pending` for the next recv.
            for (auto end = pending.find('\n'); end != std::string::npos && !done; end = pending.find('\n')) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.rfind(">INFO:", 0) == 0) greeted = true;
                // Notifications can come between the lines of an answer; the greeting is one too,
                // so it is noted just above before being dropped here.
                if (line.rfind('>', 0) == 0) continue;
                answer += line + "\n";
                // `last` is asked only about lines that came after the command was sent, so
                // nothing printed earlier can end the wait.
                done = sent && last(line);
            }
            if (greeted && !sent) {
                const std::string text = command + "\n";
                // MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE that would
                // end the test process.
                sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
                if (!sent) break;
            }
        }
        // Half an answer is never returned: a time-out or a closed socket before the last line
        // gives "".
        if (!done) answer.clear();
    }
    ::close(fd);
    return answer;
}

std::string status_field(const std::string& status, const std::string& record, const std::string& first,
                         const std::string& column) {
    auto fields = [](const std::string& line) {
        std::vector<std::string> out;
        std::istringstream in(line);
        // Empty fields in the middle are kept, so positions hold, but an empty one after the last
        // comma is not. That is why the lookup below checks the size of each line before indexing
        // it.
        for (std::string f; std::getline(in, f, ',');) out.push_back(f);
        return out;
    };
    std::vector<std::string> header;
    for (const auto& line : lines_of(status))
        if (line.rfind("HEADER," + record + ",", 0) == 0) header = fields(line.substr(7));
    const auto at = std::find(header.begin(), header.end(), column);
    if (at == header.end()) return "";
    const auto index = static_cast<std::size_t>(at - header.begin());
    for (const auto& line : lines_of(status)) {
        const auto f = fields(line);
        if (f.size() > index && f.size() > 1 && f[0] == record && f[1] == first) return f[index];
    }
    return "";
}

std::string kill_openvpn_client(const fs::path& socket, const std::string& how) {
    const auto status = management_command(socket, "status 2", [](const std::string& l) { return l == "END"; });
    // The client is found by USER because start_openvpn_server() sets username-as-common-name,
    // which puts the login name in the first column after the record name.
    const auto client = status_field(status, "CLIENT_LIST", USER, "Client ID");
    if (client.empty()) return "no client id of " + std::string(USER) + " in:\n" + status;
    // An ERROR line ends the wait as well, so a refused command is reported at once instead of
    // after the time limit.
    return management_command(socket, "client-kill " + client + " " + how, [](const std::string& l) {
        return l.rfind("SUCCESS:", 0) == 0 || l.rfind("ERROR:", 0) == 0;
    });
}

// ---- the name server ----

namespace {

// The reply to query `q` when it asks for `name` with type A or AAAA: A
// with `address`, AAAA with no record; empty for every other query.
std::string reply_to(const unsigned char* q, std::size_t n, const std::string& name, const std::string& address) {
    // Takes only a whole 12-byte header with the response bit clear and exactly one question.
    if (name.empty() || n < 12 || (q[2] & 0x80) != 0 || q[4] != 0 || q[5] != 1) return {};
    std::string asked;
    std::size_t at = 12;
    while (at < n && q[at] != 0) {
        const std::size_t label = q[at];
        // A label has at most 63 bytes, so compression pointers, whose first byte is 0xc0 or more,
        // are turned down here too. The second test makes sure that the next length byte still
        // lies in the packet.
        if (label > 63 || at + 1 + label >= n) return {};
        if (!asked.empty()) asked += '.';
        asked.append(reinterpret_cast<const char*>(q + at + 1), label);
        at += 1 + label;
    }
    // The zero byte that ends the name, the type and the class take 5 bytes, and this bound has to
    // come before the type is read. For "a.test" `at` goes 12, 14, 19, so the question ends at
    // byte 24.
    if (at + 5 > n || !text::equals_ignoring_ascii_case(asked, name)) return {};
    const unsigned type = (q[at + 1] << 8) | q[at + 2];
    if (type != 1 && type != 28) return {};
    const bool a = type == 1;
    std::string r(reinterpret_cast<const char*>(q), at + 5);  // header and question
    r[2] = static_cast<char>(0x80 | (q[2] & 0x01));           // a response, recursion as asked
    r[3] = static_cast<char>(0x80);                            // recursion available, no error
    r[6] = 0;
    r[7] = a ? 1 : 0;
    // The authority and additional counts go to 0 because the copy stops after the question: a
    // query with an EDNS record would otherwise announce a record that the reply does not carry.
    for (int i = 8; i < 12; ++i) r[i] = 0;
    if (a) {
        in_addr ip{};
        ::inet_pton(AF_INET, address.c_str(), &ip);
        // The name is a pointer to offset 12, where the question's name begins; then type A, class
        // IN, 60 s to live and 4 bytes of data. inet_pton already gives the address in network
        // order, so its bytes are appended as they are.
        const char rr[] = {'\xc0', '\x0c', 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        r.append(rr, sizeof rr);
        r.append(reinterpret_cast<const char*>(&ip), 4);
    }
    return r;
}

}  // namespace

void SilentNameServer::answer(std::string name, std::string address) {
    // The thread that open() starts reads both strings without a lock, so they must not change
    // after it. With an empty name every query stays unanswered.
    name_ = std::move(name);
    address_ = std::move(address);
}

bool SilentNameServer::open(nn::Namespace& ns, const std::string& address) {
    fd_ = bound_udp_socket(ns, address, 53);
    if (fd_ < 0) return false;
    thread_ = std::thread([this] {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms bound how long the destructor waits for the thread to see stop_ when no
            // query comes.
            if (::poll(&p, 1, 50) <= 0) continue;
            unsigned char buf[512];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n;
            // Takes every datagram already waiting, until recvfrom fails because none is left. An
            // empty datagram gives 0 and counts as a silent query.
            while ((n = ::recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len)) >= 0) {
                const auto reply = reply_to(buf, static_cast<std::size_t>(n), name_, address_);
                if (reply.empty()) {
                    ++silent_;
                } else {
                    // Counted before the reply is sent, so whoever has received the reply finds it
                    // in answered().
                    ++answered_;
                    (void)::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
                }
                // recvfrom writes the sender's length into `len`, so it is set back to the full
                // size for the next one.
                len = sizeof from;
            }
        }
    });
    return true;
}

SilentNameServer::~SilentNameServer() {
    // The thread has to be gone before the socket is closed, or it could poll a descriptor number
    // that something else has since been given. Without a successful open() there is no thread to
    // join.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

// ---- the fixture ----

void DaemonInNamespaces::SetUp() {
    QIRV_REQUIRE_TUN_NETNS();
    for (const char* tool : {"openvpn", "openconnect", "ocserv", "ocpasswd", "openssl", "nft", "ping"})
        if (nn::find_program(tool).empty()) {
            // A missing tool fails the test under CI, where a skip could pass unnoticed, and skips
            // it elsewhere.
            if (nn::under_ci()) FAIL() << "needs " << tool;
            GTEST_SKIP() << "needs " << tool;
        }
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    // Other accounts reach the socket, ocserv's workers their files; the
    // temporary folder is as /tmp.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir_ / "tmp", fs::perms::all | fs::perms::sticky_bit);
    resolv_conf_naming(SERVER);

    ASSERT_TRUE(client_.ok() && server_.ok());
    ASSERT_TRUE(nn::link_pair(client_, server_));
    // The client's way to the far addresses is through the server. The route needs the link made
    // just above, since SERVER is reached on it.
    ASSERT_EQ(client_.ip({"route", "add", "default", "via", SERVER}), 0);
    ASSERT_TRUE(nn::add_far_addresses(server_));
    ASSERT_TRUE(qirv::testing::make_test_certificates(dir_, /*readable_by_all=*/true))
        << e2e::read_text(dir_ / "openssl.log");
    write_text(dir_ / "verify.sh",
               "#!/bin/sh\ncat \"$1\" >> " + (dir_ / "received").string() +
                   "\nuser=$(sed -n 1p \"$1\"); pass=$(sed -n 2p \"$1\")\n"
               "[ \"$user\" = " + std::string(USER) + " ] && [ \"$pass\" = " + PASSWORD + " ] && exit 0\nexit 1\n",
               fs::perms::owner_all);
    // What follows the script becomes its $0 and $1, here the folder and the password. ocpasswd
    // asks for the password twice, so it is printed twice.
    ASSERT_EQ(nn::run({"/bin/sh", "-c",
                       "printf '%s\\n%s\\n' \"$1\" \"$1\" | ocpasswd -c \"$0/ocpasswd\" " + std::string(USER),
                       dir_.string(), PASSWORD}),
              0);
}

void DaemonInNamespaces::TearDown() {
    // A test that has killed and reaped its daemon sets daemon_ to -1, so no stale pid is stopped
    // here. The daemon goes before the sweep below, which kills whatever else is left in its
    // namespace.
    if (daemon_ > 0) nn::stop(daemon_);
    // What a fault left running in the client's namespace was started for
    // this test; the servers are ours.
    end_processes_in(client_);
    for (pid_t pid : servers_) nn::stop(pid);
    for (const auto& file : vpnc_files_of_ours()) fs::remove(file);
    // With an error code the removal does not throw, so a folder that cannot be emptied does not
    // fail the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void DaemonInNamespaces::start_openvpn_server(int port, const std::string& subnet,
                                              const std::vector<std::string>& pushed, const std::string& extra) {
    const auto d = dir_.string();
    // The port names the configuration and the log, so two servers in one test need different
    // ports.
    const auto name = "openvpn-" + std::to_string(port);
    // Clients show no certificate: verify.sh alone decides who gets in.
    std::string conf = "dev tun\nproto udp\nlocal " + std::string(SERVER) + "\nport " + std::to_string(port) +
                       "\ntopology subnet\nserver " + subnet + " 255.255.255.0\nca " + d + "/ca.crt\ncert " + d +
                       "/server.crt\nkey " + d + "/server.key\ndh none\nverify-client-cert none\n"
                       "username-as-common-name\nscript-security 2\ntmp-dir " + d + "\nauth-user-pass-verify " +
                       d + "/verify.sh via-file\npush \"route " + THROUGH_TUNNEL + " 255.255.255.255\"\n";
    for (const auto& option : pushed) conf += "push \"" + option + "\"\n";
    conf += "keepalive 10 60\nverb 3\n" + extra;
    write_text(dir_ / (name + ".conf"), conf);
    const auto log = dir_ / (name + ".log");
    // Noted before the checks, so that TearDown stops the server even when it never gets ready.
    servers_.push_back(
        nn::start(server_.exec({"openvpn", "--config", (dir_ / (name + ".conf")).string()}), log.string()));
    ASSERT_GT(servers_.back(), 0);
    // The log line comes once the tunnel device and the socket are set up; a client started before
    // it could find no server.
    ASSERT_TRUE(eventually(
        [&] { return e2e::read_text(log).find("Initialization Sequence Completed") != std::string::npos; }, 20ms))
        << e2e::read_text(log);
}

void DaemonInNamespaces::start_ocserv(int port, const std::string& network, const std::string& extra) {
    const auto d = dir_.string();
    const auto name = "ocserv-" + std::to_string(port);
    // The file is readable by others, unlike openvpn's, because the workers run as nobody. `extra`
    // comes last, which lets a test add lines such as "no-route = ..." or "dns = ...".
    write_text(dir_ / (name + ".conf"),
               "auth = \"plain[passwd=" + d + "/ocpasswd]\"\nlisten-host = " + SERVER + "\ntcp-port = " +
                   std::to_string(port) + "\nrun-as-user = nobody\nrun-as-group = nogroup\nsocket-file = " + d +
                   "/" + name + ".sock\nserver-cert = " + d + "/server.crt\nserver-key = " + d +
                   "/server.key\nisolate-workers = false\nmax-clients = 16\nmax-same-clients = 4\n"
                   "keepalive = 300\ndpd = 60\nmobile-dpd = 300\ntry-mtu-discovery = false\n"
                   "cookie-timeout = 300\ndeny-roaming = false\nrekey-time = 172800\nrekey-method = ssl\n"
                   "use-occtl = true\nocctl-socket-file = " + d + "/" + name + ".occtl\npid-file = " + d + "/" +
                   name + ".pid\ndevice = vpns\npredictable-ips = true\nipv4-network = " + network +
                   "\nipv4-netmask = 255.255.255.0\nroute = " + THROUGH_TUNNEL + "/255.255.255.255\n" + extra,
               fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    const auto log = dir_ / (name + ".log");
    servers_.push_back(
        nn::start(server_.exec({"ocserv", "-f", "-d", "1", "-c", (dir_ / (name + ".conf")).string()}), log.string()));
    ASSERT_GT(servers_.back(), 0);
    // sec-mod is the ocserv process that checks passwords, so logins are tried only once it is up.
    ASSERT_TRUE(
        eventually([&] { return e2e::read_text(log).find("sec-mod initialized") != std::string::npos; }, 20ms))
        << e2e::read_text(log);
}

void DaemonInNamespaces::lose_openvpn_session() {
    ASSERT_EQ(kill_openvpn_client(management_socket(), "HALT"), "SUCCESS: client-kill command succeeded\n");
    // An answer from the server's side does not mean the daemon has noticed, so its own status is
    // polled for the loss.
    const bool lost = eventually([&] { return status().error.value_or("") == "connection lost"; }, 20ms);
    ASSERT_TRUE(lost) << log_tail();
    if (!status().kill_switch) return;
    // nft exits with 0 only when the table exists, so this asks the firewall itself and not the
    // daemon.
    ASSERT_EQ(nn::run(client_.exec({"nft", "list", "table", "inet", KILL_SWITCH_TABLE})), 0)
        << "the lockdown went with the tunnel";
}

std::unique_ptr<qirv::testing::DnsStandIn> DaemonInNamespaces::name_server_at(const std::string& address,
                                                                              qirv::testing::DnsTable table) {
    std::unique_ptr<qirv::testing::DnsStandIn> names;
    if (server_.ip({"addr", "add", address + "/32", "dev", "lo"}) != 0) return names;
    std::thread([&] {
        if (!server_.enter()) return;
        names = std::make_unique<qirv::testing::DnsStandIn>(std::move(table), address, 53);
        server_.leave();
    }).join();
    return names;
}

std::unique_ptr<qirv::testing::DnsStandIn> DaemonInNamespaces::machine_name_server(qirv::testing::DnsTable table) {
    auto names = name_server_at(NAME_SERVER, std::move(table));
    // resolv.conf is changed only when the server is there, so a failure leaves the machine's
    // earlier name server in place.
    if (names) resolv_conf_naming(NAME_SERVER);
    return names;
}

void DaemonInNamespaces::resolv_conf_naming(const std::vector<std::string>& servers) const {
    // The marker goes into the file so that vpnc_files_of_ours() can recognise a copy of it.
    std::string text = marker_ + "\n";
    for (const auto& server : servers) text += "nameserver " + server + "\n";
    write_text(resolv_, text,
               fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

void DaemonInNamespaces::start_daemon(const DaemonStart& how) {
    launch_daemon(how);
    ASSERT_GT(daemon_, 0);
    backend_ = std::make_shared<vpn::DaemonBackend>(socket_);
    const bool serving = e2e::wait_until_serving([&] {
        // A killed daemon can leave its socket file behind, so the file alone proves nothing: the
        // status request has to be answered as well. Looking for the file first spares asking
        // before there is a socket.
        return fs::exists(socket_) && rt_.block_on(backend_->status()).state != vpn::ConnectionState::Error;
    });
    if (!serving) FAIL() << "qirvvpnd did not serve:\n" << e2e::read_text(log_path());
    ASSERT_TRUE(rt_.block_on(backend_->set_connect_timeout(HANG_GUARD)));
}

void DaemonInNamespaces::launch_daemon(const DaemonStart& how) {
    std::vector<std::string> own = how.env;
    own.push_back("QIRVVPN_PIPE_NAME=" + socket_);
    own.push_back("QIRVVPN_STATE_DIR=" + state_.string());
    own.push_back("TMPDIR=" + (how.tmpdir.empty() ? dir_ / "tmp" : how.tmpdir).string());
    own.push_back("QIRV_LOG_STYLE=never");
    auto named = [&](const std::string& v) {
        return std::any_of(own.begin(), own.end(), [&](const std::string& o) {
            // Compares up to and with the '=': "TMPDIR=/x" replaces an inherited "TMPDIR=/tmp" but
            // not "TMPDIR2=/tmp". Each entry needs its '=', since without one the compared length
            // is 0 and every variable matches.
            return v.compare(0, o.find('=') + 1, o, 0, o.find('=') + 1) == 0;
        });
    };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string v(*e);
        // Inherited QIRVVPN_ settings are dropped even when the test names none of them, so the
        // daemon sees only those given here.
        if (v.rfind("QIRVVPN_", 0) == 0 || named(v)) continue;
        env.push_back(v);
    }
    env.insert(env.end(), own.begin(), own.end());
    const auto& in = how.in ? *how.in : client_;
    daemon_ = nn::start(e2e::console_daemon_argv(in.exec({}), resolv_, QIRVVPND_PATH, how.first), log_path().string(),
                        env);
}

std::string DaemonInNamespaces::log_tail() const {
    const auto lines = lines_of(e2e::read_text(log_path()));
    std::string out = "qirvvpnd's log:\n";
    // With 100 lines it starts at index 40. The size is tested first because it is unsigned: 10 -
    // 60 would wrap to a huge start and print nothing.
    for (std::size_t i = lines.size() > 60 ? lines.size() - 60 : 0; i < lines.size(); ++i) out += lines[i] + "\n";
    return out;
}

std::string DaemonInNamespaces::log_since(std::size_t from) const {
    const auto text = e2e::read_text(log_path());
    // `from` is a byte offset taken with log_size(). One at or past the end gives "", where substr
    // would throw for one past it.
    return from < text.size() ? text.substr(from) : std::string();
}

void DaemonInNamespaces::disconnect() {
    auto down = rt_.block_on(backend_->disconnect());
    // The text is built only when the check fails, so error() is read only from a result that
    // holds one.
    EXPECT_TRUE(down) << down.error().message << "\n" << log_tail();
}

void DaemonInNamespaces::expect_lost() {
    // Every state but Connected ends the wait, whatever the reason for it.
    const bool lost = eventually([&] { return status().state != vpn::ConnectionState::Connected; }, 20ms);
    EXPECT_TRUE(lost) << "still connected after its program was killed\n" << log_tail();
}

pid_t DaemonInNamespaces::program_pid(const char* pidfile) const {
    // Text that does not begin with a number gives 0. A caller has to rule that out before
    // signalling, since kill() with pid 0 reaches its own process group.
    return static_cast<pid_t>(std::atoll(e2e::read_text(state_ / pidfile).c_str()));
}

std::string DaemonInNamespaces::profile(const std::string& remotes, const std::string& extra) const {
    // The CA goes into the profile itself, so the daemon needs no path to it. The file comes from
    // SetUp, so this cannot be called earlier.
    return extra + remotes +
           "client\ndev tun\nproto udp\nnobind\nremote-cert-tls server\nauth-user-pass\nverb 3\n<ca>\n" +
           e2e::read_text(dir_ / "ca.crt") + "</ca>\n";
}

bool DaemonInNamespaces::ping(const char* address) {
    // One echo with a wait of 1 s, so a blocked address costs about that long. -n keeps name
    // lookups, which the tunnel or the lockdown may affect, out of the result.
    return nn::run(client_.exec({"ping", "-n", "-q", "-c", "1", "-W", "1", address})) == 0;
}

std::string DaemonInNamespaces::snapshot() {
    // The heading has the "$ " form that changes() reads as the command of the lines below it.
    std::string all = e2e::system_snapshot(client_, dir_, resolv_) + "$ ip -br link show\n";
    for (const auto& line : lines_of(output_of(client_.exec({"ip", "-br", "link", "show"}))))
        // Printed when another test's namespace goes away: not a change here.
        if (line.rfind("Error: Peer netns reference is invalid", 0) != 0) all += line + "\n";
    return all;
}

void DaemonInNamespaces::expect_as_before(const std::string& before, const std::string& end) {
    std::string now;
    // `now` keeps the last snapshot taken, so the message shows the state at the moment the wait
    // gave up. The comparison is of the whole text, so a changed order counts as a difference too,
    // though changes() then lists nothing.
    const bool same = eventually([&] { return (now = snapshot()) == before; }, 20ms);
    EXPECT_TRUE(same) << "after " << end << " the client's namespace is not as before the connect:\n"
                      << changes(before, now) << log_tail();
    std::string left;
    for (const auto& file : vpnc_files_of_ours()) left += "  " + file + "\n" + e2e::read_text(file);
    EXPECT_TRUE(left.empty()) << "after " << end << " /run/vpnc still holds:\n" << left;
}

std::vector<std::string> DaemonInNamespaces::vpnc_files_of_ours() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it("/run/vpnc", ec), end; !ec && it != end; it.increment(ec)) {
        const auto text = e2e::read_text(it->path());
        // The link's name must be followed by a space or a newline, or "dev x1" would also match a
        // file about link x10. If the folder does not exist, `ec` is set and the list stays empty.
        if (text.find(marker_) != std::string::npos || text.find("dev " + own_link_ + " ") != std::string::npos ||
            text.find("dev " + own_link_ + "\n") != std::string::npos)
            out.push_back(it->path().string());
    }
    return out;
}

std::vector<pid_t> DaemonInNamespaces::processes_in(const nn::Namespace& ns) {
    std::vector<pid_t> out;
    struct stat target {};
    // Without the namespace's file there is nothing to compare with, so the list is empty and
    // end_processes_in() kills nothing.
    if (::stat(("/var/run/netns/" + ns.name()).c_str(), &target) != 0) return out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        // Leaves out the entries of /proc that are no process, and "self" with them.
        if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        const pid_t pid = std::atoi(name.c_str());
        struct stat st {};
        if (pid != ::getpid() && ::stat((it->path() / "ns" / "net").c_str(), &st) == 0 &&
            st.st_dev == target.st_dev && st.st_ino == target.st_ino)
            out.push_back(pid);
    }
    return out;
}

void DaemonInNamespaces::end_processes_in(const nn::Namespace& ns) {
    // Sends the signal to a list taken beforehand and does not wait for the processes to end, so
    // TearDown stops the daemon first.
    for (pid_t pid : processes_in(ns)) ::kill(pid, SIGKILL);
}

}  // namespace qirv::daemon::hostile
