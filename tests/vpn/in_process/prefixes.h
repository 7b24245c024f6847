#pragma once
// Prefixes written as text in the tests' tables.

#include "text/ip_prefix.h"

#include <initializer_list>
#include <string_view>
#include <vector>

namespace qirv::vpn::in_process::testing {

inline text::IpPrefix prefix(std::string_view text) { return text::parse_ip_prefix(text).value(); }

inline std::vector<text::IpPrefix> prefixes(std::initializer_list<std::string_view> texts) {
    std::vector<text::IpPrefix> out;
    for (auto t : texts) out.push_back(prefix(t));
    return out;
}

}  // namespace qirv::vpn::in_process::testing
