#pragma once
// The version the programs' own files carry: their version resource and the
// first record each run logs.

#include <string_view>

namespace qirv {

inline constexpr std::string_view PROGRAM_VERSION = "0.1.2";

}  // namespace qirv
