#pragma once
// Text helpers of the API client: Unicode white space, UTF-8 stepping and the
// decoding of reply bodies into UTF-8 text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qirv::api {

// The character starting at `pos` of a UTF-8 text: its code point and the
// offset just after it. A byte that starts no valid sequence counts as one
// character of its own.
struct Utf8Step {
    char32_t code_point;
    std::size_t next;
};
Utf8Step utf8_step(std::string_view text, std::size_t pos);

// The first `n` characters of a text and whether more follow.
struct Utf8Prefix {
    std::string_view prefix;
    bool truncated;
};
Utf8Prefix utf8_prefix(std::string_view text, std::size_t n);

// The text in double quotes for a failure description: quotes and backslashes
// escaped by a backslash, control characters as \n, \r, \t, \0 or \u{hex}.
std::string quoted(std::string_view text);

// A reply body as text, by the charset the reply declares: UTF-8 when none or
// an unknown one, windows-1252 for the Latin-1 labels; bytes that do not
// decode become U+FFFD.
std::string decode_body(std::string_view bytes, const std::optional<std::string>& charset);

}  // namespace qirv::api
