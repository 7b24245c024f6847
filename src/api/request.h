#pragma once
// Module api: the client of the account service's API: requests and their
// envelope, the records, the account operations, lenient reading and redaction
// of the service's JSON. Over core, text, json, runtime, http, store and
// crypto; never vpn, the shell or the client's layer.
//
// One API request as every caller sees it: a POST of a JSON object to
// "{base}v1/app/{path}", then the reply read into its envelope. Each request
// has its own HTTP client; nothing survives from one request to the next.
// Success is the envelope's `code` (200), never the HTTP status: any status
// whose body is an envelope yields that envelope.

#include "api/context.h"
#include "api/endpoints.h"
#include "api/records.h"
#include "core/result.h"
#include "http/client.h"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace qirv::api {

// Sends `body` (an object, written compactly with its keys in ascending byte
// order) with the fixed no-cache headers. Yields the reply whatever its
// status, or the HTTP client's own error text, unprefixed.
asio::awaitable<Result<http::Response>> post_api_json(ApiContext context, std::string base, std::string path,
                                                      nlohmann::json body);

// The reply read as an envelope. Failures:
//   "{label} — failed reading response body ({status}): {error}"
//   "Response parse error ({label}, HTTP {status}): {error} at line {l} col {c} — body: {first 200 characters}[…]"
// with password values redacted from the quoted body. Replies are logged at
// debug level (redacted) under "qirv_lib::api".
Result<SignUpResponse> read_sign_up_reply(const http::Response& reply, std::string_view label);
Result<CommonApiResponse> read_common_reply(const http::Response& reply, std::string_view label);
Result<WgConfigResponse> read_wg_config_reply(const http::Response& reply, std::string_view label);

// post_api_json to the endpoint, then its reader with the endpoint's label.
asio::awaitable<Result<SignUpResponse>> post_for_sign_up_reply(ApiContext context, std::string base,
                                                               Endpoint endpoint, nlohmann::json body);
asio::awaitable<Result<CommonApiResponse>> post_for_common_reply(ApiContext context, std::string base,
                                                                 Endpoint endpoint, nlohmann::json body);

// "UPGRADE_REQUIRED:" and the message, no space between: the user interface
// shows its upgrade dialog for it.
std::string upgrade_required_error(std::string_view message);

// "200 OK", "426 Upgrade Required", "599 <unknown status code>".
std::string status_text(int status);

}  // namespace qirv::api
