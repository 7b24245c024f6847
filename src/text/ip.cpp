/*
 * Converts IP and socket addresses between text and bytes. Parsing runs a Reader over the text:
 * its methods try one form after another from the same position, and the public functions then
 * demand that nothing is left over. Formatting goes the other way, from the stored bytes to the
 * shortened IPv6 or dotted IPv4 form, with brackets around IPv6 when a port follows.
 */
#include "text/ip.h"

#include <fmt/format.h>

#include <cstddef>
#include <limits>

namespace qirv::text {
namespace {

// A backtracking reader over the text: each `read_*` either consumes what it
// recognised or leaves the position where it was.
class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    bool at_end() const { return pos_ == s_.size(); }

    bool read_char(char c) {
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    // An unsigned number of at least one digit that fits `max`; at most
    // `max_digits` digits when given. Without `allow_zero_prefix`, "0" may
    // only stand alone (no "01").
    std::optional<std::uint32_t> read_number(unsigned radix, std::optional<std::size_t> max_digits,
                                             bool allow_zero_prefix, std::uint32_t max) {
        const std::size_t start = pos_;
        const bool leading_zero = pos_ < s_.size() && s_[pos_] == '0';
        std::uint64_t value = 0;
        std::size_t digits = 0;
        while (pos_ < s_.size()) {
            const int d = digit(s_[pos_], radix);
            if (d < 0) break;
            ++pos_;
            value = value * radix + static_cast<unsigned>(d);
            ++digits;
            // Checked after each digit, so `value` stays far below the 64-bit limit however long
            // the text is. A digit too many fails the whole number instead of being left for the
            // next read.
            if (value > max || (max_digits && digits > *max_digits)) return fail(start);
        }
        if (digits == 0 || (!allow_zero_prefix && leading_zero && digits > 1)) return fail(start);
        return static_cast<std::uint32_t>(value);
    }

    std::optional<std::array<std::uint8_t, 4>> read_ipv4() {
        const std::size_t start = pos_;
        std::array<std::uint8_t, 4> octets{};
        for (std::size_t i = 0; i < 4; ++i) {
            if (i > 0 && !read_char('.')) return fail(start);
            // The limit of 255 refuses "256", and the zero rule refuses "01".
            auto n = read_number(10, 3, false, 255);
            if (!n) return fail(start);
            octets[i] = static_cast<std::uint8_t>(*n);
        }
        return octets;
    }

    // RFC 4291 text: up to eight hexadecimal groups, one "::" standing for one
    // or more zero groups, and a dotted IPv4 address as the last 32 bits.
    std::optional<std::array<std::uint16_t, 8>> read_ipv6() {
        const std::size_t start = pos_;
        std::array<std::uint16_t, 8> head{};
        const auto [head_size, head_v4] = read_groups(head.data(), 8);
        // Eight groups leave no room for "::", so the address is complete. With fewer, the unread
        // places in `head` are still zero, which the "::" case below relies on.
        if (head_size == 8) return head;
        // The IPv4 part can only close the address.
        if (head_v4 || !read_char(':') || !read_char(':')) {
            pos_ = start;
            return std::nullopt;
        }
        // "::" stands for at least one group.
        std::array<std::uint16_t, 7> tail{};
        // One place is held back for "::" itself. After seven head groups the limit is 0, so
        // nothing may follow the "::".
        const auto [tail_size, tail_v4] = read_groups(tail.data(), 8 - (head_size + 1));
        (void)tail_v4;
        // The tail is aligned to the end: for "1:2::3" the head fills places 0 and 1, the 3 goes
        // to place 7, and places 2 to 6 stay zero.
        for (std::size_t i = 0; i < tail_size; ++i) head[8 - tail_size + i] = tail[i];
        return head;
    }

    std::optional<std::uint16_t> read_port() {
        const std::size_t start = pos_;
        if (!read_char(':')) return std::nullopt;
        // Leading zeros are allowed without limit because they do not raise the value: ":0080" is
        // port 80.
        auto n = read_number(10, std::nullopt, true, std::numeric_limits<std::uint16_t>::max());
        if (!n) return fail(start);
        return static_cast<std::uint16_t>(*n);
    }

    std::optional<std::uint32_t> read_zone() {
        const std::size_t start = pos_;
        if (!read_char('%')) return std::nullopt;
        auto n = read_number(10, std::nullopt, true, std::numeric_limits<std::uint32_t>::max());
        // Only a numeric zone is read. For a name the position returns to the "%", where the
        // caller's check for "]" then fails.
        if (!n) pos_ = start;
        return n;
    }

private:
    static int digit(char c, unsigned radix) {
        if (c >= '0' && c <= '9') return c - '0';
        if (radix == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (radix == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Rewinds to where the caller began and returns nullopt_t, which converts to whichever
    // optional that caller returns.
    std::nullopt_t fail(std::size_t start) {
        pos_ = start;
        return std::nullopt;
    }

    struct Groups {
        std::size_t count;
        bool ended_with_v4;
    };

    // Colon-separated groups into `out` (at most `limit`), the last two of
    // which may be written as a dotted IPv4 address.
    Groups read_groups(std::uint16_t* out, std::size_t limit) {
        for (std::size_t i = 0; i < limit; ++i) {
            // A dotted address fills two places, so it is tried only while two are free. It has to
            // be tried before the hexadecimal group, which would take the first octet as a group
            // and stop at the dot.
            if (i + 1 < limit) {
                const std::size_t start = pos_;
                if (i == 0 || read_char(':')) {
                    if (auto v4 = read_ipv4()) {
                        out[i] = static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]);
                        out[i + 1] = static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]);
                        return {i + 2, true};
                    }
                }
                pos_ = start;
            }
            const std::size_t start = pos_;
            std::optional<std::uint32_t> group;
            if (i == 0 || read_char(':')) group = read_number(16, 4, true, 0xffff);
            if (!group) {
                // Also gives back a colon that no group followed. In "1::2" the head thus ends
                // before both colons, and read_ipv6 can find the "::" there.
                pos_ = start;
                return {i, false};
            }
            out[i] = static_cast<std::uint16_t>(*group);
        }
        return {limit, false};
    }

