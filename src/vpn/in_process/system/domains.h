#pragma once
// Domain rules of the split policy: network rules naming a host rather than
// an address. Each connect resolves them once and adds one address rule per
// address found, with the domain rule's action.

#include "text/ip.h"
#include "vpn/resolver.h"
#include "vpn/split_policy.h"

#include <asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qirv::vpn::in_process {

// The rules whose trimmed value is neither empty nor a CIDR block, as stored.
std::vector<SplitRule> collect_domain_rules(const std::vector<SplitRule>& rules);

// The host part of a rule value that may be written as a URL
// ("https://user@Host:8443/path?q#f" gives "Host"); possibly empty.
std::string normalize_domain_rule(std::string_view value);

// The policy with one address rule appended per address of each domain
// rule (host_addresses, vpn/resolver.h), in rule order; the domain rules
// themselves stay. Lookups run one after another, each counted for
// `account`. Never fails.
asio::awaitable<SplitPolicy> resolve_domain_rules(SplitPolicy policy, std::shared_ptr<HostResolver> resolver,
                                                  Account account = {});

}  // namespace qirv::vpn::in_process
