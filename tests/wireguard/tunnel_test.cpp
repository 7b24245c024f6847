// Two engines against each other under a fake clock: A is our client (the
// initiator), B the server.
#include "wireguard/peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace qirv::wireguard {
namespace {

using namespace std::chrono_literals;
using Kind = Output::Kind;
using Packet = std::vector<std::uint8_t>;

// One time source for both peers, holding a monotonic and a wall clock. Nothing moves unless a
// test calls advance(), so deadlines can be met to the nanosecond.
struct FakeClock {
    Nanos mono = 1000s;
    std::chrono::system_clock::time_point wall = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14};

    // The callbacks hold a pointer to this object, so it must stay where it is and outlive every
    // Peer that was given them.
    Clock clock() {
        return {[this] { return mono; }, [this] { return wall; }};
    }
    void advance(Nanos d) {
        mono += d;
        // The system clock may tick more coarsely than Nanos, and such a conversion does not
        // happen implicitly, hence the cast. Both clocks move together, as initiations carry a
        // wall-clock timestamp while the timers use the monotonic time.
        wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    }
};

// Past REKEY_TIMEOUT and its largest jitter.
constexpr Nanos RETRY = REKEY_TIMEOUT + REKEY_TIMEOUT_JITTER_MAX + 1ms;

// 0x45 means version 4 with a header of five 32-bit words. Bytes 2 and 3 hold the total length,
// high byte first: 1420 is 0x058c, so 05 8c. The receiver uses this length to cut off padding, so
// it must match. No checksum is filled in.
Packet ipv4_packet(std::size_t len, std::uint8_t fill) {
    Packet p(len, fill);
    p[0] = 0x45;
    p[2] = std::uint8_t(len >> 8);
    p[3] = std::uint8_t(len);
    return p;
}

// IPv6 states the length without its 40-byte header, so a packet of 100 bytes carries 60 here. A
// len below 40 would wrap around.
Packet ipv6_packet(std::size_t len, std::uint8_t fill) {
    Packet p(len, fill);
    p[0] = 0x60;
    p[4] = std::uint8_t((len - 40) >> 8);
    p[5] = std::uint8_t(len - 40);
    return p;
}

// Takes the bytes out of an Output, for tests that use the same buffer again before delivering the
// packet.
Packet copy(const Output& o) { return {o.packet.begin(), o.packet.end()}; }

// Reads the type byte and the three reserved bytes as one little-endian number. An output too
// short for that gives 0, which matches none of the message types the tests expect, so Done and
// Err results fail those checks too.
std::uint32_t type_of(const Output& o) { return o.packet.size() >= 4 ? load_le32(o.packet.data()) : 0; }

// A keep-alive is a data message with an empty plaintext: a 16-byte header and a 16-byte tag,
// nothing between.
bool is_keepalive(const Output& o) {
    return o.kind == Kind::WriteToNetwork && type_of(o) == MESSAGE_DATA && o.packet.size() == MESSAGE_MINIMUM_LENGTH;
}

// Compares names instead of values so that a failure prints a readable word.
void expect_error(const Output& o, Error e) {
    EXPECT_EQ(o.kind, Kind::Err);
    EXPECT_STREQ(error_name(o.error), error_name(e));
}

class TwoPeers : public ::testing::Test {
protected:
    // Starts every test with two fresh peers and no preshared key. A test that needs other
    // settings calls make_peers() again, which throws away both peers and their sessions.
    TwoPeers() { make_peers({}, {}); }

    // Both private keys must exist before either config is built, as each side is configured with
    // the public key of the other. New keys on every call mean that datagrams from earlier peers
    // do not carry over. Only A can be given a persistent keep-alive.
    void make_peers(std::optional<Key> psk_a, std::optional<Key> psk_b, std::optional<std::uint16_t> keepalive_a = {}) {
        a_priv = generate_private_key();
        b_priv = generate_private_key();
        TunnelConfig ca{a_priv, public_key(b_priv), psk_a, keepalive_a, 0x1000};
        TunnelConfig cb{b_priv, public_key(a_priv), psk_b, std::nullopt, 0x2000};
        a = std::make_unique<Peer>(ca, clock.clock());
        b = std::make_unique<Peer>(cb, clock.clock());
    }

    // A's datagram, if any, delivered to B; B's answer returned.
    Output to_b(const Output& from_a) { return b->decapsulate(from_a.packet, buf_b); }
    Output to_a(const Output& from_b) { return a->decapsulate(from_b.packet, buf_a); }

    // Three datagrams: initiation, response, and a keep-alive from A that confirms the session to
    // B. Until that last one arrives B holds its data back. The keep-alive uses up A's counter 0,
    // so the first data packet has counter 1. A failed ASSERT leaves this helper, not the test
    // that called it.
    void handshake() {
        Output init = a->format_handshake_initiation(buf_a, false);
        ASSERT_EQ(init.kind, Kind::WriteToNetwork);
        ASSERT_EQ(type_of(init), MESSAGE_HANDSHAKE_INITIATION);
        Output resp = to_b(init);
        ASSERT_EQ(resp.kind, Kind::WriteToNetwork);
        ASSERT_EQ(type_of(resp), MESSAGE_HANDSHAKE_RESPONSE);
        Output keepalive = to_a(resp);
        ASSERT_TRUE(is_keepalive(keepalive));
        ASSERT_EQ(to_b(keepalive).kind, Kind::Done);
    }

