// serde's wording of what a reader found and what it expected, so that the
// failure texts read exactly as callers and their logs expect.

#include "json/describe.h"
#include "json/value.h"
#include "text/utf8.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <system_error>

namespace qirv::json {
namespace {

bool in(std::uint32_t c, std::uint32_t lo, std::uint32_t hi) { return c >= lo && c <= hi; }

// Characters Rust's Debug form escapes: Cc, Cf, Zl, Zp, Co, Zs other than the
// blank, and the noncharacters.
bool is_printable(std::uint32_t c) {
    // Controls are settled here, and the next line accepts the rest below 0xA0, so plain ASCII
    // never reaches the long range tests.
    if (c < 0x20 || in(c, 0x7F, 0x9F)) return false;
    if (c < 0xA0) return true;
    // Separators other than the blank.
    if (c == 0xA0 || c == 0x1680 || in(c, 0x2000, 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
        c == 0x205F || c == 0x3000)
        return false;
    // Format characters.
    if (c == 0xAD || in(c, 0x600, 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F || in(c, 0x890, 0x891) ||
        c == 0x8E2 || c == 0x180E || in(c, 0x200B, 0x200F) || in(c, 0x202A, 0x202E) || in(c, 0x2060, 0x2064) ||
        in(c, 0x2066, 0x206F) || c == 0xFEFF || in(c, 0xFFF9, 0xFFFB) || c == 0x110BD || c == 0x110CD ||
        in(c, 0x13430, 0x1343F) || in(c, 0x1BCA0, 0x1BCA3) || in(c, 0x1D173, 0x1D17A) || c == 0xE0001 ||
        in(c, 0xE0020, 0xE007F))
        return false;
    // Private use.
    if (in(c, 0xE000, 0xF8FF) || c >= 0xF0000) return false;
    // Noncharacters.
    if (in(c, 0xFDD0, 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return false;
    return true;
}


// The name goes in as it is; a backtick inside it is not escaped.
std::string backticked(std::string_view name) {
    std::string s;
    s.reserve(name.size() + 2);
    s.push_back('`');
    s.append(name);
    s.push_back('`');
    return s;
}

}  // namespace

// Works on code points rather than bytes, since the printable test needs whole characters.
// next_code_point_lossy takes `i` by reference and moves it on; the loop relies on that to end.
std::string debug_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        std::uint32_t c = qirv::text::next_code_point_lossy(text, i);
        // Each `continue` resumes the while loop, so only characters without a short escape go on
        // to the printable test.
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\t': out += "\\t"; continue;
        case '\r': out += "\\r"; continue;
        case '\n': out += "\\n"; continue;
        case 0: out += "\\0"; continue;
        default: break;
        }
        if (is_printable(c)) {
            qirv::text::append_utf8(out, c);
        } else {
            char buf[16];
            int n = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    out.push_back('"');
    return out;
}

// NaN and the infinities are answered first, because the code below expects digits and an
// exponent. The sign of a NaN is not shown.
std::string float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Shortest round-trip digits, then laid out without exponent as Rust's
    // Display does.
    char buf[64];
    // Without a precision argument to_chars writes the shortest digits that read back the same. A
    // double needs at most 24 characters in this form, so the buffer cannot run out and `ec` can
    // be ignored.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    (void)ec;
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    std::string out;
    // The sign is written first and independently of the digits, so negative zero, `-0e+00`, keeps
    // it and becomes `-0.0`.
    if (!sci.empty() && sci[0] == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    // Scientific form has one digit before the point. Dropping the point leaves the bare digits,
    // and the exponent alone says where it goes back: `4.43e+02` becomes `443` and 2.
    auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits.push_back(c);
    int exp = 0;
    std::string_view es = sci.substr(e + 1);
    // from_chars accepts a leading minus but not a plus.
    if (!es.empty() && es[0] == '+') es.remove_prefix(1);
    std::from_chars(es.data(), es.data() + es.size(), exp);

    if (exp >= 0) {
        // The integer part has exp + 1 digits. 443 has exactly its three and gets `.0`; 1e20 is
        // padded with 20 zeros first; 1.5 has one integer digit and is split after it.
        auto int_len = static_cast<std::size_t>(exp) + 1;
        if (digits.size() <= int_len) {
            out += digits;
            out.append(int_len - digits.size(), '0');
            out += ".0";
        } else {
            out += digits.substr(0, int_len);
            out.push_back('.');
            out += digits.substr(int_len);
        }
    } else {
        out += "0.";
        // The first digit stands at place -exp after the point, so -exp - 1 zeros precede it:
        // 1e-07 gets six and reads `0.0000001`.
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out += digits;
    }
    return out;
}

// Scalars are shown with their content, and a string in full whatever its length; arrays and
// objects are only named by kind.
std::string unexpected(const Value& v) {
    switch (v.kind) {
    case Value::Kind::null: return "unit value";
    case Value::Kind::boolean: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Kind::unsigned_int: return "integer `" + std::to_string(v.unsigned_int) + "`";
    case Value::Kind::signed_int: return "integer `" + std::to_string(v.signed_int) + "`";
    case Value::Kind::floating: return "floating point `" + float_text(v.floating) + "`";
    case Value::Kind::string: return "string " + debug_quoted(v.string);
    case Value::Kind::array: return "sequence";
    case Value::Kind::object: return "map";
    }
    // Reached only if `kind` holds none of the enumerators; it keeps the function from ending
    // without a return value.
    return "unit value";
}

// `expected` is appended verbatim, so any quoting in it is up to the caller. The integer 5 with `a
// string` reads: invalid type: integer `5`, expected a string.
std::string invalid_type(const Value& found, std::string_view expected) {
    return "invalid type: " + unexpected(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const Value& found, std::string_view expected) {
    return "invalid value: " + unexpected(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t len, std::string_view expected) {
    return "invalid length " + std::to_string(len) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) { return "missing field " + backticked(name); }

std::string duplicate_field(std::string_view name) { return "duplicate field " + backticked(name); }

// The wording depends on the number of names: two are joined by `or`, three or more follow `one
// of` separated by commas, without a final `or`. Names appear in the order given.
std::string unknown_variant(std::string_view name, const std::vector<std::string_view>& expected) {
    std::string s = "unknown variant " + backticked(name);
    if (expected.empty()) return s + ", there are no variants";
    s += ", expected ";
    if (expected.size() == 1) return s + backticked(expected[0]);
    if (expected.size() == 2) return s + backticked(expected[0]) + " or " + backticked(expected[1]);
    s += "one of ";
    for (std::size_t k = 0; k < expected.size(); ++k) {
        if (k) s += ", ";
        s += backticked(expected[k]);
    }
    return s;
}

}  // namespace qirv::json
