// The flow's pure parts: randomness and PKCE, the URL and form encodings, the
// authorisation URL, the redirect's request line and query, and the pages.

#include "crypto/gcrypt_init.h"
#include "google_oauth/oauth.h"
#include "http/url.h"
#include "text/base64.h"
#include "text/utf8.h"

#include <gcrypt.h>

#include <array>
#include <cstdint>
#include <vector>

namespace qirv::google_oauth {
namespace {

// The URL-safe alphabet without padding, so the result needs no escaping later: form_urlencode
// passes letters, digits, "-" and "_" through unchanged.
std::string base64url(std::span<const std::uint8_t> bytes) {
    return text::base64_encode(bytes, text::Base64Alphabet::url_safe, text::Base64Padding::none);
}

// Takes hex letters of either case and answers -1 for other characters, which is how
// percent_decode tells an escape from a stray "%".
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The argument counts random bytes, not characters. Unpadded base64 gives n * 4 / 3 characters,
// rounded up: 32 bytes become 43 characters.
std::string random_base64url(std::size_t n) {
    // libgcrypt must be initialised before it is used, so this stays ahead of the gcry_ call.
    crypto::ensure_gcrypt();
    std::vector<std::uint8_t> bytes(n);
    gcry_randomize(bytes.data(), bytes.size(), GCRY_STRONG_RANDOM);
    return base64url(bytes);
}

// The S256 method of PKCE: SHA-256 over the verifier's characters as they stand, not over the
// bytes they encode, then base64url, so 43 characters. The provider repeats this on the verifier
// it gets with the token request; a change here must go together with code_challenge_method in
// authorisation_url.
std::string pkce_challenge(std::string_view verifier) {
    crypto::ensure_gcrypt();
    std::array<std::uint8_t, 32> digest{};
    gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), verifier.data(), verifier.size());
    return base64url(digest);
}

// 12 bytes are 96 random bits and make exactly 16 characters.
std::string random_login_token() { return random_base64url(12); }

// Works byte by byte, so a UTF-8 letter becomes several escapes: "a b+é" gives "a+b%2B%C3%A9". A
// literal plus has to be escaped because a bare one stands for a space.
std::string form_urlencode(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    // Unsigned, because a byte above 0x7f in a signed char would make c >> 4 negative and index
    // HEX before its start.
    for (unsigned char c : text) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                     c == '-' || c == '.' || c == '_';
        if (plain) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0x0f];
        }
    }
    return out;
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        // Even a pair with empty name and value leaves a "=", so a non-empty string means that a
        // pair came before.
        if (!out.empty()) out += '&';
        out += form_urlencode(name);
        out += '=';
        out += form_urlencode(value);
    }
    return out;
}

// The reverse of form_urlencode. Bytes are gathered first and made UTF-8 only at the end, since
// one character may span several escapes, as "%C3%A9" does. A broken escape such as "%zz", or "%4"
// at the end, stays as written.
std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            // Together with the loop's own step this passes the whole escape. Decoded characters
            // are not looked at again: "%252B" gives "%2B", not "+".
            i += 2;
        } else {
            bytes += c;
        }
    }
    return text::to_utf8_lossy(bytes);
}

