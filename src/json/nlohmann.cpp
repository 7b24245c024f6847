/*
 * Copies a nlohmann::json tree node by node, recursively, into a Value tree, setting in each Value
 * its kind and the field that kind uses.
 */
#include "json/nlohmann.h"

#include <nlohmann/json.hpp>

namespace qirv::json {

Value from_nlohmann(const nlohmann::json& j) {
    using T = nlohmann::json::value_t;
    Value v;
    switch (j.type()) {
    case T::null:
    // A discarded value, which nlohmann uses for a failed parse, reads as null.
    case T::discarded:
        v.kind = Value::Kind::null;
        break;
    case T::boolean:
        v.kind = Value::Kind::boolean;
        v.boolean = j.get<bool>();
        break;
    case T::number_unsigned:
        v.kind = Value::Kind::unsigned_int;
        v.unsigned_int = j.get<std::uint64_t>();
        break;
    case T::number_integer: {
        auto n = j.get<std::int64_t>();
        // Zero and above become unsigned_int even when stored as signed, so 5 has the same kind
        // whichever way it arrived, and signed_int means negative.
        if (n < 0) {
            v.kind = Value::Kind::signed_int;
            v.signed_int = n;
        } else {
            v.kind = Value::Kind::unsigned_int;
            v.unsigned_int = static_cast<std::uint64_t>(n);
        }
        break;
    }
    case T::number_float:
        v.kind = Value::Kind::floating;
        v.floating = j.get<double>();
        break;
    case T::string:
        v.kind = Value::Kind::string;
        v.string = j.get_ref<const std::string&>();
        break;
    // Binary data has no JSON form; it becomes an array of integers from 0 to 255.
    case T::binary:
        v.kind = Value::Kind::array;
        for (auto byte : j.get_binary()) {
            Value item;
            item.kind = Value::Kind::unsigned_int;
            item.unsigned_int = byte;
            v.items.push_back(std::move(item));
        }
        break;
    case T::array:
        v.kind = Value::Kind::array;
        v.items.reserve(j.size());
        for (const auto& item : j) v.items.push_back(from_nlohmann(item));
        break;
    case T::object:
        v.kind = Value::Kind::object;
        v.members.reserve(j.size());
        // The empty second field stands for the key position, which does not exist here.
        for (const auto& [key, value] : j.items()) v.members.push_back(Member{key, {}, from_nlohmann(value)});
        break;
    }
    return v;
}

}  // namespace qirv::json
