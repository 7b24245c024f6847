#pragma once
// Network byte order in packet and frame headers, read and written in place.
// Inline: the packet paths call these for every header.

#include <cstdint>

namespace qirv::text {

constexpr std::uint16_t read_be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

constexpr std::uint32_t read_be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// The low 16 bits of `v`.
constexpr void write_be16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

constexpr void write_be32(std::uint8_t* p, std::uint32_t v) {
    write_be16(p, v >> 16);
    write_be16(p + 2, v);
}

}  // namespace qirv::text
