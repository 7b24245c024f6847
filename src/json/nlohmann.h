#pragma once
// Values that arrive as nlohmann::json (the store's object, command
// arguments) become a json::Value, so that one typed reader serves both them
// and the texts read by parse(). Such a value has no positions and no
// repeated keys: the last occurrence of a key already won when it was parsed.

#include "json/value.h"

#include <nlohmann/json_fwd.hpp>

namespace qirv::json {

Value from_nlohmann(const nlohmann::json& j);

}  // namespace qirv::json
