/*
 * Checks a host name label by label, and compares two names without checking that either is valid.
 */
#include "text/host_name.h"

#include "text/ascii.h"

#include <algorithm>

namespace qirv::text {

bool is_host_name(std::string_view s) {
    if (s.empty() || s.size() > 253) return false;
    // The dot counted towards the 253 above. Only one is dropped: "a.." still ends in an empty
    // label and is refused, as is "." alone.
    if (s.back() == '.') s.remove_suffix(1);
    for (;;) {
        const auto dot = s.find('.');
        const auto label = s.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        if (!std::all_of(label.begin(), label.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_';
            }))
            return false;
        if (dot == std::string_view::npos) return true;
        s.remove_prefix(dot + 1);
    }
}

// At most one trailing dot is dropped from each name.
bool same_host_name(std::string_view a, std::string_view b) {
    if (a.ends_with('.')) a.remove_suffix(1);
    if (b.ends_with('.')) b.remove_suffix(1);
    return equals_ignoring_ascii_case(a, b);
}

}  // namespace qirv::text