    // `packet` from `from` through to `to`, which must hand it out unchanged.
    void expect_delivered(Peer& from, std::span<std::uint8_t> from_buf, Peer& to, std::span<std::uint8_t> to_buf,
                          const Packet& packet, Kind kind) {
        Output sealed = from.encapsulate(packet, from_buf);
        ASSERT_EQ(sealed.kind, Kind::WriteToNetwork);
        EXPECT_EQ(sealed.packet.size(), message_data_len(packet.size()));
        // The plaintext is padded to a multiple of 16, and header and tag add 16 each. A packet of
        // 21 bytes is padded to 32 and becomes 64 on the wire.
        EXPECT_EQ(sealed.packet.size() % 16, 0u);
        Output opened = to.decapsulate(sealed.packet, to_buf);
        ASSERT_EQ(opened.kind, kind) << (opened.kind == Kind::Err ? error_name(opened.error) : "");
        // Equality also shows that the padding was removed again on the way out.
        EXPECT_EQ(copy(opened), packet);
    }
    void a_to_b(const Packet& p, Kind k = Kind::WriteToTunnelV4) { expect_delivered(*a, buf_a, *b, buf_b, p, k); }
    void b_to_a(const Packet& p, Kind k = Kind::WriteToTunnelV4) { expect_delivered(*b, buf_b, *a, buf_a, p, k); }

    // Declared before the peers and so destroyed after them, which their clock callbacks depend
    // on.
    FakeClock clock;
    Key a_priv, b_priv;
    std::unique_ptr<Peer> a, b;
    // Room for the largest packet used here: 1500 is padded to 1504, and with 32 more bytes makes
    // 1536.
    std::vector<std::uint8_t> buf_a = std::vector<std::uint8_t>(1564), buf_b = std::vector<std::uint8_t>(1564);
};

TEST_F(TwoPeers, HandshakeThenDataBothWaysIPv4AndIPv6) {
    EXPECT_FALSE(a->time_since_last_handshake());
    handshake();
    ASSERT_TRUE(a->time_since_last_handshake());
    ASSERT_TRUE(b->time_since_last_handshake());
    clock.advance(3s);
    EXPECT_EQ(*a->time_since_last_handshake(), 3s);

    // 20 is a bare IPv4 header, 21 forces padding, and 64 and 512 need none.
    for (std::size_t len : {20, 21, 64, 512, 1420, 1500}) {
        a_to_b(ipv4_packet(len, std::uint8_t(len)));
        b_to_a(ipv4_packet(len, std::uint8_t(len + 1)));
    }
    for (std::size_t len : {40, 41, 100, 1420, 1500}) {
        a_to_b(ipv6_packet(len, 7), Kind::WriteToTunnelV6);
        b_to_a(ipv6_packet(len, 8), Kind::WriteToTunnelV6);
    }
}

TEST_F(TwoPeers, PresharedKeyMustMatch) {
    // Any fixed 32 bytes would serve as a key here; the hash of nothing is a handy one.
    Key psk = hash({});
    make_peers(psk, psk);
    handshake();
    a_to_b(ipv4_packet(60, 1));

    Key other = psk;
    other[0] ^= 1;
    // One differing bit is enough. B cannot notice the mismatch and answers as usual; A finds it
    // when the response does not authenticate.
    make_peers(psk, other);
    Output init = a->format_handshake_initiation(buf_a, false);
    Output resp = to_b(init);  // the psk is mixed in only after the initiation
    ASSERT_EQ(resp.kind, Kind::WriteToNetwork);
    Output bad = to_a(resp);
    expect_error(bad, Error::InvalidAeadTag);
}

TEST_F(TwoPeers, InitiationNotForcedWhileOneIsUnderWay) {
    Output first = a->format_handshake_initiation(buf_a, false);
    ASSERT_EQ(first.kind, Kind::WriteToNetwork);
    // Done means the request was dropped, because an initiation went out less than REKEY_TIMEOUT
    // ago. Passing true skips that check, and the wait then has to run out after the forced one.
    EXPECT_EQ(a->format_handshake_initiation(buf_a, false).kind, Kind::Done);
    Output forced = a->format_handshake_initiation(buf_a, true);
    ASSERT_EQ(forced.kind, Kind::WriteToNetwork);
    clock.advance(REKEY_TIMEOUT);
    EXPECT_EQ(a->format_handshake_initiation(buf_a, false).kind, Kind::WriteToNetwork);
}

