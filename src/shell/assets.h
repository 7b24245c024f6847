#pragma once
// The web interface compiled into the program: brotli streams keyed by URL
// path, decompressed per request (nothing is cached), and the rules by which
// the page's requests to its own origin are answered.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qirv::shell {

struct AssetEntry {
    std::string_view key;     // "/index.html"
    std::string_view stream;  // one complete brotli stream
};

struct AssetTable {
    std::span<const AssetEntry> entries;
    // "'sha256-<base64>'" of the script bundle; carried for a policy that
    // names hashes, unused while the policy allows our own origin.
    std::span<const std::string_view> script_hashes;

    // The decompressed bytes of the asset under exactly `key`; nullopt when
    // there is none or its stream does not decompress.
    std::optional<std::string> lookup(std::string_view key) const;
};

namespace generated {
AssetTable embedded_assets();
}

struct AssetResponse {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
};

// Answers one request of the page: `url_path` is the path of the request
// URL with any query and fragment, `origin` the window's origin for
// Access-Control-Allow-Origin, `csp` the Content-Security-Policy sent with
// HTML answers (none when empty).
AssetResponse serve_asset(const AssetTable& table, std::string_view url_path, std::string_view origin,
                          std::string_view csp);

// Content type by the bytes' signature, else by the requested path's
// extension (see serve_asset).
std::string asset_content_type(std::string_view path, std::string_view bytes);

// Percent-decoding with invalid UTF-8 replaced by U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// The policy our pages are served with: scripts, styles, fonts and
// connections from our own origin only.
inline constexpr std::string_view PAGE_CONTENT_SECURITY_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; "
    "img-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

}  // namespace qirv::shell
