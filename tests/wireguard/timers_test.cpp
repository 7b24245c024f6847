/*
 * Drives the two rekey predicates and the Timers state with hand-made times, so nothing here
 * sleeps or reads a real clock. A Timers test reports events such as data sent or a packet
 * received, then polls around a deadline to see which action falls due. The callback passed to
 * each Timers returns zero, and the deadlines land exactly on sums of the constants.
 */
#include "wireguard/timers.h"

#include <gtest/gtest.h>

namespace qirv::wireguard {
namespace {

using namespace std::chrono_literals;
using A = Timers::Action;

TEST(Rekey, DueOnSendAndReceiveAtTheLimits) {
    struct Case {
        std::uint64_t sent;
        Nanos age;
        bool initiator;
        bool due;
    } send_cases[] = {
        {REKEY_AFTER_MESSAGES - 1, 0s, false, false},
        {REKEY_AFTER_MESSAGES, 0s, false, true},
        {REKEY_AFTER_MESSAGES, 0s, true, true},
        {0, REKEY_AFTER_TIME - 1ns, true, false},
        {0, REKEY_AFTER_TIME, true, true},
        {0, REKEY_AFTER_TIME, false, false},  // the responder never rekeys on time
        {0, REJECT_AFTER_TIME, false, false},
    };
    for (const auto& c : send_cases)
        EXPECT_EQ(rekey_due_on_send(c.sent, c.age, c.initiator), c.due) << c.sent << " " << c.age.count();

    // Written as a literal, so a change to whatever the constant is built from shows up here.
    EXPECT_EQ(REKEY_ON_RECEIVE_AGE, 165s);
    EXPECT_FALSE(rekey_due_on_receive(165s - 1ns, true));
    EXPECT_TRUE(rekey_due_on_receive(165s, true));
    EXPECT_FALSE(rekey_due_on_receive(170s, false));
}

TEST(Timers, RetransmitsThenGivesUp) {
    Timers t(std::nullopt, [] { return Nanos(0); });
    Nanos now = 100s;
    t.handshake_attempt_started();
    t.handshake_initiated(now);
    int retries = 0;
    for (;;) {
        EXPECT_EQ(t.poll(now + REKEY_TIMEOUT - 1ns), A::None);
        now += REKEY_TIMEOUT;
        const A a = t.poll(now);
        if (a == A::GiveUpHandshake) break;
        ASSERT_EQ(a, A::RetransmitHandshake);
        ++retries;
        // The retransmission has to be reported back, since this starts the wait for the next one.
        t.handshake_initiated(now);
    }
    // The loop leaves before counting the give-up, and the first initiation is not a retry either.
    EXPECT_EQ(retries, MAX_TIMER_HANDSHAKES + 1);
    EXPECT_EQ(t.poll(now + 1h), A::ZeroKeyMaterial);
}

TEST(Timers, KeepaliveAfterDataReceivedUnlessSomethingWasSent) {
    Timers t(std::nullopt, [] { return Nanos(0); });
    t.data_received(0s);
    EXPECT_EQ(t.poll(KEEPALIVE_TIMEOUT - 1ns), A::None);
    EXPECT_EQ(t.poll(KEEPALIVE_TIMEOUT), A::SendKeepalive);
    // One keep-alive answers the received data; another needs new data.
    EXPECT_EQ(t.poll(1h), A::None);

    t.data_received(0s);
    t.any_authenticated_packet_sent();
    EXPECT_EQ(t.poll(1h), A::None);
}

TEST(Timers, NewHandshakeWhenSentDataGetsNoAnswer) {
    Timers t(std::nullopt, [] { return Nanos(0); });
    t.data_sent(0s);
    t.data_sent(5s);  // does not push the deadline
    // Counted from the first send at 0s, so the send at 5s adds nothing.
    EXPECT_EQ(t.poll(KEEPALIVE_TIMEOUT + REKEY_TIMEOUT - 1ns), A::None);
    EXPECT_EQ(t.poll(KEEPALIVE_TIMEOUT + REKEY_TIMEOUT), A::NewHandshake);

    t.data_sent(100s);
    t.any_authenticated_packet_received();
    EXPECT_EQ(t.poll(1h), A::None);
}

TEST(Timers, PersistentKeepaliveAfterQuiet) {
    Timers t(std::chrono::seconds(25), [] { return Nanos(0); });
    t.any_authenticated_packet_traversal(0s);
    t.any_authenticated_packet_traversal(10s);
    // Here later traffic does move the deadline: 10 + 25 = 35, not 25.
    EXPECT_EQ(t.poll(34s), A::None);
    EXPECT_EQ(t.poll(35s), A::SendPersistentKeepalive);

    // An interval of zero turns the keep-alive off.
    Timers off(std::chrono::seconds(0), [] { return Nanos(0); });
    off.any_authenticated_packet_traversal(0s);
    EXPECT_EQ(off.poll(1h), A::None);
}

}  // namespace
}  // namespace qirv::wireguard
