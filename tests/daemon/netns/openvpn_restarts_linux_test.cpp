// The server resets the session (openvpn's client-kill with RESTART) after
// its operator changed what the client gets: a new pool address, or a new
// set of pushed routes. openvpn then opens its device anew and hands the
// network over again, and the kernel has taken the routes on the old device
// with it. qirvvpnd sets the new network up: the status says connecting from
// the restart until it is in place, never connected without the tunnel's
// routes; afterwards the tunnel carries what is routed into it and nothing
// goes around it; the disconnect leaves the namespace as before. With the
// options unchanged openvpn keeps its device and the routes on it. While the
// network is swapped, resolv.conf names the tunnel's name servers, never the
// machine's: no name query leaves around the tunnel.

#include "case_names.h"
#include "hostile_servers.h"

#include <iostream>
#include <sstream>

namespace qirv::daemon {
namespace {

using namespace hostile;

constexpr int OPENVPN_PORT = 1194;
constexpr const char* DEVICE = "qirv-ovpn0";

struct RestartCase {
    const char* name;
    // The client-config-dir file of USER before and after the restart.
    const char* before;
    const char* after;
    bool kill_switch;
    // Routed into the tunnel before the restart and not after, and the
    // other way round; the device's address after the restart, if it is
    // given out to USER alone.
    const char* old_route;
    const char* new_route;
    const char* address;
    // openvpn keeps its device (the options did not change).
    bool kept;
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

// The lines of `routes` that begin with `destination` and go into the device.
bool routed_into_tunnel(const std::string& routes, const std::string& destination) {
    for (const auto& line : lines_of(routes))
        if (line.rfind(destination + " dev " + DEVICE + " ", 0) == 0) return true;
    return false;
}

// openvpn's server with a client-config file for USER and a management
// socket, whose restarts these tests ask for.
class OpenVpnRestartServer : public CountsThroughTunnel {
protected:
    fs::path client_config() const { return dir_ / "ccd" / USER; }

    // The server with USER's client-config file `config`, pushing `pushed`,
    // and the daemon, its kill switch on when asked.
    void start_server_and_daemon(const char* config, const std::vector<std::string>& pushed, bool kill_switch) {
        fs::create_directories(client_config().parent_path());
        write_text(client_config(), config, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
        ASSERT_NO_FATAL_FAILURE(start_openvpn_server(OPENVPN_PORT, "10.8.0.0", pushed,
                                                     "client-config-dir " + client_config().parent_path().string() +
                                                         "\nmanagement " + management_socket().string() + " unix\n"));
        ASSERT_NO_FATAL_FAILURE(start_daemon());
        if (kill_switch) {
            ASSERT_TRUE(rt_.block_on(backend_->set_kill_switch(true)));
        }
    }
};

class OpenVpnRestarts : public OpenVpnRestartServer, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(OpenVpnRestarts, TheNewNetworkIsSetUpAndTheStatusSaysConnectingUntilItIs) {
    const auto& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_server_and_daemon(c.before, {}, c.kill_switch));
    const std::string before = snapshot();

    ASSERT_EQ(connect_as(NOBODY, openvpn(profile(remote(OPENVPN_PORT)))), "ok") << log_tail();
    // The control: the tunnel carries what goes to THROUGH_TUNNEL.
    EXPECT_TRUE(routed_into_tunnel(routes(), c.old_route)) << routes();
    EXPECT_EQ(datagrams_through(), 5) << log_tail();
    const int plain = on_the_plain_link();
    ASSERT_GE(plain, 0);

