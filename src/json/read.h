#pragma once
// Typed reading of a value tree in the manner of serde's derived readers:
// the same acceptance rules and the same failure descriptions (without
// position; callers that report one take it from the tree).

#include "json/value.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qirv::json {

// Where a tree came from. Text trees (parse) may hold a key twice and a unit
// value may be written as {} there; value trees (from_nlohmann) hold each key
// once and only null stands for a unit value.
enum class Source { text, value };

// The value type of a Read<T>.
template <class R>
using read_value_t = std::remove_cvref_t<decltype(std::declval<R>().value())>;

// Where serde_json stood when a typed reader refused this value, for callers
// that report positions as reading a text directly would: after a scalar (it
// was read whole) and before an array or object (only its first byte was
// peeked). A record that fails after its last member (a missing field, too few
// elements) stands at the record's end; a repeated key after its key_end and
// the white space that follows it (serde_json reads on to the ':' first).
Position type_failure_position(const Value& v);

// Just after the JSON white space that follows `p` in `text`: where a reader
// of the text stands after it has stepped over that space (a repeated key is
// refused there).
Position skip_white_space(std::string_view text, Position p);

Read<std::string> read_string(const Value& v);  // expected "a string"
Read<bool> read_bool(const Value& v);           // expected "a boolean"
// Integers in range; out of range is an invalid value, a float or any other
// kind an invalid type (expected "u16", "u64", ...).
Read<std::uint16_t> read_u16(const Value& v);
Read<std::uint32_t> read_u32(const Value& v);
Read<std::uint64_t> read_u64(const Value& v);
Read<std::int32_t> read_i32(const Value& v);
Read<std::int64_t> read_i64(const Value& v);

// null gives none; anything else goes through `read_inner`.
template <class F>
auto read_option(const Value& v, F&& read_inner) -> Read<std::optional<read_value_t<decltype(read_inner(v))>>> {
    using T = read_value_t<decltype(read_inner(v))>;
    if (v.is_null()) return std::optional<T>{};
    auto r = read_inner(v);
    if (!r) return std::move(r).error();
    return std::optional<T>{std::move(r).value()};
}

// An array read element by element; the first failing element fails it all.
template <class F>
auto read_seq(const Value& v, F&& read_item) -> Read<std::vector<read_value_t<decltype(read_item(v))>>> {
    using T = read_value_t<decltype(read_item(v))>;
    if (v.kind != Value::Kind::array) return Error{invalid_type(v, "a sequence")};
    std::vector<T> out;
    out.reserve(v.items.size());
    for (const Value& item : v.items) {
        auto r = read_item(item);
        if (!r) return std::move(r).error();
        out.push_back(std::move(r).value());
    }
    return out;
}

// An enumeration of unit variants: its name as a string, or an object with
// that name as its single key and a unit value. Yields the index in `names`.
Read<std::size_t> read_unit_variant(const Value& v, const std::vector<std::string_view>& names, Source source);

// The members of a struct object in text order: keys that name no field are
// skipped unread; a field met again is refused ("duplicate field") in a text
// tree and read again in a value tree. `read_field(index, value)` reads one
// field and yields Read<void>; its first failure ends the walk. Yields which
// fields were present.
template <std::size_t N, class F>
Read<std::array<bool, N>> read_fields(const Value& object, const std::array<std::string_view, N>& fields, Source source,
                                      F&& read_field) {
    std::array<bool, N> seen{};
    for (const Member& m : object.members) {
        std::size_t k = 0;
        while (k < N && fields[k] != m.key) ++k;
        if (k == N) continue;
        if (seen[k] && source == Source::text) return Error{duplicate_field(fields[k])};
        seen[k] = true;
        Read<void> r = read_field(k, m.value);
        if (!r) return std::move(r).error();
    }
    return seen;
}

}  // namespace qirv::json
