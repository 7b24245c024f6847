#pragma once
// Strict Base64 (RFC 4648) in the standard and URL-safe alphabets.

#include "core/result.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qirv::text {

enum class Base64Alphabet { standard, url_safe };
enum class Base64Padding { required, none };  // decoding `none` refuses "=" altogether

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet = Base64Alphabet::standard,
                          Base64Padding padding = Base64Padding::required);
std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::standard,
                          Base64Padding padding = Base64Padding::required);

// Failure texts: "Invalid symbol {byte}, offset {index}.", "Invalid input length: {n}",
// "Invalid last symbol {byte}, offset {index}." (non-zero trailing bits), "Invalid padding".
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text,
                                                Base64Alphabet alphabet = Base64Alphabet::standard,
                                                Base64Padding padding = Base64Padding::required);

}  // namespace qirv::text
