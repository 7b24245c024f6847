#pragma once
// The Tunnel of one peer: both handshake roles, the current, previous and
// next sessions, the staged packets and the timers.

#include "wireguard/cookie.h"
#include "wireguard/noise.h"
#include "wireguard/session.h"
#include "wireguard/staged.h"
#include "wireguard/timers.h"
#include "wireguard/tunnel.h"

#include <memory>
#include <optional>

namespace qirv::wireguard {

class Peer final : public Tunnel {
public:
    Peer(const TunnelConfig& config, Clock clock);
    ~Peer() override;

    Output format_handshake_initiation(std::span<std::uint8_t> dst, bool force_resend) override;
    Output update_timers(std::span<std::uint8_t> dst) override;
    Output encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst) override;
    Output decapsulate(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> dst) override;
    Output encapsulate_unsealed(std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst,
                                DataTicket& ticket) override;
    Output decapsulate_unopened(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> dst,
                                DataTicket& ticket) override;
    Output finish_opened(const DataTicket& ticket, std::span<std::uint8_t> plain) override;
    std::optional<std::chrono::nanoseconds> time_since_last_handshake() const override;

    // Answer every handshake message without a valid mac2 with a cookie
    // reply, as a responder under load does. We never serve many peers, so
    // only tests turn this on.
    void set_under_load(bool under_load) { under_load_ = under_load; }
    std::size_t staged_packets() const { return staged_.size(); }

private:
    Nanos now() const { return clock_.monotonic(); }
    std::uint32_t next_local_index();

    // Done when our initiation is under way, unless `force`.
    Output send_initiation(std::span<std::uint8_t> dst, bool is_retry, bool force = false);
    Output send_keepalive(std::span<std::uint8_t> dst);
    // With `unsealed`, the message is left for a DataCipher to seal.
    Output send_data(Session& session, std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst, Nanos now,
                     DataTicket* unsealed = nullptr);
    Output send_staged(std::span<std::uint8_t> dst, DataTicket* unsealed = nullptr);
    Output encapsulate_with(std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst, DataTicket* unsealed);
    Output run_timer(Timers::Action action, std::span<std::uint8_t> dst);

    Output receive_initiation(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> dst);
    Output receive_response(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> dst);
    Output receive_cookie(std::span<const std::uint8_t> datagram);
    Output receive_data(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> dst);
    // The checks before a data message is opened: its session, or the error.
    Session* data_session(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> dst, Output& refused);
    // What follows an authentic data message of `s`, decrypted into `plain`.
    Output data_received(Session* s, std::span<std::uint8_t> plain);
    // The cookie reply when under load and `message` carries no valid mac2;
    // an empty result when the message may be processed.
    std::optional<Output> check_macs(std::span<const std::uint8_t> message, std::uint32_t sender_index,
                                     std::span<std::uint8_t> dst);

    void authenticated_packet_received(Nanos now);
    // The transport keys of the handshake just finished, as a new session.
    void begin_session(Nanos now);
    void add_session(std::unique_ptr<Session> session);
    void confirm_next_session();
    void drop_expired_sessions();
    void zero_key_material();
    Session* usable_current(Nanos now);
    Session* session_by_index(std::uint32_t local_index);

    Clock clock_;
    Handshake handshake_;
    CookieChecker cookie_checker_;
    CookieMaker cookie_maker_;
    Timers timers_;
    StagedPackets staged_;
    // The sessions: `current` sends; `previous` still receives what was in
    // flight; `next` is a responder's session not yet confirmed by the
    // initiator's first data message.
    std::unique_ptr<Session> current_;
    std::unique_ptr<Session> previous_;
    std::unique_ptr<Session> next_;
    std::uint32_t local_index_base_;
    std::uint32_t local_index_count_ = 0;
    std::optional<Nanos> last_sent_handshake_;
    std::optional<Nanos> last_handshake_complete_;
    bool handshake_wanted_ = false;
    bool under_load_ = false;
};

}  // namespace qirv::wireguard
