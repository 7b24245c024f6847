#pragma once
// A whole command-line value as a number, for the benchmark clients.

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace qirv::bench {

template <class T>
std::optional<T> number(std::string_view s) {
    T v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace qirv::bench
