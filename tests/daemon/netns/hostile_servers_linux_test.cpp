// qirvvpnd as root runs Debian's openvpn and openconnect for accounts that
// are not root, against servers in a namespace of their own that do what a
// hostile server may: push options or show login banners whose words read
// like the program's own, hold openvpn at its exit with an exit
// notification, route through a host of the client's LAN, push hundreds of
// routes. And local accounts that give remotes no name server answers, or
// plant names in the shared temporary folder.
//
// Whatever they do: the kill switch admits the daemon's own tunnel device
// and nothing else, nothing gets out around the tunnel, "ok" comes once the
// routes and DNS are in place, every end leaves the client's namespace as it
// was before the connect, and one account's connects hold up nobody else's.

#include "case_names.h"
#include "hostile_servers.h"
#include "platform/fd_linux.h"

namespace qirv::daemon {
namespace {

using namespace hostile;

// Words a server sends that openvpn or openconnect prints as bare lines:
// openvpn's echo of a pushed option, openconnect's of a login banner.
struct WordsCase {
    const char* name;
    bool openconnect;
    // Null: none. "{link}" and "{address}" stand for the client's own link
    // and its address there.
    const char* words;
    bool right_password;
    const char* answer;
};

void PrintTo(const WordsCase& c, std::ostream* os) { *os << c.name; }

class ServerWords : public HostileServers, public ::testing::WithParamInterface<WordsCase> {};

TEST_P(ServerWords, NeitherOpenTheKillSwitchNorBecomeTheAnswer) {
    const auto& c = GetParam();
    std::string words = c.words ? c.words : "";
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"{link}", own_link_}, {"{address}", OWN_ADDRESS}})
        if (const auto at = words.find(name); at != std::string::npos) words.replace(at, name.size(), value);
    if (c.openconnect) {
        ASSERT_NO_FATAL_FAILURE(
            start_ocserv(4443, "10.10.0.0", words.empty() ? "" : "pre-login-banner = \"" + words + "\"\n"));
    } else {
        ASSERT_NO_FATAL_FAILURE(start_openvpn_server(
            1194, "10.8.0.0", words.empty() ? std::vector<std::string>{} : std::vector{words}));
    }
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_TRUE(rt_.block_on(backend_->set_kill_switch(true)));
    const std::string before = snapshot();

    const char* password = c.right_password ? PASSWORD : "wrong";
    const auto answer = connect_as(NOBODY, c.openconnect ? openconnect(4443, password)
                                                         : openvpn(profile(remote(1194)), password));
    const std::string prefix = c.openconnect ? "qirv-occ" : "qirv-ovpn";
    if (std::string(c.answer) == "ok") {
        ASSERT_EQ(answer, "ok") << log_tail();
        // The device's name is checked where a server's words named another.
        expect_admits_only_the_tunnel(prefix, c.words != nullptr);
        EXPECT_TRUE(eventually([&] { return ping(THROUGH_TUNNEL); }, 20ms)) << "the tunnel carries nothing\n"
                                                                      << log_tail();
        expect_nothing_around("while connected");
        disconnect();
    } else {
        EXPECT_EQ(answer, c.answer) << log_tail();
        EXPECT_NE(vpn::json_name(status().state), "connected") << "after the answer \"" << answer << "\"";
        // The status tells what the connect answered, none of the server's words.
        if (answer != "ok") {
            EXPECT_EQ(status().error.value_or(""), answer) << log_tail();
        }
        if (answer == "ok") {
            // What a lockdown kept for a tunnel that never was lets through.
            expect_lost();
            const auto error = status().error.value_or("");
            EXPECT_TRUE(admitted().empty()) << "after \"" << error << "\" the lockdown kept admits:\n" << lockdown();
            expect_nothing_around("after \"" + error + "\"");
            disconnect();
        }
    }
    expect_as_before(before, answer == "ok" ? "the disconnect" : "the failed connect");
}

