#pragma once
// Environment variables as text.

#include <optional>
#include <string>

namespace qirv::platform {

// The variable's value as UTF-8 when it is set and its value is valid
// Unicode (Linux: valid UTF-8 bytes; Windows: valid UTF-16); none when it is
// unset or not valid Unicode. An empty value is a value.
std::optional<std::string> env_unicode(const char* name);

}  // namespace qirv::platform
