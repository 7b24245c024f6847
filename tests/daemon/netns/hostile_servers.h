#pragma once
// The daemon in namespaces against servers that may do what a hostile one
// does: what the kill switch admits, and what gets out around the tunnel to
// AROUND_TUNNEL, which the server holds beside THROUGH_TUNNEL.

#include "daemon_in_namespaces.h"

#include <memory>
#include <string>
#include <vector>

namespace qirv::daemon::hostile {

class HostileServers : public DaemonInNamespaces {
protected:
    void SetUp() override;
    void TearDown() override;

    // The lockdown as nft lists it, and the devices (but loopback) it lets
    // traffic out through.
    std::string lockdown();
    std::vector<std::string> admitted();

    // The kill switch lets out through one device only: the tunnel's, which
    // the daemon named `prefix`<N> when `named` (the device the program
    // opened otherwise), never the client's own link.
    void expect_admits_only_the_tunnel(const std::string& prefix, bool named);

    // Of five datagrams sent from the client to AROUND_TUNNEL, how many the
    // server received: once all five have come, or after HANG_GUARD.
    int datagrams_around();
    // The same to `address`:COUNTED_PORT, counted on the server's socket
    // `counted`.
    int datagrams_to(const char* address, int counted);
    // Five datagrams from the client to `address`:COUNTED_PORT, uncounted;
    // whatever of them left on the link has reached the server when this
    // returns.
    void send_datagrams(const char* address);

    // Nothing reaches AROUND_TUNNEL on the link: no echo request, no datagram.
    void expect_nothing_around(const std::string& when);

    // After the connection was lost (`when`): the kill switch is as it was;
    // when on, its lockdown stays and nothing gets around the tunnel, when
    // off, what goes around gets out.
    void expect_after_a_loss(bool kill_switch, const std::string& when);

    int counted_ = -1;  // the server's socket at AROUND_TUNNEL
    // Sent on the link after what is counted there.
    std::unique_ptr<nn::Mark> link_mark_;
};

// HostileServers that also count what reaches THROUGH_TUNNEL: through the
// tunnel on the server's socket, and on the plain link by a counter of the
// server's firewall (which drops it after): a tunnel set up anew must leak
// nothing meant for it.
class CountsThroughTunnel : public HostileServers {
protected:
    void SetUp() override;
    void TearDown() override;

    // Of five datagrams sent from the client to THROUGH_TUNNEL, how many
    // the server received through the tunnel.
    int datagrams_through() { return datagrams_to(THROUGH_TUNNEL, through_); }
    // Packets for THROUGH_TUNNEL that reached the server on the plain link;
    // -1 when the counter cannot be read.
    int on_the_plain_link();

    int through_ = -1;  // the server's socket at THROUGH_TUNNEL
};

}  // namespace qirv::daemon::hostile
