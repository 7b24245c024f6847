/*
 * Turns JSON trees into compact text and converts the parser's own tree into a plain JSON value.
 * The writer walks a value recursively and appends to one output string, passing strings to the
 * shared JSON writer and floats to a formatter of its own, so text already in that string stays in
 * place. The conversion recurses in the same way but builds new values, and neither direction
 * keeps state between calls.
 */
#include "api/json_text.h"

#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace qirv::api {

void append_json_string(std::string& out, std::string_view text) { json::append_string(out, text); }

namespace {

// Shortest round-trip digits laid out as the service's own writer does:
// plain decimals from 1e-5 up to 1e16, always with a fraction part, and
// exponents without "+" or leading zeros beyond that.
void append_float(std::string& out, double v) {
    if (!std::isfinite(v)) {  // JSON has no such numbers; a plain value never holds one
        out.append("null");
        return;
    }
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));  // "-1.2345e+02"
    bool negative = false;
    if (sci.front() == '-') {
        negative = true;
        sci.remove_prefix(1);
    }
    auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits.push_back(c);
    // atoi takes the signed, padded exponent as it stands: "+02" gives 2 and "-07" gives -7.
    int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    const int length = static_cast<int>(digits.size());
    // For 1.5 the digits are 15, k is -1 and kk is 1, which splits them into "1." and "5". For
    // 100.0 the digit is 1, k is 2 and kk is 3, so two zeros and ".0" follow.
    const int k = exp10 - (length - 1);  // value = digits * 10^k
    const int kk = length + k;           // place of the decimal point
    if (negative) out.push_back('-');
    // Zero has no leading digit to place, so it is set apart; the sign is already written, and
    // -0.0 keeps it.
    if (v == 0) {
        out.append("0.0");
    } else if (0 <= k && kk <= 16) {
        out.append(digits).append(static_cast<std::size_t>(k), '0').append(".0");
    } else if (0 < kk && kk <= 16) {
        out.append(digits, 0, static_cast<std::size_t>(kk)).push_back('.');
        out.append(digits, static_cast<std::size_t>(kk));
    } else if (-5 < kk && kk <= 0) {
        // 0.00001 has kk = -4 and gets four zeros after the point; 1e-7 has kk = -6 and takes the
        // exponent form below.
        out.append("0.").append(static_cast<std::size_t>(-kk), '0').append(digits);
    } else {
        out.push_back(digits[0]);
        if (length > 1) out.append(".").append(digits, 1);
        out.push_back('e');
        out.append(std::to_string(kk - 1));
    }
}

}  // namespace

void append_compact_json(std::string& out, const nlohmann::json& value) {
    using T = nlohmann::json::value_t;
    switch (value.type()) {
        case T::null:
        case T::discarded: out.append("null"); break;
        case T::boolean: out.append(value.get<bool>() ? "true" : "false"); break;
        case T::number_integer: out.append(std::to_string(value.get<std::int64_t>())); break;
        case T::number_unsigned: out.append(std::to_string(value.get<std::uint64_t>())); break;
        case T::number_float: append_float(out, value.get<double>()); break;
        case T::string: append_json_string(out, value.get_ref<const std::string&>()); break;
        case T::binary: out.append("null"); break;
        case T::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : value) {
                if (!first) out.push_back(',');
                first = false;
                append_compact_json(out, item);
            }
            out.push_back(']');
            break;
        }
        case T::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [k, v] : value.items()) {  // std::map: ascending bytes
                if (!first) out.push_back(',');
                first = false;
                append_json_string(out, k);
                out.push_back(':');
                append_compact_json(out, v);
            }
            out.push_back('}');
            break;
        }
    }
}

std::string compact_json(const nlohmann::json& value) {
    std::string out;
    append_compact_json(out, value);
    return out;
}

nlohmann::json to_plain_json(const json::Value& value) {
    using K = json::Value::Kind;
    switch (value.kind) {
        case K::null: return nullptr;
        case K::boolean: return value.boolean;
        case K::unsigned_int: return value.unsigned_int;
        case K::signed_int: return value.signed_int;
        case K::floating: return value.floating;
        case K::string: return value.string;
        case K::array: {
            // Starting from an explicit array keeps an empty list as []; a default value would
            // come out as null.
            auto a = nlohmann::json::array();
            for (const auto& item : value.items) a.push_back(to_plain_json(item));
            return a;
        }
        case K::object: {
            auto o = nlohmann::json::object();
            // Assignment through the key overwrites, which is what lets a later duplicate win; an
            // insert would keep the first.
            for (const auto& m : value.members) o[m.key] = to_plain_json(m.value);
            return o;
        }
    }
    return nullptr;
}

}  // namespace qirv::api
