#pragma once
// Build settings of the Google sign-in.
//
// The endpoints and the issuer default to Google's own public values. The
// client identifier is a PLACEHOLDER of the right form and the client secret
// is empty, so a build without configuration is complete but cannot finish a
// sign-in. A release build supplies the OAuth client of an installed
// application registered with Google as CMake cache settings
// (QIRV_GOOGLE_CLIENT_ID, QIRV_GOOGLE_CLIENT_SECRET; QIRV_GOOGLE_AUTH_URL,
// QIRV_GOOGLE_TOKEN_URL and QIRV_GOOGLE_ISSUER only to change the provider's
// values), which become these macros.
//
// Code never reads the constants directly: the flow takes a GoogleSettings,
// so tests can point it at loopback servers and short limits. The secret is
// sent to the token endpoint only and never written to a log.

#include <chrono>
#include <string>
#include <string_view>

#ifndef QIRV_GOOGLE_AUTH_URL
#define QIRV_GOOGLE_AUTH_URL "https://accounts.google.com/o/oauth2/v2/auth"
#endif

#ifndef QIRV_GOOGLE_TOKEN_URL
#define QIRV_GOOGLE_TOKEN_URL "https://oauth2.googleapis.com/token"
#endif

#ifndef QIRV_GOOGLE_ISSUER
#define QIRV_GOOGLE_ISSUER "https://accounts.google.com"
#endif

#ifndef QIRV_GOOGLE_CLIENT_ID
#define QIRV_GOOGLE_CLIENT_ID "000000000000-qirvdesktopplaceholder0000000000.apps.googleusercontent.com"  // placeholder
#endif

#ifndef QIRV_GOOGLE_CLIENT_SECRET
#define QIRV_GOOGLE_CLIENT_SECRET ""  // placeholder: none
#endif

namespace qirv::google_oauth {

inline constexpr std::string_view GOOGLE_AUTH_URL = QIRV_GOOGLE_AUTH_URL;
inline constexpr std::string_view GOOGLE_TOKEN_URL = QIRV_GOOGLE_TOKEN_URL;
// The "iss" an ID token from the token endpoint must carry.
inline constexpr std::string_view GOOGLE_ISSUER = QIRV_GOOGLE_ISSUER;
inline constexpr std::string_view GOOGLE_CLIENT_ID = QIRV_GOOGLE_CLIENT_ID;
inline constexpr std::string_view GOOGLE_CLIENT_SECRET = QIRV_GOOGLE_CLIENT_SECRET;

// The browser flow and its token exchange together, before the sign-in gives up.
inline constexpr std::chrono::seconds SIGN_IN_LIMIT{300};
// Whole exchange with the token endpoint.
inline constexpr std::chrono::seconds TOKEN_REQUEST_TIMEOUT{30};

namespace detail {
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_lower_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z'); }
constexpr bool is_base64url(char c) {
    return is_lower_alnum(c) || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}
// https, then a host, then exactly `path` and nothing after it.
constexpr bool is_https_url_with_path(std::string_view url, std::string_view path) {
    if (!url.starts_with("https://") || !url.ends_with(path)) return false;
    std::string_view host = url.substr(8, url.size() - 8 - path.size());
    return !host.empty() && host.find_first_of("/?#") == std::string_view::npos;
}
// Twelve digits, "-", 32 lower-case letters and digits, the provider's suffix.
constexpr bool is_client_id(std::string_view id) {
    constexpr std::string_view suffix = ".apps.googleusercontent.com";
    if (id.size() != 72 || !id.ends_with(suffix) || id[12] != '-') return false;
    for (std::size_t i = 0; i < 12; ++i)
        if (!is_digit(id[i])) return false;
    for (std::size_t i = 13; i < 45; ++i)
        if (!is_lower_alnum(id[i])) return false;
    return true;
}
// None, or 35 characters of the URL-safe base64 alphabet (the provider's
// 7-character prefix included).
constexpr bool is_client_secret(std::string_view secret) {
    if (secret.empty()) return true;
    if (secret.size() != 35) return false;
    for (char c : secret)
        if (!is_base64url(c)) return false;
    return true;
}
}  // namespace detail

static_assert(detail::is_https_url_with_path(GOOGLE_AUTH_URL, "/o/oauth2/v2/auth"),
              "the authorisation endpoint is an https URL whose path is /o/oauth2/v2/auth, without query");
static_assert(detail::is_https_url_with_path(GOOGLE_TOKEN_URL, "/token"),
              "the token endpoint is an https URL whose path is /token");
static_assert(GOOGLE_ISSUER.starts_with("https://"), "the issuer is an https URL");
static_assert(detail::is_client_id(GOOGLE_CLIENT_ID),
              "the client identifier: 12 digits, -, 32 lower-case letters and digits, .apps.googleusercontent.com");
static_assert(detail::is_client_secret(GOOGLE_CLIENT_SECRET),
              "the client secret: empty, or 35 characters of the URL-safe base64 alphabet");

// The settings as the flow takes them.
struct GoogleSettings {
    std::string auth_url;
    std::string token_url;
    std::string client_id;
    std::string client_secret;
    std::string issuer;
    std::chrono::milliseconds sign_in_limit{SIGN_IN_LIMIT};
    std::chrono::milliseconds token_request_timeout{TOKEN_REQUEST_TIMEOUT};

    // The compiled-in values.
    static GoogleSettings built_in() {
        return GoogleSettings{
            .auth_url = std::string(GOOGLE_AUTH_URL),
            .token_url = std::string(GOOGLE_TOKEN_URL),
            .client_id = std::string(GOOGLE_CLIENT_ID),
            .client_secret = std::string(GOOGLE_CLIENT_SECRET),
            .issuer = std::string(GOOGLE_ISSUER),
        };
    }
};

}  // namespace qirv::google_oauth
