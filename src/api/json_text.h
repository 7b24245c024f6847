#pragma once
// Compact JSON text of plain JSON values, as the API stores and quotes them:
// no white space, object keys in ascending byte order, floats in their
// shortest round-trip form (1.5, 100.0, 1e30, 1e-7).

#include "json/value.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace qirv::api {

// A JSON string: the quotation mark, the backslash and control characters
// escaped, every other character written as it is.
void append_json_string(std::string& out, std::string_view text);

void append_compact_json(std::string& out, const nlohmann::json& value);
std::string compact_json(const nlohmann::json& value);

// The tree as a plain JSON value: object keys sorted, a repeated key keeps its
// last value.
nlohmann::json to_plain_json(const json::Value& value);

}  // namespace qirv::api
