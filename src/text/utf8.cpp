/*
 * Checks, decodes, trims and writes UTF-8 held in plain byte strings. The readers all rest on
 * read_char, which examines one character without moving anything. check_utf8 turns its result
 * into an error with an offset, while next_code_point moves the caller's position. The lossy form
 * puts U+FFFD in place of a fault, so loops built on it reach the end of any input. Positions are
 * byte offsets, not character counts.
 */
#include "text/utf8.h"

#include <fmt/format.h>

#include <cstdint>

namespace qirv::text {
namespace {

// Result of reading one character: its length, or how many bytes form the
// invalid sequence (0 when the text ends inside the character).
struct Step {
    bool ok;
    std::size_t len;
    char32_t cp;
};

bool is_continuation(std::uint8_t b) { return (b & 0xc0) == 0x80; }

// Unicode's table of well-formed byte sequences (Unicode 15, table 3-7): the
// second byte's range depends on the first, which shuts out overlongs,
// surrogates and values above U+10FFFF.
Step read_char(std::string_view s, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
    // Read without a bounds check, so i must be below s.size(); both callers test that first.
    const std::uint8_t b0 = at(0);
    if (b0 < 0x80) return {true, 1, b0};

    std::size_t width;
    std::uint8_t lo = 0x80, hi = 0xbf;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        width = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        width = 3;
        if (b0 == 0xe0) lo = 0xa0;
        if (b0 == 0xed) hi = 0x9f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        width = 4;
        if (b0 == 0xf0) lo = 0x90;
        if (b0 == 0xf4) hi = 0x8f;
    } else {
        return {false, 1, 0};
    }

    // Strips the length marker from the first byte with 0x1f, 0x0f or 0x07 for widths 2, 3 and 4.
    // For E2 82 AC, cp starts at 2, becomes 0x82 and ends as 0x20AC.
    char32_t cp = b0 & (0x7f >> width);
    for (std::size_t k = 1; k < width; ++k) {
        // The bytes so far all fitted, so the character is cut off rather than wrong; len 0 makes
        // check_utf8 leave error_len empty.
        if (i + k >= s.size()) return {false, 0, 0};
        const std::uint8_t b = at(k);
        const bool fits = k == 1 ? (b >= lo && b <= hi) : is_continuation(b);
        // The byte that does not fit is left out of the count, as it may start a character itself:
        // E2 82 41 gives 2.
        if (!fits) return {false, k, 0};
        cp = (cp << 6) | (b & 0x3f);
    }
    return {true, width, cp};
}

}  // namespace

std::optional<Utf8Error> check_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Step st = read_char(bytes, i);
        if (!st.ok) {
            Utf8Error e;
            e.valid_up_to = i;
            if (st.len != 0) e.error_len = st.len;
            return e;
        }
        i += st.len;
    }
    return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) { return !check_utf8(bytes); }

std::optional<std::size_t> utf8_error_offset(std::string_view bytes) {
    if (auto e = check_utf8(bytes)) return e->valid_up_to;
    return std::nullopt;
}

std::string Utf8Error::describe() const {
    if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
    return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<char32_t> next_code_point(std::string_view bytes, std::size_t& pos) {
    if (pos >= bytes.size()) return std::nullopt;
    const Step st = read_char(bytes, pos);
    if (!st.ok) return std::nullopt;
    pos += st.len;
    return st.cp;
}

char32_t next_code_point_lossy(std::string_view bytes, std::size_t& pos) {
    if (auto c = next_code_point(bytes, pos)) return *c;
    // One byte only, even where read_char found a longer bad sequence: E2 82 41 reads as two
    // U+FFFD and then "A". Callers test pos against the size first, since this step is taken at
    // the end of the text too.
    pos += 1;
    return 0xFFFD;
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t next = begin;
        // U+FFFD is not white space, so a malformed byte ends the trimming.
        if (!is_unicode_white_space(next_code_point_lossy(s, next))) break;
        begin = next;
    }
    std::size_t end = begin;  // just after the last character that is not white space
    // Runs forward to the end, because a character is decoded from its first byte. For " a b " end
    // moves to 2, then to 4, and the last space leaves it there, giving "a b". With nothing but
    // white space the loop does not run and the result is empty.
    for (std::size_t pos = begin; pos < s.size();) {
        const char32_t c = next_code_point_lossy(s, pos);
        if (!is_unicode_white_space(c)) end = pos;
    }
    return s.substr(begin, end - begin);
}

std::string to_utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    for (std::size_t pos = 0; pos < bytes.size();) append_utf8(out, next_code_point_lossy(bytes, pos));
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // U+20AC splits into 0x2, 0x02 and 0x2C, written as E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace qirv::text
