#include "vpn/in_process/wireguard_loop/tunnel.h"

#include "core/log.h"
#include "vpn/in_process/wireguard_loop/loop_wait.h"
#include "platform/udp.h"
#include "runtime/select.h"
#include "runtime/task.h"
#include "text/base64.h"
#include "text/ip_prefix.h"
#include "text/utf8.h"
#include "wireguard/messages.h"

#include <asio/detail/socket_types.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <array>
#include <functional>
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

Result<std::shared_ptr<UdpSocket>> open_socket(const asio::any_io_executor& ex, const text::IpAddress& peer) {
    return UdpSocket::bind(ex, to_udp(peer.is_v6() ? IPV6_SOCKET_ADDRESS : IPV4_SOCKET_ADDRESS));
}

// ---- the loop's pieces ----

asio::awaitable<void> timer_due(asio::steady_timer& timer) { (void)co_await timer.async_wait(as_tuple); }

// On a thread of its own the loop moves datagrams in batches: up to
// RECEIVE_BATCH taken from the socket by one call, and up to SEND_BATCH
// encapsulated packets (at most SEND_BATCH_BYTES, under the 64 KiB a
// segmented send carries) handed to it by one call. Received data messages
// are written up to WRITE_BATCH at once: a larger batch joins more segments
// into one device write, and when the writing thread takes it, wakes it once.
constexpr std::size_t RECEIVE_BATCH = 32;
// With the system joining a sender's datagrams, each receive slot takes up to
// 64 KiB of them: fewer slots hold more.
constexpr std::size_t JOINED_RECEIVE_BATCH = 8;
constexpr std::size_t SEND_BATCH = 64;
constexpr std::size_t SEND_BATCH_BYTES = 65000;
constexpr std::size_t WRITE_BATCH = 128;
// Batches in a row the Up side flushes without finding the device empty
// before it hands them over to be sealed and sent in parallel.
constexpr int BUSY_FLUSHES_BEFORE_HANDOVER = 8;
// Receives in a row that found datagrams before the Down side hands its
// batches over to be opened in parallel.
constexpr int BUSY_RECEIVES_BEFORE_HANDOVER = 8;

enum class EventKind { Stop, Abandon, Tick, Packet, ReadError, Datagram, RecvError };

// Which events a thread of the loop takes. On threads of its own the loop
// runs each direction on one: the device's packets out to the peer (Up), and
// the peer's datagrams in to the device with the timer (Down). Each direction
// keeps its order; the session's lock is the one thing they share. On the
// runtime one task takes all four.
enum Side : unsigned { UP = 1, DOWN = 2, BOTH = UP | DOWN };

// The event sources (stop, tick, packet, datagram) each side examines.
constexpr std::array<std::size_t, 4> ALL_SOURCES{0, 1, 2, 3};
constexpr std::array<std::size_t, 2> UP_SOURCES{0, 2};
constexpr std::array<std::size_t, 3> DOWN_SOURCES{0, 1, 3};

std::span<const std::size_t> sources_of(Side side) {
    switch (side) {
        case UP: return UP_SOURCES;
        case DOWN: return DOWN_SOURCES;
        default: return ALL_SOURCES;
    }
}

// What the runtime side tells a loop on a thread of its own.
enum class Halt { Run, Stop, Abandon };

// How long the loop keeps looking for a ready source before it waits on the
// runtime. On a thread of its own it looks once: blocking in poll() costs no
// more than looking again (measured), and a spin would cost a quiet tunnel.
constexpr std::chrono::microseconds SPIN_BEFORE_WAIT{50};

// Batches handed from one thread to the next in order, through a ring
// allocated once: the producer fills the batch at the back and publishes it,
// and the consumer takes the batches from the front, in order, each
// processed. Workers take published batches and process them in parallel
// once more than one waits; a batch no worker took, the consumer processes
// itself, so a light load wakes no worker. Waits end when the loop halts.
template <class Batch>
class Handoff {
public:
    explicit Handoff(std::vector<Batch> ring) : ring_(std::move(ring)) {}

    // The producer's batch, or null while every batch is taken (only when
    // the loop halted while the producer waited for one).
    Batch* filling() { return room_left_ ? &ring_[produced_ % ring_.size()] : nullptr; }

    // Producer: hands over the batch being filled and waits until the next
    // one is free.
    void publish(const std::atomic<Halt>& halt) {
        std::unique_lock lock(mu_);
        ++produced_;
        ready_.notify_one();
        if (produced_ - claimed_ > 1) work_.notify_one();
        room_.wait(lock, [&] { return produced_ - consumed_ < ring_.size() || halt.load() != Halt::Run; });
        room_left_ = produced_ - consumed_ < ring_.size();
    }

