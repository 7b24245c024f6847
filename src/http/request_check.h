#pragma once
// Rules both transports apply in the same way.

#include "core/result.h"
#include "http/client.h"

namespace qirv::http::detail {

inline constexpr int max_redirects = 5;

// A method and header names that are HTTP tokens, header values without CR,
// LF or NUL (nothing a caller passes can add a header or a request), and
// time-outs between zero (excluded) and a year.
Result<void> check_request(const Request& request);

// The statuses whose Location is followed.
bool is_followed_redirect(int status);

// 303 (except after HEAD), and 301/302 after a POST, continue as a GET
// without the body and its Content-Type; 307 and 308 repeat the request.
void adapt_for_redirect(Request& request, int status);

// "reply body larger than {limit} bytes"
Error body_too_large(std::size_t limit);

}  // namespace qirv::http::detail