    write_text(client_config(), c.after, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    const auto from = log_size();
    ASSERT_EQ(kill_openvpn_client(management_socket(), "RESTART"), "SUCCESS: client-kill command succeeded\n");

    // From openvpn's restart line until it is up again: connecting, and
    // whenever the status says connected, the tunnel's routes are there.
    bool restarted = false, connecting = false, again = false;
    std::string missing;
    const auto started = std::chrono::steady_clock::now();
    eventually(
        [&] {
            restarted = restarted || log_since(from).find("received, process restarting") != std::string::npos;
            if (!restarted) return false;
            // Meant for the tunnel while it is set up anew: never on the
            // plain link, kill switch off too.
            send_datagrams(THROUGH_TUNNEL);
            const auto state = status().state;
            const auto now = routes();
            if (state == vpn::ConnectionState::Connecting) connecting = true;
            if (state != vpn::ConnectionState::Connected) return false;
            if (!routed_into_tunnel(now, THROUGH_TUNNEL) || !routed_into_tunnel(now, c.new_route))
                missing = "connected without the tunnel's routes:\n" + now;
            again = connecting;
            return again || !missing.empty();
        },
        20ms);
    ASSERT_TRUE(restarted) << "openvpn did not restart\n" << log_tail();
    EXPECT_TRUE(missing.empty()) << missing << log_tail();
    EXPECT_EQ(on_the_plain_link(), plain) << "traffic for the tunnel went out on the plain link while openvpn restarted";
    ASSERT_TRUE(again) << "the status never said connecting, then connected again (now "
                       << vpn::json_name(status().state) << ")\n" << log_tail();
    std::cout << "[          ] connected again " << seconds(std::chrono::steady_clock::now() - started)
              << " after the reset\n";
    const auto since = log_since(from);
    EXPECT_EQ(since.find(std::string("TUN/TAP device ") + DEVICE + " opened") == std::string::npos, c.kept) << since;

    const auto now = routes();
    EXPECT_TRUE(routed_into_tunnel(now, c.new_route)) << now;
    if (std::string(c.old_route) != c.new_route) {
        EXPECT_FALSE(routed_into_tunnel(now, c.old_route)) << now;
    }
    if (c.address) {
        const auto device = output_of(client_.exec({"ip", "-4", "-br", "addr", "show", "dev", DEVICE}));
        EXPECT_NE(device.find(std::string(" ") + c.address + "/"), std::string::npos) << device;
    }
    EXPECT_EQ(datagrams_through(), 5) << "the tunnel carries nothing after the restart\n" << now << log_tail();
    EXPECT_EQ(on_the_plain_link(), plain) << "traffic for the tunnel went out on the plain link while openvpn restarted";
    if (c.kill_switch) {
        expect_admits_only_the_tunnel("qirv-ovpn", true);
        expect_nothing_around("after the restart");
    }

    disconnect();
    expect_as_before(before, "the disconnect after openvpn's restart");
}

constexpr const char* POOL_50 = "ifconfig-push 10.8.0.50 255.255.255.0\n";
constexpr const char* POOL_60 = "ifconfig-push 10.8.0.60 255.255.255.0\n";
constexpr const char* ROUTES_1 = "push \"route 203.0.113.1 255.255.255.255\"\n";
constexpr const char* ROUTES_2 = "push \"route 203.0.113.2 255.255.255.255\"\n";

const RestartCase RESTART_CASES[] = {
    {"a_new_pool_address", POOL_50, POOL_60, false, THROUGH_TUNNEL, THROUGH_TUNNEL, "10.8.0.60", false},
    {"a_new_pool_address_with_the_kill_switch", POOL_50, POOL_60, true, THROUGH_TUNNEL, THROUGH_TUNNEL, "10.8.0.60",
     false},
    {"a_new_route_set", ROUTES_1, ROUTES_2, false, "203.0.113.1", "203.0.113.2", nullptr, false},
    {"a_new_route_set_with_the_kill_switch", ROUTES_1, ROUTES_2, true, "203.0.113.1", "203.0.113.2", nullptr,
     false},
    {"the_same_options", POOL_50, POOL_50, false, THROUGH_TUNNEL, THROUGH_TUNNEL, "10.8.0.50", true},
};

INSTANTIATE_TEST_SUITE_P(Servers, OpenVpnRestarts, ::testing::ValuesIn(RESTART_CASES), test_names::by_name);

// The name server openvpn's server pushes, inside the tunnel.
constexpr const char* TUNNEL_NAME_SERVER = "10.8.0.1";
// What the machine's own name server (SERVER, on the client's link) answers:
// a query sent after the loop, whose answer says every query before it has
// arrived.
constexpr const char* MARKER = "marker.test";

// A query for `name` (type A), as a resolver sends it.
std::string query_for(const std::string& name) {
    std::string q("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
    std::istringstream labels(name);
    for (std::string label; std::getline(labels, label, '.');) q += static_cast<char>(label.size()) + label;
    q.append("\x00\x00\x01\x00\x01", 5);
    return q;
}

// The name servers resolv.conf names now, as the resolver reads them: the
// first three.
std::vector<std::string> name_servers_in(const fs::path& resolv) {
    std::vector<std::string> out;
    for (const auto& line : lines_of(e2e::read_text(resolv)))
        if (line.rfind("nameserver ", 0) == 0 && out.size() < 3) out.push_back(line.substr(11));
    return out;
}

// A program in the client's namespace that looks names up in a loop, as
// one does through the system's resolver: each round reads resolv.conf
// anew and asks every name server it names.
class NameQueries {
public:
    NameQueries(nn::Namespace& ns, fs::path resolv) : ns_(ns), resolv_(std::move(resolv)) {}
    ~NameQueries() { stop(); }

    void start() {
        thread_ = std::thread([this] {
            if (!ns_.enter()) return;
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const auto query = query_for("loop.test");
            while (!stop_) {
                for (const auto& server : name_servers_in(resolv_)) {
                    sockaddr_in a{};
                    a.sin_family = AF_INET;
                    a.sin_port = htons(53);
                    if (::inet_pton(AF_INET, server.c_str(), &a.sin_addr) != 1) continue;
                    (void)::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
                    ++rounds_;
                }
                // A pace, not a measure: the loop asks about a thousand times a second.
                std::this_thread::sleep_for(1ms);
            }
            ::close(fd);
            ns_.leave();
        });
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int sent() const { return rounds_; }

private:
    nn::Namespace& ns_;
    const fs::path resolv_;
    std::atomic<bool> stop_{false};
    std::atomic<int> rounds_{0};
    std::thread thread_;
};

struct DnsCase {
    const char* name;
    bool kill_switch;
};

void PrintTo(const DnsCase& c, std::ostream* os) { *os << c.name; }

class OpenVpnRestartsAndNames : public OpenVpnRestartServer, public ::testing::WithParamInterface<DnsCase> {
protected:
    // One query for `name` to `address`:53 from the client's namespace,
    // sent before a mark on the link that has arrived when this returns.
    void ask(const char* address, const std::string& name) {
        ASSERT_TRUE(link_mark_->after(client_, [&] { nn::send_datagrams(address, 53, 1, query_for(name)); }))
            << "the mark sent after the query never came";
    }
};

TEST_P(OpenVpnRestartsAndNames, NoNameQueryLeavesAroundTheTunnelWhileItsNetworkIsSwapped) {
    const auto& c = GetParam();
    constexpr int RESTARTS = 3;
    // The machine's own name server counts what reaches it.
    SilentNameServer machines;
    machines.answer(MARKER, "192.0.2.1");
    ASSERT_TRUE(machines.open(server_, SERVER));
    // The control: what the loop asks while resolv.conf names the machine's
    // name server is counted there.
    ASSERT_NO_FATAL_FAILURE(ask(SERVER, "control.test"));
    ASSERT_TRUE(eventually([&] { return machines.silent() == 1; }, 20ms)) << "the counting name server heard nothing";

    ASSERT_NO_FATAL_FAILURE(
        start_server_and_daemon(POOL_50, {std::string("dhcp-option DNS ") + TUNNEL_NAME_SERVER}, c.kill_switch));
    const std::string before = snapshot();
    ASSERT_EQ(connect_as(NOBODY, openvpn(profile(remote(OPENVPN_PORT)))), "ok") << log_tail();
    ASSERT_EQ(name_servers_in(resolv_), std::vector<std::string>{TUNNEL_NAME_SERVER}) << e2e::read_text(resolv_);

    const auto from = log_size();
    NameQueries queries(client_, resolv_);
    queries.start();
    for (int r = 1; r <= RESTARTS; ++r) {
        // A new pool address each time: openvpn opens its device anew and
        // hands a new network over, which replaces the one in place.
        const char* address = r % 2 ? "10.8.0.60" : "10.8.0.50";
        write_text(client_config(), r % 2 ? POOL_60 : POOL_50,
                   fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
        ASSERT_EQ(kill_openvpn_client(management_socket(), "RESTART"), "SUCCESS: client-kill command succeeded\n");
        const bool again = eventually(
            [&] {
                const auto since = log_since(from);
                std::size_t ups = 0;
                for (auto at = since.find("is up again"); at != std::string::npos; at = since.find("is up again", at + 1))
                    ++ups;
                if (ups < static_cast<std::size_t>(r) || status().state != vpn::ConnectionState::Connected) return false;
                const auto device = output_of(client_.exec({"ip", "-4", "-br", "addr", "show", "dev", DEVICE}));
                return device.find(std::string(" ") + address + "/") != std::string::npos;
            },
            20ms);
        ASSERT_TRUE(again) << "restart " << r << " did not end connected with " << address << "\n" << log_tail();
    }
    queries.stop();
    ASSERT_NO_FATAL_FAILURE(ask(SERVER, MARKER));
    ASSERT_TRUE(eventually([&] { return machines.answered() == 1; }, 20ms)) << "the marker never arrived";

    const auto since = log_since(from);
    std::size_t swaps = 0;
    for (auto at = since.find("setting its network up anew"); at != std::string::npos;
         at = since.find("setting its network up anew", at + 1))
        ++swaps;
    EXPECT_EQ(swaps, static_cast<std::size_t>(RESTARTS)) << since;
    EXPECT_GT(queries.sent(), 0);
    EXPECT_EQ(machines.silent() - 1, 0) << "of " << queries.sent() << " queries the loop sent, " << machines.silent() - 1
                                        << " reached the machine's own name server around the tunnel";
    EXPECT_EQ(name_servers_in(resolv_), std::vector<std::string>{TUNNEL_NAME_SERVER}) << e2e::read_text(resolv_);
    const auto up = status();
    EXPECT_EQ(up.state, vpn::ConnectionState::Connected);
    EXPECT_FALSE(up.error) << *up.error;
    EXPECT_EQ(up.kill_switch, c.kill_switch);

    disconnect();
    expect_as_before(before, "the disconnect after openvpn's restarts");
    const auto down = status();
    EXPECT_EQ(down.state, vpn::ConnectionState::Disconnected);
    EXPECT_FALSE(down.error) << *down.error;
}

const DnsCase DNS_CASES[] = {
    {"kill_switch_off", false},
    {"kill_switch_on", true},
};

INSTANTIATE_TEST_SUITE_P(Servers, OpenVpnRestartsAndNames, ::testing::ValuesIn(DNS_CASES), test_names::by_name);

}  // namespace
}  // namespace qirv::daemon
