#pragma once
// The network an external VPN program hands over instead of setting it up
// itself (Linux: openvpn with route-noexec and our route-up script; openconnect
// with our script in vpnc-script's place): the tunnel device's addresses, the
// routes into the tunnel and around it, the name servers and the search
// domains. The engine sets it up through its own steps, each change written
// to the crash record before it is made, and puts it back however the run
// ends. Nothing a server sends touches a route of the machine's: a route that
// is there already stays as it is, and ours are added beside it and removed
// by their own mark. A name server is asked through the tunnel alone.

#include "text/ip.h"
#include "text/ip_prefix.h"
#include "vpn/in_process/system/dns.h"
#include "vpn/in_process/system/interfaces.h"
#include "vpn/in_process/system/system_command.h"
#include "vpn/in_process/system/undo.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qirv::vpn::in_process {

struct HandedNetwork {
    std::string device;  // named by the engine for the run
    // The engine sets the addresses, the MTU and the link up (openconnect);
    // otherwise the program did (openvpn).
    bool set_up_device = false;
    // The device's addresses, each with the length of its network.
    std::optional<text::IpAddressWithLength> address4;
    std::optional<text::IpAddressWithLength> address6;
    std::optional<unsigned> mtu;
    // The VPN servers: kept on the physical network by host routes through
    // its gateway, so that the tunnel's own packets never enter the tunnel.
    std::vector<text::IpAddress> servers;
    // All of a family into the tunnel (two halves, beside the machine's
    // default route, which stays).
    bool all_v4 = false;
    bool all_v6 = false;
    std::vector<text::IpPrefix> into_tunnel;
    // Through the physical network's gateway of the family.
    std::vector<text::IpPrefix> around_tunnel;
    std::vector<text::IpAddress> dns;
    std::vector<std::string> domains;
    friend bool operator==(const HandedNetwork&, const HandedNetwork&) = default;
};

struct HandedOutcome {
    std::optional<UndoAction> undo;      // of every change made, also after a halt or a failure
    std::optional<std::string> error;    // why the bring-up must fail
    // What went under the tunnel: its routes' and name servers' destinations.
    std::vector<text::IpPrefix> destinations;
    // The DNS it set, until the undo puts the machine's back or the network
    // that replaces this one takes it over (the undo then leaves it).
    std::shared_ptr<std::optional<DnsInForce>> dns;
};

// The handed name servers that can be asked through the tunnel alone, each
// once, in order, at most as many as the resolver reads. Left out, with a
// warning: a VPN server's address (its host route keeps it outside the
// tunnel), an address of the machine's (`machine`) or of the tunnel device,
// loopback, link-local, multicast, a broadcast address (255.255.255.255, and
// the last address of a network of the machine's or of the tunnel's), the
// unspecified address, and an IPv4-mapped IPv6 address (sent as IPv4, past
// an IPv6 host route).
std::vector<text::IpAddress> tunnel_name_servers(const HandedNetwork& network,
                                                 const std::vector<InterfaceAddress>& machine);

// The metric of the unreachable route kept under each route into the
// tunnel and each name server's: when the device goes, and its routes with
// it (the program ended, or openvpn's restart opens its device anew), what
// was meant for the tunnel fails instead of leaving around it until the
// network is put back or set up again.
inline constexpr std::string_view TUNNEL_FALLBACK_METRIC = "4294967295";
// One less, taken before it: the unreachable routes that hold the tunnel's
// destinations while one handed-over network replaces another.
inline constexpr std::string_view TUNNEL_HOLD_METRIC = "4294967294";

// What a handed-over network is set up with: the system's programs (which on Linux
// also see whether a device is still there), the DNS override, and the
// machine's addresses as they are at each set-up (null: none).
struct HandedNetworkSystem {
    SystemAccess access;
    DnsOverride dns;
    std::function<std::vector<InterfaceAddress>()> machine;
};

// This system's: `ip`, override_dns and interface_addresses (Linux).
// Nothing elsewhere: there openvpn and openconnect set their network up
// themselves, and no program hands one over.
std::optional<HandedNetworkSystem> system_handed_network();

// Sets the network up with `ip` (Linux), step by step through the routing
// step's ChangeList: the device, then the servers' host routes, the routes
// around the tunnel, an unreachable route under each destination of the
// tunnel (and each name server's), the routes into it, each name server's host
// route into it, then DNS: the name servers whose routes went in and the
// domains (none left: DNS stays as it was). `halted` is asked before each
// step. A route another route of the same destination already holds is left
// out (logged). Fails with TUNNEL_ROUTES_FAILED when routes into the tunnel
// were wanted and none went in. Routes through the tunnel device go with the
// device: the undo skips them once it is gone, and a removal of one the
// kernel took with an earlier device passes over it.
HandedOutcome set_up_handed_network(const HandedNetwork& network, const HandedNetworkSystem& system,
                                    const HaltCheck& halted);

// Replaces the network set up as `in_place` with `network`: the destinations
// of both are held unreachable (in the crash record first) while the old
// set comes off and the new one goes in, so that nothing meant for the
// tunnel leaves around it in between; the hold goes once the new set is up
// or has failed. resolv.conf keeps the old set's name servers (held with the
// rest) until the new set writes its own over the machine's settings in
// their place; a new set without a name server puts the machine's back. No
// halt: a stop waits for it.
HandedOutcome replace_handed_network(HandedOutcome in_place, const HandedNetwork& network,
                                     const HandedNetworkSystem& system);

}  // namespace qirv::vpn::in_process
