#pragma once
// Module http: the HTTPS client (libcurl on Linux, WinHTTP on Windows) and its
// URL checks. Only core, runtime and the OS's HTTP library; it knows no JSON,
// API or store.
//
// HTTPS client behind one interface: libcurl on Linux, WinHTTP on Windows.
// TLS certificates are always verified and a redirect may only lead to https.
// A request goes to the URL it is given (https in the product; loopback http in tests).
// Besides the caller's headers only what HTTP/1.1 needs goes out (Host,
// User-Agent, Content-Length; curl adds "Accept: */*"): no cookies, no
// compression, no Content-Type of the client's own.
//
// Error texts, short and saying what failed (the API layer passes them on unchanged):
//   "request timed out"                               the whole exchange outlived `timeout`
//   "timed out waiting for the reply head"            no status line and headers by `head_timeout`
//   "request cancelled"                               the awaiting operation was cancelled
//   "invalid URL: {url}"                              not an absolute http(s) URL, or with credentials
//   "invalid request method: {method}"                not an HTTP token
//   "invalid request header: {name}"                  name not a token, or CR/LF/NUL in the value
//   "invalid request time-out"                        not above zero, or over a year
//   "could not resolve host: {host}"
//   "connection refused: {host}:{port}"
//   "could not connect to {host}:{port}: {reason}"    (WinHTTP gives this for a refusal too)
//   "TLS certificate verification failed: {reason}"   unknown authority, wrong name, expired
//   "TLS handshake failed: {reason}"
//   "cannot read CA file: {path}"
//   "redirect to non-https URL refused: {url}"
//   "too many redirects (more than 5)"
//   "connection closed without a reply"               (WinHTTP: "no valid reply from the server")
//   "no valid reply from the server"                  not an HTTP reply
//   "connection closed before the whole body arrived"
//   "reply body larger than {max_body_size} bytes"   the connection is dropped there
//   "connection failed: {reason}"                     send or receive failed mid-way
//   "HTTP request failed: {reason}"                   anything else the transport reports
//   "HTTP client unavailable: {reason}"               the transport could not start; on Windows
//                                                     also for `ca_file`, which WinHTTP cannot honour

#include "core/result.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qirv::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Far above the largest reply the service sends, far below what would hurt.
inline constexpr std::size_t DEFAULT_MAX_BODY_SIZE = 16 * 1024 * 1024;

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    // Whole exchange, from sending to the last body byte.
    std::chrono::milliseconds timeout{30000};
    // Deadline for the status line and headers; none: only `timeout` applies.
    std::optional<std::chrono::milliseconds> head_timeout;
    // When the exchange fails after the reply head has arrived (time-out, broken
    // connection), still complete with the Response: its `body_error` holds the
    // failure and `body` the bytes read so far. Off: such a failure is the error.
    bool body_error_in_response = false;
    // A reply body beyond this many bytes fails the exchange (a body failure
    // like any other) instead of growing memory for as long as a server sends.
    std::size_t max_body_size = DEFAULT_MAX_BODY_SIZE;
};

struct Response {
    int status = 0;
    Headers headers;         // names as sent
    std::string body;        // raw bytes
    std::string final_url;   // after redirects
    std::optional<std::string> charset;  // from Content-Type, lower-cased
    // Only with Request::body_error_in_response: why the body is incomplete.
    std::optional<Error> body_error;

    const std::string* header(std::string_view name) const;  // case-insensitive
};

struct ClientOptions {
    // Trust only this PEM bundle instead of the system's (tests use their own authority).
    std::optional<std::string> ca_file;
    std::string user_agent = "qirv";
};

class Client {
public:
    virtual ~Client() = default;
    // Completes with the response (any HTTP status) or an error text. Honours
    // asio cancellation of the awaiting operation: the transfer is abandoned.
    // Redirects (301, 302, 303, 307, 308) are followed up to 5 times, to https
    // only; 303, and 301/302 after a POST, continue as GET without the body.
    // One client may serve many requests at once, from any thread.
    // (co_await it from a coroutine: asio::co_spawn cannot take it directly,
    // as it wants a default-constructible result for the case of an exception.)
    virtual asio::awaitable<Result<Response>> send(Request request) = 0;
};

// Never null. A client whose transport cannot start answers every request
// with the reason ("HTTP client unavailable: ...").
std::shared_ptr<Client> make_client(ClientOptions options = {});

// The charset parameter of a Content-Type value, lower-cased and unquoted.
std::optional<std::string> charset_of(std::string_view content_type);

}  // namespace qirv::http