TEST_F(TwoPeers, QueuedPacketsReleasedAfterHandshakeInOrder) {
    std::vector<Packet> packets;
    // Lengths of 100, 101 and 102 and different fill bytes make a swapped order visible.
    for (int i = 0; i < 3; ++i) packets.push_back(ipv4_packet(100 + i, std::uint8_t(i)));

    // Without a session the packet is staged, and the output is an initiation instead of data.
    Output init = a->encapsulate(packets[0], buf_a);
    ASSERT_EQ(type_of(init), MESSAGE_HANDSHAKE_INITIATION);
    Packet init_bytes = copy(init);
    EXPECT_EQ(a->encapsulate(packets[1], buf_a).kind, Kind::Done);  // queued; initiation under way
    EXPECT_EQ(a->encapsulate(packets[2], buf_a).kind, Kind::Done);
    EXPECT_EQ(a->staged_packets(), 3u);

    Output resp = b->decapsulate(init_bytes, buf_b);
    ASSERT_EQ(type_of(resp), MESSAGE_HANDSHAKE_RESPONSE);
    // The response yields the first queued packet; empty datagrams the rest.
    Output out = to_a(resp);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        ASSERT_EQ(out.kind, Kind::WriteToNetwork) << i;
        ASSERT_EQ(type_of(out), MESSAGE_DATA);
        Output delivered = to_b(out);
        ASSERT_EQ(delivered.kind, Kind::WriteToTunnelV4) << i;
        EXPECT_EQ(copy(delivered), packets[i]);
        // An empty datagram asks for the next staged packet. The call after the third one finds
        // the queue empty, so the loop ends with Done.
        out = a->decapsulate({}, buf_a);
    }
    EXPECT_EQ(out.kind, Kind::Done);
    EXPECT_EQ(a->staged_packets(), 0u);
    b_to_a(ipv4_packet(30, 9));
}

TEST_F(TwoPeers, StagedQueueDropsTheOldestWhenFull) {
    Packet init;
    // Five more than fit, so the packets filled with 0 to 4 fall out and the one filled with 5
    // becomes the oldest.
    for (std::size_t i = 0; i < MAX_STAGED_PACKETS + 5; ++i) {
        Output o = a->encapsulate(ipv4_packet(40, std::uint8_t(i)), buf_a);
        // The first call alone yields an initiation; the later ones fall within REKEY_TIMEOUT and
        // just stage their packet.
        if (i == 0) init = copy(o);
    }
    EXPECT_EQ(a->staged_packets(), MAX_STAGED_PACKETS);
    Output first = a->decapsulate(copy(b->decapsulate(init, buf_b)), buf_a);
    Output delivered = to_b(first);
    ASSERT_EQ(delivered.kind, Kind::WriteToTunnelV4);
    EXPECT_EQ(copy(delivered), ipv4_packet(40, 5));
}

TEST_F(TwoPeers, ResponderSendsOnlyAfterTheInitiatorConfirms) {
    Output init = a->format_handshake_initiation(buf_a, false);
    Output resp = to_b(init);
    // Copied because B's next call writes its own initiation into the same buffer.
    Packet resp_bytes = copy(resp);
    // B's session is not confirmed yet: its packet waits (and B asks for a
    // handshake of its own).
    Packet early = ipv4_packet(80, 3);
    Output held = b->encapsulate(early, buf_b);
    ASSERT_EQ(type_of(held), MESSAGE_HANDSHAKE_INITIATION);
    EXPECT_EQ(b->staged_packets(), 1u);

    Output keepalive = a->decapsulate(resp_bytes, buf_a);
    ASSERT_EQ(to_b(keepalive).kind, Kind::Done);
    // Confirmed: the next timer run hands the waiting packet out.
    Output released = b->update_timers(buf_b);
    ASSERT_EQ(type_of(released), MESSAGE_DATA);
    Output delivered = to_a(released);
    ASSERT_EQ(delivered.kind, Kind::WriteToTunnelV4);
    EXPECT_EQ(copy(delivered), early);
}

TEST_F(TwoPeers, ReplayedAndTamperedDataRefused) {
    handshake();
    Packet p = ipv4_packet(200, 1);
    // Both are sealed into buf_a, so each has to be copied before the next. The same plaintext
    // gets two counters and so two different datagrams.
    Packet d1 = copy(a->encapsulate(p, buf_a));
    Packet d2 = copy(a->encapsulate(p, buf_a));

    EXPECT_EQ(b->decapsulate(d2, buf_b).kind, Kind::WriteToTunnelV4);
    EXPECT_EQ(b->decapsulate(d1, buf_b).kind, Kind::WriteToTunnelV4);  // reordered, inside the window
    for (const Packet& replay : {d1, d2}) {
        Output o = b->decapsulate(replay, buf_b);
        expect_error(o, Error::DuplicateCounter);
    }

    Packet d3 = copy(a->encapsulate(p, buf_a));
    Packet tampered = d3;
    // Byte 40 lies past the 16-byte header, in the ciphertext. Session and counter are still read
    // correctly, so it is the tag that fails.
    tampered[40] ^= 1;
    Output o = b->decapsulate(tampered, buf_b);
    expect_error(o, Error::InvalidAeadTag);
    // The forgery did not burn the counter.
    EXPECT_EQ(b->decapsulate(d3, buf_b).kind, Kind::WriteToTunnelV4);
}

