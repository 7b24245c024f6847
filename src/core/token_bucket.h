#pragma once
// A token bucket kept as one time, when it is full again (the generic cell
// rate algorithm): `burst` tokens, one more every `every`. For the paces of
// what others cause at will: log lines (log.h), name lookups.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>

namespace qirv {

// When the bucket that is full again at `full_at` is full again after one
// more token is taken `now`; none when it has no token left (nothing taken).
inline std::optional<std::chrono::steady_clock::time_point> after_one_more(
    std::chrono::steady_clock::time_point full_at, std::chrono::steady_clock::duration every, std::size_t burst,
    std::chrono::steady_clock::time_point now) {
    const auto next = std::max(full_at, now) + every;
    if (next - now > every * static_cast<std::chrono::steady_clock::rep>(burst)) return std::nullopt;
    return next;
}

}  // namespace qirv
