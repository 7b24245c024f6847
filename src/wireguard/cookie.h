#pragma once
// mac1, mac2 and cookie replies (paper, section 5.4.4 and 5.4.7).
//
// Every handshake message ends in mac1 = MAC(HASH(LABEL_MAC1 || S_pub_receiver),
// msg up to mac1), which proves the sender knows whom it talks to, and mac2 =
// MAC(cookie, msg up to mac2) when the sender holds a recent cookie. A
// responder under load answers a message without a valid mac2 with a cookie
// reply instead of doing the expensive DH work.

#include "wireguard/crypto.h"
#include "wireguard/messages.h"
#include "wireguard/noise.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

namespace qirv::wireguard {

using Nanos = std::chrono::nanoseconds;

// Our side as the receiver of handshake messages.
class CookieChecker {
public:
    enum class MacState : std::uint8_t { Invalid, ValidMac1, ValidMac1AndCookie };

    explicit CookieChecker(const Key& our_static_public);
    ~CookieChecker();

    // `message` is a whole handshake message, its macs at the end.
    MacState validate(std::span<const std::uint8_t> message, Nanos now);
    // The cookie reply to `message` (whose sender index is `receiver_index`).
    void create_reply(MessageHandshakeCookie& dst, std::span<const std::uint8_t> message, std::uint32_t receiver_index,
                      Nanos now);

private:
    Mac cookie(Nanos now);

    Hash mac1_key_;
    Hash cookie_encryption_key_;
    Key secret_{};
    std::optional<Nanos> secret_birthdate_;
};

// Our side as the sender of handshake messages.
class CookieMaker {
public:
    explicit CookieMaker(const Key& peer_static_public);
    ~CookieMaker();

    // Fills mac1 and, with a fresh cookie, mac2 of `message`, whose sender
    // index is `sender_index`.
    void add_macs(std::span<std::uint8_t> message, std::uint32_t sender_index, Nanos now);
    // Takes the cookie from a reply to the last message we sent; one reply
    // per message.
    Refusal consume_reply(const MessageHandshakeCookie& src, Nanos now);

private:
    Hash mac1_key_;
    Hash cookie_decryption_key_;
    Mac cookie_{};
    std::optional<Nanos> cookie_birthdate_;
    Mac last_mac1_sent_{};
    std::uint32_t last_sender_index_ = 0;
    bool have_sent_mac1_ = false;
};

}  // namespace qirv::wireguard
