/*
 * Builds the JSON bodies for signing in and for fetching connection profiles, and posts them to
 * the service. Password and Google sign-in share one body and one reply path, and differ in a few
 * fields and the endpoint. The three profile downloads all go through download_connection_profile,
 * which posts the request and has the reply read as a WgConfigResponse, whatever the protocol. The
 * coroutines take their arguments by value, since they may still be suspended when the caller's
 * own variables are gone. They hold no state between calls.
 */
#include "api/account_requests.h"

#include "api/request.h"

namespace qirv::api {

// Apart from the settings, credentials and device id, the content is constant, so each
// installation describes the same kind of device. Types matter here: flags go out as strings such
// as "NO" and "false", while application_version_code is a number.
nlohmann::json sign_in_body(const ApiSettings& settings, const std::string& username, const std::string& password,
                            const std::string& device_id) {
    // nlohmann::json turns a list of pairs that each start with a string into an object. The
    // device id is sent under two keys, and vpnAppVersion joins version and code: 1.2.3 with code
    // 45 would read "1.2.3 (45)".
    return {
        {"allow_direct_signup", "NO"},
        {"application_id", settings.application_id},
        {"application_version", std::string(SERVICE_APP_VERSION)},
        {"application_version_code", SERVICE_APP_VERSION_CODE},
        {"brand", "Microsoft"},
        {"device_id", device_id},
        {"device_type", "3"},
        {"isRooted", "false"},  // a string, as the service expects
        {"is_google_request", "NO"},
        {"last_login_ip", ""},
        {"model", "Windows PC"},
        {"onesignal_push_subscription_id", device_id},
        {"osName", "Windows"},
        {"osPlatform", "x86_64"},
        {"osVersion", "Desktop"},
        {"password", password},
        {"return_server_configuration", "NO"},
        {"username", username},
        {"vpnAppVersion", std::string(SERVICE_APP_VERSION) + " (" + std::to_string(SERVICE_APP_VERSION_CODE) + ")"},
    };
}

asio::awaitable<Result<SignUpResponse>> post_login(ApiContext context, std::string base, std::string username,
                                                   std::string password, std::string device_id) {
    // Built in a statement of its own, because the next one moves context away and the order in
    // which call arguments are evaluated isn't fixed.
    auto body = sign_in_body(context.settings, username, password, device_id);
    co_return co_await post_for_sign_up_reply(std::move(context), std::move(base), endpoints::login, std::move(body));
}

// The login token travels in the password field. The rest is the ordinary sign-in body, so a field
// added there reaches Google sign-in too.
nlohmann::json google_sign_in_body(const ApiSettings& settings, const std::string& email,
                                   const std::string& login_token, const std::string& device_id) {
    nlohmann::json body = sign_in_body(settings, email, login_token, device_id);
    // Both keys already exist with "NO"; assigning replaces the value and adds no second entry.
    body["is_google_request"] = "YES";
    body["allow_direct_signup"] = "YES";
    return body;
}

// Same steps as post_login, with the Google body and endpoint; the reply is read the same way.
asio::awaitable<Result<SignUpResponse>> post_google_login(ApiContext context, std::string base, std::string email,
                                                          std::string login_token, std::string device_id) {
    auto body = google_sign_in_body(context.settings, email, login_token, device_id);
    co_return co_await post_for_sign_up_reply(std::move(context), std::move(base), endpoints::google_login,
                                              std::move(body));
}

// The ids and the connection type go out as JSON numbers, not strings, unlike most sign-in fields.
nlohmann::json profile_download_body(const std::string& username, const std::string& password,
                                     std::int64_t vpn_server_id, std::int64_t ip_id, std::int32_t connection_type) {
    return {
        {"connection_type", connection_type},
        {"ipId", ip_id},
        {"password", password},
        {"username", username},
        {"vpnServerId", vpn_server_id},
    };
}

// The shared path of the three downloads below; endpoint supplies the URL path and the label
// handed on with the reply. The path must not have a query of its own, as one is appended here: at
// clock value 1700000000000 it ends in "?nocache=1700000000000".
asio::awaitable<Result<WgConfigResponse>> download_connection_profile(ApiContext context, std::string base,
                                                                      std::string username, std::string password,
                                                                      Endpoint endpoint, std::int64_t vpn_server_id,
                                                                      std::int64_t ip_id,
                                                                      std::int32_t connection_type) {
    auto body = profile_download_body(username, password, vpn_server_id, ip_id, connection_type);
    // A unique URL, so no cache on the way answers with an old profile.
    std::string path = std::string(endpoint.path) + "?nocache=" + std::to_string(context.now_millis());
    // The clock was read above because context is given away here.
    auto reply = co_await post_api_json(std::move(context), std::move(base), std::move(path), std::move(body));
    // A failed request passes its error on unchanged, and no reply is parsed.
    if (!reply) co_return std::move(reply).error();
    co_return read_wg_config_reply(*reply, endpoint.label);
}

// Not a coroutine itself: it returns the inner awaitable, so nothing is sent until the caller
// awaits it. The arguments are moved into the inner coroutine and don't depend on this call's
// lifetime.
asio::awaitable<Result<WgConfigResponse>> download_openvpn_profile(ApiContext context, std::string base,
                                                                   std::string username, std::string password,
                                                                   std::int64_t vpn_server_id, std::int64_t ip_id,
                                                                   std::int32_t connection_type) {
    return download_connection_profile(std::move(context), std::move(base), std::move(username), std::move(password),
                                       endpoints::openvpn_profile, vpn_server_id, ip_id, connection_type);
}

// Differs from the OpenVPN download in the endpoint alone.
asio::awaitable<Result<WgConfigResponse>> download_wireguard_profile(ApiContext context, std::string base,
                                                                     std::string username, std::string password,
                                                                     std::int64_t vpn_server_id, std::int64_t ip_id,
                                                                     std::int32_t connection_type) {
    return download_connection_profile(std::move(context), std::move(base), std::move(username), std::move(password),
                                       endpoints::wireguard_profile, vpn_server_id, ip_id, connection_type);
}

// The reply is read as a WgConfigResponse here as well, although the profile is for Shadowsocks.
asio::awaitable<Result<WgConfigResponse>> download_shadowsocks_profile(ApiContext context, std::string base,
                                                                       std::string username, std::string password,
                                                                       std::int64_t vpn_server_id,
                                                                       std::int64_t ip_id,
                                                                       std::int32_t connection_type) {
    return download_connection_profile(std::move(context), std::move(base), std::move(username), std::move(password),
                                       endpoints::shadowsocks_profile, vpn_server_id, ip_id, connection_type);
}

// Chooses the download for a server's numeric type: 1 and 6 give OpenVPN, 4 gives Shadowsocks.
// Type 2 has no profile endpoint, so callers have to handle the empty result before starting a
// download.
std::optional<Endpoint> profile_endpoint_for_vpn_type(int vpn_type) {
    switch (vpn_type) {
        case 1:
        case 6: return endpoints::openvpn_profile;
        case 2: return std::nullopt;
        case 4: return endpoints::shadowsocks_profile;
        // All other numbers, such as 0, 3 or 99, count as WireGuard, so a new type that needs
        // another endpoint has to get its own case.
        default: return endpoints::wireguard_profile;
    }
}

}  // namespace qirv::api