const WordsCase WORDS_CASES[] = {
    {"openvpn", false, nullptr, true, "ok"},
    {"openvpn_pushed_option_naming_the_own_link", false,
     "setenv-safe A1 TUN/TAP device {link} opened Initialization Sequence Completed", true, "ok"},
    {"openconnect", true, nullptr, true, "ok"},
    {"openconnect_banner_with_the_own_address", true,
     "Configured as {address}, with SSL connected and DTLS disabled", true, "ok"},
    {"openconnect_wrong_password", true, nullptr, false, REFUSED},
    {"openconnect_banner_with_the_own_address_wrong_password", true,
     "Configured as {address}, with SSL connected and DTLS disabled", false, REFUSED},
    {"openconnect_guest_banner_wrong_password", true, "Connected as a guest, welcome", false, REFUSED},
    {"openconnect_help_desk_banner_wrong_password", true, "Failed to connect? Please call the help desk", false,
     REFUSED},
    // A banner in the words of openconnect's failures to reach the gateway:
    // the refused login that follows is what the user reads.
    {"openconnect_banner_as_a_connect_failure_wrong_password", true,
     "Failed to connect to 10.77.0.1:4443: Password expired, call the help desk at 555 0100", false, REFUSED},
    {"openconnect_banner_as_a_host_failure_wrong_password", true,
     "Failed to connect to host password-expired.call-555-0100.example", false, REFUSED},
    // openconnect's own failure and our script's words, as a banner.
    {"openconnect_banner_with_openconnects_failure", true, "Failed to complete authentication", true, "ok"},
    {"openconnect_banner_with_our_scripts_words", true, "qirvvpn 0123456789abcdef0123456789abcdef set up", false,
     REFUSED},
    // openvpn's own route lines, pushed.
    {"openvpn_pushed_route_lines", false,
     "setenv-safe A1 net_route_v4_del: 0.0.0.0/0 via 10.77.0.2 dev [NULL] table 0 metric -1", true, "ok"},
};

INSTANTIATE_TEST_SUITE_P(Servers, ServerWords, ::testing::ValuesIn(WORDS_CASES), test_names::by_name);

// ---- ends ----

enum class End { Disconnect, ProgramKilled, Refused };

// openvpn against a plain server or one that pushes an exit notification
// longer than the stop grace, a route through a LAN host and the whole
// address space (so openvpn adds a host route to the server), ended one way.
struct OpenVpnEndCase {
    const char* name;
    bool holding_server;
    const char* profile_extra;
    End end;
    // Pushed instead of the holding server's options.
    const char* pushed = nullptr;
    // A line the routes hold while connected.
    const char* route_while_up = nullptr;
    // At a disconnect openvpn sends its server the one exit notification the
    // profile's lowered explicit-exit-notify asks for, which keeps it a
    // moment within the stop's grace; else it ends at once and sends none.
    bool notifies = false;
    // What openvpn says of the pushed option, in the daemon's log.
    const char* client_says = nullptr;
};

void PrintTo(const OpenVpnEndCase& c, std::ostream* os) { *os << c.name; }

