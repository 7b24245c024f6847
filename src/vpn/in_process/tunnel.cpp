#include "vpn/in_process/tunnel.h"

#include "core/log.h"
#include "platform/udp.h"
#include "runtime/select.h"
#include "text/base64.h"
#include "text/utf8.h"

#include <asio/detail/socket_types.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <cstring>
#include <random>
#include <span>
#include <system_error>
#include <utility>

namespace qirv::vpn::in_process {
namespace {

const log::Target log{"qirv_lib::vpn::in_process::tunnel"};

using asio::ip::udp;
using wireguard::Output;
using Kind = wireguard::Output::Kind;
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

udp::endpoint to_udp(const text::SocketAddress& a) {
    if (a.ip.is_v4()) {
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), a.ip.bytes.data(), 4);
        return {asio::ip::address_v4(b), a.port};
    }
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), a.ip.bytes.data(), 16);
    return {asio::ip::address_v6(b, a.zone), a.port};
}

// Family, address and port; for IPv6 also flow information and scope.
bool same_endpoint(const udp::endpoint& a, const udp::endpoint& b) {
    if (a.data()->sa_family != b.data()->sa_family) return false;
    if (a.data()->sa_family == AF_INET) {
        const auto* x = reinterpret_cast<const asio::detail::sockaddr_in4_type*>(a.data());
        const auto* y = reinterpret_cast<const asio::detail::sockaddr_in4_type*>(b.data());
        return x->sin_port == y->sin_port && std::memcmp(&x->sin_addr, &y->sin_addr, sizeof x->sin_addr) == 0;
    }
    const auto* x = reinterpret_cast<const asio::detail::sockaddr_in6_type*>(a.data());
    const auto* y = reinterpret_cast<const asio::detail::sockaddr_in6_type*>(b.data());
    return x->sin6_port == y->sin6_port && x->sin6_flowinfo == y->sin6_flowinfo &&
           x->sin6_scope_id == y->sin6_scope_id && std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
}

std::uint32_t random_local_index() {
    thread_local std::mt19937 rng{std::random_device{}()};
    return static_cast<std::uint32_t>(rng());
}

// The first entry whose text before any "/" is an IPv4 address.
std::optional<text::IpAddress> first_ipv4(const std::vector<std::string>& addresses) {
    for (const auto& a : addresses) {
        auto ip = text::parse_ip(std::string_view(a).substr(0, a.find('/')));
        if (ip && ip->is_v4()) return *ip;
    }
    return std::nullopt;
}

Result<std::shared_ptr<UdpSocket>> open_socket(const asio::any_io_executor& ex, const text::IpAddress& peer) {
    auto local = text::parse_socket_address(peer.is_v6() ? IPV6_SOCKET_ADDRESS : IPV4_SOCKET_ADDRESS);
    return UdpSocket::bind(ex, to_udp(*local));
}

// ---- the loop's pieces ----

// One datagram to the peer: at once when the socket takes it, else after
// waiting for room.
asio::awaitable<Result<std::size_t>> send_datagram(UdpSocket& socket, std::span<const std::uint8_t> data,
                                                   const udp::endpoint& to) {
    for (;;) {
        auto sent = socket.try_send_to(data, to);
        if (!sent) co_return std::move(sent).error();
        if (*sent) co_return **sent;
        co_await socket.wait_writable();
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none)
            throw std::system_error(asio::error::operation_aborted);
    }
}

asio::awaitable<void> timer_due(asio::steady_timer& timer) { (void)co_await timer.async_wait(as_tuple); }

enum class EventKind { Stop, Tick, Packet, ReadError, Datagram, RecvError };

// How long the loop keeps looking for a ready source before it waits.
constexpr std::chrono::microseconds SPIN_BEFORE_WAIT{50};

struct Event {
    EventKind kind = EventKind::Stop;
    std::size_t size = 0;
    std::string error;
    bool truncated = false;  // a datagram larger than the buffer
};

