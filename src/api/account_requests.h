#pragma once
// The e-mail sign-in request and the tunnel profile downloads. Both return the
// reply envelope as it came; acting on its `code` is the caller's step.

#include "api/context.h"
#include "api/endpoints.h"
#include "api/records.h"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace qirv::api {

// The application's version as the service knows it, independent of the
// version of the program files.
inline constexpr std::string_view SERVICE_APP_VERSION = "1.1.1";
inline constexpr int SERVICE_APP_VERSION_CODE = 6;

// The 19 entries of the sign-in body.
nlohmann::json sign_in_body(const ApiSettings& settings, const std::string& username, const std::string& password,
                            const std::string& device_id);

// POST "{base}v1/app/login", read as SignUpResponse with the label "login".
asio::awaitable<Result<SignUpResponse>> post_login(ApiContext context, std::string base, std::string username,
                                                   std::string password, std::string device_id);

// The sign-in body of a Google sign-in: the e-mail address Google confirmed,
// the one-time login token as the password, and the two Google switches on.
nlohmann::json google_sign_in_body(const ApiSettings& settings, const std::string& email,
                                   const std::string& login_token, const std::string& device_id);

// POST "{base}v1/app/login" with that body, read as SignUpResponse with the
// label "google-login".
asio::awaitable<Result<SignUpResponse>> post_google_login(ApiContext context, std::string base, std::string email,
                                                          std::string login_token, std::string device_id);

// `connection_type` 1 before a connect, 0 for the notice after a disconnect.
nlohmann::json profile_download_body(const std::string& username, const std::string& password,
                                     std::int64_t vpn_server_id, std::int64_t ip_id, std::int32_t connection_type);

// POST "{base}v1/app/{endpoint}?nocache={ms}", read as WgConfigResponse with
// the endpoint path as the label. `data` is the encrypted profile.
asio::awaitable<Result<WgConfigResponse>> download_connection_profile(ApiContext context, std::string base,
                                                                      std::string username, std::string password,
                                                                      Endpoint endpoint, std::int64_t vpn_server_id,
                                                                      std::int64_t ip_id,
                                                                      std::int32_t connection_type);

asio::awaitable<Result<WgConfigResponse>> download_openvpn_profile(ApiContext context, std::string base,
                                                                   std::string username, std::string password,
                                                                   std::int64_t vpn_server_id, std::int64_t ip_id,
                                                                   std::int32_t connection_type);
asio::awaitable<Result<WgConfigResponse>> download_wireguard_profile(ApiContext context, std::string base,
                                                                     std::string username, std::string password,
                                                                     std::int64_t vpn_server_id, std::int64_t ip_id,
                                                                     std::int32_t connection_type);
asio::awaitable<Result<WgConfigResponse>> download_shadowsocks_profile(ApiContext context, std::string base,
                                                                       std::string username, std::string password,
                                                                       std::int64_t vpn_server_id,
                                                                       std::int64_t ip_id,
                                                                       std::int32_t connection_type);

// The download endpoint of a VPN type code: OpenVPN for 1 and 6, Shadowsocks
// for 4, none for OpenConnect (2, which downloads nothing), WireGuard otherwise.
std::optional<Endpoint> profile_endpoint_for_vpn_type(int vpn_type);

}  // namespace qirv::api