TEST_F(TwoPeers, MalformedDatagramsRefused) {
    handshake();
    Packet data = copy(a->encapsulate(ipv4_packet(60, 1), buf_a));
    // Forced, because the handshake just now sent an initiation and an unforced request would
    // return Done.
    Packet init = copy(a->format_handshake_initiation(buf_a, true));

    // Both helpers take the packet by value, so the genuine datagrams remain unchanged for the
    // other rows.
    auto with = [](Packet p, std::size_t at, std::uint8_t v) {
        p[at] = v;
        return p;
    };
    auto cut = [](Packet p, std::size_t n) {
        p.resize(n);
        return p;
    };
    // Each row gets past the checks before the one it names. The all-zero response has the right
    // length of 92, so it reaches mac1. Byte 4 starts the receiver index, so changing it points at
    // an unknown session. An initiation is 148 bytes, so 147 and 149 miss it by one, and its byte
    // 120 lies inside mac1.
    struct Case {
        const char* name;
        bool to_a;
        Packet datagram;
        Error error;
    } cases[] = {
        {"three bytes", false, Packet{4, 0, 0}, Error::IncorrectPacketLength},
        {"unknown type", false, with(data, 0, 9), Error::WrongPacketType},
        {"reserved byte set", false, with(data, 1, 1), Error::WrongPacketType},
        {"data shorter than header and tag", false, cut(data, MESSAGE_MINIMUM_LENGTH - 1),
         Error::IncorrectPacketLength},
        {"data for no session", false, with(data, 4, std::uint8_t(data[4] + 77)), Error::WrongIndex},
        {"initiation cut short", false, cut(init, 147), Error::IncorrectPacketLength},
        {"initiation too long", false, with(cut(init, 149), 148, 0), Error::IncorrectPacketLength},
        {"initiation with a bad mac1", false, with(init, 120, std::uint8_t(init[120] ^ 1)), Error::InvalidMac},
        {"response with a bad mac1", true, with(Packet(92, 0), 0, 2), Error::InvalidMac},
        {"cookie reply for another message", true, with(Packet(64, 0), 0, 3), Error::WrongIndex},
    };
    for (auto& c : cases) {
        Output o = c.to_a ? a->decapsulate(c.datagram, buf_a) : b->decapsulate(c.datagram, buf_b);
        ASSERT_EQ(o.kind, Kind::Err) << c.name;
        EXPECT_STREQ(error_name(o.error), error_name(c.error)) << c.name;
    }
    // Still working.
    a_to_b(ipv4_packet(60, 2));
}

TEST_F(TwoPeers, PlaintextThatIsNoIpPacketRefused) {
    handshake();
    // The high half of the first byte is the IP version; 0x11 gives 1, which is neither 4 nor 6.
    Packet not_ip(60, 0x11);
    Packet bad_length = ipv4_packet(60, 1);
    // The 60 bytes are padded to 64, so 65 is the smallest length that exceeds what was decrypted.
    bad_length[3] = 65;  // claims more than arrived, padding included
    for (const Packet& p : {not_ip, bad_length}) {
        // Sealing does not look at the contents. The packet passes authentication at B and is
        // refused only when its IP header is read.
        Output o = to_b(a->encapsulate(p, buf_a));
        expect_error(o, Error::InvalidPacket);
    }
}

TEST_F(TwoPeers, InitiationReplayAndStrangersRefused) {
    Packet init = copy(a->format_handshake_initiation(buf_a, false));
    ASSERT_EQ(b->decapsulate(init, buf_b).kind, Kind::WriteToNetwork);
    // An initiation must carry a later timestamp than the last one accepted from that peer, so
    // identical bytes fail although all their tags are valid.
    Output again = b->decapsulate(init, buf_b);
    expect_error(again, Error::WrongTai64nTimestamp);

    // A peer B was not configured for, who knows B's public key.
    Peer stranger({generate_private_key(), public_key(b_priv), {}, {}, 7}, clock.clock());
    Output o = b->decapsulate(copy(stranger.format_handshake_initiation(buf_a, false)), buf_b);
    // mac1 is keyed from B's public key alone, so it passes. The sender's static key is then
    // decrypted and turns out not to be the configured one.
    expect_error(o, Error::WrongKey);
    // One that does not even know B's key fails mac1.
    Peer lost({generate_private_key(), public_key(generate_private_key()), {}, {}, 8}, clock.clock());
    o = b->decapsulate(copy(lost.format_handshake_initiation(buf_a, false)), buf_b);
    expect_error(o, Error::InvalidMac);

    // A later initiation from A is fine.
    clock.advance(1s);
    // One second is less than REKEY_TIMEOUT, so the initiation has to be forced. The clock step
    // gives it a later timestamp than the one B remembers.
    EXPECT_EQ(type_of(b->decapsulate(copy(a->format_handshake_initiation(buf_a, true)), buf_b)),
              MESSAGE_HANDSHAKE_RESPONSE);
}

TEST_F(TwoPeers, BufferTooSmall) {
    // An initiation needs 148 bytes.
    std::vector<std::uint8_t> tiny(100);
    Output o = a->format_handshake_initiation(tiny, false);
    expect_error(o, Error::DestinationBufferTooSmall);

    // The failed call did not count as an initiation sent; otherwise this unforced one would
    // return Done.
    Packet init = copy(a->format_handshake_initiation(buf_a, false));
    // One byte short of the 92-byte response.
    std::vector<std::uint8_t> small(91);
    o = b->decapsulate(init, small);
    expect_error(o, Error::DestinationBufferTooSmall);
    // The initiation was not used up by the failed try.
    Output resp = b->decapsulate(init, buf_b);
    ASSERT_EQ(resp.kind, Kind::WriteToNetwork);
    ASSERT_EQ(to_b(to_a(resp)).kind, Kind::Done);

    Packet p = ipv4_packet(1000, 1);
    // 1000 is padded to 1008, and 32 more make 1040, so this buffer has 1039 bytes.
    std::vector<std::uint8_t> short_dst(message_data_len(p.size()) - 1);
    o = a->encapsulate(p, short_dst);
    expect_error(o, Error::DestinationBufferTooSmall);

    Packet sealed = copy(a->encapsulate(p, buf_a));
    // 1007 bytes would hold the packet of 1000, but decryption yields the padded 1008, and that is
    // the room required.
    std::vector<std::uint8_t> short_plain(sealed.size() - MESSAGE_MINIMUM_LENGTH - 1);
    o = b->decapsulate(sealed, short_plain);
    expect_error(o, Error::DestinationBufferTooSmall);
    // Nothing was consumed: the same datagram opens with room enough.
    EXPECT_EQ(b->decapsulate(sealed, buf_b).kind, Kind::WriteToTunnelV4);
}

