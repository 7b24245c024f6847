#pragma once
// Host names read strictly: what may go onto a command line, into resolv.conf
// or into a message as a name, and never carries anything else.

#include <string_view>

namespace qirv::text {

// A DNS name: labels of 1 to 63 letters, digits, hyphens and underscores,
// none beginning or ending with a hyphen, joined by dots; at most 253
// characters, a trailing dot (fully qualified) allowed.
bool is_host_name(std::string_view text);

// Whether two names name the same node: letter case aside, and the trailing
// dot of a fully qualified one.
bool same_host_name(std::string_view a, std::string_view b);

}  // namespace qirv::text
