#pragma once
// Build settings of the front-end commands.
//
// PUBLIC_IP_SERVICE_URLS: the two plain-text IP echo services that
// get_public_ip asks in turn, each an https URL of scheme and host only. The
// values below are PLACEHOLDERS under the product's own domain, so that a
// build without configuration is complete and reaches no real service; a
// release build sets QIRV_PUBLIC_IP_SERVICE_URLS (a CMake list of two).

#include <array>
#include <chrono>
#include <string_view>

#ifndef QIRV_PUBLIC_IP_SERVICE_URLS
#define QIRV_PUBLIC_IP_SERVICE_URLS "https://ip1.qirv.app", "https://ip2.qirv.app"  // placeholders
#endif

namespace qirv::app {

inline constexpr std::array<std::string_view, 2> PUBLIC_IP_SERVICE_URLS = {QIRV_PUBLIC_IP_SERVICE_URLS};
// Whole exchange with one echo service.
inline constexpr std::chrono::seconds PUBLIC_IP_TIMEOUT{5};

namespace detail {
constexpr bool is_service_url(std::string_view url) {
    if (!url.starts_with("https://") || url.size() == 8) return false;
    return url.substr(8).find_first_of("/?#") == std::string_view::npos;
}
}  // namespace detail

static_assert(detail::is_service_url(PUBLIC_IP_SERVICE_URLS[0]) && detail::is_service_url(PUBLIC_IP_SERVICE_URLS[1]),
              "each public IP service is an https URL of scheme and host only");

}  // namespace qirv::app