// The loop's state between events.
struct Loop {
    std::shared_ptr<platform::TunDevice> reader;
    std::shared_ptr<platform::TunDevice> writer;
    text::SocketAddress endpoint;
    udp::endpoint peer;
    std::shared_ptr<SharedWireGuard> wg;
    std::shared_ptr<UdpSocket> socket;
    ByteCounter rx;
    ByteCounter tx;
    rt::OneshotReceiver<void> stop;
    std::vector<std::uint8_t> device_buf;
    std::vector<std::uint8_t> socket_buf;
    std::vector<std::uint8_t> out_buf;
    udp::endpoint sender;
    asio::steady_timer timer;
    std::chrono::steady_clock::time_point next_tick;
    bool handshake_reported = false;

    // Takes the event of `source` when it is ready now, without waiting.
    std::optional<Event> poll(std::size_t source) {
        switch (source) {
            case 0:
                if (!stop.try_recv()) return std::nullopt;
                return Event{EventKind::Stop};
            case 1: {
                const auto now = std::chrono::steady_clock::now();
                if (now < next_tick) return std::nullopt;
                // A late tick is not made up for: the next one is a period away.
                next_tick += TIMER_PERIOD;
                if (next_tick <= now) next_tick = now + TIMER_PERIOD;
                return Event{EventKind::Tick};
            }
            case 2: {
                auto r = reader->try_read(device_buf);
                if (!r) return Event{EventKind::ReadError, 0, r.error().message};
                if (!*r) return std::nullopt;
                return Event{EventKind::Packet, **r};
            }
            default: {
                auto r = socket->try_receive_from(socket_buf, sender);
                if (!r) return Event{EventKind::RecvError, 0, r.error().message};
                if (!*r) return std::nullopt;
                // Windows fails the receive of a datagram larger than the
                // buffer (the socket reports it cut); anyone can send one, so
                // it must not end the tunnel.
                return Event{EventKind::Datagram, (*r)->size, {}, (*r)->truncated};
            }
        }
    }

