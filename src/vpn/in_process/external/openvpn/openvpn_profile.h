#pragma once
// The OpenVPN profile a user gives, read strictly and written anew.
//
// openvpn runs with more rights than the account that sent the profile, and
// many of its options run code, load libraries or read and write files. So
// the text is never passed on: it is read into directives and arguments
// here, each checked against a list of what tunnels need, and the profile
// openvpn reads is written from those, one directive per line in one
// spelling. Anything else is refused with the line's number and the
// directive's name; nothing is dropped silently but comments, blank lines
// and (on Linux) the Windows-only directives, which are reported, as is an
// exit notification lowered to one.

#include "core/result.h"
#include "vpn/resolver.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qirv::vpn::in_process {

struct Remote {
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const Remote&, const Remote&) = default;
};

// The system openvpn runs on: directives that only work on Windows are
// kept there and left out elsewhere.
enum class ProfileSystem { Linux, Windows };

// Lines of a profile (input or output) are shorter than this.
inline constexpr std::size_t MAX_PROFILE_LINE = 256;

// Remotes of a profile, <connection> blocks included: each is looked up
// when the tunnel comes up.
inline constexpr std::size_t MAX_REMOTES = 32;

// Host names of a profile (remotes, proxies, route networks; each name and
// port once): the daemon looks them all up at once, and no more than one
// account may have under way.
inline constexpr std::size_t MAX_HOST_NAMES = MAX_LOOKUPS_PER_ACCOUNT;

// Addresses written for one host name; a name server may answer with
// hundreds.
inline constexpr std::size_t MAX_ADDRESSES_PER_NAME = 16;

// The addresses openvpn takes for a host: those of its connection's
// protocol family (udp4, tcp6-client, ...), or either.
enum class AddressFamily { Any, V4, V6 };

// A host the written profile names: openvpn connects to a remote or a
// proxy, and routes a route's network (IPv4) into the tunnel.
struct ProfileHost {
    enum class Kind { Remote, Proxy, Route };
    Kind kind = Kind::Remote;
    std::string host;  // a host name or an address
    std::uint16_t port = 0;  // a route's: 0
    std::size_t line = 0;  // its index in CanonicalProfile::lines
    std::size_t profile_line = 0;  // its line in the profile as given
    AddressFamily family = AddressFamily::Any;
    friend bool operator==(const ProfileHost&, const ProfileHost&) = default;
};

// The indices of a <connection> block's two tags in CanonicalProfile::lines.
struct ConnectionBlock {
    std::size_t open = 0, close = 0;
    friend bool operator==(const ConnectionBlock&, const ConnectionBlock&) = default;
};

// The written profile's first lines. openvpn's stop would wait out a longer
// exit notification than the one the profile may name (at most 1), and
// pull-filter's first match wins, so the server's cannot override these.
// pull-filter compares the beginning of a pushed option's text, after white
// space but before openvpn's tokenizer reads it, which takes the name in
// double or single quotes too, and after a backslash before white space: so
// the name bare and in either quotes, and any option that begins with a
// backslash (where openvpn's tokenizer reads one only as white space, or
// refuses the option).
inline constexpr std::array<std::string_view, 4> EXIT_NOTIFY_FILTERS = {
    "pull-filter ignore \"explicit-exit-notify\"",
    "pull-filter ignore '\"explicit-exit-notify\"'",
    "pull-filter ignore \"'explicit-exit-notify'\"",
    "pull-filter ignore \"\\\\\"",
};

struct CanonicalProfile {
    // The profile as openvpn gets it, without line feeds and without the
    // credentials line (the caller adds its own, last); EXIT_NOTIFY_FILTERS
    // first.
    std::vector<std::string> lines;
    // Every remote (a missing port is 1194) and proxy, in order, also those
    // in <connection> blocks, and every route whose network is a host name.
    std::vector<ProfileHost> hosts;
    std::vector<ConnectionBlock> blocks;
    // Directives left out or changed, for the log: "profile line 7:
    // 'block-outside-dns' applies to Windows only; left out".
    std::vector<std::string> notes;
    // The profile's own redirect-gateway (it takes no "!ipv4": all of IPv4
    // goes into the tunnel) and route-nopull (openvpn takes no route or DNS
    // option of the server's push).
    bool redirect_gateway = false;
    bool route_nopull = false;
};

// Reads `text` (line feeds, a carriage return before one dropped) and
// writes the canonical profile, or the first fault: "profile line {n}:
// ...", naming the directive when its name is one we could know.
Result<CanonicalProfile> canonical_openvpn_profile(std::string_view text, ProfileSystem system);

struct AddressedProfile {
    std::vector<std::string> lines;
    // What was left out, for the log: "profile line 5: vpn.example has no
    // IPv4 address; left out".
    std::vector<std::string> notes;
};

// The profile's lines with each host name in place of which openvpn would
// look it up replaced by what `found` holds for it (its order, repeats
// dropped, at most MAX_ADDRESSES_PER_NAME, of its family only): a remote
// line once per address, a <connection> block once per address of its
// remote; a route (IPv4) once per address; a proxy with its first address.
// A remote or route with no address is left out (a remote's block with
// it), and noted. Fails with could_not_resolve(the host) for a proxy
// without an address, or for the first remote when none is left.
Result<AddressedProfile> with_addresses(const CanonicalProfile& profile, const FoundServers& found);

}  // namespace qirv::vpn::in_process