TEST_F(TwoPeers, KeepaliveAnswersDataAfterKeepaliveTimeout) {
    handshake();
    a_to_b(ipv4_packet(60, 1));
    // The wait runs from B receiving the data; one millisecond before its end nothing is due yet.
    clock.advance(KEEPALIVE_TIMEOUT - 1ms);
    EXPECT_EQ(b->update_timers(buf_b).kind, Kind::Done);
    clock.advance(1ms);
    Output ka = b->update_timers(buf_b);
    ASSERT_TRUE(is_keepalive(ka));
    EXPECT_EQ(to_a(ka).kind, Kind::Done);
    EXPECT_EQ(b->update_timers(buf_b).kind, Kind::Done);

    // B answered with data in time: no keep-alive.
    a_to_b(ipv4_packet(60, 2));
    clock.advance(1s);
    b_to_a(ipv4_packet(60, 3));
    clock.advance(KEEPALIVE_TIMEOUT);
    // B's own data cancelled the keep-alive. That data has gone unanswered too, but a new
    // handshake for it would need REKEY_TIMEOUT more.
    EXPECT_EQ(b->update_timers(buf_b).kind, Kind::Done);
}

TEST_F(TwoPeers, PersistentKeepalive) {
    // A sends every 25 seconds of quiet. No data packet was exchanged, so the ordinary keep-alive
    // plays no part.
    make_peers({}, {}, 25);
    handshake();
    clock.advance(24s);
    EXPECT_EQ(a->update_timers(buf_a).kind, Kind::Done);
    clock.advance(1s);
    Output ka = a->update_timers(buf_a);
    ASSERT_TRUE(is_keepalive(ka));
    EXPECT_EQ(to_b(ka).kind, Kind::Done);
}

TEST_F(TwoPeers, NewHandshakeWhenSentDataGetsNoAnswer) {
    handshake();
    (void)a->encapsulate(ipv4_packet(60, 1), buf_a);  // lost
    // One millisecond before the earliest deadline, the one with no jitter. The next step adds the
    // largest jitter and 2 ms, which lands 1 ms past the latest deadline, so the outcome does not
    // depend on the random part.
    clock.advance(KEEPALIVE_TIMEOUT + REKEY_TIMEOUT - 1ms);
    EXPECT_EQ(a->update_timers(buf_a).kind, Kind::Done);
    clock.advance(REKEY_TIMEOUT_JITTER_MAX + 2ms);
    Output init = a->update_timers(buf_a);
    EXPECT_EQ(type_of(init), MESSAGE_HANDSHAKE_INITIATION);
}

TEST_F(TwoPeers, RetransmitsUnansweredInitiationThenGivesUp) {
    (void)a->encapsulate(ipv4_packet(60, 1), buf_a);
    // The one returned by encapsulate() above.
    int initiations = 1;
    Output o;
    // A bound so that a peer that does not give up fails the test instead of hanging it.
    for (int i = 0; i < 100; ++i) {
        clock.advance(RETRY);
        o = a->update_timers(buf_a);
        if (o.kind != Kind::WriteToNetwork) break;
        EXPECT_EQ(type_of(o), MESSAGE_HANDSHAKE_INITIATION);
        ++initiations;
    }
    expect_error(o, Error::ConnectionExpired);
    // The first initiation and MAX_TIMER_HANDSHAKES + 1 retransmissions.
    EXPECT_EQ(initiations, MAX_TIMER_HANDSHAKES + 2);
    // Giving up also discards the packet that was waiting for the session.
    EXPECT_EQ(a->staged_packets(), 0u);
    // New traffic starts a new attempt.
    EXPECT_EQ(type_of(a->encapsulate(ipv4_packet(60, 2), buf_a)), MESSAGE_HANDSHAKE_INITIATION);
}

TEST_F(TwoPeers, LostResponseRecoveredByRetransmission) {
    (void)a->format_handshake_initiation(buf_a, false);  // lost on the way
    clock.advance(RETRY);
    Output retry = a->update_timers(buf_a);
    ASSERT_EQ(type_of(retry), MESSAGE_HANDSHAKE_INITIATION);
    Output resp = to_b(retry);
    ASSERT_EQ(to_b(to_a(resp)).kind, Kind::Done);
    // Handshake complete: no more retransmissions.
    for (int i = 0; i < 3; ++i) {
        // Longer than any retransmission deadline, so a timer left running after the handshake
        // would fire here.
        clock.advance(RETRY);
        EXPECT_EQ(a->update_timers(buf_a).kind, Kind::Done);
    }
}

