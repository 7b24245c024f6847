/*
 * Cuts URL texts into components and builds two things from them: the parts a connection needs,
 * and the text a reference resolves to. Both paths start in parse, which accepts any text and only
 * slices it, so the refusals all sit in split_url. The slices are views into the caller's text and
 * are copied into strings before a result is returned. resolve_reference reports no failure for a
 * malformed input.
 */
#include "http/url.h"

#include "text/ascii.h"

#include <cctype>
#include <charconv>

namespace qirv::http::detail {
namespace {

// The flags tell an absent part from an empty one: `/p?` has a query of no characters, and its `?`
// must survive into the output.
struct Components {
    std::string_view scheme, authority, path, query, fragment;
    bool has_scheme = false, has_authority = false, has_query = false, has_fragment = false;
};

// RFC 3986 appendix B, without the regular expression.
Components parse(std::string_view s) {
    Components c;
    // The fragment goes first, because it may hold `:`, `/` and `?`, which the searches below
    // would take for delimiters.
    if (auto hash = s.find('#'); hash != std::string_view::npos) {
        c.fragment = s.substr(hash + 1);
        c.has_fragment = true;
        s = s.substr(0, hash);
    }
    auto colon = s.find(':');
    auto delim = s.find_first_of("/?");
    // A colon after a `/` or `?` belongs to the path or query, so `a/b:c` has no scheme. Requiring
    // `colon > 0` also makes s[0] valid.
    if (colon != std::string_view::npos && colon > 0 && (delim == std::string_view::npos || colon < delim) &&
        std::isalpha(static_cast<unsigned char>(s[0]))) {
        c.scheme = s.substr(0, colon);
        c.has_scheme = true;
        s = s.substr(colon + 1);
    }
    if (s.substr(0, 2) == "//") {
        s = s.substr(2);
        auto end = s.find_first_of("/?");
        c.authority = s.substr(0, end);
        c.has_authority = true;
        s = end == std::string_view::npos ? std::string_view{} : s.substr(end);
    }
    if (auto q = s.find('?'); q != std::string_view::npos) {
        c.query = s.substr(q + 1);
        c.has_query = true;
        s = s.substr(0, q);
    }
    c.path = s;
    return c;
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view in) {
    // Moves one segment at a time from `in` to `out`; a `..` takes the last one back. `/a/b/../c`
    // fills `out` with `/a/b`, is cut to `/a` at `/../`, and ends as `/a/c`.
    std::string out;
    while (!in.empty()) {
        if (in.substr(0, 3) == "../") {
            in.remove_prefix(3);
        } else if (in.substr(0, 2) == "./") {
            in.remove_prefix(2);
        } else if (in.substr(0, 3) == "/./") {
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.substr(0, 4) == "/../" || in == "/..") {
            in = in.size() == 3 ? std::string_view("/") : in.substr(3);
            auto slash = out.rfind('/');
            // With nothing left to take back, `out` stays empty, so `/../x` gives `/x`.
            out.erase(slash == std::string::npos ? 0 : slash);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            // Searching from 1 keeps the leading slash with its segment and consumes at least one
            // character, so the loop ends.
            auto next = in.find('/', 1);
            out.append(in.substr(0, next));
            in = next == std::string_view::npos ? std::string_view{} : in.substr(next);
        }
    }
    return out;
}

// The reference replaces whatever follows the base path's last slash: `/a/b` with `c` gives
// `/a/c`.
std::string merge(const Components& base, std::string_view ref_path) {
    if (base.has_authority && base.path.empty()) return "/" + std::string(ref_path);
    auto slash = base.path.rfind('/');
    if (slash == std::string_view::npos) return std::string(ref_path);
    return std::string(base.path.substr(0, slash + 1)) + std::string(ref_path);
}

}  // namespace

// Only the URL's side is lower-cased, so `scheme` must be passed in lower case.
bool has_scheme(std::string_view url, std::string_view scheme) {
    return url.size() > scheme.size() && url[scheme.size()] == ':' &&
           text::ascii_lower(url.substr(0, scheme.size())) == scheme;
}

Result<UrlParts> split_url(std::string_view url) {
    auto invalid = [&] { return err("invalid URL: " + std::string(url)); };
    Components c = parse(url);
    if (!c.has_scheme || !c.has_authority) return invalid();
    UrlParts p;
    p.scheme = text::ascii_lower(c.scheme);
    if (p.scheme == "http")
        p.port = 80;
    else if (p.scheme == "https")
        p.port = 443;
    else
        return invalid();
    std::string_view auth = c.authority;
    if (auth.find('@') != std::string_view::npos) return invalid();  // no credentials in URLs
    std::string_view port_text;
    // A bracketed host contains colons itself, so the port is looked for only after the `]`:
    // `[::1]:8080` gives host `::1` and port 8080.
    if (!auth.empty() && auth.front() == '[') {
        auto close = auth.find(']');
        if (close == std::string_view::npos) return invalid();
        p.host = std::string(auth.substr(1, close - 1));
        std::string_view rest = auth.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return invalid();
            port_text = rest.substr(1);
        }
    } else {
        auto colon = auth.find(':');
        p.host = std::string(auth.substr(0, colon));
        if (colon != std::string_view::npos) port_text = auth.substr(colon + 1);
    }
    if (p.host.empty()) return invalid();
    if (!port_text.empty()) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        // The end check refuses trailing text such as `80x`; from_chars alone would accept the
        // leading 80.
        if (ec != std::errc{} || end != port_text.data() + port_text.size() || value == 0 || value > 65535)
            return invalid();
        p.port = static_cast<std::uint16_t>(value);
    }
    p.path_and_query = c.path.empty() ? "/" : std::string(c.path);
    // append(), not "?" + text: GCC 12 at -O3 misreads the latter (-Wrestrict).
    if (c.has_query) p.path_and_query.append("?").append(c.query);
    return p;
}

std::string resolve_reference(std::string_view base_text, std::string_view ref_text) {
    Components base = parse(base_text), ref = parse(ref_text);
    std::string scheme, authority, path, query;
    bool has_authority = false, has_query = false;
    if (ref.has_scheme) {
        scheme = text::ascii_lower(ref.scheme);
        has_authority = ref.has_authority;
        authority = ref.authority;
        path = remove_dot_segments(ref.path);
        has_query = ref.has_query;
        query = ref.query;
    } else {
        scheme = text::ascii_lower(base.scheme);
        if (ref.has_authority) {
            has_authority = true;
            authority = ref.authority;
            path = remove_dot_segments(ref.path);
            has_query = ref.has_query;
            query = ref.query;
        } else {
            has_authority = base.has_authority;
            authority = base.authority;
            if (ref.path.empty()) {
                path = base.path;
                has_query = ref.has_query || base.has_query;
                query = ref.has_query ? ref.query : base.query;
            } else {
                path = remove_dot_segments(ref.path.front() == '/' ? ref.path : merge(base, ref.path));
                has_query = ref.has_query;
                query = ref.query;
            }
        }
    }
    std::string out = scheme + ":";
    if (has_authority) out.append("//").append(authority);
    out += path;
    if (has_query) out.append("?").append(query);
    if (ref.has_fragment) out.append("#").append(ref.fragment);
    return out;
}

}  // namespace qirv::http::detail
