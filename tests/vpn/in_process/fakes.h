#pragma once
// Fakes for the WireGuard tunnel tests: a peer session with a tiny framing of
// its own, and a TUN device fed by the test.
//
// The fake session's framing: encapsulate puts "E" before the packet;
// decapsulate takes "D<packet>" to a packet for the device, "R" to a reply
// datagram "r" followed by the queued "q1", "q2", and "X" to an error.

#include "hang_guard.h"
#include "platform/tun.h"
#include "text/ip.h"
#include "runtime/wait_queue.h"
#include "wireguard/tunnel.h"

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qirv::vpn::in_process::testing {

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
inline std::string text_of(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// What the test sets and reads while the loop runs.
struct SessionScript {
    std::mutex mu;
    std::string initiation = "HS";                  // empty: Done
    std::deque<wireguard::Output::Kind> timer_plan;  // per tick; Done when empty
    bool handshake_done = false;
    int timer_runs = 0;
    int decapsulations = 0;
    std::string trace;  // "E" per encapsulation, "D" per datagram decapsulated
    wireguard::TunnelConfig config;
};

class FakeSession final : public wireguard::Tunnel {
public:
    explicit FakeSession(std::shared_ptr<SessionScript> s) : s_(std::move(s)) {}

    wireguard::Output format_handshake_initiation(std::span<std::uint8_t> dst, bool) override {
        std::lock_guard lock(s_->mu);
        if (s_->initiation.empty()) return {};
        return network(dst, s_->initiation);
    }

    wireguard::Output update_timers(std::span<std::uint8_t> dst) override {
        std::lock_guard lock(s_->mu);
        ++s_->timer_runs;
        if (s_->timer_plan.empty()) return {};
        auto kind = s_->timer_plan.front();
        s_->timer_plan.pop_front();
        if (kind == wireguard::Output::Kind::Err) return error(wireguard::Error::ConnectionExpired);
        if (kind == wireguard::Output::Kind::WriteToNetwork) return network(dst, "KA");
        return {};
    }

    wireguard::Output encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst) override {
        {
            std::lock_guard lock(s_->mu);
            s_->trace += 'E';
        }
        if (!packet.empty() && packet[0] == 'x') return error(wireguard::Error::NoCurrentSession);
        dst[0] = 'E';
        std::memcpy(dst.data() + 1, packet.data(), packet.size());
        return {wireguard::Output::Kind::WriteToNetwork, {}, dst.first(packet.size() + 1)};
    }

    wireguard::Output decapsulate(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> dst) override {
        std::lock_guard lock(s_->mu);
        ++s_->decapsulations;
        if (datagram.empty()) {
            if (queued_.empty()) return {};
            auto next = queued_.front();
            queued_.pop_front();
            return network(dst, next);
        }
        s_->trace += 'D';
        switch (datagram[0]) {
            case 'D': {
                std::memcpy(dst.data(), datagram.data() + 1, datagram.size() - 1);
                const bool v6 = datagram.size() > 1 && (datagram[1] >> 4) == 6;
                return {v6 ? wireguard::Output::Kind::WriteToTunnelV6 : wireguard::Output::Kind::WriteToTunnelV4,
                        {},
                        dst.first(datagram.size() - 1)};
            }
            case 'R':
                queued_ = {"q1", "q2"};
                return network(dst, "r");
            case 'X':
                return error(wireguard::Error::InvalidAeadTag);
            default:
                return {};
        }
    }

    std::optional<std::chrono::nanoseconds> time_since_last_handshake() const override {
        std::lock_guard lock(s_->mu);
        if (!s_->handshake_done) return std::nullopt;
        return std::chrono::seconds(1);
    }

private:
    static wireguard::Output network(std::span<std::uint8_t> dst, std::string_view what) {
        std::memcpy(dst.data(), what.data(), what.size());
        return {wireguard::Output::Kind::WriteToNetwork, {}, dst.first(what.size())};
    }
    static wireguard::Output error(wireguard::Error e) { return {wireguard::Output::Kind::Err, e, {}}; }

    std::shared_ptr<SessionScript> s_;
    std::deque<std::string> queued_;
};

// A device whose packets the test queues (an empty one reads as zero bytes)
// and whose writes it reads back.
class FakeDevice final : public platform::TunDevice {
public:
    Result<std::string> name() const override { return name_result; }

    asio::awaitable<void> wait_readable() override {
        co_await waiters_.park(mu_, [this] { return !inbound_.empty() || read_error_; });
    }

    Result<std::optional<std::size_t>> try_read(std::span<std::uint8_t> buf) override {
        std::lock_guard lock(mu_);
        if (read_error_) return err("device gone");
        if (inbound_.empty()) return std::optional<std::size_t>();
        auto p = std::move(inbound_.front());
        inbound_.pop_front();
        if (!p.empty()) std::memcpy(buf.data(), p.data(), p.size());
        return std::optional<std::size_t>(p.size());
    }

    Result<std::size_t> write(std::span<const std::uint8_t> packet) override {
        std::lock_guard lock(mu_);
        written_.emplace_back(packet.begin(), packet.end());
        if (write_error) return err("write refused");
        return packet.size();
    }

    void push(std::vector<std::uint8_t> packet) {
        rt::detail::Wakeups woken;
        std::lock_guard lock(mu_);
        inbound_.push_back(std::move(packet));
        waiters_.wake_all(woken);
    }

    void fail_reads() {
        rt::detail::Wakeups woken;
        std::lock_guard lock(mu_);
        read_error_ = true;
        waiters_.wake_all(woken);
    }

    std::vector<std::vector<std::uint8_t>> written() {
        std::lock_guard lock(mu_);
        return written_;
    }

    Result<std::string> name_result = std::string("wintun");
    std::atomic<bool> write_error{false};

private:
    std::mutex mu_;
    rt::detail::WaitQueue waiters_;
    std::deque<std::vector<std::uint8_t>> inbound_;
    std::vector<std::vector<std::uint8_t>> written_;
    bool read_error_ = false;
};

// A UDP socket the test uses synchronously, reading with a deadline: the
// peer's side of the tunnel, or a program's socket inside it.
class UdpEnd {
public:
    explicit UdpEnd(const char* ip = "127.0.0.1", std::uint16_t port = 0)
        : socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address(ip), port)) {
        socket_.non_blocking(true);
    }

    asio::ip::udp::endpoint endpoint() const { return socket_.local_endpoint(); }
    text::SocketAddress address() const {
        const auto ep = endpoint();
        return *text::parse_socket_address(ep.address().to_string() + ":" + std::to_string(ep.port()));
    }

    // The next datagram; none when nothing came within HANG_GUARD.
    std::optional<std::string> receive() {
        std::array<char, 4096> buf;
        std::optional<std::string> got;
        (void)qirv::testing::eventually(
            [&] {
                std::error_code ec;
                const auto n = socket_.receive_from(asio::buffer(buf), from_, 0, ec);
                if (!ec) got.emplace(buf.data(), n);
                return got.has_value();
            },
            std::chrono::milliseconds(1));
        return got;
    }

    void send_to(std::string_view data, const asio::ip::udp::endpoint& to) { socket_.send_to(asio::buffer(data), to); }
    // To where the last datagram came from (the loop's socket, for the peer).
    void reply(std::string_view data) { send_to(data, from_); }
    asio::ip::udp::endpoint last_sender() const { return from_; }

private:
    asio::io_context io_;
    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint from_;
};

}  // namespace qirv::vpn::in_process::testing
