/*
 * Turns raw bytes from the service into clean UTF-8 and makes short, printable text for failure
 * messages. `decode_body` picks one of two paths by the charset label: a byte-to-code-point
 * mapping for the Latin-1 family, or UTF-8 with replacement of faulty runs. `utf8_step` is the
 * single stepping rule on which `utf8_prefix` builds, so both agree on what counts as one
 * character.
 */
#include "api/text_util.h"

#include "text/utf8.h"

#include <fmt/format.h>

#include <array>

namespace qirv::api {

namespace {

// windows-1252 bytes 0x80..0x9F; the rest of the upper half is Latin-1.
constexpr std::array<char16_t, 32> CP1252_HIGH = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The comparison is exact, so labels must arrive in lower case: "Latin1" would not match and the
// body would be decoded as UTF-8.
bool is_latin1_label(std::string_view label) {
    for (auto l : {"iso-8859-1", "iso8859-1", "latin1", "l1", "us-ascii", "ascii", "windows-1252", "cp1252",
                   "iso_8859-1", "iso-ir-100", "cp819", "ibm819", "csisolatin1", "x-cp1252"})
        if (label == l) return true;
    return false;
}

}  // namespace

Utf8Step utf8_step(std::string_view text, std::size_t pos) {
    const char32_t cp = qirv::text::next_code_point_lossy(text, pos);
    return {cp, pos};
}

// Counts code points, not bytes: for "aéb" and n = 2 the offset goes 1, then 3, and since 3 < 4
// bytes the result is truncated.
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
            text::append_utf8(out, b >= 0x80 && b <= 0x9F ? CP1252_HIGH[b - 0x80] : b);
        }
        return out;
    }
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);  // a byte order mark is not text
    // One U+FFFD for each maximal run that could start a character.
    while (!bytes.empty()) {
        const auto fault = text::check_utf8(bytes);
        if (!fault) {
            out.append(bytes);
            break;
        }
        out.append(bytes.substr(0, fault->valid_up_to));
        out.append("\xEF\xBF\xBD");
        // Without an `error_len` the whole rest goes: with 3 bytes left and `valid_up_to` 1, 1 + 2
        // = 3 are removed and the loop ends.
        bytes.remove_prefix(fault->valid_up_to + fault->error_len.value_or(bytes.size() - fault->valid_up_to));
    }
    return out;
}

}  // namespace qirv::api
