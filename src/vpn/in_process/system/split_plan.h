#pragma once
// The per-connect form of the split policy: the network rules that differ
// from the default direction as sorted, duplicate-free CIDR lists per address
// family, the application rules, and the default direction.

#include "text/ip.h"
#include "vpn/split_policy.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qirv::vpn::in_process {

struct SplitPlan {
    std::vector<std::string> bypass_v4;
    std::vector<std::string> tunnel_v4;
    std::vector<std::string> bypass_v6;
    std::vector<std::string> tunnel_v6;
    std::vector<SplitApp> apps;
    bool tunnel_by_default = true;
    friend bool operator==(const SplitPlan&, const SplitPlan&) = default;
};

struct Cidr {
    // Canonical address, "/", prefix in decimal; host bits kept as written.
    std::string text;
    text::IpAddress::Family family = text::IpAddress::Family::v4;
    friend bool operator==(const Cidr&, const Cidr&) = default;
};

// An address or CIDR block, white space around the address and the prefix
// allowed; a bare address gets the family's full prefix. Nothing for anything
// else (host names included).
std::optional<Cidr> parse_cidr(std::string_view text);

// Never fails: rules that are no CIDR block, and rules with the default
// action, are left out.
SplitPlan build_split_plan(const SplitPolicy& policy);

}  // namespace qirv::vpn::in_process