    // Producer: nothing more comes.
    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        ready_.notify_all();
        work_.notify_all();
    }

    // Worker: a published batch no other worker took; null once the
    // producer has closed and every batch was taken, or when abandoned.
    Batch* claim(const std::atomic<Halt>& halt) {
        std::unique_lock lock(mu_);
        work_.wait(lock, [&] { return claimed_ != produced_ || closed_ || halt.load() == Halt::Abandon; });
        if (halt.load() == Halt::Abandon || claimed_ == produced_) return nullptr;
        return &ring_[claimed_++ % ring_.size()];
    }

    // Worker: `b` from claim() is processed.
    void processed(Batch& b) {
        std::lock_guard lock(mu_);
        b.processed = true;
        ready_.notify_all();
    }

    // Consumer: the next batch, processed (by `process` here when no worker
    // took it), waiting for one; null once the producer has closed and every
    // batch was taken, or when abandoned.
    template <class Process>
    Batch* next(const std::atomic<Halt>& halt, Process&& process) {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return produced_ != consumed_ || closed_ || halt.load() == Halt::Abandon; });
        if (halt.load() == Halt::Abandon || produced_ == consumed_) return nullptr;
        Batch& b = ring_[consumed_ % ring_.size()];
        if (claimed_ == consumed_) {
            ++claimed_;
            lock.unlock();
            process(b);
            lock.lock();
            b.processed = true;
        }
        ready_.wait(lock, [&] { return b.processed || halt.load() == Halt::Abandon; });
        if (halt.load() == Halt::Abandon) return nullptr;
        return &b;
    }

    // Consumer: the batch from next() is free again.
    void done() {
        std::lock_guard lock(mu_);
        ring_[consumed_ % ring_.size()].processed = false;
        ++consumed_;
        room_.notify_one();
    }

    // Producer: nothing handed over waits to be sent.
    bool idle() {
        std::lock_guard lock(mu_);
        return produced_ == consumed_;
    }

    void wake_all() {
        std::lock_guard lock(mu_);
        ready_.notify_all();
        room_.notify_all();
        work_.notify_all();
    }

private:
    std::vector<Batch> ring_;
    std::mutex mu_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::condition_variable work_;
    std::uint64_t produced_ = 0;  // the counts change under mu_
    std::uint64_t claimed_ = 0;
    std::uint64_t consumed_ = 0;
    bool closed_ = false;
    bool room_left_ = true;  // the producer's own
};

// Encapsulated packets sent together: datagrams of `segment` bytes back to
// back (the last may be shorter).
// Data messages among them are sealed only after the hand-over, each as its
// ticket says; a datagram with a ticket of key_id 0 is whole already.
struct SendBatch {
    std::span<std::uint8_t> datagram(std::size_t i) {
        const std::size_t at = i * segment;
        return std::span(buf).subspan(at, std::min(segment, len - at));
    }
    void seal(wireguard::DataCipher& cipher) {
        for (std::size_t i = 0; i < count; ++i)
            if (tickets[i].key_id != 0) cipher.seal(tickets[i], datagram(i));
    }

    std::vector<std::uint8_t> buf;
    std::array<wireguard::DataTicket, SEND_BATCH> tickets;
    std::size_t len = 0;
    std::size_t count = 0;
    std::size_t segment = 0;
    bool processed = false;
};

// Received data messages, each in a slot of its own, opened in place after
// the hand-over and then finished in order and written to the device.
struct WriteBatch {
    WriteBatch(std::size_t slots, std::size_t slot_size) : buf(slots * slot_size), entries(slots), size(slot_size) {}
    std::span<std::uint8_t> slot(std::size_t i) { return std::span(buf).subspan(i * size, size); }

    struct Entry {
        std::span<std::uint8_t> message;
        wireguard::DataTicket ticket;
        bool authentic = false;
        Output finished;  // what the session made of it
    };
    // The plain text, where the cipher text was.
    static std::span<std::uint8_t> plain(const Entry& e) {
        return e.message.subspan(sizeof(wireguard::MessageData),
                                 e.message.size() - wireguard::MESSAGE_MINIMUM_LENGTH);
    }
    void open(wireguard::DataCipher& cipher) {
        for (std::size_t i = 0; i < count; ++i) {
            Entry& e = entries[i];
            e.authentic = e.ticket.key_id == 0 || cipher.open(e.ticket, e.message, plain(e));
        }
    }

    std::vector<std::uint8_t> buf;
    std::vector<Entry> entries;
    std::size_t size;
    std::size_t count = 0;
    bool processed = false;
};

// Batches on their way to the sending and the writing thread.
constexpr std::size_t SEND_RING = 8;
constexpr std::size_t WRITE_RING = 4;

struct Event {
    EventKind kind = EventKind::Stop;
    std::size_t size = 0;  // of a packet or a datagram
    std::string error;
    std::size_t slot = 0;    // where a datagram was received
    std::size_t offset = 0;  // of the datagram in its slot
};