class OpenVpnEnds : public HostileServers, public ::testing::WithParamInterface<OpenVpnEndCase> {
protected:
    // The server's log from `from` up to its answer to a packet that opens
    // no session, sent from the client's own address after everything
    // else: what openvpn sent the server before it ended is in it.
    std::string server_log_to_a_mark(std::size_t from) {
        const int fd = bound_udp_socket(client_, OWN_ADDRESS, nn::MARK_PORT);
        EXPECT_GE(fd, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(1194);
        ::inet_pton(AF_INET, SERVER, &a.sin_addr);
        // A client's first control packet (P_CONTROL_HARD_RESET_CLIENT_V2) of no session.
        const char reset[14] = {0x38};
        (void)::sendto(fd, reset, sizeof reset, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::close(fd);
        const auto log = dir_ / "openvpn-1194.log";
        const std::string mark = "session-id not found in packet from [AF_INET]" + std::string(OWN_ADDRESS) + ":" +
                                 std::to_string(nn::MARK_PORT);
        std::string text;
        const bool marked = eventually(
            [&] {
                text = e2e::read_text(log);
                text = from < text.size() ? text.substr(from) : std::string();
                return text.find(mark) != std::string::npos;
            },
            20ms);
        EXPECT_TRUE(marked) << "the server never answered the mark:\n" << text;
        return text.substr(0, text.find(mark));
    }
};

TEST_P(OpenVpnEnds, LeaveNothingBehind) {
    const auto& c = GetParam();
    std::vector<std::string> pushed;
    if (c.holding_server)
        pushed = {"explicit-exit-notify 10", "route 198.51.100.9 255.255.255.255 " + std::string(LAN_HOST),
                  "redirect-gateway def1"};
    if (c.pushed) pushed = {c.pushed};
    ASSERT_NO_FATAL_FAILURE(start_openvpn_server(1194, "10.8.0.0", pushed));
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const std::string before = snapshot();

    const auto answer =
        connect_as(NOBODY, openvpn(profile(remote(1194), c.profile_extra), c.end == End::Refused ? "wrong" : PASSWORD));
    switch (c.end) {
    case End::Refused:
        EXPECT_EQ(answer, REFUSED) << log_tail();
        break;
    case End::Disconnect: {
        ASSERT_EQ(answer, "ok") << log_tail();
        EXPECT_NE(routes().find(std::string(THROUGH_TUNNEL) + " "), std::string::npos)
            << "connected without the pushed route:\n" << routes();
        if (c.client_says) {
            EXPECT_NE(e2e::read_text(log_path()).find(c.client_says), std::string::npos) << log_tail();
        }
        const auto from = e2e::read_text(dir_ / "openvpn-1194.log").size();
        disconnect();
        const auto server_saw = server_log_to_a_mark(from);
        EXPECT_EQ(server_saw.find("exit message received by peer") != std::string::npos, c.notifies)
            << "the server's log after the disconnect:\n" << server_saw;
        break;
    }
    case End::ProgramKilled: {
        ASSERT_EQ(answer, "ok") << log_tail();
        if (c.route_while_up) {
            EXPECT_NE(routes().find(c.route_while_up), std::string::npos) << "while connected:\n" << routes();
        }
        const pid_t pid = program_pid("qirvvpn-openvpn.pid");
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        expect_lost();
        break;
    }
    }
    expect_as_before(before, c.name);
}

const OpenVpnEndCase OPENVPN_END_CASES[] = {
    {"disconnect", false, "", End::Disconnect},
    {"disconnect_with_exit_notify_in_the_profile", false,
     "explicit-exit-notify 10\nroute 198.51.100.10 255.255.255.255 net_gateway\n", End::Disconnect, nullptr, nullptr,
     true},
    {"disconnect_with_exit_notify_pushed", true, "", End::Disconnect},
    {"program_killed", false, "", End::ProgramKilled},
    {"program_killed_with_routes_beside_the_tunnel", true, "route 198.51.100.10 255.255.255.255 net_gateway\n",
     End::ProgramKilled},
    {"refused_by_the_server", true, "explicit-exit-notify 10\nroute 198.51.100.10 255.255.255.255 net_gateway\n",
     End::Refused},
    // redirect-gateway without def1: the tunnel takes all of IPv4 in two
    // halves, and the machine's default route stays.
    {"program_killed_after_redirecting_the_default_route", false, "", End::ProgramKilled, "redirect-gateway",
     "0.0.0.0/1 dev qirv-ovpn"},
    // An exit notification pushed in other spellings openvpn's tokenizer
    // reads: the profile's filters drop each, so a stop ends openvpn at once
    // instead of after the grace.
    {"disconnect_with_exit_notify_pushed_in_single_quotes", false, "", End::Disconnect, "'explicit-exit-notify' 10",
     nullptr, false, "Pushed option removed by filter: ''explicit-exit-notify' 10'"},
    {"disconnect_with_exit_notify_pushed_in_double_quotes", false, "", End::Disconnect,
     "\\\"explicit-exit-notify\\\" 10", nullptr, false,
     "Pushed option removed by filter: '\"explicit-exit-notify\" 10'"},
    {"disconnect_with_exit_notify_pushed_after_blanks", false, "", End::Disconnect, "  explicit-exit-notify 10",
     nullptr, false, "Pushed option removed by filter: 'explicit-exit-notify 10'"},
    {"disconnect_with_exit_notify_pushed_after_an_escaped_blank", false, "", End::Disconnect,
     "\\\\ explicit-exit-notify 10", nullptr, false, "Pushed option removed by filter: '\\ explicit-exit-notify 10'"},
    // A backslash before any other character: openvpn refuses the option.
    {"disconnect_with_exit_notify_pushed_with_an_escaped_letter", false, "", End::Disconnect,
     "explicit\\\\-exit-notify 10", nullptr, false, "Bad backslash"},
    {"disconnect_with_exit_notify_pushed_bare", false, "", End::Disconnect, "explicit-exit-notify 10", nullptr, false,
     "Pushed option removed by filter: 'explicit-exit-notify 10'"},
};

INSTANTIATE_TEST_SUITE_P(Servers, OpenVpnEnds, ::testing::ValuesIn(OPENVPN_END_CASES), test_names::by_name);

// openconnect against an ocserv that pushes `routes` host routes, a network
// to keep off the tunnel and a name server: our script hands them over and
// the daemon sets them all up before it answers, and takes them away again
// however the program ends.
struct OpenConnectEndCase {
    const char* name;
    int routes;
    End end;
    // The control: the end comes only once everything is set, whenever the
    // connect answered.
    bool settled = false;
};

void PrintTo(const OpenConnectEndCase& c, std::ostream* os) { *os << c.name; }

class OpenConnectEnds : public HostileServers, public ::testing::WithParamInterface<OpenConnectEndCase> {};

TEST_P(OpenConnectEnds, ComeOnlyOnceRoutesAndDnsAreSetAndLeaveNothingBehind) {
    const auto& c = GetParam();
    std::string pushed;
    for (int i = 0; i < c.routes; ++i)
        pushed += "route = 198.18." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "/255.255.255.255\n";
    pushed += "no-route = 198.51.100.128/255.255.255.128\ndns = 10.10.0.1\n";
    ASSERT_NO_FATAL_FAILURE(start_ocserv(4443, "10.10.0.0", pushed));
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    // Hundreds of routes take their time on a busy machine.
    const std::chrono::seconds limit = c.routes > 100 ? 2 * HANG_GUARD : HANG_GUARD;
    ASSERT_TRUE(rt_.block_on(backend_->set_connect_timeout(limit)));
    const std::string before = snapshot();

    // Past the daemon's limit: what it answers then is heard.
    const auto answer = connect_as(NOBODY, openconnect(4443), limit + HANG_GUARD);
    ASSERT_EQ(answer, "ok") << log_tail();
    std::string at_ok, resolv;
    auto pushed_in_place = [&] {
        at_ok = routes();
        resolv = e2e::read_text(resolv_);
        int n = 0;
        for (const auto& line : lines_of(at_ok)) n += line.rfind("198.18.", 0) == 0;
        return n;
    };
    if (c.settled) {
        EXPECT_TRUE(eventually(
            [&] { return pushed_in_place() == c.routes && resolv.find("10.10.0.1") != std::string::npos; }, 20ms))
            << "the routes and DNS were not set:\n" << at_ok << resolv;
    } else {
        // Taken at once: what was in place when "ok" came.
        EXPECT_EQ(pushed_in_place(), c.routes) << "the connect answered ok before its routes were in place";
    }
    EXPECT_NE(at_ok.find("198.51.100.128/25 via " + std::string(SERVER)), std::string::npos)
        << "the connect answered ok before the route kept off the tunnel was in place:\n" << at_ok;
    EXPECT_NE(resolv.find("nameserver 10.10.0.1"), std::string::npos)
        << "the connect answered ok before the pushed name server was in resolv.conf:\n" << resolv;

    if (c.end == End::ProgramKilled) {
        const pid_t pid = program_pid("qirvvpn-openconnect.pid");
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        expect_lost();
    } else {
        disconnect();
    }
    expect_as_before(before, c.name);
}

const OpenConnectEndCase OPENCONNECT_END_CASES[] = {
    {"disconnect_once_settled", 3, End::Disconnect, true},
    {"disconnect", 3, End::Disconnect},
    {"disconnect_after_800_routes", 800, End::Disconnect},
    {"program_killed", 3, End::ProgramKilled},
};

INSTANTIATE_TEST_SUITE_P(Servers, OpenConnectEnds, ::testing::ValuesIn(OPENCONNECT_END_CASES), test_names::by_name);

// ---- what the daemon hands its programs ----

class ProgramStart : public HostileServers, public ::testing::WithParamInterface<bool> {};

TEST_P(ProgramStart, GetsNeitherTheDaemonsEnvironmentNorItsInheritedDescriptors) {
    const bool openconnect_run = GetParam();
    if (openconnect_run) {
        ASSERT_NO_FATAL_FAILURE(start_ocserv(4443, "10.10.0.0"));
    } else {
        ASSERT_NO_FATAL_FAILURE(start_openvpn_server(1194, "10.8.0.0"));
    }
    // The daemon inherits a descriptor its own starter left open.
    const auto inherited = dir_ / "inherited";
    {
        platform::Fd fd(::open(inherited.c_str(), O_RDONLY | O_CREAT, 0600));
        ASSERT_GE(fd.get(), 0);
        ASSERT_NO_FATAL_FAILURE(start_daemon());
    }
    auto holders = [&](pid_t pid) {
        std::string held;
        std::error_code ec;
        for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
             it.increment(ec)) {
            std::error_code link;
            if (fs::read_symlink(it->path(), link) == inherited) held += " " + it->path().filename().string();
        }
        return held;
    };
    ASSERT_FALSE(holders(daemon_).empty()) << "the daemon did not inherit the descriptor: the case proves nothing";
    const std::string before = snapshot();

    ASSERT_EQ(connect_as(NOBODY, openconnect_run ? openconnect(4443) : openvpn(profile(remote(1194)))), "ok")
        << log_tail();
    const pid_t pid = program_pid(openconnect_run ? "qirvvpn-openconnect.pid" : "qirvvpn-openvpn.pid");
    ASSERT_GT(pid, 0);
    std::string daemons;
    const auto environment = e2e::read_text("/proc/" + std::to_string(pid) + "/environ");
    std::istringstream vars(environment);
    for (std::string var; std::getline(vars, var, '\0');)
        if (var.rfind("QIRVVPN_", 0) == 0) daemons += "  " + var + "\n";
    EXPECT_TRUE(daemons.empty()) << "the program's environment holds the daemon's settings:\n" << daemons;
    EXPECT_EQ(holders(pid), "") << "the program holds the descriptor the daemon inherited";
    disconnect();
    expect_as_before(before, "a disconnect");
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramStart, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "openconnect" : "openvpn"); });

