/*
 * Holds the HTTP rules that need no transport: checking a request, rewriting it for a redirect,
 * and reading reply headers. The libcurl client runs check_request before it queues a transfer,
 * asks is_followed_redirect at the end of each reply head, and calls adapt_for_redirect between
 * hops. charset_of runs once the response is complete. The functions share no state.
 */
#include "http/client.h"

#include "http/request_check.h"
#include "text/ascii.h"

#include <algorithm>
#include <cctype>

namespace qirv::http {
namespace {

// Returns a view into the caller's text, so it must not outlive that text.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Takes unsigned char because std::isalnum is undefined for negative values.
bool is_token_char(unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// The first match wins. The pointer leads into `headers` and is null when the name is absent.
const std::string* Response::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (text::equals_ignoring_ascii_case(n, name)) return &v;
    return nullptr;
}

// Walks the parameters in order: 'text/html; x="a;b"; charset="UTF-8"' gives "utf-8", the quoted
// semicolon not ending x.
std::optional<std::string> charset_of(std::string_view content_type) {
    // type/subtype *( ";" name "=" value ), a value being a token or a quoted string.
    auto semi = content_type.find(';');
    if (semi == std::string_view::npos) return std::nullopt;
    std::string_view s = content_type.substr(semi + 1);
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ';')) ++i;
        std::size_t name_start = i;
        while (i < s.size() && s[i] != '=' && s[i] != ';') ++i;
        std::string_view name = trim(s.substr(name_start, i - name_start));
        std::string value;
        if (i < s.size() && s[i] == '=') {
            ++i;
            while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
            if (i < s.size() && s[i] == '"') {
                for (++i; i < s.size() && s[i] != '"'; ++i) {
                    // A backslash makes the next character literal; without this step an escaped
                    // quote would end the value early.
                    if (s[i] == '\\' && i + 1 < s.size()) ++i;
                    value += s[i];
                }
                while (i < s.size() && s[i] != ';') ++i;
            } else {
                std::size_t value_start = i;
                while (i < s.size() && s[i] != ';') ++i;
                value = std::string(trim(s.substr(value_start, i - value_start)));
            }
        }
        // An empty charset is passed over, and the search goes on with the next parameter.
        if (text::equals_ignoring_ascii_case(name, "charset") && !value.empty()) {
            return text::ascii_lower(value);
        }
    }
    return std::nullopt;
}

namespace detail {

Result<void> check_request(const Request& request) {
    if (request.method.empty() ||
        !std::all_of(request.method.begin(), request.method.end(),
                     [](char c) { return is_token_char(static_cast<unsigned char>(c)); }))
        return err("invalid request method: " + request.method);
    for (const auto& [name, value] : request.headers) {
        bool name_ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
            return is_token_char(static_cast<unsigned char>(c));
        });
        // The length is given because the text holds a NUL, at which a plain literal would end. CR
        // or LF in a value could start a header line of its own.
        bool value_ok = value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
        if (!name_ok || !value_ok) return err("invalid request header: " + name);
    }
    // Positive, and far enough from the clock's range that a deadline cannot overflow.
    constexpr std::chrono::milliseconds longest = std::chrono::hours(24 * 366);
    if (request.timeout.count() <= 0 || request.timeout > longest) return err("invalid request time-out");
    if (request.head_timeout && (request.head_timeout->count() <= 0 || *request.head_timeout > longest))
        return err("invalid request time-out");
    return ok();
}

// Other 3xx replies, such as 304, go to the caller as ordinary responses.
bool is_followed_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A 303 turns any method but HEAD into GET, 301 and 302 only a POST; 307 and 308 keep method and
// body.
void adapt_for_redirect(Request& request, int status) {
    bool to_get = (status == 303 && request.method != "HEAD") ||
                  ((status == 301 || status == 302) && request.method == "POST");
    if (!to_get) return;
    request.method = "GET";
    request.body.clear();
    // These two describe the body just dropped and would be wrong on a GET without one.
    std::erase_if(request.headers, [](const auto& h) {
        return text::equals_ignoring_ascii_case(h.first, "Content-Type") ||
               text::equals_ignoring_ascii_case(h.first, "Content-Length");
    });
}

// Names the limit, not the body's size, which is unknown when reading stops.
Error body_too_large(std::size_t limit) { return err("reply body larger than " + std::to_string(limit) + " bytes"); }

}  // namespace detail
}  // namespace qirv::http
