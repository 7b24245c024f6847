#pragma once
// The little URL handling both transports share: splitting an absolute http(s)
// URL into what a connection needs, and resolving a redirect's Location
// against the URL that answered it (RFC 3986, section 5.2).

#include "core/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace qirv::http::detail {

struct UrlParts {
    std::string scheme;          // "http" or "https", lower-cased
    std::string host;            // IPv6 literals without their brackets
    std::uint16_t port = 0;      // the scheme's default when none is written
    std::string path_and_query;  // at least "/"; the fragment is dropped
};

// Absolute http or https URLs only; anything else: "invalid URL: {url}".
Result<UrlParts> split_url(std::string_view url);

// `reference` (absolute, network-path, absolute-path or relative) against `base`.
std::string resolve_reference(std::string_view base, std::string_view reference);

bool has_scheme(std::string_view url, std::string_view scheme);  // case-insensitive

}  // namespace qirv::http::detail