    // Among the sources ready now, the first one examined wins, and the
    // examination starts at a random one each time, so none starves the
    // others. When none is ready, waits until one is.
    asio::awaitable<Event> next_event() {
        for (;;) {
            // Under traffic the next packet is usually microseconds away:
            // looking again for a moment is far cheaper than parking four
            // waits with the runtime and waking a worker for the winner.
            const auto spin_until = std::chrono::steady_clock::now() + SPIN_BEFORE_WAIT;
            do {
                const std::size_t first = rt::detail::random_index(4);
                for (std::size_t i = 0; i < 4; ++i)
                    if (auto e = poll((first + i) % 4)) co_return std::move(*e);
            } while (std::chrono::steady_clock::now() < spin_until);

            timer.expires_at(next_tick);
            auto woke = co_await rt::select(stop.recv(), timer_due(timer), reader->wait_readable(),
                                            socket->wait_readable());
            // A stop that wins is final; the other wake-ups are looked at
            // again above, with the rest, in random order.
            if (woke.index() == 0) co_return Event{EventKind::Stop};
            // The branches end quietly when cancelled, so a cancelled task
            // learns of it here.
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none)
                throw std::system_error(asio::error::operation_aborted);
        }
    }

    Output with_wg(auto op) {
        std::lock_guard lock(wg->mu);
        return op(*wg->tunnel);
    }

    asio::awaitable<void> on_tick() {
        std::span<std::uint8_t> out(out_buf);
        auto update = [out](wireguard::Tunnel& t) { return t.update_timers(out); };
        const Output o = with_wg(update);
        if (o.kind == Kind::Err) {
            log.warn("VPN: update_timers: {}", wireguard::error_name(o.error));
        } else if (o.kind == Kind::WriteToNetwork) {
            *tx += o.packet.size();
            auto r = co_await send_datagram(*socket, o.packet, peer);
            if (!r) log.warn("VPN: handshake/keepalive send to {} failed: {}", endpoint.to_string(), r.error().message);
        }
        if (!handshake_reported) {
            std::optional<std::chrono::nanoseconds> since;
            {
                std::lock_guard lock(wg->mu);
                since = wg->tunnel->time_since_last_handshake();
            }
            if (since) {
                handshake_reported = true;
                log.info("VPN: WireGuard handshake complete — session established");
            }
        }
    }

    asio::awaitable<void> on_packet(std::size_t n) {
        if (n == 0) co_return;
        std::span<const std::uint8_t> packet(device_buf.data(), n);
        std::span<std::uint8_t> out(out_buf);
        auto encapsulate = [packet, out](wireguard::Tunnel& t) { return t.encapsulate(packet, out); };
        const Output o = with_wg(encapsulate);
        if (o.kind == Kind::Err) {
            log.warn("VPN: encap: {}", wireguard::error_name(o.error));
        } else if (o.kind == Kind::WriteToNetwork) {
            (void)co_await send_datagram(*socket, o.packet, peer);
            *tx += o.packet.size();
        }
    }

    asio::awaitable<void> on_datagram(std::size_t n, bool truncated) {
        *rx += n;
        // No peer sends more than the MTU allows: a cut datagram is dropped.
        if (truncated || !same_endpoint(sender, peer)) co_return;
        std::span<const std::uint8_t> datagram(socket_buf.data(), n);
        std::span<std::uint8_t> out(out_buf);
        for (;;) {
            auto decapsulate = [datagram, out](wireguard::Tunnel& t) { return t.decapsulate(datagram, out); };
            const Output o = with_wg(decapsulate);
            switch (o.kind) {
                case Kind::Done:
                    co_return;
                case Kind::Err:
                    log.warn("VPN: decap: {}", wireguard::error_name(o.error));
                    co_return;
                case Kind::WriteToNetwork:
                    (void)co_await send_datagram(*socket, o.packet, peer);
                    *tx += o.packet.size();
                    // Queued output (packets held back for the handshake) follows.
                    datagram = {};
                    continue;
                case Kind::WriteToTunnelV4:
                case Kind::WriteToTunnelV6: {
                    auto w = writer->write(o.packet);
                    if (!w)
                        log.warn("VPN: TUN write err: {}", w.error().message);
                    else if (*w == 0)
                        log.warn("VPN: TUN write err: {}", "failed to write whole buffer");
                    co_return;
                }
            }
            co_return;
        }
    }

    asio::awaitable<void> first_handshake() {
        std::span<std::uint8_t> out(out_buf);
        auto initiation = [out](wireguard::Tunnel& t) { return t.format_handshake_initiation(out, false); };
        const Output o = with_wg(initiation);
        if (o.kind != Kind::WriteToNetwork) co_return;
        auto r = co_await send_datagram(*socket, o.packet, peer);
        if (!r) {
            log.warn("VPN: initial handshake send to {} failed: {}", endpoint.to_string(), r.error().message);
            co_return;
        }
        *tx += *r;
        log.info("VPN: WireGuard initial handshake sent to {}", endpoint.to_string());
    }
};

// Events handled back to back without waiting before the loop lets other
// work on its thread run.
constexpr int EVENTS_PER_TURN = 64;

}  // namespace

Result<wireguard::Key> decode_wg_key(std::string_view text) {
    auto bytes = text::base64_decode(text::trim_white_space(text));
    if (!bytes) return err("base64 key: " + bytes.error().message);
    if (bytes->size() != 32) return err(fmt::format("expected 32-byte key, got {}", bytes->size()));
    wireguard::Key key;
    std::memcpy(key.data(), bytes->data(), key.size());
    return key;
}