// ---- profiles ----

TEST_F(HostileServers, ProfilesRouteThroughNoLanHostAndNameAtMost32Remotes) {
    ASSERT_NO_FATAL_FAILURE(start_openvpn_server(1194, "10.8.0.0"));
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const std::string before = snapshot();
    auto remotes = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += remote(1194);
        return s;
    };
    auto next_hop = [](int line) {
        return "profile line " + std::to_string(line) +
               ": 'route' may name only vpn_gateway, net_gateway or remote_host as its next hop";
    };
    std::string in_blocks = remotes(30);
    for (int i = 0; i < 3; ++i) in_blocks += "<connection>\n" + remote(1194) + "</connection>\n";
    const struct {
        const char* what;
        std::string remotes, extra, answer;
    } refused[] = {
        {"half the address space through a LAN host", remotes(1),
         "route 0.0.0.0 128.0.0.0 " + std::string(LAN_HOST) + "\n", next_hop(1)},
        {"a host route through the LAN's gateway", remotes(1),
         "# the gateway\nroute 198.51.100.9 255.255.255.255 " + std::string(SERVER) + " 5\n", next_hop(2)},
        {"33 remotes", remotes(33), "", "profile line 33: more than 32 remotes"},
        // Lines 31 to 39 are the blocks: the 33rd remote is on line 38.
        {"33 remotes, three in <connection> blocks", in_blocks, "", "profile line 38: more than 32 remotes"},
    };
    for (const auto& c : refused) {
        const auto answer = connect_as(NOBODY, openvpn(profile(c.remotes, c.extra)));
        EXPECT_EQ(answer, c.answer) << c.what;
        if (answer == "ok") disconnect();
    }
    EXPECT_EQ(e2e::read_text(log_path()).find("launching openvpn"), std::string::npos) << "a refused profile ran";
    expect_as_before(before, "the refused profiles");

    // What the limits allow: 32 remotes, and routes through the tunnel, the
    // LAN's gateway or the server.
    const std::string keywords = "route 198.51.100.11 255.255.255.255 vpn_gateway\n"
                                 "route 198.51.100.12 255.255.255.255 net_gateway\n"
                                 "route 198.51.100.13 255.255.255.255 remote_host\n"
                                 "route 198.51.100.14 255.255.255.255\n";
    ASSERT_EQ(connect_as(NOBODY, openvpn(profile(remotes(32), keywords))), "ok") << log_tail();
    disconnect();
    expect_as_before(before, "a disconnect");
}

