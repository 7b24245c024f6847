/*
 * Looks up an environment variable and returns a copy, or none when it is unset or not UTF-8.
 */
#include "platform/env.h"

#include "text/utf8.h"

#include <cstdlib>

namespace qirv::platform {

std::optional<std::string> env_unicode(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string value(v);
    if (!text::is_valid_utf8(value)) return std::nullopt;
    return value;
}

}  // namespace qirv::platform
