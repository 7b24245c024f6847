#pragma once
// The account commands: sign-in and sign-out, the stored account, the secure
// store, the API base, sign-up and one-time codes, password reset, and the
// public IP lookup.

#include "app/account_view.h"
#include "app/vpn_commands.h"

#include <asio/awaitable.hpp>

#include <string>

namespace qirv::app {

// Store keys of the sign-in state and the pending sign-up.
inline constexpr std::string_view USER_NAME_KEY = "logged_user_name";
inline constexpr std::string_view USER_PASSWORD_KEY = "logged_user_password";
inline constexpr std::string_view ACCESS_TOKEN_KEY = "key-access-token";
inline constexpr std::string_view LOGIN_RESPONSE_KEY = "login_response";
inline constexpr std::string_view PENDING_USERNAME_KEY = "pending_username";
inline constexpr std::string_view PENDING_PASSWORD_KEY = "pending_password";

// The fixed device texts of the sign-up body: the service expects them.
nlohmann::json sign_up_body(const api::ApiSettings& settings, const std::string& username,
                            const std::string& password, const std::string& device_id);
nlohmann::json token_verification_body(const api::ApiSettings& settings, const std::string& username,
                                       const std::string& token);
nlohmann::json resend_code_body(const api::ApiSettings& settings, const std::string& username,
                                const std::string& password);
nlohmann::json forgot_password_body(const api::ApiSettings& settings, const std::string& username);
nlohmann::json reset_password_body(const std::string& username, const std::string& password);

asio::awaitable<CommandReply> login(Ctx ctx, std::string username, std::string password);
asio::awaitable<CommandReply> sync_account(Ctx ctx);
asio::awaitable<CommandReply> get_login_data(Ctx ctx);
asio::awaitable<CommandReply> check_auth(Ctx ctx);
asio::awaitable<CommandReply> logout(Ctx ctx);
// Sign-in with a Google account: the browser flow under its time limit, then
// the service's sign-in with the address Google confirmed; stores the
// sign-in state as `login` does.
asio::awaitable<Result<LoginData>> google_sign_in(Ctx ctx);
asio::awaitable<CommandReply> google_login(Ctx ctx);

asio::awaitable<CommandReply> is_first_run(Ctx ctx);
asio::awaitable<CommandReply> secure_store_status(Ctx ctx);
asio::awaitable<CommandReply> accept_file_fallback(Ctx ctx);
asio::awaitable<CommandReply> resolve_base_url(Ctx ctx);

asio::awaitable<CommandReply> sign_up(Ctx ctx, std::string username, std::string password,
                                      std::string confirm_password);
asio::awaitable<CommandReply> verify_otp(Ctx ctx, std::string username, std::string token, std::string otp_context);
asio::awaitable<CommandReply> resend_otp(Ctx ctx, std::string username, std::string otp_context);
asio::awaitable<CommandReply> forgot_password(Ctx ctx, std::string username);
asio::awaitable<CommandReply> reset_password(Ctx ctx, std::string username, std::string password,
                                             std::string confirm_password);

asio::awaitable<CommandReply> get_public_ip(Ctx ctx);

// The icon of a program or file as a PNG data URL.
asio::awaitable<CommandReply> app_icon(Ctx ctx, std::string path, std::int32_t size);

}  // namespace qirv::app
