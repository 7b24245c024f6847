#include "text/base64.h"

#include <fmt/format.h>

#include <array>

namespace qirv::text {
namespace {

constexpr char pad_byte = '=';
constexpr std::uint8_t invalid = 0xff;

constexpr std::string_view standard_symbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_safe_symbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::string_view symbols_of(Base64Alphabet alphabet) {
    return alphabet == Base64Alphabet::standard ? standard_symbols : url_safe_symbols;
}

using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable make_table(std::string_view symbols) {
    DecodeTable t{};
    for (auto& v : t) v = invalid;
    for (std::size_t i = 0; i < symbols.size(); ++i) t[static_cast<unsigned char>(symbols[i])] = static_cast<std::uint8_t>(i);
    return t;
}

constexpr DecodeTable standard_table = make_table(standard_symbols);
constexpr DecodeTable url_safe_table = make_table(url_safe_symbols);

Error invalid_symbol(std::size_t offset, std::uint8_t byte) {
    return err(fmt::format("Invalid symbol {}, offset {}.", byte, offset));
}

// Decodes the last 0..4 bytes, which alone may hold padding. The order of the
// checks decides which failure a malformed input reports: misplaced "=" and
// foreign symbols first, then a lone trailing symbol, then the padding rule,
// then stray bits in the last symbol.
Result<void> decode_suffix(std::string_view in, std::size_t start, const DecodeTable& table, Base64Padding padding,
                           std::vector<std::uint8_t>& out) {
    std::array<std::uint32_t, 4> morsels{};
    std::size_t count = 0;
    std::size_t pads = 0;
    std::size_t first_pad = 0;
    std::uint8_t last_symbol = 0;

    for (std::size_t i = start; i < in.size(); ++i) {
        const auto b = static_cast<std::uint8_t>(in[i]);
        if (b == pad_byte) {
            // "=" can only follow two or three symbols of the last quad.
            if (i - start < 2) return invalid_symbol(i, b);
            if (pads == 0) first_pad = i;
            ++pads;
            continue;
        }
        // A symbol after "=": the first "=" is the fault.
        if (pads > 0) return invalid_symbol(first_pad, pad_byte);
        const std::uint8_t v = table[b];
        if (v == invalid) return invalid_symbol(i, b);
        last_symbol = b;
        morsels[count++] = v;
    }

    if (!in.empty() && count < 2) return err(fmt::format("Invalid input length: {}", start + count));

    if (padding == Base64Padding::required ? (pads + count) % 4 != 0 : pads > 0) return err("Invalid padding");

    const std::size_t bytes = count * 6 / 8;
    std::uint32_t bits = (morsels[0] << 26) | (morsels[1] << 20) | (morsels[2] << 14) | (morsels[3] << 8);
    // Bits below the last whole byte must be zero, so each byte string has
    // exactly one encoding.
    const std::uint32_t unused = ~std::uint32_t{0} >> (bytes * 8);
    if ((bits & unused) != 0) {
        return err(fmt::format("Invalid last symbol {}, offset {}.", last_symbol, start + count - 1));
    }
    for (std::size_t i = 0; i < bytes; ++i) {
        out.push_back(static_cast<std::uint8_t>(bits >> 24));
        bits <<= 8;
    }
    return ok();
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet, Base64Padding padding) {
    const std::string_view sym = symbols_of(alphabet);
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += sym[(n >> 18) & 63];
        out += sym[(n >> 12) & 63];
        out += sym[(n >> 6) & 63];
        out += sym[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t n = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
        out += sym[(n >> 18) & 63];
        out += sym[(n >> 12) & 63];
        if (rest == 2) out += sym[(n >> 6) & 63];
        if (padding == Base64Padding::required) out.append(3 - rest, pad_byte);
    }
    return out;
}

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
    return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), alphabet,
                         padding);
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                                Base64Padding padding) {
    const DecodeTable& table = alphabet == Base64Alphabet::standard ? standard_table : url_safe_table;
    const std::size_t rem = text.size() % 4;

    // A length of 4n+1 ending in a foreign byte is most often a stray line
    // break: name that byte rather than anything earlier.
    if (rem == 1) {
        const auto last = static_cast<std::uint8_t>(text.back());
        if (last != pad_byte && table[last] == invalid) return invalid_symbol(text.size() - 1, last);
    }

    // Every quad except the last (even when complete) is plain symbols.
    std::size_t body = text.size() - rem;
    if (rem == 0 && body >= 4) body -= 4;

    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 3);
    for (std::size_t q = 0; q < body; q += 4) {
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const auto b = static_cast<std::uint8_t>(text[q + k]);
            const std::uint8_t v = table[b];
            if (v == invalid) return invalid_symbol(q + k, b);
            n = (n << 6) | v;
        }
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    }
    QIRV_TRY_VOID(decode_suffix(text, body, table, padding, out));
    return out;
}

}  // namespace qirv::text
