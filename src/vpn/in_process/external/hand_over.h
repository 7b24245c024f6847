#pragma once
// The values a script of ours hands over on its program's standard output,
// one a line: "<mark> <name> <value>". The mark is made for the run and never
// leaves the daemon and the script, so no line that the server makes the
// program print can pass for one. The script prints only the variables it
// was written to print, with printf (a value is never evaluated); a value
// with a line break or a carriage return as "<mark> refused <name>"; and
// "<mark> end" once it has printed all. A program hands over each time it
// sets its tunnel up; each hand-over ends at its end line.
//
// What both programs' readers share is here: the reader, the limits of what
// is taken, and the reading of a value by its whole form.

#include "core/result.h"
#include "text/ip.h"
#include "vpn/in_process/system/handed_network.h"
#include "vpn/in_process/system/split_plan.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qirv::vpn::in_process {

// ---- what is taken of one hand-over ----

inline constexpr std::size_t HAND_OVER_MAX_VALUES = 100000;
inline constexpr std::size_t HAND_OVER_MAX_BYTES = 16 * 1024 * 1024;
// The entries of one indexed list a script hands over at the most.
inline constexpr std::size_t HAND_OVER_MAX_ENTRIES = 100000;
// The digits of a number handed over: a list's count, a prefix length, an
// MTU; enough for HAND_OVER_MAX_ENTRIES.
inline constexpr std::size_t HAND_OVER_MAX_DIGITS = 6;
static_assert(HAND_OVER_MAX_ENTRIES < 1000000);
// Routes of each kind (into the tunnel, around it), the user's split
// networks counted in.
inline constexpr std::size_t MAX_HANDED_ROUTES = 16384;
// glibc reads three name servers; a few more for IPv6 and spares.
inline constexpr std::size_t MAX_NAME_SERVERS = 16;
inline constexpr std::size_t MAX_SEARCH_DOMAINS = 16;

// ---- the reader ----

// A mark nobody can guess: "qirvvpn " and 32 hexadecimal digits from the
// system's random source.
std::string hand_over_mark();

using HandedValues = std::map<std::string, std::string, std::less<>>;

// What one hand-over gave: the values by name, and why they cannot be used
// (a value refused for its line break, a line of an unknown form, too many).
struct HandOverEnd {
    HandedValues values;
    std::optional<std::string> fault;
};

class HandOver {
public:
    explicit HandOver(std::string mark) : mark_(std::move(mark)) {}

    // Whether the line begins with the mark: the script's, not the program's.
    bool owns(std::string_view line) const;
    // Takes one line of the script's (owns). At its end line, what the
    // script handed over since the last end; the reader then begins afresh
    // for the program's next hand-over.
    std::optional<HandOverEnd> take(std::string_view line);

private:
    std::string mark_;
    HandOverEnd taken_;
    std::size_t bytes_ = 0;
};

// The values, or "<program>'s hand-over could not be used: <fault>".
Result<HandedValues> usable_values(HandOverEnd end, std::string_view program);

// ---- values by their whole form ----

std::optional<std::string_view> handed_value(const HandedValues& values, std::string_view name);
// An address of the family, nothing else.
std::optional<text::IpAddress> address_of_family(std::string_view text, bool v6);
// Digits alone, at most HAND_OVER_MAX_DIGITS of them, not above `max`.
std::optional<unsigned> handed_number(std::string_view text, unsigned max);
// "<program> handed over more routes than the daemon takes".
std::string too_many_routes(std::string_view program);
// too_many_routes when either kind holds more than MAX_HANDED_ROUTES.
Result<void> check_route_counts(const HandedNetwork& network, std::string_view program);

// A search domain handed over, added once (text::same_host_name) in the
// order given: the one filter of what goes into resolv.conf's search line.
// One that is no host name (text::is_host_name), or one past
// MAX_SEARCH_DOMAINS, is left out with a warning of `tag`'s: a domain the
// server got wrong does not refuse the connect. A fully qualified one keeps
// its trailing dot: glibc's resolver appends it as it is, which names the
// same host.
void add_search_domain(HandedNetwork& network, std::string_view domain, std::string_view tag);

// ---- the user's split plan, merged in the daemon ----

// `network` into the tunnel; one of no length is all of its family.
void add_into_tunnel(HandedNetwork& handed, const text::IpPrefix& network);

// In the plan's include mode its tunnel networks go into the tunnel (one of
// no length: all of its family); in its exclude mode its bypass networks go
// around it.
void merge_split_plan(HandedNetwork& network, const SplitPlan& plan);

// ---- the scripts ----

// sh text for a script that hands values over: sets `mark`, and defines
// `give NAME` (prints the variable NAME when it is set, or refuses it) and
// `give_end`. NAME is always a name of the script's own, never a value.
std::string hand_over_shell_functions(std::string_view mark);

// A text in single quotes for sh.
std::string shell_quoted(std::string_view text);

}  // namespace qirv::vpn::in_process
