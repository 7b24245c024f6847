#pragma once
// Module json: the strict JSON reader (a value tree with positions, typed
// reading, failure texts) and writing through nlohmann::json. Only core, text
// and nlohmann; no I/O, runtime or OS calls.
//
// Our own JSON reading: a value tree that keeps what nlohmann::json does not:
// repeated keys in order, integers apart from floats, and the line and column
// of every value, so that typed readers can report failures in the exact
// texts callers show and log. Writing and store values use nlohmann::json.

#include "core/result.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qirv::json {

// Line counted from 1; column = bytes read on that line so far (0 before the
// first), so "at line 1 column 0" is the start of an empty text.
struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
    friend bool operator==(const Position&, const Position&) = default;
};

struct Member;

struct Value {
    enum class Kind { null, boolean, unsigned_int, signed_int, floating, string, array, object };

    Kind kind = Kind::null;
    bool boolean = false;
    std::uint64_t unsigned_int = 0;  // non-negative integers without fraction or exponent
    std::int64_t signed_int = 0;     // negative integers without fraction or exponent
    double floating = 0;             // everything else that is a number
    std::string string;              // decoded UTF-8
    std::vector<Value> items;        // array
    std::vector<Member> members;     // object: in text order, repeated keys kept

    Position begin;  // where the value's first byte was read
    Position end;    // just after its last byte

    bool is_null() const { return kind == Kind::null; }
    bool is_integer() const { return kind == Kind::unsigned_int || kind == Kind::signed_int; }
    bool is_number() const { return is_integer() || kind == Kind::floating; }
};

struct Member {
    std::string key;
    Position key_end;  // just after the key's closing quote
    Value value;
};

// A reading failure: its description and, when it was found while reading the
// text itself, the place where reading stopped.
struct Failure {
    std::string description;
    std::optional<Position> position;

    // "{description} at line {line} column {column}", or the description alone.
    std::string text() const;
    Error to_error() const { return Error{text()}; }
};

template <class T>
using Read = Result<T>;  // plain error text, for callers that need no position

struct ParseOptions {
    // Arrays and objects nested deeper than this are refused ("recursion limit exceeded").
    std::size_t max_depth = 128;
    // More values than this in the whole text are refused ("too many values"):
    // a value costs far more in the tree than its text, so texts from
    // untrusted peers are bounded by count as well as by size.
    std::size_t max_values = SIZE_MAX;
};

// Parses exactly one JSON value; only white space may follow it.
// Failure descriptions follow serde_json's wording ("EOF while parsing a value",
// "trailing characters", "expected `:`", "key must be a string", ...).
struct ParseResult;
ParseResult parse(std::string_view text, ParseOptions options = {});

struct ParseResult {
    std::optional<Value> value;
    Failure failure;  // set when value is empty
    explicit operator bool() const { return value.has_value(); }
};

// Descriptions used by every typed reader, in serde's words.

// What was found, as "unit value", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string unexpected(const Value& v);
std::string invalid_type(const Value& found, std::string_view expected);   // "invalid type: {}, expected {}"
std::string invalid_value(const Value& found, std::string_view expected);  // "invalid value: {}, expected {}"
std::string invalid_length(std::size_t len, std::string_view expected);    // "invalid length {}, expected {}"
std::string missing_field(std::string_view name);                          // "missing field `{}`"
std::string duplicate_field(std::string_view name);                        // "duplicate field `{}`"
// "unknown variant `x`, expected `a`", "... expected `a` or `b`", "... expected one of `a`, `b`, `c`",
// and "... there are no variants" for an empty list.
std::string unknown_variant(std::string_view name, const std::vector<std::string_view>& expected);

}  // namespace qirv::json