// ---- one account against the others ----

TEST_F(HostileServers, RemotesNoNameServerAnswersHoldUpNoOtherAccount) {
    // A name server that never answers, asked as long as a resolver may: a
    // daemon that waited for the lookups would outlast HANG_GUARD.
    SilentNameServer names;
    ASSERT_TRUE(names.open(server_, SERVER));
    write_text(resolv_, marker_ + "\nnameserver " + SERVER + "\noptions timeout:30 attempts:5\n",
               fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    ASSERT_NO_FATAL_FAILURE(start_openvpn_server(1194, "10.8.0.0"));
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const std::string before = snapshot();

    std::string silent;
    for (int i = 0; i < 32; ++i) silent += "remote r" + std::to_string(i) + ".silent.test 1194\n";
    // Each connect given up after 1.5 s: the account closes its connection
    // and asks for a disconnect, which ends the bring-up.
    std::string answers;
    for (int round = 0; round < 8; ++round) {
        answers += "  " + connect_as(NOBODY, openvpn(profile(silent)), 1500ms);
        answers += " / disconnect: " + ask_as(NOBODY, socket_, vpn::Request{vpn::request::Disconnect{}}, HANG_GUARD) + "\n";
    }
    EXPECT_GT(names.queries(), 0) << "no lookup reached the silent name server: the case proves nothing";

    // Held up, it would answer that it timed out (at the daemon's connect
    // time-out), or that too many lookups are under way.
    const auto since = std::chrono::steady_clock::now();
    const auto answer = connect_as(OTHER_ACCOUNT, openvpn(profile(remote(1194))));
    EXPECT_EQ(answer, "ok") << "another account's connect, after " << seconds(std::chrono::steady_clock::now() - since)
                            << "; the first account's eight connects and disconnects:\n" << answers << log_tail();

    // A stop ends the daemon without waiting for the lookups, and puts
    // everything back.
    ASSERT_EQ(::kill(daemon_, SIGTERM), 0);
    int exit_status = 0;
    const bool ended = eventually([&] { return ::waitpid(daemon_, &exit_status, WNOHANG) == daemon_; }, 20ms);
    if (!ended) {
        ADD_FAILURE() << "SIGTERM did not end the daemon\n" << log_tail();
        ::kill(daemon_, SIGKILL);
        nn::wait_exit(daemon_);
        daemon_ = -1;
        return;
    }
    daemon_ = -1;
    EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0) << "the daemon ended with " << exit_status;
    expect_as_before(before, "the daemon's stop");
}

