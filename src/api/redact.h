#pragma once

#include <string>
#include <string_view>

namespace qirv::api {

// The password keys whose string values never reach a log record or an error
// text, in the order they are tried.
inline constexpr std::string_view SENSITIVE_KEYS[] = {"user_password", "password", "store_password"};

// The text with the string value of every sensitive key, at any depth,
// replaced by "[redacted]": `"password" : "x"` becomes `"password":"[redacted]"`.
// Works on any text, JSON or not: non-string values and a string that is never
// closed stay as they are.
std::string redact_sensitive_json(std::string_view text);

}  // namespace qirv::api
