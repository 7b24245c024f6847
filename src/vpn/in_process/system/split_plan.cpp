#include "vpn/in_process/system/split_plan.h"

#include "text/utf8.h"

#include <algorithm>

namespace qirv::vpn::in_process {
namespace {

// An unsigned decimal of at most 255 with an optional "+"; leading zeros allowed.
std::optional<unsigned> parse_prefix(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) return std::nullopt;
    }
    return value;
}

void sort_unique(std::vector<std::string>& list) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
}

}  // namespace

std::optional<Cidr> parse_cidr(std::string_view input) {
    const std::string_view t = text::trim_white_space(input);
    if (t.empty()) return std::nullopt;
    std::string_view address = t;
    std::optional<std::string_view> prefix_part;
    if (auto slash = t.find('/'); slash != std::string_view::npos) {
        address = text::trim_white_space(t.substr(0, slash));
        prefix_part = text::trim_white_space(t.substr(slash + 1));
    }
    auto ip = text::parse_ip(address);
    if (!ip) return std::nullopt;
    const unsigned largest = ip->is_v4() ? 32 : 128;
    unsigned prefix = largest;
    if (prefix_part) {
        auto p = parse_prefix(*prefix_part);
        if (!p || *p > largest) return std::nullopt;
        prefix = *p;
    }
    return Cidr{ip->to_string() + "/" + std::to_string(prefix), ip->family};
}

SplitPlan build_split_plan(const SplitPolicy& policy) {
    SplitPlan plan;
    plan.tunnel_by_default = policy.default_action == SplitAction::Tunnel;
    plan.apps = policy.apps;
    for (const SplitRule& rule : policy.nets) {
        auto cidr = parse_cidr(rule.value);
        if (!cidr || rule.action == policy.default_action) continue;
        const bool v4 = cidr->family == text::IpAddress::Family::v4;
        auto& list = rule.action == SplitAction::Bypass ? (v4 ? plan.bypass_v4 : plan.bypass_v6)
                                                        : (v4 ? plan.tunnel_v4 : plan.tunnel_v6);
        list.push_back(std::move(cidr->text));
    }
    for (auto* list : {&plan.bypass_v4, &plan.tunnel_v4, &plan.bypass_v6, &plan.tunnel_v6}) sort_unique(*list);
    return plan;
}

}  // namespace qirv::vpn::in_process