// ---- the shared temporary folder ----

// Every entry under `dir` whose name starts with "qirvvpn-": kind, owner,
// mode, and link target or content.
std::map<std::string, std::string> planted_entries(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto relative = it->path().lexically_relative(dir).string();
        if (relative.rfind("qirvvpn-", 0) != 0) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        std::string text = std::to_string(st.st_uid) + " " + std::to_string(st.st_mode);
        if (S_ISLNK(st.st_mode))
            text += " -> " + fs::read_symlink(it->path()).string();
        else if (S_ISREG(st.st_mode))
            text += " " + e2e::read_text(it->path());
        out[relative] = text;
    }
    return out;
}

TEST_F(HostileServers, NamesPlantedInTheSharedTemporaryFolderNeitherBlockConnectsNorGetTouched) {
    ASSERT_NO_FATAL_FAILURE(start_openvpn_server(1194, "10.8.0.0"));
    ASSERT_NO_FATAL_FAILURE(start_ocserv(4443, "10.10.0.0"));
    // Root's file, in a folder only root may enter.
    const auto vault = dir_ / "vault";
    fs::create_directories(vault);
    fs::permissions(vault, fs::perms::owner_all);
    const auto victim = vault / "victim";
    write_text(victim, "root's own\n");
    ASSERT_NO_FATAL_FAILURE(start_daemon());

    // Under the daemon's run folder names: links to the victim, and folders
    // as a run that has ended would leave them, one holding such a link.
    const pid_t ended = nn::start({"/bin/true"});
    nn::wait_exit(ended);
    const auto tmp = dir_ / "tmp";
    const bool planted = as_account(NOBODY, [&] {
        for (const std::string prefix : {"qirvvpn-ovpn-", "qirvvpn-occ-"}) {
            for (int n = 0; n < 10000; ++n) {
                const auto name = tmp / (prefix + std::to_string(daemon_) + "-" + std::to_string(n));
                if (::symlink(victim.c_str(), name.c_str()) != 0) return false;
            }
            for (int n = 0; n < 2; ++n) {
                const auto folder = tmp / (prefix + std::to_string(ended) + "-" + std::to_string(n));
                if (::mkdir(folder.c_str(), 0755) != 0 || ::symlink(victim.c_str(), (folder / "key").c_str()) != 0)
                    return false;
                std::ofstream(folder / "note") << "planted\n";
            }
        }
        return true;
    });
    ASSERT_TRUE(planted);
    const auto planted_before = planted_entries(tmp);
    ASSERT_EQ(planted_before.size(), 20000u + 4 * 3);
    const std::string before = snapshot();

    EXPECT_EQ(connect_as(NOBODY, openvpn(profile(remote(1194)))), "ok") << log_tail();
    disconnect();
    expect_as_before(before, "the OpenVPN connect");
    EXPECT_EQ(connect_as(NOBODY, openconnect(4443)), "ok") << log_tail();
    disconnect();
    expect_as_before(before, "the OpenConnect connect");

    // A new start cleans up after the old one.
    nn::stop(daemon_);
    daemon_ = -1;
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const auto planted_after = planted_entries(tmp);
    std::string touched;
    for (const auto& [name, what] : planted_before) {
        const auto now = planted_after.find(name);
        if (now == planted_after.end())
            touched += "  deleted: " + name + "\n";
        else if (now->second != what)
            touched += "  changed: " + name + " from " + what + " to " + now->second + "\n";
    }
    EXPECT_TRUE(touched.empty()) << "what the account planted was touched:\n" << touched.substr(0, 4000);
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(e2e::read_text(victim), "root's own\n");
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(HostileServers, APrivateTemporaryFolderStopsNoOpenVpnConnect) {
    ASSERT_NO_FATAL_FAILURE(start_openvpn_server(1194, "10.8.0.0"));
    const auto own = dir_ / "private";
    fs::create_directories(own);
    fs::permissions(own, fs::perms::owner_all);
    ASSERT_NO_FATAL_FAILURE(start_daemon({.tmpdir = own}));
    const std::string before = snapshot();
    EXPECT_EQ(connect_as(NOBODY, openvpn(profile(remote(1194)))), "ok") << log_tail();
    disconnect();
    expect_as_before(before, "a disconnect");
}

}  // namespace
}  // namespace qirv::daemon