// The loop's state between events.
struct Loop {
    // What the peer or the device does to each packet can fail each
    // packet: those warnings are told about once a second for each kind,
    // with how many were not.
    enum class PacketLine : std::uint64_t { TunWrite, Encap, Decap };
    std::shared_ptr<log::LinePace> packet_lines = std::make_shared<log::LinePace>();
    template <class... A>
    void packet_warn(PacketLine kind, fmt::format_string<A...> f, A&&... a) {
        if (const auto held = packet_lines->take(static_cast<std::uint64_t>(kind)))
            log.warn("{}{}", fmt::format(f, std::forward<A>(a)...), log::held_back(*held));
    }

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
    std::size_t slot_at = 0;  // the next datagram's offset in slot_next
    std::vector<std::uint8_t> out_buf;
    asio::steady_timer timer;
    std::chrono::steady_clock::time_point next_tick;
    bool handshake_reported = false;
    // Set when the loop runs on a thread of its own: it then waits there, and
    // the stop arrives through `halt` (the runtime side holds the channel).
    LoopWaiter* waiter = nullptr;
    std::atomic<Halt> halt{Halt::Run};
    // Set once the first handshake has gone out (or the loop ends): the Up
    // side waits for it, so that nothing it sends goes before.
    std::atomic<bool> started{false};
    // On threads of its own the loop sends encapsulated packets together:
    // the Up side fills a batch and flushes it when it is full, before any
    // other event is handled and before it waits. It seals and sends the
    // batch itself, or hands it over when workers help (see flush_batch);
    // the sending thread sends those in order.
    Handoff<SendBatch>* sends = nullptr;
    // The Up side's own cipher for the batches it seals itself, and whether
    // workers may take batches over when it falls behind.
    wireguard::DataCipher* up_cipher = nullptr;
    bool send_workers = false;
    int busy_flushes = 0;  // batches in a row flushed with the device not empty
    // Data messages from the peer, checked by the Down side and copied into
    // a batch that is flushed once the datagrams of one receive are handled
    // (or the side waits): opened, then finished and written to the device
    // in order, by the Down side itself or, when handed over, by the
    // writing thread (see flush_writes).
    Handoff<WriteBatch>* writes = nullptr;
    wireguard::DataCipher* down_cipher = nullptr;
    bool write_workers = false;
    int busy_receives = 0;  // receives in a row that found datagrams
    std::size_t write_slot_size = 0;  // of each message in a write batch

    void use_receive_slots(std::size_t count, std::size_t size) {
        socket_buf.assign(count * size, 0);
        slots.resize(count);
        for (std::size_t i = 0; i < count; ++i) slots[i].buf = std::span(socket_buf).subspan(i * size, size);
        slot_next = slot_count = slot_at = 0;
    }

    void flush_writes() {
        if (writes) {
            WriteBatch* b = writes->filling();
            if (!b || b->count == 0) return;
            // As on the Up side: opened and written here unless this thread
            // has fallen behind the socket and workers can help; what was
            // handed over is written first.
            if (write_workers && (busy_receives >= BUSY_RECEIVES_BEFORE_HANDOVER || !writes->idle())) {
                writes->publish(halt);
                return;
            }
            b->open(*down_cipher);
            write_batch(*b);
            return;
        }
        auto r = writer->flush();
        if (!r) packet_warn(PacketLine::TunWrite, "VPN: TUN write err: {}", r.error().message);
    }

    void flush_side(Side side) {
        if (side & UP) flush_batch();
        if (side & DOWN) flush_writes();
    }

    void mark_started() {
        started.store(true, std::memory_order_release);
        started.notify_all();
    }

    // Every wait of every thread ends.
    void wake_all() {
        mark_started();
        waiter->wake();
        if (sends) sends->wake_all();
        if (writes) writes->wake_all();
    }

    // A side that ends takes the others with it, quietly: a stop, an error
    // or an abandoned task has already been dealt with where it arrived.
    void end_all() {
        auto run = Halt::Run;
        halt.compare_exchange_strong(run, Halt::Abandon, std::memory_order_acq_rel);
        wake_all();
    }

    // `device_empty`: the device had nothing more to read.
    void flush_batch(bool device_empty = true) {
        SendBatch* b = sends ? sends->filling() : nullptr;
        if (!b || b->count == 0) return;
        busy_flushes = device_empty ? 0 : busy_flushes + 1;
        // Sealing and sending here saves two threads' wake-ups per batch,
        // which costs more than the sealing. Only when this thread falls
        // behind the device, batch after batch, do the workers help, until
        // the device runs dry; the batches handed over go out first.
        if (send_workers && (busy_flushes >= BUSY_FLUSHES_BEFORE_HANDOVER || !sends->idle())) {
            sends->publish(halt);
            return;
        }
        b->seal(*up_cipher);
        send_batch(*b);
    }