    std::string_view s_;
    // Never passes s_.size(): it advances only over a character that was just matched, and a
    // failed read puts it back.
    std::size_t pos_ = 0;
};

std::optional<IpAddress> v6_from_groups(const std::array<std::uint16_t, 8>& g) {
    std::array<std::uint8_t, 16> b{};
    for (std::size_t i = 0; i < 8; ++i) {
        // High byte first, the network order: the group fe80 becomes the bytes fe and 80.
        b[2 * i] = static_cast<std::uint8_t>(g[i] >> 8);
        b[2 * i + 1] = static_cast<std::uint8_t>(g[i]);
    }
    return IpAddress::v6(b);
}

std::optional<IpAddress> read_ip(Reader& r) {
    // IPv4 can go first because a failed attempt rewinds: "1:2::3" reads the 1, misses the dot and
    // starts again as IPv6.
    if (auto v4 = r.read_ipv4()) return IpAddress::v4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
    if (auto g = r.read_ipv6()) return v6_from_groups(*g);
    return std::nullopt;
}

// `at` is where the four octets begin: 0 for an IPv4 address, 12 for one mapped into IPv6.
std::string v4_text(const std::array<std::uint8_t, 16>& b, std::size_t at) {
    return fmt::format("{}.{}.{}.{}", b[at], b[at + 1], b[at + 2], b[at + 3]);
}

std::string v6_text(const std::array<std::uint8_t, 16>& b) {
    std::array<std::uint16_t, 8> g{};
    for (std::size_t i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);

    // IPv4-mapped (::ffff:0:0/96) keeps the dotted form (RFC 5952 section 5);
    // the deprecated IPv4-compatible form does not.
    if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff) {
        return "::ffff:" + v4_text(b, 12);
    }

    // RFC 5952 section 4.2: the longest run of two or more zero groups, the
    // first of equal runs, becomes "::".
    std::size_t best_start = 0, best_len = 0;
    // Each pass skips one non-zero group or a whole run of zeros. For 1:0:0:2:0:0:0:3 the run at 1
    // has length 2 and the one at 4 has length 3, so the result is "1:0:0:2::3".
    for (std::size_t i = 0; i < 8;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && g[j] == 0) ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }

    // An empty range gives an empty string, so a run touching either end needs no special case:
    // eight zero groups come out as "::".
    const auto join = [&](std::size_t from, std::size_t to) {
        std::string s;
        for (std::size_t i = from; i < to; ++i) {
            if (i > from) s += ':';
            s += fmt::format("{:x}", g[i]);
        }
        return s;
    };
    // A single zero group is written as "0", not shortened.
    if (best_len < 2) return join(0, 8);
    return join(0, best_start) + "::" + join(best_start + best_len, 8);
}

}  // namespace

std::string IpAddress::to_string() const { return is_v4() ? v4_text(bytes, 0) : v6_text(bytes); }

Result<IpAddress> parse_ip(std::string_view text) {
    Reader r(text);
    auto ip = read_ip(r);
    // The reader stops quietly at the first character it cannot use, so trailing text shows only
    // in at_end. Brackets, a zone or a port are refused here.
    if (!ip || !r.at_end()) return err("invalid IP address syntax");
    return *ip;
}

std::string SocketAddress::to_string() const {
    if (ip.is_v4()) return fmt::format("{}:{}", ip.to_string(), port);
    // Zone 0 counts as no zone, so an address read with "%0" is written without it.
    if (zone != 0) return fmt::format("[{}%{}]:{}", ip.to_string(), zone, port);
    return fmt::format("[{}]:{}", ip.to_string(), port);
}

Result<SocketAddress> parse_socket_address(std::string_view text) {
    const auto fail = [] { return err("invalid socket address syntax"); };
    Reader r(text);
    SocketAddress sa;
    if (auto v4 = r.read_ipv4()) {
        sa.ip = IpAddress::v4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
    } else if (r.read_char('[')) {
        auto g = r.read_ipv6();
        if (!g) return fail();
        sa.ip = *v6_from_groups(*g);
        // A missing zone and "%0" both give 0. A malformed one does too, but leaves its "%" unread
        // for the next check to refuse.
        sa.zone = r.read_zone().value_or(0);
        if (!r.read_char(']')) return fail();
    } else {
        return fail();
    }
    // The port is mandatory, for IPv4 and bracketed IPv6 alike.
    auto port = r.read_port();
    if (!port || !r.at_end()) return fail();
    sa.port = *port;
    return sa;
}

}  // namespace qirv::text
