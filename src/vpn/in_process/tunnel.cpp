#include "vpn/in_process/tunnel.h"

#include "core/log.h"
#include "vpn/in_process/loop_wait.h"
#include "platform/udp.h"
#include "runtime/select.h"
#include "runtime/task.h"
#include "text/base64.h"
#include "text/utf8.h"

#include <asio/detail/socket_types.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <span>
#include <system_error>
#include <thread>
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

asio::awaitable<void> timer_due(asio::steady_timer& timer) { (void)co_await timer.async_wait(as_tuple); }

// On a thread of its own the loop moves datagrams in batches: up to
// RECEIVE_BATCH taken from the socket by one call, and up to SEND_BATCH
// encapsulated packets (at most SEND_BATCH_BYTES, under the 64 KiB a
// segmented send carries) handed to it by one call.
constexpr std::size_t RECEIVE_BATCH = 32;
constexpr std::size_t SEND_BATCH = 32;
constexpr std::size_t SEND_BATCH_BYTES = 60000;

enum class EventKind { Stop, Abandon, Tick, Packet, ReadError, Datagram, RecvError };

// What the runtime side tells a loop on a thread of its own.
enum class Halt { Run, Stop, Abandon };

// How long the loop keeps looking for a ready source before it waits on the
// runtime. On a thread of its own it looks once: blocking in poll() costs no
// more than looking again (measured), and a spin would cost a quiet tunnel.
constexpr std::chrono::microseconds SPIN_BEFORE_WAIT{50};

struct Event {
    EventKind kind = EventKind::Stop;
    std::size_t size = 0;  // of a packet
    std::string error;
    std::size_t slot = 0;  // where a datagram was received, with its size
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
    // One buffer per receive slot: one slot on the runtime, RECEIVE_BATCH on
    // a thread of its own. Datagrams are handled in their slots, in order,
    // before the next receive.
    std::vector<std::uint8_t> socket_buf;
    std::vector<UdpSocket::Slot> slots;
    std::size_t slot_next = 0;
    std::size_t slot_count = 0;
    std::vector<std::uint8_t> out_buf;
    asio::steady_timer timer;
    std::chrono::steady_clock::time_point next_tick;
    bool handshake_reported = false;
    // Set when the loop runs on a thread of its own: it then waits there, and
    // the stop arrives through `halt` (the runtime side holds the channel).
    LoopWaiter* waiter = nullptr;
    std::atomic<Halt> halt{Halt::Run};
    // On a thread of its own the loop sends encapsulated packets together:
    // datagrams of `batch_segment` bytes back to back (the last may be
    // shorter), sent when the batch is full, before any other event is
    // handled and before the loop waits.
    std::vector<std::uint8_t> batch_buf;
    std::size_t batch_len = 0;
    std::size_t batch_count = 0;
    std::size_t batch_segment = 0;

    void use_receive_slots(std::size_t count, std::size_t size) {
        socket_buf.assign(count * size, 0);
        slots.resize(count);
        for (std::size_t i = 0; i < count; ++i) slots[i].buf = std::span(socket_buf).subspan(i * size, size);
        slot_next = slot_count = 0;
    }

    void flush_writes() {
        auto r = writer->flush();
        if (!r) log.warn("VPN: TUN write err: {}", r.error().message);
    }

    void flush_all() {
        flush_batch();
        flush_writes();
    }

    // Hands the batch to the socket, waiting for room as a single send
    // would; what the socket refuses is dropped, as a single send's would be.
    void flush_batch() {
        if (batch_count == 0) return;
        std::span<const std::uint8_t> rest(batch_buf.data(), batch_len);
        while (!rest.empty()) {
            auto sent = socket->try_send_segments(rest, batch_segment, peer);
            if (!sent) break;
            if (*sent) {
                rest = rest.subspan(*sent);
                continue;
            }
            waiter->wait_writable();
            if (halt.load(std::memory_order_acquire) != Halt::Run) break;
        }
        *tx += batch_len;
        batch_len = 0;
        batch_count = 0;
    }

