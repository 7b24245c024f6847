/*
 * Turns the split policy into per-family prefix lists: network rules are parsed, filtered, filed
 * by action and address family, then sorted and deduplicated.
 */
#include "vpn/in_process/system/split_plan.h"

#include <algorithm>

namespace qirv::vpn::in_process {

std::optional<text::IpPrefix> split_rule_network(std::string_view value) {
    auto prefix = text::parse_ip_prefix(value, text::PrefixSpelling::typed);
    if (!prefix) return std::nullopt;
    return *prefix;
}

SplitPlan build_split_plan(const SplitPolicy& policy) {
    SplitPlan plan;
    plan.tunnel_by_default = policy.default_action == SplitAction::Tunnel;
    plan.apps = policy.apps;
    for (const SplitRule& rule : policy.nets) {
        auto network = split_rule_network(rule.value);
        if (!network || rule.action == policy.default_action) continue;
        auto& list = rule.action == SplitAction::Bypass ? (network->is_v4() ? plan.bypass_v4 : plan.bypass_v6)
                                                        : (network->is_v4() ? plan.tunnel_v4 : plan.tunnel_v6);
        list.push_back(*network);
    }
    for (auto* list : {&plan.bypass_v4, &plan.tunnel_v4, &plan.bypass_v6, &plan.tunnel_v6}) {
        // std::unique drops only adjacent equals, so the sort has to come first.
        std::sort(list->begin(), list->end());
        list->erase(std::unique(list->begin(), list->end()), list->end());
    }
    return plan;
}

}  // namespace qirv::vpn::in_process
