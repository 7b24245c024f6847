#pragma once
// Build settings of the backend API client.
//
// The values below are PLACEHOLDERS under the product's own domains, so that a
// build without configuration is complete and points nowhere real. A release
// build supplies the service's values as CMake cache settings
// (QIRV_DEFAULT_API_BASE_URL, QIRV_MIRROR_API_BASE_URLS as a list of 19,
// QIRV_APPLICATION_ID, QIRV_API_REQUEST_TIMEOUT_SECS), which become these macros.
//
// Code never reads the constants directly: every operation takes an
// ApiSettings, so tests can point it at loopback servers and short limits.

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#ifndef QIRV_DEFAULT_API_BASE_URL
#define QIRV_DEFAULT_API_BASE_URL "https://api.qirv.app/"  // placeholder
#endif

#ifndef QIRV_MIRROR_API_BASE_URLS
// Placeholders, in the order in which their probes start.
#define QIRV_MIRROR_API_BASE_URLS                                                                    \
    "https://m1.qirv-mirror.net/", "https://m2.qirv-mirror.net/", "https://m3.qirv-mirror.net/",     \
        "https://m4.qirv-mirror.net/", "https://m5.qirv-mirror.net/", "https://m6.qirv-mirror.net/", \
        "https://m7.qirv-mirror.net/", "https://m8.qirv-mirror.net/", "https://m9.qirv-mirror.net/", \
        "https://m10.qirv-mirror.net/", "https://m11.qirv-mirror.net/",                              \
        "https://m12.qirv-mirror.net/", "https://m13.qirv-mirror.net/",                              \
        "https://m14.qirv-mirror.net/", "https://m15.qirv-mirror.net/",                              \
        "https://m16.qirv-mirror.net/", "https://m17.qirv-mirror.net/",                              \
        "https://m18.qirv-mirror.net/", "https://m19.qirv-mirror.net/"
#endif

#ifndef QIRV_API_REQUEST_TIMEOUT_SECS
#define QIRV_API_REQUEST_TIMEOUT_SECS 30
#endif

#ifndef QIRV_APPLICATION_ID
#define QIRV_APPLICATION_ID "qirvdesktopplaceholder0001"  // placeholder, 26 characters
#endif

namespace qirv::api {

// Base URLs are absolute https URLs ending in "/": request URLs are formed by
// plain concatenation.
inline constexpr std::string_view DEFAULT_API_BASE_URL = QIRV_DEFAULT_API_BASE_URL;
inline constexpr std::array<std::string_view, 19> MIRROR_API_BASE_URLS = {QIRV_MIRROR_API_BASE_URLS};
// The backend's identifier of this application, sent as "application_id".
inline constexpr std::string_view APPLICATION_ID = QIRV_APPLICATION_ID;

// Whole exchange of every API request: connection, request, reply head and body.
inline constexpr std::chrono::seconds API_REQUEST_TIMEOUT{QIRV_API_REQUEST_TIMEOUT_SECS};
static_assert(API_REQUEST_TIMEOUT.count() > 0, "the API request time-out must be positive");
// Until the reply head of a reachability probe: the base in use, then each mirror.
inline constexpr std::chrono::seconds BASE_PROBE_LIMIT{10};
inline constexpr std::chrono::seconds MIRROR_PROBE_LIMIT{3};

namespace detail {
constexpr bool is_base_url(std::string_view url) {
    return url.starts_with("https://") && url.size() > 9 && url.ends_with('/');
}
constexpr bool all_base_urls(const std::array<std::string_view, 19>& urls) {
    for (auto u : urls)
        if (!is_base_url(u)) return false;
    return true;
}
constexpr bool is_application_id(std::string_view id) {
    if (id.size() != 26) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}
}  // namespace detail

static_assert(detail::is_base_url(DEFAULT_API_BASE_URL), "the default base must be an https URL ending in /");
static_assert(detail::all_base_urls(MIRROR_API_BASE_URLS), "19 mirror bases, each an https URL ending in /");
static_assert(detail::is_application_id(APPLICATION_ID), "26 lower-case letters and digits");

// The settings as the operations take them.
struct ApiSettings {
    std::string default_base_url;
    std::vector<std::string> mirror_base_urls;
    std::string application_id;
    std::chrono::milliseconds request_timeout{API_REQUEST_TIMEOUT};
    std::chrono::milliseconds base_probe_limit{BASE_PROBE_LIMIT};
    std::chrono::milliseconds mirror_probe_limit{MIRROR_PROBE_LIMIT};

    // The compiled-in values.
    static ApiSettings built_in() {
        return ApiSettings{
            .default_base_url = std::string(DEFAULT_API_BASE_URL),
            .mirror_base_urls = {MIRROR_API_BASE_URLS.begin(), MIRROR_API_BASE_URLS.end()},
            .application_id = std::string(APPLICATION_ID),
        };
    }
};

}  // namespace qirv::api
