#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace qirv::text {

// Well-formed UTF-8 (no overlongs, surrogates or code points above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// Offset of the first byte that breaks UTF-8, or none when the text is valid.
std::optional<std::size_t> utf8_error_offset(std::string_view bytes);

}  // namespace qirv::text
