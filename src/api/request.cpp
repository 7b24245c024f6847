/*
 * Posts JSON to the account service and turns the reply into a typed record or an error text. A
 * request is built and sent by one coroutine; the reply then goes through one shared template,
 * which rejects a failed body, decodes it, logs it and parses it with the reader for its type. The
 * two combined coroutines chain these steps and stop early when sending fails. Body text is
 * redacted before it is logged or quoted in an error.
 */
#include "api/request.h"

#include "api/json_text.h"
#include "api/redact.h"
#include "api/text_util.h"
#include "core/log.h"

#include <fmt/format.h>

namespace qirv::api {
namespace {

const log::Target log{"qirv_lib::api"};

// The quoted body of a parse error stops after this many characters.
constexpr std::size_t EXCERPT_CHARS = 200;

// Returns views of string literals, so the result stays valid without an owner. A code not listed,
// such as 306, gets the placeholder, so a status line is never left without a phrase.
std::string_view reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}

// The shared path of the three public readers, which differ only in the record type and the parse
// function passed as `read`. The label serves messages only and does not affect parsing.
template <class T>
Result<T> read_api_reply(const http::Response& reply, std::string_view label,
                         Parsed<T> (*read)(std::string_view text)) {
    const std::string& url = reply.final_url;
    const std::string status = status_text(reply.status);
    // Checked before the body is touched: a reply whose body failed to arrive is an error even
    // when its status is 200, and is not parsed.
    if (reply.body_error)
        return err(fmt::format("{} \u2014 failed reading response body ({}): {}", label, status,
                               reply.body_error->message));

    // Everything below works on the decoded text, so the logged byte count is its size and can
    // differ from the size received.
    const std::string body = decode_body(reply.body, reply.charset);
    // Redaction costs a pass over the body: only when the record is written.
    if (log.enabled(log::Level::debug))
        log.debug("{} <- {} {} ({} bytes): {}", label, status, url, body.size(), redact_sensitive_json(body));

    auto parsed = read(body);
    // The failure is set only when the value is empty, so it may be read only after this return.
    if (parsed) return std::move(*parsed.value);

    // Redact first, cut later. A password value running from character 190 to 210 would lose its
    // closing quote in a cut at 200, and redaction leaves unclosed strings as they are.
    const std::string redacted = redact_sensitive_json(body);
    const std::string error = parsed.failure.text();
    const json::Position at = parsed.failure.position.value_or(json::Position{0, 0});
    // The log record carries the whole redacted body, while the returned error quotes only its
    // beginning.
    log.error("{} <- HTTP {} from {}\n  parse error: {} (line {}, column {})\n  body: {}", label, status, url, error,
              at.line, at.column, redacted);
    // The limit counts characters, not bytes, and the ellipsis is added only when something was
    // cut off.
    auto excerpt = utf8_prefix(redacted, EXCERPT_CHARS);
    return err(fmt::format("Response parse error ({}, HTTP {}): {} at line {} col {} \u2014 body: {}{}", label, status,
                           error, at.line, at.column, excerpt.prefix, excerpt.truncated ? "\u2026" : ""));
}

}  // namespace

std::string status_text(int status) { return fmt::format("{} {}", status, reason_phrase(status)); }

std::string upgrade_required_error(std::string_view message) { return fmt::format("UPGRADE_REQUIRED:{}", message); }

// The parameters are taken by value because a coroutine can outlive the caller's expression: they
// live in its frame across the suspension, where references could dangle.
asio::awaitable<Result<http::Response>> post_api_json(ApiContext context, std::string base, std::string path,
                                                      nlohmann::json body) {
    // Held in the coroutine frame until the send has finished, so the client outlives its own
    // request.
    auto client = context.make_client();
    http::Request request;
    request.method = "POST";
    // The parts are joined without adding a separator, so `base` must end with its own slash.
    request.url = base + std::string(API_PATH_PREFIX) + path;
    // No cache on the way may answer for the service; credentials travel only in bodies.
    request.headers = {
        {"Content-Type", "application/json"},
        {"Cache-Control", "no-cache, no-store, must-revalidate"},
        {"Pragma", "no-cache"},
        {"Expires", "0"},
    };
    request.body = compact_json(body);
    request.timeout = context.settings.request_timeout;
    // Lets a failure while reading the body come back inside the reply, where read_api_reply finds
    // it and can report it with the label and status.
    request.body_error_in_response = true;
    co_return co_await client->send(std::move(request));
}

Result<SignUpResponse> read_sign_up_reply(const http::Response& reply, std::string_view label) {
    return read_api_reply<SignUpResponse>(reply, label, &read_sign_up_response);
}
Result<CommonApiResponse> read_common_reply(const http::Response& reply, std::string_view label) {
    return read_api_reply<CommonApiResponse>(reply, label, &read_common_api_response);
}
Result<WgConfigResponse> read_wg_config_reply(const http::Response& reply, std::string_view label) {
    return read_api_reply<WgConfigResponse>(reply, label, &read_wg_config_response);
}

asio::awaitable<Result<SignUpResponse>> post_for_sign_up_reply(ApiContext context, std::string base,
                                                               Endpoint endpoint, nlohmann::json body) {
    // The moved arguments are not used again. `endpoint` is a by-value parameter and stays intact,
    // since its label is needed after the wait.
    auto reply = co_await post_api_json(std::move(context), std::move(base), std::string(endpoint.path),
                                        std::move(body));
    // A send failure is passed on unchanged, without the label that reader errors carry.
    if (!reply) co_return std::move(reply).error();
    co_return read_sign_up_reply(*reply, endpoint.label);
}

asio::awaitable<Result<CommonApiResponse>> post_for_common_reply(ApiContext context, std::string base,
                                                                 Endpoint endpoint, nlohmann::json body) {
    auto reply = co_await post_api_json(std::move(context), std::move(base), std::string(endpoint.path),
                                        std::move(body));
    // With no reply there is nothing to parse, so the error leaves here and the dereference below
    // is reached only with a value.
    if (!reply) co_return std::move(reply).error();
    co_return read_common_reply(*reply, endpoint.label);
}

}  // namespace qirv::api
