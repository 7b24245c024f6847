// The stack's checksum routine against the plain one of RFC 1071, at every
// alignment and length that its fast loop and its edges meet.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

extern "C" unsigned short qirv_netstack_chksum(const void* data, int len);

namespace qirv::netstack {
namespace {

// lwIP's contract: the folded sum of big-endian words, returned in host order.
std::uint16_t reference(const std::uint8_t* p, int len) {
    std::uint32_t sum = 0;
    for (int i = 0; i + 1 < len; i += 2) sum += std::uint32_t(p[i] << 8 | p[i + 1]);
    if (len & 1) sum += std::uint32_t(p[len - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    const auto be = static_cast<std::uint16_t>(sum);
    return static_cast<std::uint16_t>((be >> 8) | (be << 8));  // host order on a little-endian target
}

TEST(StackChecksum, MatchesTheReferenceAtEveryAlignmentAndLength) {
    std::vector<std::uint8_t> buf(9100);
    std::mt19937 rng(7);
    for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
    for (int offset = 0; offset < 8; ++offset)
        for (int len = 0; len < 80; ++len)
            ASSERT_EQ(qirv_netstack_chksum(buf.data() + offset, len), reference(buf.data() + offset, len))
                << offset << " " << len;
    for (int offset = 0; offset < 2; ++offset)
        EXPECT_EQ(qirv_netstack_chksum(buf.data() + offset, 9000), reference(buf.data() + offset, 9000));
    // All ones: the carries add up the most.
    std::vector<std::uint8_t> ones(65535, 0xff);
    EXPECT_EQ(qirv_netstack_chksum(ones.data() + 1, 65533), reference(ones.data() + 1, 65533));
}

}  // namespace
}  // namespace qirv::netstack