    // The packet just read, and those the same read still holds, go into
    // send batches under one hold of the session's lock: taken per packet,
    // the lock cost the reading thread more than the packets' copying.
    void batch_packets(std::size_t n) {
        std::unique_lock lock(wg->mu);
        for (;;) {
            if (n) batch_packet(std::span<const std::uint8_t>(device_buf.data(), n), lock);
            if (!reader->read_pending()) return;
            auto r = reader->try_read(device_buf);
            if (!r || !*r) return;
            n = **r;
        }
    }

    // Batches are flushed without the session's lock: sealing, sending and
    // waiting for room take long.
    void flush_batch_unlocked(std::unique_lock<std::mutex>& lock) {
        lock.unlock();
        flush_batch(false);
        lock.lock();
    }

    void batch_packet(std::span<const std::uint8_t> packet, std::unique_lock<std::mutex>& lock) {
        SendBatch* b = sends->filling();
        if (!b) return;  // the loop is ending with every batch taken
        std::span<std::uint8_t> out(b->buf.data() + b->len, b->buf.size() - b->len);
        wireguard::DataTicket* ticket = &b->tickets[b->count];
        const Output o = wg->tunnel->encapsulate_unsealed(packet, out, *ticket);
        if (o.kind == Kind::Err) {
            packet_warn(PacketLine::Encap, "VPN: encap: {}", wireguard::error_name(o.error));
            return;
        }
        if (o.kind != Kind::WriteToNetwork) return;
        const std::size_t len = o.packet.size();
        // All datagrams of a batch but the last have one size.
        const bool short_tail = b->count > 0 && b->len % b->segment != 0;
        // The others go first; the new one then opens the next batch (a
        // hand-over leaves the bytes where they are, past the batch's end).
        if (b->count > 0 && (len > b->segment || short_tail)) {
            flush_batch_unlocked(lock);
            b = sends->filling();
            if (!b) return;
            b->tickets[b->count] = *ticket;
        }
        if (o.packet.data() != b->buf.data() + b->len) std::memmove(b->buf.data() + b->len, o.packet.data(), len);
        if (b->count == 0) b->segment = len;
        b->len += len;
        ++b->count;
        if (b->count == SEND_BATCH || b->buf.size() - b->len < out_buf.size()) flush_batch_unlocked(lock);
    }

    // The sending thread: batches in order until the loop ends. After a
    // stop, what was handed over still goes out; an abandoned loop drops it.
    // A batch waits for room as a single send would; what the socket refuses
    // is dropped, as a single send's would be.
    void send_batches() {
        wireguard::DataCipher cipher;
        while (SendBatch* b = sends->next(halt, [&cipher](SendBatch& batch) { batch.seal(cipher); })) {
            send_batch(*b);
            sends->done();
        }
    }

    // One sealed batch to the peer; it is empty again afterwards.
    void send_batch(SendBatch& b) {
        std::span<const std::uint8_t> rest(b.buf.data(), b.len);
        while (!rest.empty()) {
            auto sent = socket->try_send_segments(rest, b.segment, peer);
            if (!sent) break;
            if (*sent) {
                rest = rest.subspan(*sent);
                continue;
            }
            waiter->wait_writable();
            if (halt.load(std::memory_order_acquire) != Halt::Run) break;
        }
        *tx += b.len;
        b.len = b.count = 0;
    }

    // The writing thread: each batch's messages finished in arrival order
    // under the session's lock, their packets written to the device, and
    // held writes handed over at the batch's end.
    void write_batches() {
        wireguard::DataCipher cipher;
        while (WriteBatch* b = writes->next(halt, [&cipher](WriteBatch& batch) { batch.open(cipher); })) {
            write_batch(*b);
            writes->done();
        }
    }

