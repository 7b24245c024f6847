/*
 * Carries out the account commands by joining the service's requests with the local store. A
 * typical command reads the base URL and device id, builds a JSON body, awaits one request, and
 * turns the outcome into a JSON text or an error. The sign-ins by password and by Google end in
 * `keep_sign_in`, which writes credentials, marker and account together; `sync_account`,
 * `get_login_data` and `check_auth` later work from that stored state. Sign-up spans several
 * commands: `sign_up` leaves a pending name and password in the store, which `resend_otp` and
 * `verify_otp` pick up.
 */
#include "app/account_commands.h"

#include "api/account_requests.h"
#include "api/base_url.h"
#include "api/request.h"
#include "api/text_util.h"
#include "google_oauth/oauth.h"
#include "json/writer.h"
#include "app/account_view.h"
#include "runtime/blocking.h"
#include "store/device_id.h"
#include "text/base64.h"
#include "text/utf8.h"

namespace qirv::app {
namespace {

constexpr std::string_view NOT_LOGGED_IN = "Not logged in";
constexpr std::string_view NULL_REPLY = "null";

std::string key(std::string_view k) { return std::string(k); }

std::string json_string(std::string_view text) {
    std::string out;
    json::append_string(out, text);
    return out;
}

std::string json_bool(bool b) { return b ? "true" : "false"; }

// Reads the base through the store at each call instead of caching it. `verify_otp` reuses one
// result for its two requests, so both go to the same base.
std::string base_url(const AppContext& ctx) {
    auto stored = api::local_base_url_store(ctx.store);
    return api::read_temp_base_url(ctx.api, *stored);
}

// Takes the time source from the API context, so expiry is judged by the same clock the requests
// use. `time_zone` is dereferenced and must be set.
Clock clock_of(const AppContext& ctx) { return Clock{ctx.api.now, *ctx.time_zone}; }

// The refused reply's message, also an empty one; else the command's text.
template <class Reply>
Error refusal(const Reply& reply, std::string_view fallback) {
    return err(reply.message ? *reply.message : std::string(fallback));
}

// The credentials to keep: the service's, where its reply carries them.
struct Kept {
    std::string username;
    std::string password;
};
// Each field falls back on its own: if the service returns a user name but no password, its name
// is kept with the password that was sent. Only presence is tested, so an empty string from the
// service also replaces the value.
Kept credentials_to_keep(const api::SignUpResponseData& data, const std::string& username,
                         const std::string& password) {
    Kept k{username, password};
    if (data.user_info) {
        if (data.user_info->user_name) k.username = *data.user_info->user_name;
        if (data.user_info->user_password) k.password = *data.user_info->user_password;
    }
    return k;
}

// Judges a sign-in reply and keeps a successful one: the credentials, a new
// sign-in marker when `marker` is set (not for sync_account) and the account,
// in one save. Nothing is stored before that save.
Result<LoginData> keep_sign_in(const AppContext& ctx, const api::SignUpResponse& reply, const std::string& username,
                               const std::string& password, bool marker, std::string_view failed_text) {
    // The code is judged before the data, so a refusal shows the service's message even when the
    // reply carries no data.
    if (reply.code != 200) return refusal(reply, failed_text);
    if (!reply.data) return err("Empty response from server");
    const api::SignUpResponseData& data = *reply.data;
    Kept kept = credentials_to_keep(data, username, password);
    auto saved = store::update_store(ctx.store, [&](nlohmann::json& o) {
        o[key(USER_NAME_KEY)] = kept.username;
        o[key(USER_PASSWORD_KEY)] = kept.password;
        // The marker is a random value made here, not a token from the service; `check_auth` looks
        // only at whether it is present.
        if (marker) o[key(ACCESS_TOKEN_KEY)] = store::random_uuid_v4();
        // Keeps the service's data, not the derived `LoginData`, so `get_login_data` can compute
        // expiry anew at each call.
        o[key(LOGIN_RESPONSE_KEY)] = api::write_sign_up_response_data(data);
    });
    if (!saved) return std::move(saved).error();
    return to_login_data(data, clock_of(ctx));
}

// Signs in (or refreshes the account) with one post_login. `marker`: write a
// new sign-in marker (login), or leave it (sync_account).
asio::awaitable<CommandReply> sign_in(Ctx ctx, std::string username, std::string password, bool marker,
                                      std::string_view failed_text) {
    std::string base = base_url(*ctx);
    std::string device = store::get_or_create_device_id(ctx->store);
    api::ApiContext api = ctx->api;
    // The name and password are passed without std::move because `keep_sign_in` needs them after
    // the await. The base and device id are not used again and can be given away.
    auto reply = co_await api::post_login(std::move(api), std::move(base), username, password, std::move(device));
    // An error here is a request that gave no usable reply; a refusal by the service arrives as a
    // reply and is judged in `keep_sign_in`.
    if (!reply) co_return std::move(reply).error();
    auto kept = keep_sign_in(*ctx, *reply, username, password, marker, failed_text);
    if (!kept) co_return std::move(kept).error();
    co_return login_data_body(*kept);
}

}  // namespace

// Starts from the sign-in body so that both requests describe the device alike; a field added to
// `sign_in_body` therefore also appears here unless it is erased below.
nlohmann::json sign_up_body(const api::ApiSettings& settings, const std::string& username,
                            const std::string& password, const std::string& device_id) {
    // The sign-in body's device texts, without its three sign-in switches.
    nlohmann::json body = api::sign_in_body(settings, username, password, device_id);
    body.erase("allow_direct_signup");
    body.erase("is_google_request");
    body.erase("return_server_configuration");
    body["country"] = "US";
    body["enable_email_verification"] = "1";
    // Repeats the password because `sign_up` has already compared it with the user's confirmation.
    body["password_confirmation"] = password;
    body["udid"] = device_id;
    return body;
}

// The braces become a JSON object, not an array, because each element is a pair that starts with a
// string. The numeric-looking token type is sent as a string.
nlohmann::json token_verification_body(const api::ApiSettings& settings, const std::string& username,
                                       const std::string& token) {
    return {{"application_id", settings.application_id}, {"token", token}, {"token_type", "1"}, {"username", username}};
}

// The password member is always present; `resend_otp` passes an empty one when no matching sign-up
// is pending.
nlohmann::json resend_code_body(const api::ApiSettings& settings, const std::string& username,
                                const std::string& password) {
    return {{"application_id", settings.application_id},
            {"password", password},
            {"username", username},
            {"verification_type", "2"}};
}

nlohmann::json forgot_password_body(const api::ApiSettings& settings, const std::string& username) {
    return {{"application_id", settings.application_id}, {"username", username}, {"verification_type", "2"}};
}

// Unlike the bodies above, this one carries no application id. The confirmation repeats the
// password, which `reset_password` has compared beforehand.
nlohmann::json reset_password_body(const std::string& username, const std::string& password) {
    return {{"password", password}, {"password_confirmation", password}, {"username", username}};
}

asio::awaitable<CommandReply> login(Ctx ctx, std::string username, std::string password) {
    co_return co_await sign_in(std::move(ctx), std::move(username), std::move(password), true, "Login failed");
}

// Signs in again with the stored credentials and replaces the stored account on success. When the
// request fails or is refused, the stored credentials and account stay as they were, and the
// marker is left alone in either case.
asio::awaitable<CommandReply> sync_account(Ctx ctx) {
    auto username = store::store_get_string(ctx->store, USER_NAME_KEY);
    if (!username) co_return err(std::string(NOT_LOGGED_IN));
    auto password = store::store_get_string(ctx->store, USER_PASSWORD_KEY);
    if (!password) co_return err(std::string(NOT_LOGGED_IN));
    co_return co_await sign_in(std::move(ctx), std::move(*username), std::move(*password), false, "Sync failed");
}

// Makes no request: the stored reply is parsed and viewed with the current time, so the remaining
// days move on even between two syncs. Stored text that does not parse gives the reader's failure
// text, not "Not logged in".
asio::awaitable<CommandReply> get_login_data(Ctx ctx) {
    auto text = store::store_get_string(ctx->store, LOGIN_RESPONSE_KEY);
    if (!text) co_return err(std::string(NOT_LOGGED_IN));
    auto data = api::read_sign_up_response_data(*text);
    if (!data) co_return err(data.failure.text());
    co_return login_data_body(to_login_data(*data.value, clock_of(*ctx)));
}

// A purely local answer: it neither asks the service nor looks at the subscription, so a signed-in
// user whose subscription has expired still gets true.
asio::awaitable<CommandReply> check_auth(Ctx ctx) {
    co_return json_bool(store::store_get_string(ctx->store, ACCESS_TOKEN_KEY).has_value());
}

// Works on the local store alone; the service is not told.
asio::awaitable<CommandReply> logout(Ctx ctx) {
    store::reset_secure_store(ctx->store);
    co_return std::string(NULL_REPLY);
}

// Runs the browser flow first and touches neither the base URL nor the device id until it has
// yielded an address, so a flow that fails ends before any store access here.
asio::awaitable<Result<LoginData>> google_sign_in(Ctx ctx) {
    google_oauth::FlowContext flow;
    flow.settings = ctx->google;
    // The flow gets the client factory and clock of the API requests, so replacing them in the
    // context affects both.
    flow.make_client = ctx->api.make_client;
    flow.now = ctx->api.now;
    flow.open_browser = ctx->open_browser;
    auto email = co_await google_oauth::google_oauth_sign_in_within_limit(std::move(flow));
    if (!email) co_return std::move(email).error();

    // The password of this sign-in, kept unless the service returns its own.
    const std::string login_token = google_oauth::random_login_token();
    std::string base = base_url(*ctx);
    std::string device = store::get_or_create_device_id(ctx->store);
    api::ApiContext api = ctx->api;
    auto reply = co_await api::post_google_login(std::move(api), std::move(base), *email, login_token,
                                                 std::move(device));
    if (!reply) co_return std::move(reply).error();
    // Stores the random token in the password's place, unless the service sent its own password,
    // so that `sync_account` can later sign in through `post_login` like any other account.
    co_return keep_sign_in(*ctx, *reply, *email, login_token, true, "Google sign-in failed");
}

// Only turns the typed result of `google_sign_in` into the reply text; callers that need the
// `LoginData` itself use that function directly.
asio::awaitable<CommandReply> google_login(Ctx ctx) {
    auto signed_in = co_await google_sign_in(std::move(ctx));
    if (!signed_in) co_return std::move(signed_in).error();
    co_return login_data_body(*signed_in);
}

// Asks whether the store exists, not whether anyone is signed in. The answer depends on order:
// once another command has created the store, it is false.
asio::awaitable<CommandReply> is_first_run(Ctx ctx) { co_return json_bool(!store::store_exists(ctx->store)); }

// More than a query: it initialises the secure store and then reports the resulting status as a
// JSON string.
asio::awaitable<CommandReply> secure_store_status(Ctx ctx) {
    auto status = store::init_secure_store(ctx->store);
    if (!status) co_return std::move(status).error();
    co_return json_string(store::to_string(*status));
}

asio::awaitable<CommandReply> accept_file_fallback(Ctx ctx) {
    auto done = store::accept_key_file_fallback(ctx->store);
    if (!done) co_return std::move(done).error();
    co_return std::string(NULL_REPLY);
}

// Hands over the same kind of store handle through which `base_url` reads the base for the other
// commands.
asio::awaitable<CommandReply> resolve_base_url(Ctx ctx) {
    api::ApiContext api = ctx->api;
    auto stored = api::local_base_url_store(ctx->store);
    auto done = co_await api::resolve_base_url(std::move(api), std::move(stored));
    if (!done) co_return std::move(done).error();
    co_return std::string(NULL_REPLY);
}

// Registers the account but signs nobody in: no marker or account is stored, and the reply is just
// the user name. The sign-in follows in `verify_otp`.
asio::awaitable<CommandReply> sign_up(Ctx ctx, std::string username, std::string password,
                                      std::string confirm_password) {
    // Compared first, so a mismatch neither replaces an earlier pending sign-up nor sends a
    // request.
    if (password != confirm_password) co_return err("Passwords do not match");
    std::string base = base_url(*ctx);
    std::string device = store::get_or_create_device_id(ctx->store);
    // Saved before the request, so the pending pair is in place by the time a code can be entered.
    // It also stays when the request fails or is refused, until a later sign-up or a successful
    // `verify_otp` replaces it.
    auto saved = store::update_store(ctx->store, [&](nlohmann::json& o) {
        o[key(PENDING_USERNAME_KEY)] = username;
        o[key(PENDING_PASSWORD_KEY)] = password;
    });
    if (!saved) co_return std::move(saved).error();
    auto body = sign_up_body(ctx->api.settings, username, password, device);
    api::ApiContext api = ctx->api;
    auto reply = co_await api::post_for_sign_up_reply(std::move(api), std::move(base), api::endpoints::sign_up,
                                                      std::move(body));
    if (!reply) co_return std::move(reply).error();
    if (reply->code != 200) co_return refusal(*reply, "Sign up failed");
    co_return json_string(username);
}

// Checks the code and, for a sign-up, goes on to sign in. Errors are returned when the check
// itself fails; once the code is accepted, a sign-in that does not work out is answered with
// `none`, so the user is not told that a good code was wrong.
asio::awaitable<CommandReply> verify_otp(Ctx ctx, std::string username, std::string token, std::string otp_context) {
    std::string base = base_url(*ctx);
    auto body = token_verification_body(ctx->api.settings, username, token);
    api::ApiContext api = ctx->api;
    // The base is passed without std::move because the sign-in below needs it again.
    auto reply = co_await api::post_for_common_reply(std::move(api), base, api::endpoints::token_verification,
                                                     std::move(body));
    if (!reply) co_return std::move(reply).error();
    if (reply->code != 200) co_return refusal(*reply, "Invalid code");
    LoginResult none;
    // Only the exact text "sign_up" leads to a sign-in; with another context the accepted code is
    // the whole result.
    if (otp_context != "sign_up") co_return login_result_body(none);

    // The pending password belongs to the pending user name only: another
    // name signs in with nothing rather than with someone else's password.
    auto pending_user = store::store_get_string(ctx->store, PENDING_USERNAME_KEY);
    auto pending_password = store::store_get_string(ctx->store, PENDING_PASSWORD_KEY);
    if (!pending_user || *pending_user != username) co_return login_result_body(none);
    std::string password = pending_password.value_or("");
    std::string device = store::get_or_create_device_id(ctx->store);
    api::ApiContext login_api = ctx->api;
    auto signed_in = co_await api::post_login(std::move(login_api), std::move(base), username, password,
                                              std::move(device));
    // A failed request, a refusal and a reply without data are treated alike. The pending pair
    // stays in the store, since only the save below clears it.
    if (!signed_in || signed_in->code != 200 || !signed_in->data) co_return login_result_body(none);
    const api::SignUpResponseData& data = *signed_in->data;
    Kept kept = credentials_to_keep(data, username, password);
    auto saved = store::update_store(ctx->store, [&](nlohmann::json& o) {
        o[key(USER_NAME_KEY)] = kept.username;
        o[key(USER_PASSWORD_KEY)] = kept.password;
        o[key(ACCESS_TOKEN_KEY)] = store::random_uuid_v4();
        o[key(LOGIN_RESPONSE_KEY)] = api::write_sign_up_response_data(data);
        // Cleared in the same save that writes the sign-in state, so the password is not left
        // under both the pending and the final key if the program stops in between.
        o[key(PENDING_USERNAME_KEY)] = nullptr;
        o[key(PENDING_PASSWORD_KEY)] = nullptr;
    });
    if (!saved) co_return std::move(saved).error();
    LoginResult result{true, to_login_data(data, clock_of(*ctx))};
    co_return login_result_body(result);
}

asio::awaitable<CommandReply> resend_otp(Ctx ctx, std::string username, std::string otp_context) {
    std::string base = base_url(*ctx);
    const bool sign_up_context = otp_context == "sign_up";
    // Only a pending sign-up of this very user name sends its password along.
    std::string password;
    // An absent pending name compares unequal to any user name, so the password then stays empty.
    if (sign_up_context && store::store_get_string(ctx->store, PENDING_USERNAME_KEY) == username)
        password = store::store_get_string(ctx->store, PENDING_PASSWORD_KEY).value_or("");
    auto body = resend_code_body(ctx->api.settings, username, password);
    // The context alone picks the endpoint: "sign_up" for a name that is not pending still goes to
    // the sign-up endpoint, with an empty password.
    api::Endpoint endpoint = sign_up_context ? api::endpoints::resend_sign_up_code : api::endpoints::resend_reset_code;
    api::ApiContext api = ctx->api;
    auto reply = co_await api::post_for_common_reply(std::move(api), std::move(base), endpoint, std::move(body));
    if (!reply) co_return std::move(reply).error();
    if (reply->code != 200) co_return refusal(*reply, "Failed to resend code");
    co_return std::string(NULL_REPLY);
}

// Needs no stored sign-in: the user name comes from the caller and nothing about the request is
// kept.
asio::awaitable<CommandReply> forgot_password(Ctx ctx, std::string username) {
    std::string base = base_url(*ctx);
    auto body = forgot_password_body(ctx->api.settings, username);
    api::ApiContext api = ctx->api;
    auto reply = co_await api::post_for_common_reply(std::move(api), std::move(base), api::endpoints::forgot_password,
                                                     std::move(body));
    if (!reply) co_return std::move(reply).error();
    if (reply->code != 200) co_return refusal(*reply, "Failed to send reset code");
    co_return std::string(NULL_REPLY);
}

// Leaves the stored credentials alone; the new password reaches the store through a later sign-in.
asio::awaitable<CommandReply> reset_password(Ctx ctx, std::string username, std::string password,
                                             std::string confirm_password) {
    if (password != confirm_password) co_return err("Passwords do not match");
    std::string base = base_url(*ctx);
    auto body = reset_password_body(username, password);
    api::ApiContext api = ctx->api;
    auto reply = co_await api::post_for_sign_up_reply(std::move(api), std::move(base), api::endpoints::reset_password,
                                                      std::move(body));
    if (!reply) co_return std::move(reply).error();
    if (reply->code != 200) co_return refusal(*reply, "Password reset failed");
    co_return std::string(NULL_REPLY);
}

// Tries the URLs one after another and returns the first usable text. Each attempt has its own
// time limit, so if all of them time out the wait is the sum of the limits. An empty list goes
// straight to the error.
asio::awaitable<CommandReply> get_public_ip(Ctx ctx) {
    auto client = ctx->make_public_ip_client();
    for (const std::string& url : ctx->public_ip_urls) {
        http::Request request;
        request.url = url;
        request.timeout = ctx->public_ip_timeout;
        auto reply = co_await client->send(std::move(request));
        if (!reply) continue;
        std::string text = api::decode_body(reply->body, reply->charset);
        std::string_view trimmed = qirv::text::trim_white_space(text);
        // Drops replies that cannot be a plain address, such as an error page: 45 bytes pass, 46
        // move on to the next URL. `trimmed` is a view into `text`, which must live until the
        // reply is built.
        if (trimmed.empty() || trimmed.size() > 45) continue;
        co_return json_string(trimmed);
    }
    co_return err("Could not reach public IP service");
}

// Extracts the icon in a blocking task, so the coroutine's thread stays free for other work. The
// context's function is copied first because the task takes it over.
asio::awaitable<CommandReply> app_icon(Ctx ctx, std::string path, std::int32_t size) {
    auto job = ctx->icon_png;
    auto done = co_await rt::spawn_blocking(std::move(job), std::move(path), size);
    // Two layers of failure: the task itself may fail, leaving no result to look into, so this
    // test must come before the one on the extraction's own error.
    if (!done) co_return err("icon task panicked: " + done.error().message);
    if (done->error) co_return err("icon extract failed: " + done->error->display());
    co_return json_string("data:image/png;base64," + text::base64_encode(std::span<const std::uint8_t>(done->png)));
}

}  // namespace qirv::app
