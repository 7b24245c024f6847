#pragma once
// Module google_oauth: sign-in with Google (PKCE, a one-shot loopback listener
// for the redirect, the token exchange). Over core, text, json, runtime,
// platform (OS error texts), http, crypto and libgcrypt; it stores nothing and
// knows nothing of api or store.
//
// Sign-in with Google for an installed application: OAuth 2.0 authorisation
// code with PKCE (S256). The default browser shows Google's pages, a one-shot
// listener on 127.0.0.1 takes the browser's redirect, the code is exchanged at
// the token endpoint, and the account's e-mail address is read from the ID
// token. Nothing is stored: the result is the address or a display text that
// the sign-in screens show unchanged.

#include "core/result.h"
#include "google_oauth/settings.h"
#include "http/client.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qirv::google_oauth {

// What one flow is given, so tests can put loopback endpoints, an opener of
// their own and a fixed clock in place.
struct FlowContext {
    GoogleSettings settings = GoogleSettings::built_in();
    // The client of the token exchange.
    std::function<std::shared_ptr<http::Client>()> make_client = [] { return http::make_client(); };
    // The wall clock the ID token's expiry is checked against.
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
    // Opens the authorisation URL in the default browser.
    std::function<Result<void>(const std::string& url)> open_browser;
};

inline constexpr std::string_view SIGN_IN_TIMED_OUT = "Sign-in timed out \u2014 close the browser tab and try again.";

// The browser flow without a limit of its own: it waits for the browser for as
// long as it runs. Dropping it (cancelling its await) closes the listener and
// every connection at once.
asio::awaitable<Result<std::string>> google_oauth_sign_in(FlowContext context);

// google_oauth_sign_in under settings.sign_in_limit; when the limit passes
// first the flow is dropped and the result is SIGN_IN_TIMED_OUT.
asio::awaitable<Result<std::string>> google_oauth_sign_in_within_limit(FlowContext context);

// --- The pieces of the flow ---

// n bytes of strong randomness, base64url without padding (64 -> 86 characters).
std::string random_base64url(std::size_t n);
// SHA-256 of the verifier's bytes, base64url without padding: 43 characters.
std::string pkce_challenge(std::string_view verifier);
// The backend's password of a Google sign-in: 12 random bytes, 16 characters.
std::string random_login_token();

// application/x-www-form-urlencoded: letters, digits and "*-._" as they are, a
// space as "+", every other byte as %XX (upper-case hexadecimal).
std::string form_urlencode(std::string_view text);
std::string form_body(const std::vector<std::pair<std::string, std::string>>& pairs);

// "+" as a space, "%" and two hexadecimal digits as their byte; any other "%"
// stays. The bytes as UTF-8 with U+FFFD for each invalid sequence.
std::string percent_decode(std::string_view text);

// "http://127.0.0.1:{port}": no path, no trailing "/".
std::string redirect_uri(std::uint16_t port);

// The authorisation endpoint with its nine query pairs; "Bad auth URL: {}".
Result<std::string> authorisation_url(const GoogleSettings& settings, std::string_view redirect_uri,
                                      std::string_view code_challenge, std::string_view state);

// The two pages the browser is shown, with their HTTP answer.
enum class Page { success, failure };
std::string page_html(Page page);
std::string page_answer(Page page);

// The request line: the bytes before the first CR LF, once one has arrived
// within `limit` bytes. None while there is none yet.
std::optional<std::string> request_line(std::string_view received);
inline constexpr std::size_t REQUEST_LINE_LIMIT = 8192;

// The second white-space-separated word of the line; "Malformed request line.".
Result<std::string> request_target(std::string_view line);

// The decoded query pairs of a target; a later name replaces an earlier one.
std::map<std::string, std::string> redirect_parameters(std::string_view target);

// What the redirect says, judged against the state this flow sent: the code
// with the success page, or an error text with the failure page.
struct RedirectOutcome {
    Result<std::string> code;
    Page page;
};
RedirectOutcome judge_redirect(const std::map<std::string, std::string>& params, std::string_view expected_state);

// The token endpoint's reply.
struct TokenResponse {
    std::optional<std::string> id_token;
    std::optional<std::string> error;
    std::optional<std::string> error_description;
};
// A JSON object; a repeated key or a value of another type makes it unreadable.
Result<TokenResponse> read_token_response(std::string_view body);
// The ID token of a reply that names no error.
Result<std::string> id_token_of(const TokenResponse& reply);

// What an ID token from the token endpoint must show.
struct IdTokenCheck {
    std::string issuer;
    std::string client_id;
    std::chrono::system_clock::time_point now;
};
// The "email" claim of the token's payload, after the issuer, audience and
// expiry checks; an address Google marks unverified is refused.
Result<std::string> email_from_id_token(std::string_view id_token, const IdTokenCheck& check);

}  // namespace qirv::google_oauth
