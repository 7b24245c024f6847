#pragma once
// The backend API's endpoints: the path under "{base}v1/app/" and the label
// that names the request in log records and error texts.

#include <string_view>

namespace qirv::api {

// Every request path but the reachability probe's starts here.
inline constexpr std::string_view API_PATH_PREFIX = "v1/app/";
// The reachability probe, directly under the base (GET).
inline constexpr std::string_view PING_PATH = "ping.php";

struct Endpoint {
    std::string_view path;
    std::string_view label;
};

namespace endpoints {
// Replies read as SignUpResponse.
inline constexpr Endpoint login{"login", "login"};
inline constexpr Endpoint google_login{"login", "google-login"};
inline constexpr Endpoint sign_up{"sign-up", "sign-up"};
inline constexpr Endpoint reset_password{"reset-password", "reset-password"};
// Replies read as CommonApiResponse.
inline constexpr Endpoint token_verification{"token-verification", "token-verification"};
inline constexpr Endpoint resend_sign_up_code{"resend-email-verification", "resend-otp"};
inline constexpr Endpoint resend_reset_code{"reset-password-token-request", "resend-otp"};
inline constexpr Endpoint forgot_password{"reset-password-token-request", "forgot-password"};
// Replies read as WgConfigResponse; sent with a "nocache" query.
inline constexpr Endpoint openvpn_profile{"openvpn-user-con-download", "openvpn-user-con-download"};
inline constexpr Endpoint wireguard_profile{"wireguard-user-con-download", "wireguard-user-con-download"};
inline constexpr Endpoint shadowsocks_profile{"shadowsocks-user-con-download", "shadowsocks-user-con-download"};
}  // namespace endpoints

}  // namespace qirv::api
