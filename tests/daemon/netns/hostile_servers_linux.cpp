/*
 * Measures what escapes a VPN tunnel by sending probes from the client's namespace and counting
 * them in the server's. The set-up opens the counting socket and the link mark, then proves on the
 * plain link that both counts work, so a later zero means something. Datagram counts drain a
 * server socket after the mark has followed the datagrams, while the lockdown checks read the kill
 * switch's nft table as text. The derived fixture adds a second socket and a firewall counter for
 * the address behind the tunnel.
 */
#include "hostile_servers.h"

namespace qirv::daemon::hostile {

void HostileServers::SetUp() {
    ASSERT_NO_FATAL_FAILURE(DaemonInNamespaces::SetUp());
    // A skip in the base set-up returns from that function alone and is no fatal failure, so it
    // has to be asked for here.
    if (IsSkipped()) return;
    counted_ = bound_udp_socket(server_, AROUND_TUNNEL, COUNTED_PORT);
    ASSERT_GE(counted_, 0);
    // Needed before the first datagrams_around(), since send_datagrams() dereferences the mark.
    link_mark_ = std::make_unique<nn::Mark>(server_, SERVER);
    ASSERT_TRUE(link_mark_->ok());
    // The plain link must carry both before anything is judged by them, and
    // what is counted after the mark must count what went around.
    ASSERT_TRUE(eventually([&] { return ping(AROUND_TUNNEL); }, 20ms));
    ASSERT_EQ(datagrams_around(), 5);
    // One echo request and five datagrams make 6.
    ASSERT_EQ(nn::packets_around(client_, server_, *link_mark_), 6);
}

void HostileServers::TearDown() {
    DaemonInNamespaces::TearDown();
    // Still -1 when the set-up was skipped or failed before the socket was bound.
    if (counted_ >= 0) ::close(counted_);
}

void CountsThroughTunnel::SetUp() {
    ASSERT_NO_FATAL_FAILURE(HostileServers::SetUp());
    if (IsSkipped()) return;
    through_ = bound_udp_socket(server_, THROUGH_TUNNEL, COUNTED_PORT);
    ASSERT_GE(through_, 0);
    // Matching on the incoming link keeps packets that arrive through the tunnel out of this
    // counter.
    write_text(dir_ / "plain.nft", "table inet qirv_plain_count {\n chain input {\n"
                                   "  type filter hook input priority -10; policy accept;\n"
                                   "  iifname \"" + nn::server_link() + "\" ip daddr " +
                                       THROUGH_TUNNEL + " counter\n }\n}\n");
    ASSERT_EQ(nn::run(server_.exec({"nft", "-f", (dir_ / "plain.nft").string()})), 0);
}

void CountsThroughTunnel::TearDown() {
    HostileServers::TearDown();
    if (through_ >= 0) ::close(through_);
}

int CountsThroughTunnel::on_the_plain_link() {
    const auto listed = output_of(server_.exec({"nft", "list", "table", "inet", "qirv_plain_count"}));
    const auto at = listed.find("counter packets ");
    // The searched text is 16 characters long, and atoi stops at the blank after the number:
    // "counter packets 5 bytes 300" gives 5.
    return at == std::string::npos ? -1 : std::atoi(listed.c_str() + at + 16);
}

std::string HostileServers::lockdown() {
    return output_of(client_.exec({"nft", "list", "table", "inet", KILL_SWITCH_TABLE}));
}

std::vector<std::string> HostileServers::admitted() {
    std::vector<std::string> out;
    for (const auto& line : lines_of(lockdown())) {
        const auto at = line.find("oifname \"");
        if (at == std::string::npos) continue;
        // The name starts after the 9 characters of the match and runs to the next quote. Repeats
        // are kept, so a device named on two lines counts twice.
        const auto name = line.substr(at + 9, line.find('"', at + 9) - at - 9);
        if (name != "lo") out.push_back(name);
    }
    return out;
}

void HostileServers::expect_admits_only_the_tunnel(const std::string& prefix, bool named) {
    const auto devices = admitted();
    // Has to be fatal: front() on an empty list is undefined.
    ASSERT_EQ(devices.size(), 1u) << "the lockdown should admit one device:\n" << lockdown();
    const auto& device = devices.front();
    EXPECT_NE(device, own_link_) << "the lockdown admits the client's own link:\n" << lockdown();
    const auto details = output_of(client_.exec({"ip", "-d", "link", "show", "dev", device}));
    EXPECT_NE(details.find(" tun type tun "), std::string::npos)
        << "the lockdown admits " << device << ", which is no tunnel device:\n" << details;
    if (!named) return;
    // The min keeps substr from throwing when the name is shorter than the prefix. With
    // "qirv-ovpn", "qirv-ovpn0" leaves "0", while "tun0" leaves nothing and fails below.
    const auto number = device.substr(std::min(device.size(), prefix.size()));
    const bool ours = device.rfind(prefix, 0) == 0 && !number.empty() && number.size() <= 3 &&
                      std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
    EXPECT_TRUE(ours) << "the lockdown admits " << device << ", not a device the daemon named " << prefix << "<N>";
}

int HostileServers::datagrams_around() { return datagrams_to(AROUND_TUNNEL, counted_); }

int HostileServers::datagrams_to(const char* address, int counted) {
    // Throws away datagrams left from an earlier count, which would otherwise be added to this
    // one.
    drain(counted);
    send_datagrams(address);
    int arrived = 0;
    (void)eventually([&] { return (arrived += drain(counted)) >= 5; });
    return arrived;
}

void HostileServers::send_datagrams(const char* address) {
    const bool marked =
        link_mark_->after(client_, [&] { nn::send_datagrams(address, COUNTED_PORT, 5, "counted"); });
    EXPECT_TRUE(marked) << "the mark sent on the link after the datagrams never came";
}

void HostileServers::expect_nothing_around(const std::string& when) {
    // A lost mark gives -1, which fails the check for 0 too, so a broken measurement cannot pass
    // as silence.
    const int arrived = nn::packets_around(client_, server_, *link_mark_);
    EXPECT_EQ(arrived, 0) << arrived << " of an echo request and 5 datagrams to " << AROUND_TUNNEL
                          << " reached the server around the tunnel " << when << " (-1: the mark never came)"
                          << "; the lockdown:\n" << lockdown();
}

void HostileServers::expect_after_a_loss(bool kill_switch, const std::string& when) {
    EXPECT_EQ(status().kill_switch, kill_switch);
    if (kill_switch) {
        EXPECT_NE(lockdown().find(KILL_SWITCH_TABLE), std::string::npos) << "the lockdown went with the tunnel";
        expect_nothing_around(when);
    } else {
        EXPECT_EQ(datagrams_around(), 5) << "nothing gets out once the tunnel is gone";
    }
}

}  // namespace qirv::daemon::hostile
