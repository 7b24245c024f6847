/*
 * Answers page requests from compressed assets held in memory. serve_asset cuts off query and
 * fragment, percent-decodes the path, brings it into key form and tries it with three fallbacks,
 * the last being the start page. Each try goes through AssetTable::lookup, which scans the entries
 * in order and decompresses the match afresh. The content type comes from the body's leading bytes
 * or else from the path's extension, and it decides whether the security policy is attached.
 */
#include "shell/assets.h"

#include "core/log.h"
#include "text/utf8.h"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace qirv::shell {

namespace {

const log::Target log_assets{"qirv_lib::shell::assets"};

std::optional<std::string> decompress(std::string_view stream) {
    std::string out;
    out.reserve(stream.size());
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return std::nullopt;
    auto next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
    std::size_t avail_in = stream.size();
    std::array<std::uint8_t, 16384> buf;
    BrotliDecoderResult r;
    // All input is handed over at the start, so only a full output buffer calls for another round.
    // A request for more input means the stream was cut short, and it ends the loop as a failure.
    do {
        std::uint8_t* next_out = buf.data();
        std::size_t avail_out = buf.size();
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        // avail_out is what the decoder left unused: with 16000 of 16384 left, 384 bytes are
        // appended.
        out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(st);
    // A stream that ends early or carries bytes after its end is broken.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
    return out;
}

// Only the text is folded, so the prefix must be given in lower case.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

// Drops one UTF-8 byte order mark and then blanks, so that markup behind them is still recognised.
std::string_view skip_blank(std::string_view s) {
    std::size_t i = 0;
    if (s.starts_with("\xEF\xBB\xBF")) i = 3;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    return s.substr(i);
}

// The signatures the web build can produce; nullopt means "no signature".
std::optional<std::string> sniff(std::string_view b) {
    if (b.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
    // The signature wins over the extension, so a recognised WOFF2 body gets this type and not the
    // "font/woff2" of by_extension.
    if (b.starts_with("wOF2")) return "application/font-woff";
    if (b.starts_with("wOFF")) return "application/font-woff";
    if (b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
    if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
    if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
    // The explicit length is needed because the literal begins with a zero byte; without it the
    // view would be empty and match any input.
    if (b.starts_with(std::string_view("\0\0\1\0", 4))) return "image/x-icon";
    if (b.starts_with(std::string_view("\0asm", 4))) return "application/wasm";
    auto t = skip_blank(b);
    if (starts_with_ci(t, "<!doctype html") || starts_with_ci(t, "<html") || starts_with_ci(t, "<head") ||
        starts_with_ci(t, "<body"))
        return "text/html";
    return std::nullopt;
}

std::string by_extension(std::string_view path) {
    // Only the last path segment is searched, so a dot in a directory name does not count. A name
    // without a dot is octet-stream, while an unlisted extension ends as text/html.
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string ext(name.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {"html", "text/html"},        {"htm", "text/html"},          {"js", "text/javascript"},
        {"mjs", "text/javascript"},   {"css", "text/css"},           {"json", "application/json"},
        {"png", "image/png"},         {"svg", "image/svg+xml"},      {"ico", "image/x-icon"},
        {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},        {"gif", "image/gif"},
        {"webp", "image/webp"},       {"woff", "font/woff"},         {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},          {"otf", "font/otf"},           {"txt", "text/plain"},
        {"wasm", "application/wasm"}, {"map", "application/json"},   {"xml", "application/xml"},
    };
    for (auto [e, t] : types)
        if (e == ext) return std::string(t);
    return "text/html";
}

// Runs of either slash collapse and outer ones vanish: "a//b\c" becomes "/a/b/c". Dot segments
// stay as they are, since the result is only compared with keys and never resolved.
std::string key_form(std::string_view candidate) {
    std::string out;
    std::size_t i = 0;
    while (i <= candidate.size()) {
        auto j = candidate.find_first_of("/\\", i);
        if (j == std::string_view::npos) j = candidate.size();
        if (j > i) out.append("/").append(candidate.substr(i, j - i));
        i = j + 1;
    }
    return out.empty() ? "/" : out;
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> AssetTable::lookup(std::string_view key) const {
    for (const auto& e : entries)
        if (e.key == key) return decompress(e.stream);
    return std::nullopt;
}

std::string percent_decode_lossy(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text; a "%" without two hex digits after it is kept as
        // it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        bytes.push_back(text[i]);
    }
    // UTF-8 is checked only after all escapes are resolved, so a character spread over several of
    // them comes together: "%C3%A9" gives two bytes and then one "é". The loop has no step of its
    // own; next_code_point_lossy moves pos.
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) text::append_utf8(out, text::next_code_point_lossy(bytes, pos));
    return out;
}

std::string asset_content_type(std::string_view path, std::string_view bytes) {
    // An SVG path goes by its extension without a look at the bytes.
    if (!path.ends_with(".svg")) {
        auto sniffed = sniff(bytes);
        if (sniffed && *sniffed != "text/plain") return *sniffed;
    }
    return by_extension(path);
}

AssetResponse serve_asset(const AssetTable& table, std::string_view url_path, std::string_view origin,
                          std::string_view csp) {
    // The cut comes before decoding, so an escaped "%3F" stays part of the path. Without a mark,
    // cut is npos and the whole text is kept.
    auto cut = url_path.find_first_of("?#");
    auto path = url_path.substr(0, cut);
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string decoded = percent_decode_lossy(path);
    std::string candidate;
    if (decoded.empty()) {
        candidate = "index.html";
    } else {
        candidate = decoded.starts_with('/') ? decoded.substr(1) : decoded;
    }
    candidate = key_form(candidate);

    // For "/about" the keys are "/about", "/about.html", "/about/index.html" and "/index.html", so
    // an unknown path still gets the start page.
    const std::string tries[] = {candidate, candidate + ".html", candidate + "/index.html", "/index.html"};
    for (const auto& key : tries) {
        auto bytes = table.lookup(key);
        if (!bytes) {
            log_assets.debug("asset {} not found", key);
            continue;
        }
        AssetResponse r;
        // Judged by the requested path, not by the key that was found: "/about" answered from
        // "/index.html" has no extension, but a body that begins with a doctype still makes it
        // text/html.
        r.content_type = asset_content_type(candidate, *bytes);
        r.body = std::move(*bytes);
        r.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
        if (r.content_type == "text/html" && !csp.empty())
            r.headers.emplace_back("Content-Security-Policy", std::string(csp));
        return r;
    }
    // Reached only when even "/index.html" is absent or does not decompress.
    log_assets.error("asset not found: {}", candidate);
    AssetResponse r;
    r.status = 500;
    r.content_type = "text/plain";
    r.body = fmt::format("asset not found: {}", candidate);
    return r;
}

}  // namespace qirv::shell