TEST_F(TwoPeers, ResponseToAnEarlierInitiationRefused) {
    Packet first = copy(a->format_handshake_initiation(buf_a, false));
    clock.advance(1s);
    (void)a->format_handshake_initiation(buf_a, true);  // replaces the first
    // B sees this initiation for the first time and answers it properly. A has since replaced its
    // pending handshake, so the index in the response no longer matches one it knows.
    Output stale = b->decapsulate(first, buf_b);
    ASSERT_EQ(type_of(stale), MESSAGE_HANDSHAKE_RESPONSE);
    Output o = to_a(stale);
    expect_error(o, Error::WrongIndex);
}

TEST_F(TwoPeers, RekeyAfterTimeKeepsInFlightPacketsReadable) {
    handshake();
    clock.advance(REKEY_AFTER_TIME - 1s);
    // Sealed on the first session and held back here, to arrive after the rekey.
    Packet late_from_b = copy(b->encapsulate(ipv4_packet(60, 5), buf_b));
    EXPECT_EQ(a->update_timers(buf_a).kind, Kind::Done);
    clock.advance(1s);
    // The send still goes out on the old session and asks for a new one.
    a_to_b(ipv4_packet(60, 1));
    // The output of the send was the data packet itself, so the initiation it asked for comes from
    // the next timer run.
    Output init = a->update_timers(buf_a);
    ASSERT_EQ(type_of(init), MESSAGE_HANDSHAKE_INITIATION);
    Output resp = to_b(init);
    ASSERT_EQ(type_of(resp), MESSAGE_HANDSHAKE_RESPONSE);
    ASSERT_EQ(to_b(to_a(resp)).kind, Kind::Done);
    // The age now counts from the new handshake.
    EXPECT_EQ(*a->time_since_last_handshake(), 0s);

    // Sent on the previous session before the rekey: still accepted.
    Output late = a->decapsulate(late_from_b, buf_a);
    EXPECT_EQ(late.kind, Kind::WriteToTunnelV4);
    a_to_b(ipv4_packet(60, 2));
    b_to_a(ipv4_packet(60, 3));
}

TEST_F(TwoPeers, InitiatorRekeysWhenReceivingOnAnAgingSession) {
    handshake();
    // Old enough for the initiator to renew on receipt; the data must come from B, since the
    // receiving rule applies to A alone.
    clock.advance(REKEY_ON_RECEIVE_AGE);
    b_to_a(ipv4_packet(60, 1));
    EXPECT_EQ(type_of(a->update_timers(buf_a)), MESSAGE_HANDSHAKE_INITIATION);
    // Once per session.
    clock.advance(RETRY);
    // The earlier initiation has had no answer, and RETRY has passed its deadline.
    b_to_a(ipv4_packet(60, 2));
    Output o = a->update_timers(buf_a);
    EXPECT_EQ(type_of(o), MESSAGE_HANDSHAKE_INITIATION);  // the retransmission, not a new ask
}

TEST_F(TwoPeers, SessionExpiresAfterRejectAfterTime) {
    handshake();
    // Sealed while the session is new and delivered when it is too old, so age is the sole reason
    // for refusal.
    Packet stale = copy(a->encapsulate(ipv4_packet(60, 1), buf_a));
    clock.advance(REJECT_AFTER_TIME);
    Output o = b->decapsulate(stale, buf_b);
    expect_error(o, Error::ConnectionExpired);

    // A cannot send on it any more: the packet waits for a new handshake.
    Output init = a->encapsulate(ipv4_packet(60, 2), buf_a);
    ASSERT_EQ(type_of(init), MESSAGE_HANDSHAKE_INITIATION);
    Output resp = to_b(init);
    Output first = to_a(resp);
    // The response releases the staged packet at once, and it takes the place of the keep-alive in
    // confirming the session to B.
    ASSERT_EQ(type_of(first), MESSAGE_DATA);
    Output delivered = to_b(first);
    ASSERT_EQ(delivered.kind, Kind::WriteToTunnelV4);
    EXPECT_EQ(copy(delivered), ipv4_packet(60, 2));

    // Timers drop what expired: an old session's index is then unknown.
    clock.advance(REJECT_AFTER_TIME);
    (void)b->update_timers(buf_b);
    // The same datagram now fails earlier: the expired session has been dropped, so its index is
    // not found, where before it was found and judged too old.
    o = b->decapsulate(stale, buf_b);
    expect_error(o, Error::WrongIndex);
}

