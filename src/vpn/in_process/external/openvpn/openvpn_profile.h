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
    // Every remote, in order, also those in <connection> blocks; a missing
    // port is 1194.
    std::vector<Remote> remotes;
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

// The system this build runs on.
ProfileSystem this_profile_system();

}  // namespace qirv::vpn::in_process
