#pragma once
// Module text: pure readers and writers of text: UTF-8, Base64, IP and socket
// addresses, decimal numbers. Only core and fmt; no I/O, no asio, no OS calls,
// no JSON.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qirv::text {

// Well-formed UTF-8 (no overlongs, surrogates or code points above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// Offset of the first byte that breaks UTF-8, or none when the text is valid.
std::optional<std::size_t> utf8_error_offset(std::string_view bytes);

// Where and how UTF-8 breaks.
struct Utf8Error {
    std::size_t valid_up_to = 0;  // leading bytes that are valid UTF-8
    // Length of the invalid sequence after them (its maximal prefix that could
    // start a character, at least 1); none when the text ends inside a character.
    std::optional<std::size_t> error_len;

    // "invalid utf-8 sequence of {n} bytes from index {i}" or
    // "incomplete utf-8 byte sequence from index {i}".
    std::string describe() const;
    friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// The first fault, or none when the text is valid.
std::optional<Utf8Error> check_utf8(std::string_view bytes);

// Decodes the character at `pos` and moves `pos` past it; none (with `pos`
// unchanged) when no well-formed character starts there.
std::optional<char32_t> next_code_point(std::string_view bytes, std::size_t& pos);

// Like next_code_point, but a byte that starts no well-formed character reads
// as U+FFFD and is stepped over alone, so the walk always moves on.
char32_t next_code_point_lossy(std::string_view bytes, std::size_t& pos);

// The Unicode White_Space property (PropList.txt): tab to carriage return,
// space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000.
bool is_unicode_white_space(char32_t c);

// Without leading and trailing Unicode white space; a byte that starts no
// well-formed character counts as text.
std::string_view trim_white_space(std::string_view text);

// The bytes as UTF-8 text, each byte that starts no well-formed character
// replaced by U+FFFD (program output of unknown encoding, for log texts).
std::string to_utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

}  // namespace qirv::text