TEST_F(TwoPeers, CookieReplyUnderLoad) {
    // Under load B answers an initiation that lacks a valid mac2 with a cookie reply and does no
    // handshake work for it.
    b->set_under_load(true);
    Output init = a->format_handshake_initiation(buf_a, false);
    Packet init_bytes = copy(init);
    Output cookie = to_b(init);
    ASSERT_EQ(cookie.kind, Kind::WriteToNetwork);
    ASSERT_EQ(type_of(cookie), MESSAGE_HANDSHAKE_COOKIE);
    ASSERT_EQ(cookie.packet.size(), sizeof(MessageHandshakeCookie));
    Packet cookie_bytes = copy(cookie);

    // A tampered cookie reply is refused; the genuine one taken, once.
    Packet forged = cookie_bytes;
    // Bytes 32 to 63 hold the encrypted cookie, behind the type, the index and the 24-byte nonce,
    // so this flip breaks its tag.
    forged[40] ^= 1;
    Output o = a->decapsulate(forged, buf_a);
    expect_error(o, Error::InvalidAeadTag);
    // Taking a cookie stores it and sends nothing; the next initiation uses it.
    EXPECT_EQ(a->decapsulate(cookie_bytes, buf_a).kind, Kind::Done);
    // An initiation sent allows for one cookie reply, and the forged one did not use that up.
    o = a->decapsulate(cookie_bytes, buf_a);
    expect_error(o, Error::UnexpectedPacket);

    // The retransmission carries mac2, which B under load accepts.
    clock.advance(RETRY);
    Output retry = a->update_timers(buf_a);
    ASSERT_EQ(type_of(retry), MESSAGE_HANDSHAKE_INITIATION);
    Output resp = to_b(retry);
    ASSERT_EQ(type_of(resp), MESSAGE_HANDSHAKE_RESPONSE);
    ASSERT_EQ(to_b(to_a(resp)).kind, Kind::Done);
    a_to_b(ipv4_packet(60, 1));
    b_to_a(ipv4_packet(60, 2));

    // The first initiation, without mac2, still gets only a cookie reply.
    EXPECT_EQ(type_of(b->decapsulate(init_bytes, buf_b)), MESSAGE_HANDSHAKE_COOKIE);
    // A cookie older than its secret's life no longer counts.
    clock.advance(COOKIE_SECRET_MAX_AGE);
    // Forced, so that A sends a fresh initiation at once. B finds no valid mac2 in it and asks for
    // a new cookie.
    Output late = to_b(a->format_handshake_initiation(buf_a, true));
    EXPECT_EQ(type_of(late), MESSAGE_HANDSHAKE_COOKIE);
}

TEST_F(TwoPeers, ErrorNamesArePrintable) {
    // expect_error() compares these names, so two errors with the same name could not be told
    // apart by the other tests.
    EXPECT_STREQ(error_name(Error::DuplicateCounter), "DuplicateCounter");
    EXPECT_STREQ(error_name(Error::DestinationBufferTooSmall), "DestinationBufferTooSmall");
    EXPECT_STREQ(error_name(Error::UnderLoad), "UnderLoad");
}

// ---- data sealed and opened by parallel workers ----

// Each case: A takes key and counter for `sizes.size()` packets in order
// (under its lock, in the loop), several ciphers seal them in `seal_order`,
// they leave in order and reach B in `arrive` order (indices into what
// left; repeats are replays). B checks each on arrival, opens them in
// `open_order` (positions in `arrive`), then finishes them in arrival order.
TEST_F(TwoPeers, DataSealedAndOpenedOutOfOrderLeavesAndCountsInOrder) {
    // sizes gives the plaintext lengths, and 0 stands for a keep-alive. seal_order holds indices
    // into sizes, while accepted has one entry per arrival, not per packet sent.
    struct Case {
        const char* name;
        std::vector<std::size_t> sizes;
        std::vector<std::size_t> seal_order;
        std::vector<std::size_t> arrive;
        std::vector<std::size_t> open_order;
        std::vector<bool> accepted;  // per arrival
    };
    const Case cases[] = {
        {"sealed backwards", {20, 1420, 64, 1420, 0, 512}, {5, 4, 3, 2, 1, 0}, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5},
         {true, true, true, true, true, true}},
        {"sealed and opened shuffled", {1420, 1420, 1420, 33, 1420, 1420, 700, 1420},
         {3, 0, 7, 5, 1, 6, 2, 4}, {0, 1, 2, 3, 4, 5, 6, 7}, {6, 2, 7, 0, 4, 1, 5, 3},
         {true, true, true, true, true, true, true, true}},
        {"arriving reordered inside the window", {100, 200, 300, 400}, {1, 3, 0, 2}, {2, 0, 3, 1}, {3, 2, 1, 0},
         {true, true, true, true}},
        {"a replay in the same batch", {100, 200, 300}, {2, 1, 0}, {0, 1, 1, 2}, {3, 2, 1, 0},
         {true, true, false, true}},
        {"a replay opened before its original", {100, 200}, {0, 1}, {0, 1, 0}, {2, 1, 0}, {true, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make_peers({}, {});
        handshake();
        const std::size_t n = c.sizes.size();
        std::vector<Packet> plain(n), wire(n);
        std::vector<DataTicket> seal_tickets(n);
        for (std::size_t i = 0; i < n; ++i) {
            // An IPv4 header needs 20 bytes, so smaller sizes other than 0 are raised to that.
            plain[i] = c.sizes[i] ? ipv4_packet(std::max<std::size_t>(c.sizes[i], 20), std::uint8_t(i + 1)) : Packet{};
            // Writes the header and leaves the sealing undone; the ticket receives the key and
            // counter that the cipher will need. Both are fixed here, so the order of sealing
            // cannot change the order on the wire.
            Output o = a->encapsulate_unsealed(plain[i], buf_a, seal_tickets[i]);
            ASSERT_EQ(o.kind, Kind::WriteToNetwork);
            ASSERT_NE(seal_tickets[i].key_id, 0u);
            wire[i] = copy(o);
        }
        DataCipher ciphers[3];
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t i = c.seal_order[k];
            // Three ciphers take turns as three workers would, so each sees counters that jump
            // about. All of it runs on one thread.
            ciphers[k % 3].seal(seal_tickets[i], wire[i]);
        }
        // They leave in the order their counters were taken, one after another
        // (the handshake's keep-alive took the first).
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(seal_tickets[i].counter, i + 1) << i;
            EXPECT_EQ(load_le64(wire[i].data() + offsetof(MessageData, counter)), i + 1) << i;
        }
        EXPECT_EQ(a->encapsulate(ipv4_packet(20, 9), buf_a).kind, Kind::WriteToNetwork);

        const std::size_t m = c.arrive.size();
        std::vector<DataTicket> open_tickets(m);
        std::vector<Packet> opened(m, Packet(1564));
        std::vector<bool> authentic(m);
        for (std::size_t j = 0; j < m; ++j) {
            // Done together with a key_id other than 0 means the datagram still has to be opened.
            // The counter is not recorded yet, so a replay in the same batch passes this step.
            Output o = b->decapsulate_unopened(wire[c.arrive[j]], buf_b, open_tickets[j]);
            ASSERT_EQ(o.kind, Kind::Done) << j;
            ASSERT_NE(open_tickets[j].key_id, 0u) << j;
        }
        for (std::size_t k = 0; k < m; ++k) {
            const std::size_t j = c.open_order[k];
            const Packet& msg = wire[c.arrive[j]];
            // The decrypted text still includes its padding: a packet of 20 bytes needs 32 here.
            opened[j].resize(msg.size() - MESSAGE_MINIMUM_LENGTH);
            authentic[j] = ciphers[k % 3].open(open_tickets[j], msg, opened[j]);
        }
        for (std::size_t j = 0; j < m; ++j) {
            ASSERT_TRUE(authentic[j]) << j;
            // This is where the counter is recorded, so arrival order decides between two copies.
            // In the last case arrival 2 is opened before arrival 0, yet 0 is accepted and 2
            // refused.
            Output o = b->finish_opened(open_tickets[j], opened[j]);
            const Packet& sent = plain[c.arrive[j]];
            if (!c.accepted[j]) {
                expect_error(o, Error::DuplicateCounter);
            } else if (sent.empty()) {
                EXPECT_EQ(o.kind, Kind::Done) << j;  // a keep-alive
            } else {
                ASSERT_EQ(o.kind, Kind::WriteToTunnelV4) << j;
                EXPECT_EQ(copy(o), sent) << j;
            }
        }
        // The window recorded exactly what was accepted: each is now a replay.
        for (std::size_t i : c.arrive) expect_error(b->decapsulate(wire[i], buf_b), Error::DuplicateCounter);
    }
}

