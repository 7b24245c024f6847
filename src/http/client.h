#pragma once
// HTTPS client behind one interface: libcurl on Linux, WinHTTP on Windows.
// TLS certificates are always verified and a redirect may only lead to https.
// A request goes to the URL it is given (https in the product; loopback http in tests).

#include "core/result.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qirv::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    // Whole exchange, from sending to the last body byte.
    std::chrono::milliseconds timeout{30000};
    // Deadline for the status line and headers; none: only `timeout` applies.
    std::optional<std::chrono::milliseconds> head_timeout;
};

struct Response {
    int status = 0;
    Headers headers;         // names as sent
    std::string body;        // raw bytes
    std::string final_url;   // after redirects
    std::optional<std::string> charset;  // from Content-Type, lower-cased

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
    virtual asio::awaitable<Result<Response>> send(Request request) = 0;
};

std::shared_ptr<Client> make_client(ClientOptions options = {});

}  // namespace qirv::http
