/*
 * Copies a text while swapping the quoted values of password keys for a fixed marker. The scan
 * goes left to right: at each position the keys are tried, and either a matched pair is replaced
 * whole or one character is copied. No JSON parser is involved, so malformed text passes through
 * as well.
 */
#include "api/redact.h"

#include "api/text_util.h"
#include "text/utf8.h"

namespace qirv::api {
namespace {

std::size_t skip_space(std::string_view text, std::size_t pos) {
    while (pos < text.size()) {
        auto step = utf8_step(text, pos);
        if (!qirv::text::is_unicode_white_space(step.code_point)) break;
        pos = step.next;
    }
    return pos;
}

// When `key` applies at `pos`: the offset just after the closing quote of its
// string value.
std::optional<std::size_t> redactable_pair(std::string_view text, std::size_t pos, std::string_view key) {
    std::string_view rest = text.substr(pos);
    // The opening quote must directly precede the key, so "password" does not match inside
    // "user_password". The size check keeps the last index in range: 8 letters need 10 bytes, with
    // the closing quote at index 9.
    if (rest.size() < key.size() + 2 || rest[0] != '"' || rest.substr(1, key.size()) != key || rest[key.size() + 1] != '"')
        return std::nullopt;
    std::size_t i = skip_space(text, pos + key.size() + 2);
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    i = skip_space(text, i + 1);
    if (i + 1 >= text.size() || text[i] != '"') return std::nullopt;  // also a quote that ends the text
    for (std::size_t j = i + 1; j < text.size(); ++j) {
        if (text[j] == '\\') {
            ++j;  // the escaped character belongs to the value
        } else if (text[j] == '"') {
            return j + 1;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string redact_sensitive_json(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        bool replaced = false;
        for (std::string_view key : SENSITIVE_KEYS) {
            if (auto after = redactable_pair(text, pos, key)) {
                out.append("\"").append(key).append("\":\"[redacted]\"");
                // Resuming after the closing quote keeps the old value out of the output and out
                // of further matching.
                pos = *after;
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            std::size_t next = utf8_step(text, pos).next;
            out.append(text.substr(pos, next - pos));
            pos = next;
        }
    }
    return out;
}

}  // namespace qirv::api
