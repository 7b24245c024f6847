#include "hostile_servers.h"

namespace qirv::daemon::hostile {

void HostileServers::SetUp() {
    ASSERT_NO_FATAL_FAILURE(DaemonInNamespaces::SetUp());
    if (IsSkipped()) return;
    counted_ = bound_udp_socket(server_, AROUND_TUNNEL, COUNTED_PORT);
    ASSERT_GE(counted_, 0);
    // The plain link must carry both before anything is judged by them.
    ASSERT_TRUE(e2e::wait_for([&] { return ping(AROUND_TUNNEL); }, 5s));
    ASSERT_EQ(datagrams_around(), 5);
}

void HostileServers::TearDown() {
    DaemonInNamespaces::TearDown();
    if (counted_ >= 0) ::close(counted_);
}

std::string HostileServers::lockdown() {
    return output_of(client_.exec({"nft", "list", "table", "inet", KILL_SWITCH_TABLE}));
}

std::vector<std::string> HostileServers::admitted() {
    std::vector<std::string> out;
    for (const auto& line : lines_of(lockdown())) {
        const auto at = line.find("oifname \"");
        if (at == std::string::npos) continue;
        const auto name = line.substr(at + 9, line.find('"', at + 9) - at - 9);
        if (name != "lo") out.push_back(name);
    }
    return out;
}

void HostileServers::expect_admits_only_the_tunnel(const std::string& prefix, bool named) {
    const auto devices = admitted();
    ASSERT_EQ(devices.size(), 1u) << "the lockdown should admit one device:\n" << lockdown();
    const auto& device = devices.front();
    EXPECT_NE(device, own_link_) << "the lockdown admits the client's own link:\n" << lockdown();
    const auto details = output_of(client_.exec({"ip", "-d", "link", "show", "dev", device}));
    EXPECT_NE(details.find(" tun type tun "), std::string::npos)
        << "the lockdown admits " << device << ", which is no tunnel device:\n" << details;
    if (!named) return;
    const auto number = device.substr(std::min(device.size(), prefix.size()));
    const bool ours = device.rfind(prefix, 0) == 0 && !number.empty() && number.size() <= 3 &&
                      std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
    EXPECT_TRUE(ours) << "the lockdown admits " << device << ", not a device the daemon named " << prefix << "<N>";
}

int HostileServers::datagrams_around() { return datagrams_to(AROUND_TUNNEL, counted_); }

int HostileServers::datagrams_to(const char* address, int counted) {
    drain(counted);
    send_datagrams(address);
    std::this_thread::sleep_for(300ms);
    return drain(counted);
}

void HostileServers::send_datagrams(const char* address) {
    std::thread([&] {
        if (!client_.enter()) return;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(COUNTED_PORT);
        ::inet_pton(AF_INET, address, &a.sin_addr);
        for (int i = 0; i < 5; ++i) (void)::sendto(fd, "counted", 7, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::close(fd);
        client_.leave();
    }).join();
}

void HostileServers::expect_nothing_around(const std::string& when) {
    EXPECT_FALSE(ping(AROUND_TUNNEL)) << "an echo request around the tunnel was answered " << when;
    const int arrived = datagrams_around();
    EXPECT_EQ(arrived, 0) << arrived << " of 5 datagrams to " << AROUND_TUNNEL
                          << " reached the server around the tunnel " << when << "; the lockdown:\n"
                          << lockdown();
}

}  // namespace qirv::daemon::hostile
