#pragma once
// Reading one record from a tree as serde's derived readers do: an object
// with its fields in any order, or an array of the field values in field
// order. Internal to the record readers of this module.

#include "json/read.h"
#include "json/value.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace qirv::vpn::detail {

// How an array with more elements than fields is refused. serde_json's value
// reader says "fewer elements in array"; the buffered reader of the pipe's
// configuration says "{N} elements in sequence".
enum class Surplus { fewer_elements_in_array, elements_in_sequence };

template <std::size_t N>
struct RecordShape {
    std::string_view name;                   // type name for the texts: "VpnStatus"
    std::array<std::string_view, N> fields;  // JSON keys in field order
    std::array<bool, N> required;            // an object must hold these
    std::size_t min_elements;                // an array must hold at least these
    Surplus surplus;
};

// `read_field(k, value)` converts field k into the caller's record and yields
// Read<void>. Fields that are not read keep the caller's defaults.
template <std::size_t N, class F>
json::Read<void> read_record(const json::Value& v, const RecordShape<N>& shape, json::Source source, F&& read_field) {
    if (v.kind == json::Value::Kind::object) {
        QIRV_TRY(auto seen, json::read_fields(v, shape.fields, source, read_field));
        for (std::size_t k = 0; k < N; ++k)
            if (shape.required[k] && !seen[k]) return Error{json::missing_field(shape.fields[k])};
        return ok();
    }
    if (v.kind == json::Value::Kind::array) {
        for (std::size_t k = 0; k < N; ++k) {
            if (k >= v.items.size()) {
                if (k < shape.min_elements)
                    return Error{json::invalid_length(k, "struct " + std::string(shape.name) + " with " +
                                                             std::to_string(N) + " elements")};
                break;
            }
            QIRV_TRY_VOID(read_field(k, v.items[k]));
        }
        if (v.items.size() > N) {
            std::string expected = shape.surplus == Surplus::fewer_elements_in_array
                                       ? std::string("fewer elements in array")
                                       : std::to_string(N) + " elements in sequence";
            return Error{json::invalid_length(v.items.size(), expected)};
        }
        return ok();
    }
    return Error{json::invalid_type(v, "struct " + std::string(shape.name))};
}

}  // namespace qirv::vpn::detail