    void batch_packet(std::span<const std::uint8_t> packet) {
        std::span<std::uint8_t> out(batch_buf.data() + batch_len, batch_buf.size() - batch_len);
        auto encapsulate = [packet, out](wireguard::Tunnel& t) { return t.encapsulate(packet, out); };
        const Output o = with_wg(encapsulate);
        if (o.kind == Kind::Err) {
            log.warn("VPN: encap: {}", wireguard::error_name(o.error));
            return;
        }
        if (o.kind != Kind::WriteToNetwork) return;
        const std::size_t len = o.packet.size();
        // All datagrams of a batch but the last have one size.
        const bool short_tail = batch_count > 0 && batch_len % batch_segment != 0;
        // The others go first; the new one then opens the next batch (a
        // flush leaves the bytes where they are).
        if (batch_count > 0 && (len > batch_segment || short_tail)) flush_batch();
        if (o.packet.data() != batch_buf.data() + batch_len)
            std::memmove(batch_buf.data() + batch_len, o.packet.data(), len);
        if (batch_count == 0) batch_segment = len;
        batch_len += len;
        ++batch_count;
        if (batch_count == SEND_BATCH || batch_buf.size() - batch_len < out_buf.size()) flush_batch();
    }

    // One datagram to the peer: at once when the socket takes it, else after
    // waiting for room.
    asio::awaitable<Result<std::size_t>> send_datagram(std::span<const std::uint8_t> data) {
        for (;;) {
            auto sent = socket->try_send_to(data, peer);
            if (!sent) co_return std::move(sent).error();
            if (*sent) co_return **sent;
            if (waiter) {
                waiter->wait_writable();
                if (halt.load(std::memory_order_acquire) != Halt::Run) co_return err("tunnel loop stopping");
                continue;
            }
            co_await socket->wait_writable();
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none)
                throw std::system_error(asio::error::operation_aborted);
        }
    }

    // Takes the event of `source` when it is ready now, without waiting.
    std::optional<Event> poll(std::size_t source) {
        switch (source) {
            case 0:
                if (waiter) {
                    switch (halt.load(std::memory_order_acquire)) {
                        case Halt::Run:
                            return std::nullopt;
                        case Halt::Stop:
                            return Event{EventKind::Stop};
                        case Halt::Abandon:
                            return Event{EventKind::Abandon};
                    }
                }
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
                if (slot_next == slot_count) {
                    // What the last batch wrote goes out before the next one.
                    flush_writes();
                    auto r = socket->try_receive_many(slots);
                    if (!r) return Event{EventKind::RecvError, 0, r.error().message};
                    if (*r == 0) return std::nullopt;
                    slot_next = 0;
                    slot_count = *r;
                }
                return Event{.kind = EventKind::Datagram, .slot = slot_next++};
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
            const auto spin_until = std::chrono::steady_clock::now() +
                                    (waiter ? std::chrono::microseconds(0) : SPIN_BEFORE_WAIT);
            do {
                const std::size_t first = rt::detail::random_index(4);
                for (std::size_t i = 0; i < 4; ++i)
                    if (auto e = poll((first + i) % 4)) co_return std::move(*e);
                flush_all();
            } while (std::chrono::steady_clock::now() < spin_until);

            if (waiter) {
                // Our own thread: block on it; what woke us is looked at
                // again above.
                waiter->wait_readable(next_tick);
                continue;
            }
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
            auto r = co_await send_datagram(o.packet);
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
        if (waiter) {
            batch_packet(packet);
            co_return;
        }
        std::span<std::uint8_t> out(out_buf);
        auto encapsulate = [packet, out](wireguard::Tunnel& t) { return t.encapsulate(packet, out); };
        const Output o = with_wg(encapsulate);
        if (o.kind == Kind::Err) {
            log.warn("VPN: encap: {}", wireguard::error_name(o.error));
        } else if (o.kind == Kind::WriteToNetwork) {
            (void)co_await send_datagram(o.packet);
            *tx += o.packet.size();
        }
    }

    asio::awaitable<void> on_datagram(std::size_t slot_index) {
        const UdpSocket::Slot& slot = slots[slot_index];
        *rx += slot.got.size;
        // No peer sends more than the MTU allows: a cut datagram is dropped.
        // (Windows fails the receive of one, reporting it cut; anyone can
        // send one, so it must not end the tunnel.)
        if (slot.got.truncated || !same_endpoint(slot.from, peer)) co_return;
        std::span<const std::uint8_t> datagram(slot.buf.data(), slot.got.size);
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
                    (void)co_await send_datagram(o.packet);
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
        auto r = co_await send_datagram(o.packet);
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

asio::awaitable<void> drive(Loop& loop);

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
                                        const TunnelSteps& steps, const HaltCheck& halted) {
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
    // A failure puts back what was changed so far, last change first.
    auto fail = [&tunnel](std::string why) -> Result<WgTunnel> {
        UndoAction::list(std::move(tunnel.cleanup)).run();
        return err(std::move(why));
    };
    if (steps.install_routes) {
        RoutingRequest request{*name, config.peer.endpoint.ip, *address, plan, halted};
        auto routed = steps.install_routes(request);
        if (routed.undo) tunnel.cleanup.push_back(std::move(*routed.undo));
        if (routed.error) return fail(std::move(*routed.error));
    }
    if (halted) {
        if (auto why = halted()) return fail(std::move(*why));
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
        .out_buf = std::vector<std::uint8_t>(size),
        .timer = asio::steady_timer(ex),
        .next_tick = std::chrono::steady_clock::now(),
    };

    auto waiter = make_loop_waiter(*loop.reader, *loop.socket);
    if (!waiter) {
        loop.use_receive_slots(1, size);
        co_await drive(loop);
        co_return;
    }

    // The loop's own thread, with a context of its own for the handlers'
    // coroutines; the stop channel stays here on the runtime.
    loop.waiter = waiter.get();
    loop.use_receive_slots(RECEIVE_BATCH, size);
    loop.batch_buf.resize(std::max(SEND_BATCH_BYTES, 2 * size));
    asio::io_context own;
    auto task = rt::spawn(own.get_executor(), drive(loop));
    auto [ended_tx, ended_rx] = rt::oneshot<void>();
    std::thread thread([&own, ended = std::move(ended_tx)]() mutable {
        own.run();
        (void)ended.send();
    });
    // On every way out, cancellation included, the thread is told to end
    // and joined before the loop's state goes.
    struct Join {
        Loop& loop;
        std::thread& thread;
        ~Join() {
            auto run = Halt::Run;
            loop.halt.compare_exchange_strong(run, Halt::Abandon);
            loop.waiter->wake();
            thread.join();
        }
    } join{loop, thread};
    auto woke = co_await rt::select(loop.stop.recv(), ended_rx.recv());
    if (woke.index() == 0) {
        loop.halt.store(Halt::Stop, std::memory_order_release);
        loop.waiter->wake();
        (void)co_await ended_rx.recv();
    }
}

namespace {

// The first handshake, then events until a stop or a receive error.
asio::awaitable<void> drive(Loop& loop) {
    auto ex = co_await asio::this_coro::executor;
    co_await loop.first_handshake();

    int handled = 0;
    for (;;) {
        Event e = co_await loop.next_event();
        // Packets sent together go out before anything else happens; what the
        // device holds back goes out before the loop ends.
        if (e.kind != EventKind::Packet) loop.flush_batch();
        if (e.kind == EventKind::Stop) loop.flush_writes();
        switch (e.kind) {
            case EventKind::Stop:
                log.info("VPN: tunnel loop stopping");
                co_return;
            case EventKind::Abandon:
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
                co_await loop.on_datagram(e.slot);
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

}  // namespace

}  // namespace qirv::vpn::in_process
