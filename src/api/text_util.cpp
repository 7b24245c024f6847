#include "api/text_util.h"

#include <fmt/format.h>

#include <array>

namespace qirv::api {

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at `pos`, or 0.
std::size_t valid_sequence_length(std::string_view s, std::size_t pos, char32_t& cp) {
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = at(pos);
    std::size_t left = s.size() - pos;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (left < 2 || !is_continuation(at(pos + 1))) return 0;
        cp = ((b0 & 0x1Fu) << 6) | (at(pos + 1) & 0x3Fu);
        return 2;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left < 3 || !is_continuation(at(pos + 1)) || !is_continuation(at(pos + 2))) return 0;
        unsigned char b1 = at(pos + 1);
        if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 > 0x9F)) return 0;  // overlong, surrogate
        cp = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (at(pos + 2) & 0x3Fu);
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left < 4 || !is_continuation(at(pos + 1)) || !is_continuation(at(pos + 2)) ||
            !is_continuation(at(pos + 3)))
            return 0;
        unsigned char b1 = at(pos + 1);
        if ((b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 > 0x8F)) return 0;
        cp = ((b0 & 0x07u) << 18) | ((b1 & 0x3Fu) << 12) | ((at(pos + 2) & 0x3Fu) << 6) | (at(pos + 3) & 0x3Fu);
        return 4;
    }
    return 0;
}

// Bytes of the longest prefix of a valid sequence at `pos` (at least 1): the
// unit that one U+FFFD replaces.
std::size_t invalid_run_length(std::string_view s, std::size_t pos) {
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = at(pos);
    std::size_t need = (b0 >= 0xC2 && b0 <= 0xDF) ? 2 : (b0 >= 0xE0 && b0 <= 0xEF) ? 3 : (b0 >= 0xF0 && b0 <= 0xF4) ? 4 : 1;
    std::size_t n = 1;
    while (n < need && pos + n < s.size()) {
        unsigned char b = at(pos + n);
        unsigned char lo = 0x80, hi = 0xBF;
        if (n == 1) {
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        }
        if (b < lo || b > hi) break;
        ++n;
    }
    return n;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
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

// windows-1252 bytes 0x80..0x9F; the rest of the upper half is Latin-1.
constexpr std::array<char16_t, 32> CP1252_HIGH = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

bool is_latin1_label(std::string_view label) {
    for (auto l : {"iso-8859-1", "iso8859-1", "latin1", "l1", "us-ascii", "ascii", "windows-1252", "cp1252",
                   "iso_8859-1", "iso-ir-100", "cp819", "ibm819", "csisolatin1", "x-cp1252"})
        if (label == l) return true;
    return false;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        auto step = utf8_step(s, begin);
        if (!is_unicode_space(step.code_point)) break;
        begin = step.next;
    }
    std::size_t end = begin;
    std::size_t pos = begin;
    while (pos < s.size()) {  // end = just after the last non-space character
        auto step = utf8_step(s, pos);
        if (!is_unicode_space(step.code_point)) end = step.next;
        pos = step.next;
    }
    return s.substr(begin, end - begin);
}

Utf8Step utf8_step(std::string_view text, std::size_t pos) {
    char32_t cp = 0;
    std::size_t len = valid_sequence_length(text, pos, cp);
    if (len == 0) return {0xFFFD, pos + 1};
    return {cp, pos + len};
}

Utf8Prefix utf8_prefix(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < text.size(); ++i) pos = utf8_step(text, pos).next;
    return {text.substr(0, pos), pos < text.size()};
}

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        auto b = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            case '\0': out.append("\\0"); break;
            default:
                if (b < 0x20 || b == 0x7F)
                    out.append(fmt::format("\\u{{{:x}}}", b));
                else
                    out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

std::string decode_body(std::string_view bytes, const std::optional<std::string>& charset) {
    std::string out;
    out.reserve(bytes.size());
    if (charset && is_latin1_label(*charset)) {
        for (char c : bytes) {
            auto b = static_cast<unsigned char>(c);
            append_utf8(out, b >= 0x80 && b <= 0x9F ? CP1252_HIGH[b - 0x80] : b);
        }
        return out;
    }
    std::size_t pos = 0;
    if (bytes.starts_with("\xEF\xBB\xBF")) pos = 3;  // a byte order mark is not text
    while (pos < bytes.size()) {
        char32_t cp = 0;
        std::size_t len = valid_sequence_length(bytes, pos, cp);
        if (len == 0) {
            out.append("\xEF\xBF\xBD");
            pos += invalid_run_length(bytes, pos);
        } else {
            out.append(bytes.substr(pos, len));
            pos += len;
        }
    }
    return out;
}

}  // namespace qirv::api