    // One opened batch finished and written to the device; it is empty
    // again afterwards.
    void write_batch(WriteBatch& b) {
        // The messages are finished under one hold of the session's lock,
        // and written without it.
        {
            std::lock_guard lock(wg->mu);
            for (std::size_t i = 0; i < b.count; ++i) {
                WriteBatch::Entry& e = b.entries[i];
                if (e.authentic && e.ticket.key_id != 0)
                    e.finished = wg->tunnel->finish_opened(e.ticket, WriteBatch::plain(e));
                else
                    e.finished = Output{Kind::WriteToTunnelV4, {}, e.message};
            }
        }
        for (std::size_t i = 0; i < b.count; ++i) {
            const WriteBatch::Entry& e = b.entries[i];
            if (!e.authentic) {
                packet_warn(PacketLine::Decap, "VPN: decap: {}", wireguard::error_name(wireguard::Error::InvalidAeadTag));
                continue;
            }
            const Output& o = e.finished;
            if (o.kind == Kind::Err) {
                packet_warn(PacketLine::Decap, "VPN: decap: {}", wireguard::error_name(o.error));
                continue;
            }
            if (o.kind != Kind::WriteToTunnelV4 && o.kind != Kind::WriteToTunnelV6) continue;
            auto w = writer->write(o.packet);
            if (!w)
                packet_warn(PacketLine::TunWrite, "VPN: TUN write err: {}", w.error().message);
            else if (*w == 0)
                packet_warn(PacketLine::TunWrite, "VPN: TUN write err: {}", "failed to write whole buffer");
        }
        b.count = 0;
        auto r = writer->flush();
        if (!r) packet_warn(PacketLine::TunWrite, "VPN: TUN write err: {}", r.error().message);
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

    // The next datagram of the last receive, not yet taken; datagrams the
    // system joined are taken one by one.
    Event next_datagram() const {
        const UdpSocket::Received& got = slots[slot_next].got;
        const std::size_t len = std::min(got.segment ? got.segment : got.size, got.size - slot_at);
        return Event{.kind = EventKind::Datagram, .size = len, .slot = slot_next, .offset = slot_at};
    }

    void take_datagram(const Event& e) {
        slot_at += e.size;
        if (slot_at >= slots[e.slot].got.size) {
            ++slot_next;
            slot_at = 0;
        }
    }

    // The write batch that takes the next message, a full one written first
    // (without the session's lock when `lock` holds it); null once the loop
    // is ending with every batch taken.
    WriteBatch* batch_with_room(std::unique_lock<std::mutex>* lock = nullptr) {
        WriteBatch* held = writes->filling();
        if (held && held->count == held->entries.size()) {
            if (lock) lock->unlock();
            flush_writes();
            if (lock) lock->lock();
            held = writes->filling();
        }
        return held;
    }

    // A data message from the peer that fits a write batch's slot.
    bool plain_data_message(const Event& e) const {
        const UdpSocket::Slot& slot = slots[e.slot];
        if (slot.got.truncated || !same_endpoint(slot.from, peer)) return false;
        if (e.size < wireguard::MESSAGE_MINIMUM_LENGTH || e.size > write_slot_size) return false;
        return wireguard::load_le32(slot.buf.data() + e.offset) == wireguard::MESSAGE_DATA;
    }

    // The datagram `e`, and the data messages that follow it in the same
    // receive, checked under one hold of the session's lock and copied into
    // the write batch unopened; false, having done nothing, when `e` is not a
    // data message. Stops before the first datagram that is not.
    bool take_data_messages(Event e) {
        if (!plain_data_message(e)) return false;
        std::unique_lock lock(wg->mu);
        for (;;) {
            take_data_message(e, lock);
            if (slot_next == slot_count) return true;
            e = next_datagram();
            if (!plain_data_message(e)) return true;
            take_datagram(e);
        }
    }

    void take_data_message(const Event& e, std::unique_lock<std::mutex>& lock) {
        *rx += e.size;
        std::span<const std::uint8_t> datagram(slots[e.slot].buf.data() + e.offset, e.size);
        WriteBatch* held = batch_with_room(&lock);
        if (!held) return;  // the loop is ending with every batch taken
        WriteBatch::Entry& entry = held->entries[held->count];
        const std::span<std::uint8_t> out = held->slot(held->count);
        const Output o = wg->tunnel->decapsulate_unopened(datagram, out, entry.ticket);
        if (o.kind == Kind::Err) {
            packet_warn(PacketLine::Decap, "VPN: decap: {}", wireguard::error_name(o.error));
            return;
        }
        if (o.kind != Kind::Done || entry.ticket.key_id == 0) return;
        std::memcpy(out.data(), datagram.data(), datagram.size());
        entry.message = out.first(datagram.size());
        ++held->count;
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
                    busy_receives = *r == 0 ? 0 : busy_receives + 1;
                    if (*r == 0) return std::nullopt;
                    slot_next = slot_at = 0;
                    slot_count = *r;
                }
                Event e = next_datagram();
                take_datagram(e);
                return e;
            }
        }
    }

    // Among the sources ready now, the first one examined wins, and the
    // examination starts at a random one each time, so none starves the
    // others. When none is ready, waits until one is.
    asio::awaitable<Event> next_event(Side side) {
        const auto sources = sources_of(side);
        for (;;) {
            // Under traffic the next packet is usually microseconds away:
            // looking again for a moment is far cheaper than parking four
            // waits with the runtime and waking a worker for the winner.
            const auto spin_until = std::chrono::steady_clock::now() +
                                    (waiter ? std::chrono::microseconds(0) : SPIN_BEFORE_WAIT);
            do {
                const std::size_t first = rt::detail::random_index(sources.size());
                for (std::size_t i = 0; i < sources.size(); ++i)
                    if (auto e = poll(sources[(first + i) % sources.size()])) co_return std::move(*e);
                flush_side(side);
            } while (std::chrono::steady_clock::now() < spin_until);

            if (waiter) {
                // Our own thread: block on it; what woke us is looked at
                // again above.
                const auto deadline = (side & DOWN) ? next_tick : std::chrono::steady_clock::time_point::max();
                waiter->wait_readable(side & UP, side & DOWN, deadline);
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
            batch_packets(n);
            co_return;
        }
        std::span<std::uint8_t> out(out_buf);
        auto encapsulate = [packet, out](wireguard::Tunnel& t) { return t.encapsulate(packet, out); };
        const Output o = with_wg(encapsulate);
        if (o.kind == Kind::Err) {
            packet_warn(PacketLine::Encap, "VPN: encap: {}", wireguard::error_name(o.error));
        } else if (o.kind == Kind::WriteToNetwork) {
            (void)co_await send_datagram(o.packet);
            *tx += o.packet.size();
        }
    }

    asio::awaitable<void> on_datagram(std::size_t slot_index, std::size_t offset, std::size_t size) {
        if (writes && take_data_messages(Event{.kind = EventKind::Datagram, .size = size, .slot = slot_index, .offset = offset}))
            co_return;
        const UdpSocket::Slot& slot = slots[slot_index];
        *rx += size;
        // No peer sends more than the MTU allows: a cut datagram is dropped.
        // (Windows fails the receive of one, reporting it cut; anyone can
        // send one, so it must not end the tunnel.)
        if (slot.got.truncated || !same_endpoint(slot.from, peer)) co_return;
        std::span<const std::uint8_t> datagram(slot.buf.data() + offset, size);
        // With a writing thread the packet goes straight into its batch,
        // which has no room for one longer than its slots.
        if (writes && size > write_slot_size) co_return;
        WriteBatch* held = writes ? batch_with_room() : nullptr;
        std::span<std::uint8_t> out = held ? held->slot(held->count) : std::span<std::uint8_t>(out_buf);
        // A data message goes to the writing side unopened, copied into its
        // slot: opened there (or by a worker) and finished in order.
        wireguard::DataTicket unused;
        wireguard::DataTicket& ticket = held ? held->entries[held->count].ticket : unused;
        bool first = true;
        for (;;) {
            auto decapsulate = [datagram, out, first, writes = writes, &ticket](wireguard::Tunnel& t) {
                if (writes && first) return t.decapsulate_unopened(datagram, out, ticket);
                return t.decapsulate(datagram, out);
            };
            const Output o = with_wg(decapsulate);
            if (writes && first && o.kind == Kind::Done && ticket.key_id != 0) {
                if (held) {
                    std::memcpy(out.data(), datagram.data(), datagram.size());
                    held->entries[held->count++].message = out.first(datagram.size());
                }
                co_return;
            }
            first = false;
            switch (o.kind) {
                case Kind::Done:
                    co_return;
                case Kind::Err:
                    packet_warn(PacketLine::Decap, "VPN: decap: {}", wireguard::error_name(o.error));
                    co_return;
                case Kind::WriteToNetwork:
                    (void)co_await send_datagram(o.packet);
                    *tx += o.packet.size();
                    // Queued output (packets held back for the handshake) follows.
                    datagram = {};
                    continue;
                case Kind::WriteToTunnelV4:
                case Kind::WriteToTunnelV6: {
                    if (writes) {
                        // Whole already (a session without tickets): written as it is.
                        // Dropped only when the loop ends with every batch taken.
                        if (held) {
                            ticket.key_id = 0;
                            held->entries[held->count++].message = o.packet;
                        }
                        co_return;
                    }
                    auto w = writer->write(o.packet);
                    if (!w)
                        packet_warn(PacketLine::TunWrite, "VPN: TUN write err: {}", w.error().message);
                    else if (*w == 0)
                        packet_warn(PacketLine::TunWrite, "VPN: TUN write err: {}", "failed to write whole buffer");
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

asio::awaitable<void> drive(Loop& loop, Side side);

// ---- the loop on threads of its own ----

std::vector<SendBatch> send_ring(std::size_t size) {
    std::vector<SendBatch> ring(SEND_RING);
    for (auto& b : ring) b.buf.resize(std::max(SEND_BATCH_BYTES, 2 * size));
    return ring;
}

std::vector<WriteBatch> write_ring(std::size_t size) {
    std::vector<WriteBatch> ring;
    for (std::size_t i = 0; i < WRITE_RING; ++i) ring.emplace_back(WRITE_BATCH, size);
    return ring;
}

// The batches the loop's threads hand each other, allocated once, and each
// reading side's own cipher for the batches it seals or opens itself.
struct Batching {
    explicit Batching(std::size_t size) : sends(send_ring(size)), writes(write_ring(size)) {}

    Handoff<SendBatch> sends;
    Handoff<WriteBatch> writes;
    wireguard::DataCipher up_cipher;
    wireguard::DataCipher down_cipher;
};

// The loop batches through `batching`; with `workers`, a side that falls
// behind hands its batches over to them.
void batch_through(Loop& loop, Batching& batching, std::size_t size, bool workers) {
    loop.write_slot_size = size;
    loop.sends = &batching.sends;
    loop.writes = &batching.writes;
    loop.up_cipher = &batching.up_cipher;
    loop.send_workers = workers;
    loop.down_cipher = &batching.down_cipher;
    loop.write_workers = workers;
}

// A crypto worker: seals (send batches) or opens (write batches) with
// `work` the batches it takes over until the loop ends.
template <class Batch>
void work_handed_over(Handoff<Batch>& handoff, Loop& loop, void (Batch::*work)(wireguard::DataCipher&)) {
    wireguard::DataCipher cipher;
    while (Batch* b = handoff.claim(loop.halt)) {
        (b->*work)(cipher);
        handoff.processed(*b);
    }
}

// Per direction: a thread that reads (device or socket), takes keys and
// counters under the session's lock, and seals and sends (or opens and
// writes) its batches itself; when it falls behind, workers seal or open
// whole batches in parallel and a thread sends or writes them in order.
// The readers run the loop's events, each with a context of its own for
// the handlers' coroutines; the stop channel stays on the runtime.
class LoopThreads {
public:
    LoopThreads(Loop& loop, std::size_t workers)
        : loop_(loop),
          up_task_(rt::spawn(up_context_.get_executor(), drive(loop, UP))),
          down_task_(rt::spawn(down_context_.get_executor(), drive(loop, DOWN))) {
        sender_ = std::thread([this, &loop] {
            log::RequestScope scope(lines_.get());
            loop.send_batches();
        });
        writer_ = std::thread([this, &loop] {
            log::RequestScope scope(lines_.get());
            loop.write_batches();
        });
        for (std::size_t i = 0; i < workers; ++i) {
            crypto_.emplace_back([&loop] { work_handed_over(*loop.sends, loop, &SendBatch::seal); });
            crypto_.emplace_back([&loop] { work_handed_over(*loop.writes, loop, &WriteBatch::open); });
        }
        down_thread_ = std::thread([this] { run_side(down_context_, *loop_.writes); });
        up_thread_ = std::thread([this] { run_side(up_context_, *loop_.sends); });
    }
    LoopThreads(const LoopThreads&) = delete;
    LoopThreads& operator=(const LoopThreads&) = delete;

    // On every way out, cancellation included, the threads are told to end
    // and joined before the loop's state goes.
    ~LoopThreads() {
        loop_.end_all();
        for (auto* t : {&up_thread_, &down_thread_, &sender_, &writer_}) t->join();
        for (auto& t : crypto_) t.join();
    }

    // Fires once both sides have ended.
    rt::OneshotReceiver<void>& ended() { return ended_.second; }

private:
    // A side's events until it ends; then it closes its hand-over and takes
    // the other side with it. The last to end says so.
    template <class Batch>
    void run_side(asio::io_context& context, Handoff<Batch>& handoff) {
        log::RequestScope scope(lines_.get());
        context.run();
        handoff.close();
        loop_.end_all();
        if (running_.fetch_sub(1, std::memory_order_acq_rel) == 1) (void)ended_.first.send();
    }

    Loop& loop_;
    // The loop's lines are those of the connect that started it, on its
    // own threads too.
    std::shared_ptr<log::RequestLines> lines_ =
        log::current_request() ? log::current_request()->shared_from_this() : nullptr;
    asio::io_context up_context_, down_context_;
    rt::JoinHandle<void> up_task_, down_task_;
    std::pair<rt::OneshotSender<void>, rt::OneshotReceiver<void>> ended_ = rt::oneshot<void>();
    std::atomic<int> running_{2};
    std::thread sender_, writer_;
    std::vector<std::thread> crypto_;
    std::thread down_thread_, up_thread_;
};

// Until a stop, which halts both sides, or until both have ended.
asio::awaitable<void> drive_on_threads(Loop& loop, LoopWaiter& waiter, std::size_t size) {
    loop.waiter = &waiter;
    if (loop.socket->receive_segments())
        loop.use_receive_slots(JOINED_RECEIVE_BATCH, UdpSocket::RECEIVE_SEGMENTS_BYTES);
    else
        loop.use_receive_slots(RECEIVE_BATCH, size);
    const std::size_t workers = crypto_workers();
    Batching batching(size);
    batch_through(loop, batching, size, workers > 0);
    LoopThreads threads(loop, workers);
    auto woke = co_await rt::select(loop.stop.recv(), threads.ended().recv());
    if (woke.index() == 0) {
        loop.halt.store(Halt::Stop, std::memory_order_release);
        loop.wake_all();
        (void)co_await threads.ended().recv();
    }
}

}  // namespace

Result<wireguard::Key> decode_wg_key(std::string_view text) {
    auto bytes = text::base64_decode(text::trim_white_space(text));
    if (!bytes) return err("base64 key: " + bytes.error().message);
    if (bytes->size() != 32) return err(fmt::format("expected 32-byte key, got {}", bytes->size()));
    wireguard::Key key;
    std::memcpy(key.data(), bytes->data(), key.size());
    return key;
}

std::optional<text::IpAddress> wireguard_device_address(const std::vector<std::string>& addresses) {
    for (const auto& a : addresses) {
        auto read = text::parse_ip_address_with_length(a);
        if (read && read->is_v4()) return read->address;
    }
    return std::nullopt;
}

Result<WgTunnel> start_wireguard_tunnel(const WgConfig& config, const SplitPlan& plan, const asio::any_io_executor& ex,
                                        const WireGuardSystem& system, const HaltCheck& halted) {
    wireguard::TunnelConfig wg_config;
    QIRV_TRY(wg_config.private_key, decode_wg_key(config.private_key));
    QIRV_TRY(wg_config.peer_public_key, decode_wg_key(config.peer.public_key));
    if (config.peer.preshared_key && !config.peer.preshared_key->empty()) {
        QIRV_TRY(wg_config.preshared_key, decode_wg_key(*config.peer.preshared_key));
    }
    wg_config.persistent_keepalive = config.peer.persistent_keepalive;
    wg_config.local_index = random_local_index();

    auto wg = std::make_shared<SharedWireGuard>();
    wg->tunnel = system.create_wireguard(wg_config);
    wg_config.private_key.fill(0);
    if (wg_config.preshared_key) wg_config.preshared_key->fill(0);

    const auto address = wireguard_device_address(config.addresses);
    if (!address) return err("no IPv4 address in [Interface]");
    const std::uint16_t mtu = config.mtu.value_or(DEFAULT_MTU);

    platform::TunConfig tun;
    tun.address = {*address, DEVICE_PREFIX_LENGTH};
    tun.mtu = mtu;
    tun.up = true;
    auto device = system.create_device(ex, tun);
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
    tunnel.address = *address;
    // A failure puts back what was changed so far, last change first.
    auto fail = [&tunnel](Error why) -> Result<WgTunnel> {
        UndoAction::list(std::move(tunnel.cleanup)).run();
        return why;
    };
    if (system.install_routes) {
        RoutingRequest request{*name, config.peer.endpoint.ip, *address, plan, halted};
        auto routed = system.install_routes(request);
        if (routed.undo) tunnel.cleanup.push_back(std::move(*routed.undo));
        if (routed.error) return fail(std::move(*routed.error));
    }
    if (halted) {
        if (auto why = halted()) return fail(std::move(*why));
    }
    if (!config.dns.empty() && system.apply_dns) {
        DnsSettings dns;
        dns.servers = config.dns;
        if (auto undo = system.apply_dns(dns)) tunnel.cleanup.push_back(std::move(*undo));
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

    // Without a way to wait on a thread of its own, one task on the runtime
    // takes both directions.
    auto waiter = make_loop_waiter(*loop.reader, *loop.socket);
    if (!waiter) {
        loop.use_receive_slots(1, size);
        co_await drive(loop, BOTH);
        co_return;
    }
    co_await drive_on_threads(loop, *waiter, size);
}

namespace {

// The first handshake, then events until a stop or a receive error. The Up
// side starts once the first handshake is out, and says nothing of a stop:
// the Down side does.
asio::awaitable<void> drive(Loop& loop, Side side) {
    auto ex = co_await asio::this_coro::executor;
    if (side & DOWN) {
        co_await loop.first_handshake();
        loop.mark_started();
    } else {
        loop.started.wait(false, std::memory_order_acquire);
    }

    int handled = 0;
    for (;;) {
        Event e = co_await loop.next_event(side);
        // Packets sent together go out before anything else happens; what the
        // device holds back goes out before the loop ends.
        if ((side & UP) && e.kind != EventKind::Packet) loop.flush_batch();
        if ((side & DOWN) && e.kind == EventKind::Stop) loop.flush_writes();
        switch (e.kind) {
            case EventKind::Stop:
                if (side & DOWN) log.info("VPN: tunnel loop stopping");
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
                co_await loop.on_datagram(e.slot, e.offset, e.size);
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