std::string redirect_uri(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

Result<std::string> authorisation_url(const GoogleSettings& settings, std::string_view redirect_uri,
                                      std::string_view code_challenge, std::string_view state) {
    // Parsed only to refuse a bad setting; the result is built from the text of the setting
    // itself.
    auto parts = http::detail::split_url(settings.auth_url);
    if (!parts) return err("Bad auth URL: " + parts.error().message);
    std::string url = settings.auth_url.substr(0, settings.auth_url.find('#'));
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += form_body({
        {"client_id", settings.client_id},
        {"redirect_uri", std::string(redirect_uri)},
        {"response_type", "code"},
        {"scope", "openid email profile"},
        {"code_challenge", std::string(code_challenge)},
        {"code_challenge_method", "S256"},
        {"state", std::string(state)},
        {"access_type", "online"},
        {"prompt", "select_account"},
    });
    return url;
}

std::string page_html(Page page) {
    const bool ok = page == Page::success;
    std::string html = "<!doctype html><html><head><meta charset=\"utf-8\"><title>Qirv</title><style>";
    html += "body{font-family:-apple-system,Segoe UI,Roboto,sans-serif;background:#0b0b0d;color:#eaeaea;display:flex;"
            "align-items:center;justify-content:center;height:100vh;margin:0}";
    html += ".card{text-align:center;padding:32px 40px}";
    html += ok ? "h1{font-size:18px;margin:0 0 8px}" : "h1{font-size:18px;margin:0 0 8px;color:#f28b82}";
    html += "p{font-size:14px;color:#9aa0a6;margin:0}";
    html += "</style></head><body><div class=\"card\"><h1>";
    html += ok ? "Sign-in complete" : "Sign-in failed";
    html += "</h1><p>";
    html += ok ? "You can close this tab and return to Qirv." : "Return to Qirv to try again.";
    html += "</p></div></body></html>";
    return html;
}

// The length counts bytes, as size() does. The status is 200 for the failure page too; only the
// text tells the two apart.
std::string page_answer(Page page) {
    std::string html = page_html(page);
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
           std::to_string(html.size()) + "\r\nConnection: close\r\n\r\n" + html;
}

// No value until a CRLF has arrived, so an incomplete line differs from an empty one, which
// request_target then refuses.
std::optional<std::string> request_line(std::string_view received) {
    auto end = received.find("\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    return text::to_utf8_lossy(received.substr(0, end));
}

Result<std::string> request_target(std::string_view line) {
    // Words at runs of Unicode white space, as the line is text by now.
    std::vector<std::string_view> words;
    std::size_t pos = 0, start = std::string_view::npos;
    while (pos < line.size()) {
        // Where this code point begins, kept because pos moves past it; a word must end before the
        // white space.
        std::size_t at = pos;
        char32_t c = text::next_code_point_lossy(line, pos);
        if (text::is_unicode_white_space(c)) {
            if (start != std::string_view::npos) words.push_back(line.substr(start, at - start));
            start = std::string_view::npos;
            if (words.size() == 2) break;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    // A word that runs to the end of the line has no white space to close it, as the target in
    // "GET /x".
    if (start != std::string_view::npos && words.size() < 2) words.push_back(line.substr(start));
    if (words.size() < 2) return err("Malformed request line.");
    return std::string(words[1]);
}

// Splits at "&" and "=" before decoding, so an escaped "%26" stays inside its value. Pieces
// without "=" are skipped, and the last of a repeated name wins: "/?a=1&b&a=2" gives only a = "2".
std::map<std::string, std::string> redirect_parameters(std::string_view target) {
    std::map<std::string, std::string> params;
    auto q = target.find('?');
    if (q == std::string_view::npos) return params;
    std::string_view query = target.substr(q + 1);
    for (;;) {
        auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        auto eq = piece.find('=');
        if (eq != std::string_view::npos)
            params.insert_or_assign(percent_decode(piece.substr(0, eq)), percent_decode(piece.substr(eq + 1)));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return params;
}

// A code counts only together with the expected state. The provider's "error" is looked at only
// when code or state is absent.
RedirectOutcome judge_redirect(const std::map<std::string, std::string>& params, std::string_view expected_state) {
    auto code = params.find("code");
    auto state = params.find("state");
    if (code != params.end() && state != params.end()) {
        // A foreign state is a failure for the browser too, not "Sign-in complete".
        if (state->second != expected_state)
            return {err("OAuth state mismatch \u2014 possible CSRF."), Page::failure};
        return {code->second, Page::success};
    }
    if (auto error = params.find("error"); error != params.end())
        return {err("Google returned error: " + error->second), Page::failure};
    return {err("Redirect missing code/state."), Page::failure};
}

}  // namespace qirv::google_oauth
