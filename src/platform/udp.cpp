/*
 * Portable versions of the batch calls, built on the virtual single-datagram ones: a receive fills
 * at most the first slot, and a send goes segment by segment until one finds no room or fails.
 */
#include "platform/udp.h"

#include <algorithm>

namespace qirv::platform {

Result<std::size_t> UdpSocket::try_receive_many(std::span<Slot> slots) {
    if (slots.empty()) return std::size_t{0};
    QIRV_TRY(auto got, try_receive_from(slots[0].buf, slots[0].from));
    if (!got) return std::size_t{0};
    slots[0].got = *got;
    return std::size_t{1};
}

Result<std::size_t> UdpSocket::try_send_segments(std::span<const std::uint8_t> data, std::size_t segment,
                                                 const asio::ip::udp::endpoint& to) {
    std::size_t at = 0;
    while (at < data.size()) {
        // With a segment of 1200, 3000 bytes leave as 1200, 1200 and 600.
        const std::size_t len = std::min(segment, data.size() - at);
        auto sent = try_send_to(data.subspan(at, len), to);
        if (!sent) {
            if (at == 0) return std::move(sent).error();
            break;  // the caller learns of it at its next send
        }
        if (!*sent) break;
        at += len;
    }
    return at;
}

}  // namespace qirv::platform
