/*
 * Turns nodes of a parsed value tree into C++ scalars and enumeration indices, or into an error
 * text saying what was found and what was expected. Each reader tests the node's kind first and
 * then takes the one field that belongs to it. The two position helpers serve callers that add a
 * line and column, since the error texts carry none.
 */
#include "json/read.h"

#include <algorithm>
#include <limits>

namespace qirv::json {
namespace {

// serde's integer visitors: a number of the other sign or out of range is an
// invalid value, anything that is no integer an invalid type.
template <class T>
Read<T> read_integer(const Value& v, std::string_view name) {
    using L = std::numeric_limits<T>;
    switch (v.kind) {
    case Value::Kind::unsigned_int:
        // The maximum is never negative, so widening it is lossless: for u16, 65535 passes and
        // 65536 is an invalid value.
        if (v.unsigned_int <= static_cast<std::uint64_t>(L::max())) return static_cast<T>(v.unsigned_int);
        return Error{invalid_value(v, name)};
    case Value::Kind::signed_int:
        // Only the lower bound needs a test, as this kind holds negative numbers. For unsigned T
        // the branch is compiled out, so -1 is always refused.
        if constexpr (L::is_signed) {
            if (v.signed_int >= static_cast<std::int64_t>(L::min())) return static_cast<T>(v.signed_int);
        }
        return Error{invalid_value(v, name)};
    default:
        return Error{invalid_type(v, name)};
    }
}

}  // namespace

Position type_failure_position(const Value& v) {
    return v.kind == Value::Kind::array || v.kind == Value::Kind::object ? v.begin : v.end;
}

Position skip_white_space(std::string_view text, Position p) {
    // The offset of p: the start of its line, then its column.
    std::size_t i = 0;
    for (std::size_t line = 1; line < p.line && i < text.size(); ++i)
        if (text[i] == '\n') ++line;
    i = std::min(i + p.column, text.size());
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
        if (text[i] == '\n') {
            ++p.line;
            p.column = 0;
        } else {
            ++p.column;
        }
        ++i;
    }
    return p;
}

Read<std::string> read_string(const Value& v) {
    if (v.kind != Value::Kind::string) return Error{invalid_type(v, "a string")};
    return v.string;
}

Read<bool> read_bool(const Value& v) {
    if (v.kind != Value::Kind::boolean) return Error{invalid_type(v, "a boolean")};
    return v.boolean;
}

Read<std::uint16_t> read_u16(const Value& v) { return read_integer<std::uint16_t>(v, "u16"); }
Read<std::uint32_t> read_u32(const Value& v) { return read_integer<std::uint32_t>(v, "u32"); }
Read<std::uint64_t> read_u64(const Value& v) { return read_integer<std::uint64_t>(v, "u64"); }
Read<std::int32_t> read_i32(const Value& v) { return read_integer<std::int32_t>(v, "i32"); }
Read<std::int64_t> read_i64(const Value& v) { return read_integer<std::int64_t>(v, "i64"); }

Read<std::size_t> read_unit_variant(const Value& v, const std::vector<std::string_view>& names, Source source) {
    auto index_of = [&](const std::string& name) -> Read<std::size_t> {
        for (std::size_t k = 0; k < names.size(); ++k)
            if (names[k] == name) return k;
        return Error{unknown_variant(name, names)};
    };
    switch (v.kind) {
    case Value::Kind::string:
        return index_of(v.string);
    case Value::Kind::object: {
        // Repeated keys count separately here, so {"a":null,"a":null} is refused.
        if (v.members.size() != 1) return Error{invalid_value(v, "map with a single key")};
        const Member& m = v.members.front();
        QIRV_TRY(std::size_t k, index_of(m.key));
        const Value& unit = m.value;
        // {"a":{}} is therefore accepted from a text tree but refused from a value tree.
        bool is_unit = unit.is_null() ||
                       (source == Source::text && unit.kind == Value::Kind::object && unit.members.empty());
        if (!is_unit) return Error{invalid_type(unit, "unit")};
        return k;
    }
    default:
        return Error{invalid_type(v, "string or map")};
    }
}

}  // namespace qirv::json
