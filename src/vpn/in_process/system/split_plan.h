#pragma once
// The per-connect form of the split policy: the network rules that differ
// from the default direction as sorted, duplicate-free prefix lists per
// address family, the application rules, and the default direction.

#include "text/ip_prefix.h"
#include "vpn/split_policy.h"

#include <optional>
#include <string_view>
#include <vector>

namespace qirv::vpn::in_process {

struct SplitPlan {
    // IPv4 prefixes in the _v4 lists, IPv6 ones in the _v6 lists.
    std::vector<text::IpPrefix> bypass_v4;
    std::vector<text::IpPrefix> tunnel_v4;
    std::vector<text::IpPrefix> bypass_v6;
    std::vector<text::IpPrefix> tunnel_v6;
    std::vector<SplitApp> apps;
    bool tunnel_by_default = true;
    friend bool operator==(const SplitPlan&, const SplitPlan&) = default;
};

// The network a split rule names: an address or a prefix as the user typed
// it (text::PrefixSpelling::typed). Nothing for anything else, host names
// included.
std::optional<text::IpPrefix> split_rule_network(std::string_view value);

// Never fails: rules that name no network, and rules with the default
// action, are left out.
SplitPlan build_split_plan(const SplitPolicy& policy);

}  // namespace qirv::vpn::in_process