TEST_F(TwoPeers, TicketsOutliveARekeyAndForgeriesBurnNoCounter) {
    handshake();
    Packet p = ipv4_packet(300, 7);
    DataTicket sealed;
    Packet d = copy(a->encapsulate_unsealed(p, buf_a, sealed));
    DataCipher cipher;
    cipher.seal(sealed, d);

    // A forgery, checked and refused by the cipher, leaves the counter free.
    Packet forged = d;
    forged[40] ^= 1;
    DataTicket forged_ticket;
    // The altered byte is in the ciphertext, which this step does not examine, so the datagram
    // still gets a ticket.
    ASSERT_EQ(b->decapsulate_unopened(forged, buf_b, forged_ticket).kind, Kind::Done);
    Packet out(forged.size() - MESSAGE_MINIMUM_LENGTH);
    EXPECT_FALSE(cipher.open(forged_ticket, forged, out));

    DataTicket ticket;
    ASSERT_EQ(b->decapsulate_unopened(d, buf_b, ticket).kind, Kind::Done);
    ASSERT_TRUE(cipher.open(ticket, d, out));
    // A new session while the packet was being opened: the old one still receives.
    clock.advance(RETRY);
    // This handshake is not forced, so the clock had to move past REKEY_TIMEOUT first.
    handshake();
    // The ticket belongs to the earlier session, which is kept as the previous one and still
    // accepts its counter.
    Output o = b->finish_opened(ticket, out);
    ASSERT_EQ(o.kind, Kind::WriteToTunnelV4);
    EXPECT_EQ(copy(o), p);
    // And the new session's data goes through the same cipher, keyed anew.
    DataTicket next;
    Packet d2 = copy(a->encapsulate_unsealed(p, buf_a, next));
    // A different key_id tells the cipher that the key it holds is not the one for this ticket.
    EXPECT_NE(next.key_id, sealed.key_id);
    cipher.seal(next, d2);
    // The ordinary receive path opens it, so both ways of sealing produce the same wire format.
    EXPECT_EQ(b->decapsulate(d2, buf_b).kind, Kind::WriteToTunnelV4);

    // Handshake messages come out whole, with no ticket.
    DataTicket none;
    clock.advance(1s);
    Output init = a->format_handshake_initiation(buf_a, true);
    Output resp = b->decapsulate_unopened(init.packet, buf_b, none);
    EXPECT_EQ(none.key_id, 0u);
    EXPECT_EQ(type_of(resp), MESSAGE_HANDSHAKE_RESPONSE);
}

}  // namespace
}  // namespace qirv::wireguard