Result<WgTunnel> start_wireguard_tunnel(const WgConfig& config, const SplitPlan& plan, const asio::any_io_executor& ex,
                                        const TunnelSteps& steps) {
    wireguard::TunnelConfig wg_config;
    QIRV_TRY(wg_config.private_key, decode_wg_key(config.private_key));
    QIRV_TRY(wg_config.peer_public_key, decode_wg_key(config.peer.public_key));
    if (config.peer.preshared_key && !config.peer.preshared_key->empty()) {
        QIRV_TRY(wg_config.preshared_key, decode_wg_key(*config.peer.preshared_key));
    }
    wg_config.persistent_keepalive = config.peer.persistent_keepalive;
    wg_config.local_index = random_local_index();

    auto wg = std::make_shared<SharedWireGuard>();
    wg->tunnel = steps.create_wireguard(wg_config);
    wg_config.private_key.fill(0);
    if (wg_config.preshared_key) wg_config.preshared_key->fill(0);

    const auto address = first_ipv4(config.addresses);
    if (!address) return err("no IPv4 address in [Interface]");
    const std::uint16_t mtu = config.mtu.value_or(DEFAULT_MTU);

    platform::TunConfig tun;
    tun.address = *address;
    tun.netmask = *text::parse_ip(DEVICE_NETMASK);
    tun.mtu = mtu;
    tun.up = true;
    auto device = steps.create_device(ex, tun);
    if (!device) return err("tun create: " + device.error().message);
    auto name = (*device)->name();
    if (!name) return err("tun name: " + name.error().message);
    log.info("VPN: TUN device '{}' addr={} mtu={}", *name, address->to_string(), mtu);

    QIRV_TRY(auto socket, open_socket(ex, config.peer.endpoint.ip));

    WgTunnel tunnel;
    tunnel.device = std::move(*device);
    tunnel.endpoint = config.peer.endpoint;
    tunnel.wg = std::move(wg);
    tunnel.socket = std::move(socket);
    tunnel.mtu = mtu;
    if (steps.install_routes) {
        if (auto undo = steps.install_routes(*name, config.peer.endpoint.ip, *address, plan))
            tunnel.cleanup.push_back(std::move(*undo));
    }
    if (!config.dns.empty() && steps.apply_dns) {
        if (auto undo = steps.apply_dns(config.dns)) tunnel.cleanup.push_back(std::move(*undo));
    }
    return tunnel;
}

asio::awaitable<void> run_tunnel_loop(std::shared_ptr<platform::TunDevice> device, text::SocketAddress endpoint,
                                      std::shared_ptr<SharedWireGuard> wg, std::shared_ptr<UdpSocket> socket,
                                      std::uint16_t mtu, ByteCounter rx, ByteCounter tx,
                                      rt::OneshotReceiver<void> stop) {
    const std::size_t size = buffer_size(mtu);
    auto ex = co_await asio::this_coro::executor;
    Loop loop{
        .reader = device,
        .writer = std::move(device),
        .endpoint = endpoint,
        .peer = to_udp(endpoint),
        .wg = std::move(wg),
        .socket = std::move(socket),
        .rx = std::move(rx),
        .tx = std::move(tx),
        .stop = std::move(stop),
        .device_buf = std::vector<std::uint8_t>(size),
        .socket_buf = std::vector<std::uint8_t>(size),
        .out_buf = std::vector<std::uint8_t>(size),
        .sender = {},
        .timer = asio::steady_timer(ex),
        .next_tick = std::chrono::steady_clock::now(),
    };

    co_await loop.first_handshake();

    int handled = 0;
    for (;;) {
        Event e = co_await loop.next_event();
        switch (e.kind) {
            case EventKind::Stop:
                log.info("VPN: tunnel loop stopping");
                co_return;
            case EventKind::Tick:
                co_await loop.on_tick();
                break;
            case EventKind::Packet:
                co_await loop.on_packet(e.size);
                break;
            case EventKind::ReadError:
                log.warn("VPN: TUN read err: {}", e.error);
                co_return;
            case EventKind::Datagram:
                co_await loop.on_datagram(e.size, e.truncated);
                break;
            case EventKind::RecvError:
                log.warn("VPN: UDP recv err: {}", e.error);
                co_return;
        }
        if (++handled == EVENTS_PER_TURN) {
            handled = 0;
            co_await asio::post(ex, asio::use_awaitable);
        }
    }
}

}  // namespace qirv::vpn::in_process
