// Field readers for integer and flag members: the service sends numbers and
// flags as JSON numbers, booleans or text ("1", " 200 ", "yes"), so these
// accept every such form and refuse values of another kind.

#include "api/json_text.h"
#include "api/records.h"
#include "api/text_util.h"
#include "text/utf8.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace qirv::api {
namespace {

using Kind = json::Value::Kind;
constexpr auto I64_MIN = std::numeric_limits<std::int64_t>::min();
constexpr auto I64_MAX = std::numeric_limits<std::int64_t>::max();

// Converts with the fraction cut off toward zero: 12.7 gives 12 and -1.9 gives -1. The bounds are
// tested first because casting a double outside the 64-bit range is undefined behaviour. The upper
// test uses 2^63 itself, since the largest 64-bit integer has no exact double.
std::int64_t saturate(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775808.0) return I64_MAX;
    if (v <= -9223372036854775808.0) return I64_MIN;
    return static_cast<std::int64_t>(std::trunc(v));
}

// Optional "+" or "-", then decimal digits only, within 64 bits.
std::optional<std::int64_t> parse_integer(std::string_view s) {
    // from_chars takes a minus but no plus, so the plus is removed here; without the second test
    // "+-5" would then read as -5.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') return std::nullopt;
    }
    if (s.empty() || s == "-") return std::nullopt;
    std::int64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // Trailing characters and overflow both give none, and lenient_number then tries the text as a
    // float, so "9223372036854775808" ends at the largest 64-bit value.
    if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// Only the first argument is folded to lower case, so the second must already be lower-case.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

// Decimal floating point: optional sign, then inf, infinity, nan (any case) or
// digits with an optional fraction ("1.", ".5") and an optional exponent.
std::optional<double> parse_float(std::string_view s) {
    // The grammar is checked by hand before from_chars computes the value, so the exponent is at
    // hand if the number does not fit a double. The sign is applied at the end, to the unsigned
    // result.
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (equals_ignoring_case(s, "inf") || equals_ignoring_case(s, "infinity"))
        return negative ? -HUGE_VAL : HUGE_VAL;
    if (equals_ignoring_case(s, "nan")) return std::nan("");

    std::size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return std::nullopt;
    long exponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
        std::size_t exp_start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Growth stops once the value reaches 100000, so a long run of exponent digits cannot
            // overflow; the remaining digits are still consumed and checked.
            if (exponent < 100000) exponent = exponent * 10 + (s[i] - '0');
            ++i;
        }
        if (i == exp_start) return std::nullopt;
        if (exp_negative) exponent = -exponent;
    }
    if (i != s.size()) return std::nullopt;

    double v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        // Beyond a double: the decimal exponent of the leading digit tells
        // overflow (saturates later) from underflow (zero).
        auto mantissa = s.substr(0, s.find_first_of("eE"));
        auto dot = std::min(mantissa.find('.'), mantissa.size());
        auto lead = mantissa.find_first_of("123456789");
        // Counts places from the point: 123.4 gives 2 and 0.001 gives -3. So "1e400" has 0 + 400
        // and becomes infinity, while "0.001e-400" has -403 and becomes zero.
        long magnitude = lead < dot ? static_cast<long>(dot - lead - 1) : -static_cast<long>(lead - dot);
        v = lead != std::string_view::npos && magnitude + exponent >= 0 ? HUGE_VAL : 0.0;
    } else if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) {
        return std::nullopt;
    }
    return negative ? -v : v;
}

}  // namespace

// Null and blank text give a successful empty result; only a value of the wrong kind or unreadable
// text is an error.
Result<std::optional<std::int64_t>> lenient_number(const json::Value& value) {
    switch (value.kind) {
        case Kind::null: return std::optional<std::int64_t>{};
        case Kind::unsigned_int:
            return std::optional<std::int64_t>{value.unsigned_int > static_cast<std::uint64_t>(I64_MAX)
                                                   ? I64_MAX
                                                   : static_cast<std::int64_t>(value.unsigned_int)};
        case Kind::signed_int: return std::optional<std::int64_t>{value.signed_int};
        case Kind::floating: return std::optional<std::int64_t>{saturate(value.floating)};
        case Kind::string: {
            auto text = qirv::text::trim_white_space(value.string);
            if (text.empty()) return std::optional<std::int64_t>{};
            // Whole numbers are tried first because a double would round large ones, such as
            // 9007199254740993; text like "1e3" falls through to the float reader and gives 1000.
            if (auto i = parse_integer(text)) return std::optional<std::int64_t>{*i};
            if (auto f = parse_float(text)) return std::optional<std::int64_t>{saturate(*f)};
            return err("expected a number, got string " + api::quoted(text));
        }
        case Kind::boolean:
        case Kind::array:
        case Kind::object: return err("expected a number, got " + compact_json(to_plain_json(value)));
    }
    return std::optional<std::int64_t>{};
}

// Goes through the 64-bit reader so that both widths accept the same forms; a fraction is cut
// before the width is reduced, so -1.9 gives -1.
Result<std::optional<std::int32_t>> lenient_number_32(const json::Value& value) {
    QIRV_TRY(auto n, lenient_number(value));
    if (!n) return std::optional<std::int32_t>{};
    // Keep the low 32 bits, as the service's own clients do (2^32 + 200 is 200).
    return std::optional<std::int32_t>{static_cast<std::int32_t>(static_cast<std::uint32_t>(*n))};
}

// A nonzero number is true, but text must be one of the listed words: the number 2 gives true
// while the text "2" is an error.
Result<std::optional<bool>> lenient_bool(const json::Value& value) {
    switch (value.kind) {
        case Kind::null: return std::optional<bool>{};
        case Kind::boolean: return std::optional<bool>{value.boolean};
        case Kind::unsigned_int: return std::optional<bool>{value.unsigned_int != 0};
        case Kind::signed_int: return std::optional<bool>{value.signed_int != 0};
        case Kind::floating: return std::optional<bool>{value.floating != 0.0};
        case Kind::string: {
            auto trimmed = qirv::text::trim_white_space(value.string);
            if (trimmed.empty()) return std::optional<bool>{};
            // The error below quotes this lower-cased copy, so "Maybe" is reported as "maybe".
            std::string word(trimmed);
            for (char& c : word)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (word == "1" || word == "y" || word == "yes" || word == "true") return std::optional<bool>{true};
            if (word == "0" || word == "n" || word == "no" || word == "false") return std::optional<bool>{false};
            return err("expected a bool, got " + api::quoted(word));
        }
        case Kind::array:
        case Kind::object: return err("expected a bool, got " + compact_json(to_plain_json(value)));
    }
    return std::optional<bool>{};
}

}  // namespace qirv::api
