#pragma once
// The split plan as the WireGuard start receives it; it hands the plan to
// the routing step unread. Stands in for the split-plan module's own header
// until that one lands.

#include "vpn/split_policy.h"

#include <string>
#include <vector>

namespace qirv::vpn::in_process {

// The per-connect split plan: sorted, duplicate-free CIDR lists per family.
struct SplitPlan {
    std::vector<std::string> bypass_v4;
    std::vector<std::string> tunnel_v4;
    std::vector<std::string> bypass_v6;
    std::vector<std::string> tunnel_v6;
    std::vector<SplitApp> apps;
    bool tunnel_by_default = true;
};

}  // namespace qirv::vpn::in_process
