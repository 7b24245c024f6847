/*
 * Turns the domain rules of a split policy into address rules. Rules that are neither blank nor a
 * network are picked out, reduced to a bare host name and looked up one after another, and each
 * address found becomes a rule with the same action. A name without addresses is logged and
 * skipped, so it does not fail the connect.
 */
#include "vpn/in_process/system/domains.h"

#include "core/log.h"
#include "text/utf8.h"
#include "vpn/in_process/system/split_plan.h"

#include <algorithm>

namespace qirv::vpn::in_process {
namespace {

const log::Target log_domains{"qirv_lib::vpn::in_process::domains"};

std::string_view action_name(SplitAction a) { return a == SplitAction::Tunnel ? "Tunnel" : "Bypass"; }

}  // namespace

std::vector<SplitRule> collect_domain_rules(const std::vector<SplitRule>& rules) {
    std::vector<SplitRule> out;
    for (const SplitRule& r : rules)
        if (!text::trim_white_space(r.value).empty() && !split_rule_network(r.value)) out.push_back(r);
    return out;
}

std::string normalize_domain_rule(std::string_view value) {
    std::string_view s = text::trim_white_space(value);
    if (auto scheme = s.find("://"); scheme != std::string_view::npos) s.remove_prefix(scheme + 3);
    if (auto cut = s.find_first_of("/?#"); cut != std::string_view::npos) s = s.substr(0, cut);
    if (auto at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
    // Only a single colon can mark a port here; a bare IPv6 address has several and must stay
    // whole.
    if (s.find('[') == std::string_view::npos && std::count(s.begin(), s.end(), ':') == 1) s = s.substr(0, s.find(':'));
    while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
    return std::string(s);
}

asio::awaitable<SplitPolicy> resolve_domain_rules(SplitPolicy policy, std::shared_ptr<HostResolver> resolver,
                                                  Account account) {
    const std::vector<SplitRule> domains = collect_domain_rules(policy.nets);
    std::vector<SplitRule> added;
    for (const SplitRule& rule : domains) {
        std::string host = normalize_domain_rule(rule.value);
        const std::vector<text::IpAddress> found = co_await host_addresses(resolver, std::move(host), account);
        if (found.empty()) {
            log_domains.warn("VPN: domain split — '{}' resolved to no addresses (skipped this connect)", rule.value);
            continue;
        }
        std::string list;
        for (const auto& a : found) {
            if (!list.empty()) list += ", ";
            list += a.to_string();
        }
        log_domains.info("VPN: domain split — '{}' -> {} addr(s) [{}] [{}]", rule.value, found.size(), list,
                         action_name(rule.action));
        for (const auto& a : found) added.push_back(SplitRule{a.to_string(), rule.action});
    }
    // The new rules go after the existing ones, and the domain rules themselves stay in the list.
    policy.nets.insert(policy.nets.end(), added.begin(), added.end());
    co_return policy;
}

}  // namespace qirv::vpn::in_process
