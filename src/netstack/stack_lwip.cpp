// The netstack over lwIP. Kept in a translation unit of its own: lwIP's
// headers clash with the system's (TCP_MSS, byte-order macros).
//
// lwIP accepts only packets for its interface's own address and TCP only on
// listened ports. Our input hook runs before those checks: it hands UDP to
// the association table itself, and for TCP it opens a listener on the
// destination port when a connection starts (kept for later connections),
// then lets lwIP take the packet with the interface's address set to the
// packet's destination for that one call. An accepted connection's local
// address and port are then its original destination.

#include "netstack/netstack.h"

#include "core/log.h"
#include "netstack/ack_holder.h"
#include "netstack/idle_table.h"
#include "netstack/ip_packet.h"
#include "runtime/select.h"
#include "runtime/task.h"

#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#ifndef _WIN32
#include <asio/posix/stream_descriptor.hpp>
#include <fcntl.h>
#include <unistd.h>
#endif

// <netinet/tcp.h> (through asio) defines TCP_MSS; lwIP's options define their own.
#undef TCP_MSS

#include "lwip/init.h"
#include "lwip/ip4_frag.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "text/big_endian.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

namespace qirv::netstack {
namespace {

const log::Target logger{"qirv_lib::netstack"};
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t PROTO_TCP = 6;
constexpr std::uint8_t PROTO_UDP = 17;
// Packets run() reads in one go before it flushes and lets other coroutines have the thread.
constexpr std::size_t READ_BATCH = 256;
// With 512 listening pcbs in lwIP's pool this is 504: ensure_listener() closes its oldest listener
// before the pool itself runs out.
constexpr std::size_t MAX_LISTENERS = MEMP_NUM_TCP_PCB_LISTEN - 8;
constexpr auto UDP_SWEEP = 1s;

using text::read_be16;

// The address is copied byte for byte since both sides keep it in network order; the port is taken
// as a host-order number, which is how lwIP stores it in a pcb.
text::SocketAddress to_socket(const ip_addr_t& ip, std::uint16_t port) {
    text::SocketAddress a;
    const std::uint32_t v = ip_2_ip4(&ip)->addr;  // network order in memory
    std::memcpy(a.ip.bytes.data(), &v, 4);
    a.ip.family = text::IpAddress::Family::v4;
    a.port = port;
    return a;
}

ip4_addr_t to_ip4(const text::IpAddress& ip) {
    ip4_addr_t a;
    std::memcpy(&a.addr, ip.bytes.data(), 4);
    return a;
}

// Parks until `timer` is cancelled: the wake-up of a flow's reader or writer.
asio::awaitable<void> park(asio::steady_timer& timer) {
    // No deadline, so a cancel is what ends the wait. A cancel that comes before the wait starts
    // is not remembered: callers test their condition first and park without suspending in
    // between, then test again after waking. Setting the expiry also cancels a wait already
    // pending on the timer, so a second reader on one flow wakes the first.
    timer.expires_at(asio::steady_timer::time_point::max());
    (void)co_await timer.async_wait(as_tuple);
}

class Stack;
Stack* g_stack = nullptr;  // the running stack, for the input hook
bool g_reentered = false;  // our own ip4_input call, which the hook lets pass
// Claimed in open() and cleared by the destructor, not by stop(): as long as a flow or a coroutine
// still holds the stopped stack, a new one cannot start.
std::atomic<bool> g_in_use{false};

struct AddressHash {
    std::size_t operator()(const text::SocketAddress& a) const {
        std::uint32_t v;
        std::memcpy(&v, a.ip.bytes.data(), 4);
        // Address and port take separate bits (port 53 fills the low 16 with 0x0035, the address
        // sits above), so two different endpoints never give the same 48-bit number before
        // hashing.
        return std::hash<std::uint64_t>()((std::uint64_t(v) << 16) | a.port);
    }
};

class TcpFlowImpl;
class UdpFlowImpl;

// Stack and flows own each other: flows_ and udp_ hold the flows, and each flow holds a shared_ptr
// to the stack. Dropping the handle from start() therefore does not end a stack with live flows;
// forget() and stop() break the cycle. lwIP and the device call back into this object on the
// executor's thread, and there are no locks.
class Stack final : public NetStack, public std::enable_shared_from_this<Stack> {
public:
    Stack(asio::any_io_executor ex, std::shared_ptr<platform::TunDevice> device, Handlers handlers, Limits limits)
        : ex_(std::move(ex)),
          device_(std::move(device)),
          handlers_(std::move(handlers)),
          limits_(limits),
          udp_(limits.max_udp_flows, limits.udp_idle),
          tick_(ex_),
          stop_timer_(ex_) {}

    // Listeners and connections carry a pointer to the stack: none may
    // outlive it in lwIP's lists.
    ~Stack() override {
        if (!stopped_) stop();
        // Flows and queued datagrams held pool buffers until now: only
        // here may the next stack start using lwIP.
        if (owns_lwip_) g_in_use.store(false);
    }

    Result<void> open(const text::IpAddress& peer);
    asio::awaitable<Result<void>> run() override;
    void stop() override;
    std::size_t tcp_flows() const override { return flows_.size(); }
    std::size_t udp_flows() const override { return udp_.size(); }

    int hook(pbuf* p, netif* inp);
    void schedule_flush();
    void forget(TcpFlowImpl* flow);
    void forget(UdpFlowImpl* flow);
    Result<void> send_udp(const text::SocketAddress& from, const text::SocketAddress& to,
                          std::span<const std::uint8_t> payload);
    const asio::any_io_executor& executor() const { return ex_; }
    const Limits& limits() const { return limits_; }
    bool stopped() const { return stopped_; }

private:
    static err_t netif_init(netif* nif);
    static err_t netif_output(netif* nif, pbuf* p, const ip4_addr_t*);
    static err_t on_accept(void* arg, tcp_pcb* pcb, err_t e);

    bool ensure_listener(std::uint16_t port);
    void on_udp(pbuf* p);
    void flush();
    void write_out(std::span<const std::uint8_t> packet);
    void sweep_udp();
    asio::awaitable<void> wait_device();
    asio::awaitable<void> timer_loop(std::shared_ptr<Stack> self);
    void release();

    asio::any_io_executor ex_;
    std::shared_ptr<platform::TunDevice> device_;
    Handlers handlers_;
    Limits limits_;
    netif netif_{};
    bool netif_added_ = false;
    bool owns_lwip_ = false;
    bool stopped_ = false;
    // Set while a flush is waiting in the executor, so that many calls to schedule_flush() cost
    // one post.
    bool flush_posted_ = false;
    // The first failure of a write or flush made on lwIP's behalf. Those paths have no caller to
    // report to, so run() picks it up after its next flush.
    std::optional<Error> device_error_;
    std::unordered_map<std::uint16_t, tcp_pcb*> listeners_;
    // Ports in the order their listeners were opened, holding the same ports as listeners_; the
    // two must change together.
    std::deque<std::uint16_t> listener_order_;
    // Keyed by the raw pointer so that a flow can have itself removed with just `this`.
    std::unordered_map<TcpFlowImpl*, std::shared_ptr<TcpFlowImpl>> flows_;
    IdleTable<text::SocketAddress, std::shared_ptr<UdpFlowImpl>, AddressHash> udp_;
    Clock::time_point last_sweep_ = Clock::now();
    std::uint16_t ip_id_ = 1;
    // Scratch for netif_output() and send_udp(), large enough for the longest IPv4 packet. Each
    // use overwrites the last; AckHolder copies what it keeps.
    std::vector<std::uint8_t> out_buf_ = std::vector<std::uint8_t>(65536);
    AckHolder acks_;
    std::vector<std::uint8_t> frag_buf_ = std::vector<std::uint8_t>(QIRV_NETSTACK_MTU);
    std::vector<std::uint8_t> udp_buf_ = std::vector<std::uint8_t>(65536);
    asio::steady_timer tick_;
    asio::steady_timer stop_timer_;
#ifndef _WIN32
    std::unique_ptr<asio::posix::stream_descriptor> readable_;
#endif
};

// ---- TCP ----

class TcpFlowImpl final : public TcpFlow {
public:
    TcpFlowImpl(std::shared_ptr<Stack> stack, tcp_pcb* pcb)
        : stack_(std::move(stack)),
          pcb_(pcb),
          source_(to_socket(pcb->remote_ip, pcb->remote_port)),
          destination_(to_socket(pcb->local_ip, pcb->local_port)),
          read_wake_(stack_->executor()),
          write_wake_(stack_->executor()) {
        // An accepted pcb still carries the listener's argument, the Stack pointer. It has to
        // become the flow before the callbacks below are set, since they cast the argument to
        // TcpFlowImpl.
        tcp_arg(pcb_, this);
        tcp_recv(pcb_, on_recv);
        tcp_sent(pcb_, on_sent);
        tcp_err(pcb_, on_err);
        tcp_poll(pcb_, on_poll, 2);
    }
    ~TcpFlowImpl() override {
        // Only buffers are released here. The pcb needs no closing: flows_ keeps a reference for
        // as long as pcb_ is set, so a flow that gets this far has already been detached from
        // lwIP.
        for (pbuf* p : rx_) pbuf_free(p);
    }

    const text::SocketAddress& source() const override { return source_; }
    const text::SocketAddress& destination() const override { return destination_; }

    asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
        for (;;) {
            // Buffered bytes come before the state checks, so data that arrived ahead of a reset
            // or FIN is still delivered.
            if (!rx_.empty() && !buf.empty()) co_return read_now(buf);
            if (reset_) co_return err(std::string(FLOW_RESET));
            // Tested before pcb_, so that a flow closed locally after the application's FIN still
            // reads as a normal end and not as FLOW_CLOSED.
            if (eof_ || buf.empty()) co_return std::size_t(0);
            if (!pcb_) co_return err(std::string(FLOW_CLOSED));
            co_await park(read_wake_);
        }
    }

    std::size_t read_now(std::span<std::uint8_t> buf) override {
        std::size_t got = 0;
        while (got < buf.size() && !rx_.empty()) {
            pbuf*& front = rx_.front();
            const auto want = static_cast<u16_t>(std::min<std::size_t>(buf.size() - got, front->tot_len));
            const u16_t n = pbuf_copy_partial(front, buf.data() + got, want, 0);
            got += n;
            // Drops the n copied bytes from the front and frees the buffers this empties. What
            // comes back is the rest of the chain, or null when it is used up.
            front = pbuf_free_header(front, n);
            if (!front) rx_.pop_front();
        }
        if (pcb_ && got > 0) {
            // The receive window reopens only by what the relay has really taken, which is how a
            // slow relay slows the application down. tcp_recved() takes 16 bits, so a read of
            // 100000 bytes is credited as 65535 and then 34465.
            for (std::size_t left = got; left > 0;) {
                const auto n = static_cast<u16_t>(std::min<std::size_t>(left, 0xffff));
                tcp_recved(pcb_, n);
                left -= n;
            }
            stack_->schedule_flush();
        }
        return got;
    }

    asio::awaitable<Result<void>> write(std::span<const std::uint8_t> data) override {
        std::size_t off = 0;
        while (off < data.size()) {
            if (reset_) co_return err(std::string(FLOW_RESET));
            if (!pcb_) co_return err(std::string(FLOW_CLOSED));
            const std::size_t room = tcp_sndbuf(pcb_);
            // Parks when the send buffer is full or the segment queue nearly so: TCP_SND_QUEUELEN
            // works out at 118, so waiting starts at 116 queued. tcp_output() goes first because
            // the wake-up comes from acknowledgements, and data still unsent would earn none.
            if (room == 0 || tcp_sndqueuelen(pcb_) + 2 >= TCP_SND_QUEUELEN) {
                tcp_output(pcb_);
                stack_->schedule_flush();
                co_await park(write_wake_);
                continue;
            }
            // tcp_write() takes a 16-bit length. With enough room, 100000 bytes go in as 65535
            // with the "more" flag and then 34465 without it. TCP_WRITE_FLAG_COPY lets the caller
            // reuse `data` once write() returns, but until then the span must stay valid across
            // the waits.
            const auto n = static_cast<u16_t>(std::min<std::size_t>({room, data.size() - off, 0xffff}));
            const u8_t more = off + n < data.size() ? TCP_WRITE_FLAG_MORE : 0;
            const err_t e = tcp_write(pcb_, data.data() + off, n, TCP_WRITE_FLAG_COPY | more);
            if (e == ERR_MEM) {
                // lwIP's heap is full: wait for acknowledgements (or the poll).
                tcp_output(pcb_);
                stack_->schedule_flush();
                co_await park(write_wake_);
                continue;
            }
            if (e != ERR_OK) co_return err(std::string(FLOW_RESET));
            off += n;
        }
        // pcb_ can be null here only when `data` was empty and the loop never ran. Success means
        // queued in lwIP, not received by the application.
        if (pcb_) tcp_output(pcb_);
        stack_->schedule_flush();
        co_return ok();
    }

    void shutdown_send() override {
        // lwIP is asked to close the sending side only, so reads go on; the flag turns a second
        // call into a no-op.
        if (!pcb_ || sent_fin_) return;
        sent_fin_ = true;
        tcp_shutdown(pcb_, 0, 1);
        stack_->schedule_flush();
    }

    void close() override {
        if (!pcb_) return;
        // Detached first because lwIP may keep the pcb for a while to finish the closing
        // handshake, when the flow may already be gone. If received bytes are still unread and no
        // FIN was sent before, lwIP answers the close with a reset, since the window was never
        // fully credited.
        tcp_pcb* pcb = detach();
        if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
        stack_->schedule_flush();
        ended();
    }

    void abort() override {
        if (!pcb_) return;
        // Set before the waiters wake, so they report FLOW_RESET; after close() it stays false and
        // they report FLOW_CLOSED.
        reset_ = true;
        tcp_abort(detach());
        stack_->schedule_flush();
        ended();
    }

private:
    // Clears pcb_ and every callback. With the error callback gone, the tcp_abort() that may
    // follow cannot come back through on_err() and run ended() a second time.
    tcp_pcb* detach() {
        tcp_pcb* pcb = std::exchange(pcb_, nullptr);
        tcp_arg(pcb, nullptr);
        tcp_recv(pcb, nullptr);
        tcp_sent(pcb, nullptr);
        tcp_err(pcb, nullptr);
        tcp_poll(pcb, nullptr, 0);
        return pcb;
    }
    // The pcb is gone: waiters wake, the stack lets go of the flow.
    void ended() {
        // Cancelling only queues the waiters on the executor, so they resume after forget() has
        // returned. Nothing may touch the flow after forget(), which can destroy it.
        read_wake_.cancel();
        write_wake_.cancel();
        stack_->forget(this);  // may release the last reference but ours
    }

    // A null `p` is the application's FIN. Returning ERR_OK takes over the buffer, which stays in
    // rx_ until read_now() or the destructor frees it; no window is given back here.
    static err_t on_recv(void* arg, tcp_pcb*, pbuf* p, err_t) {
        auto* self = static_cast<TcpFlowImpl*>(arg);
        if (!self) {
            if (p) pbuf_free(p);
            return ERR_OK;
        }
        // Queued as they come: a chain's length is 16 bits, the window is larger.
        if (!p) {
            self->eof_ = true;
        } else {
            self->rx_.push_back(p);
        }
        self->read_wake_.cancel();
        return ERR_OK;
    }
    static err_t on_sent(void* arg, tcp_pcb*, u16_t) {
        if (auto* self = static_cast<TcpFlowImpl*>(arg)) self->write_wake_.cancel();
        return ERR_OK;
    }
    // Runs about once a second (two of lwIP's half-second ticks). It is the retry for a writer
    // parked on ERR_MEM: the heap is shared by all connections, so room can appear without an
    // acknowledgement on this one.
    static err_t on_poll(void* arg, tcp_pcb*) {
        if (auto* self = static_cast<TcpFlowImpl*>(arg)) self->write_wake_.cancel();
        return ERR_OK;
    }
    // lwIP has freed the pcb already.
    static void on_err(void* arg, err_t) {
        auto* self = static_cast<TcpFlowImpl*>(arg);
        if (!self) return;
        self->pcb_ = nullptr;
        self->reset_ = true;
        // ended() may destroy the flow and with it the flow's reference to the stack; this copy
        // keeps the stack alive until forget() has finished.
        auto keep = self->stack_;
        self->ended();
    }

    std::shared_ptr<Stack> stack_;
    tcp_pcb* pcb_;
    text::SocketAddress source_;
    text::SocketAddress destination_;
    std::deque<pbuf*> rx_;  // received, not yet read
    bool eof_ = false;
    bool reset_ = false;
    bool sent_fin_ = false;
    asio::steady_timer read_wake_;
    asio::steady_timer write_wake_;
};

// ---- UDP ----

class UdpFlowImpl final : public UdpFlow {
public:
    UdpFlowImpl(std::shared_ptr<Stack> stack, text::SocketAddress source)
        : stack_(std::move(stack)), source_(source), wake_(stack_->executor()) {}
    ~UdpFlowImpl() override { drop_queue(); }

    const text::SocketAddress& source() const override { return source_; }

    asio::awaitable<Result<Datagram>> receive(std::span<std::uint8_t> buf) override {
        for (;;) {
            if (!queue_.empty()) {
                Queued q = queue_.front();
                queue_.pop_front();
                Datagram d;
                d.destination = q.destination;
                d.size = std::min<std::size_t>(q.size, buf.size());
                // The queue holds the whole IP packet, so the copy starts at the payload's offset
                // and bytes beyond the buffer are lost with the packet.
                pbuf_copy_partial(q.packet, buf.data(), static_cast<u16_t>(d.size), q.offset);
                pbuf_free(q.packet);
                co_return d;
            }
            if (closed_) co_return err(std::string(FLOW_CLOSED));
            co_await park(wake_);
        }
    }

    Result<void> send(const text::SocketAddress& from, std::span<const std::uint8_t> payload) override {
        if (closed_) return err(std::string(FLOW_CLOSED));
        return stack_->send_udp(from, source_, payload);
    }

    void close() override {
        if (closed_) return;
        end();
        stack_->forget(this);
    }

    // From the stack: takes `packet` (a reference) unless the queue is full.
    bool push(pbuf* packet, const text::SocketAddress& destination, std::uint16_t offset, std::uint16_t size) {
        // False leaves the reference with the caller, who must free the packet.
        if (closed_ || queue_.size() >= stack_->limits().udp_queue) return false;
        queue_.push_back(Queued{packet, destination, offset, size});
        wake_.cancel();
        return true;
    }
    // From the stack: the association has left the table.
    void end() {
        // Unlike a TCP flow, which still hands out what it had received, an ended association
        // drops its queue at once, so a handler that holds on to it keeps no pool buffers.
        closed_ = true;
        drop_queue();
        wake_.cancel();
    }

private:
    struct Queued {
        pbuf* packet;
        text::SocketAddress destination;
        std::uint16_t offset;
        std::uint16_t size;
    };
    void drop_queue() {
        for (auto& q : queue_) pbuf_free(q.packet);
        queue_.clear();
    }

    std::shared_ptr<Stack> stack_;
    text::SocketAddress source_;
    std::deque<Queued> queue_;
    bool closed_ = false;
    asio::steady_timer wake_;
};

// ---- the stack ----

Result<void> Stack::open(const text::IpAddress& peer) {
    if (!peer.is_v4()) return err("the stack's address must be IPv4");
    bool expected = false;
    if (!g_in_use.compare_exchange_strong(expected, true)) return err("another netstack is running in this process");
    owns_lwip_ = true;
    // lwIP is initialised once per process, while stacks may follow one another; later ones reuse
    // its pools and lists.
    static std::once_flag once;
    std::call_once(once, [] { lwip_init(); });

    const ip4_addr_t ip = to_ip4(peer);
    ip4_addr_t mask;
    IP4_ADDR(&mask, 255, 255, 255, 0);
    ip4_addr_t gw;
    ip4_addr_set_zero(&gw);
    // `this` becomes nif->state, which netif_output() reads back. Packets given to netif_.input
    // enter ip4_input() and meet the hook there.
    if (!netif_add(&netif_, &ip, &mask, &gw, this, netif_init, ip4_input)) return err("netif_add failed");
    netif_added_ = true;
    // Replies go to whatever source address the application used, which may lie outside the /24
    // above; such addresses are routed through the default interface.
    netif_set_default(&netif_);
    netif_set_link_up(&netif_);
    netif_set_up(&netif_);
    g_stack = this;

#ifndef _WIN32
    // One waiter on a duplicate of the device's descriptor for the stack's
    // whole run: stop() cancels it.
    if (const int fd = device_->poll_descriptor(); fd >= 0) {
        const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (dup >= 0) {
            readable_ = std::make_unique<asio::posix::stream_descriptor>(ex_);
            std::error_code ec;
            readable_->assign(dup, ec);
            if (ec) {
                ::close(dup);
                // Without a descriptor of its own the stack is still usable: wait_device() falls
                // back to the device's wait.
                readable_.reset();
            }
        }
    }
#endif
    return ok();
}

err_t Stack::netif_init(netif* nif) {
    nif->name[0] = 'q';
    nif->name[1] = 's';
    nif->mtu = QIRV_NETSTACK_MTU;
    nif->output = netif_output;
    nif->flags = 0;  // no broadcast: every address in the subnet is a host
    return ERR_OK;
}

err_t Stack::netif_output(netif* nif, pbuf* p, const ip4_addr_t*) {
    auto* self = static_cast<Stack*>(nif->state);
    std::span<const std::uint8_t> packet;
    // A single buffer is passed on in place; a chain is first flattened into out_buf_, because the
    // device takes one contiguous packet.
    if (!p->next) {
        packet = std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(p->payload), p->len);
    } else {
        const u16_t n = pbuf_copy_partial(p, self->out_buf_.data(), p->tot_len, 0);
        packet = std::span<const std::uint8_t>(self->out_buf_.data(), n);
    }
    if (!self->acks_.offer(packet, [self](std::span<const std::uint8_t> held) { self->write_out(held); }))
        self->write_out(packet);
    self->schedule_flush();
    // Device failures are not shown to lwIP: write_out() stores them for run().
    return ERR_OK;
}

void Stack::write_out(std::span<const std::uint8_t> packet) {
    // lwIP's own output: its checksums were made a moment ago.
    if (auto w = device_->write_own(packet); !w && !device_error_) device_error_ = std::move(w).error();
}

// Returns 1 when the packet has been consumed (queued, freed or already run through lwIP) and 0
// when lwIP should carry on with it, still owning `p`. On 1 the caller must not touch `p` again.
int Stack::hook(pbuf* p, netif*) {
    if (p->len < IPV4_HEADER) return 0;  // lwIP drops it
    const auto* h = static_cast<const std::uint8_t*>(p->payload);
    ip4_addr_t dst;
    std::memcpy(&dst.addr, h + 16, 4);
    if (ip4_addr_cmp(&dst, netif_ip4_addr(&netif_))) return 0;  // the stack's own address: ping
    const std::uint8_t proto = h[9];
    // netif_init() leaves the broadcast flag off, so besides multicast only the all-ones and
    // all-zero addresses are dropped here; a destination ending in .255 is treated as a host.
    if ((proto != PROTO_TCP && proto != PROTO_UDP) || ip4_addr_ismulticast(&dst) ||
        ip4_addr_isbroadcast_u32(dst.addr, &netif_) || ip4_addr_isany_val(dst)) {
        pbuf_free(p);
        return 1;
    }
    if (proto == PROTO_UDP) {
        on_udp(p);
        return 1;
    }
    const std::size_t hlen = std::size_t(h[0] & 0x0f) * 4;
    const bool first_fragment = (read_be16(h + 6) & 0x1fff) == 0;
    // The flags are byte 13 of the TCP header, so hlen + 14 bytes must lie in this buffer: 34 with
    // a plain 20-byte IP header. Later fragments carry no TCP header at all.
    if (first_fragment && p->len >= hlen + 14) {
        const std::uint8_t flags = h[hlen + 13];
        // SYN without ACK marks a new connection. For a SYN to port 443 the listener must exist
        // before ip4_input() below sees the packet, as lwIP resets a connection to a port nobody
        // listens on. That is also the outcome when ensure_listener() fails.
        if ((flags & TCP_SYN) && !(flags & TCP_ACK)) {
            if (logger.enabled(log::Level::debug)) {
                text::SocketAddress to;
                std::memcpy(to.ip.bytes.data(), &dst.addr, 4);
                to.ip.family = text::IpAddress::Family::v4;
                to.port = read_be16(h + hlen + 2);
                logger.debug("tcp connection request to {}", to.to_string());
            }
            (void)ensure_listener(read_be16(h + hlen + 2));
        }
    }
    ip4_addr_t* own = ip_2_ip4(&netif_.ip_addr);
    const ip4_addr_t saved = *own;
    *own = dst;
    // ip4_input() calls the hook again for the same packet; the flag makes that inner call return
    // 0 instead of recursing. Flag and address are both put back straight after, since the check
    // for the stack's own address above depends on the real one.
    g_reentered = true;
    ip4_input(p, &netif_);
    g_reentered = false;
    *own = saved;
    return 1;
}

bool Stack::ensure_listener(std::uint16_t port) {
    if (listeners_.count(port)) return true;
    // The listener opened first goes, however recently it was used.
    if (listeners_.size() >= MAX_LISTENERS) {
        // Connections on the port keep working; a new one reopens it.
        const auto old = listener_order_.front();
        listener_order_.pop_front();
        tcp_close(listeners_[old]);
        listeners_.erase(old);
    }
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
    if (!pcb) return false;
    // Accepted connections inherit this option from their listener. Without it, reopening a port
    // whose earlier listener was closed would fail in tcp_bind() while connections on that port
    // remain.
    ip_set_option(pcb, SOF_REUSEADDR);
    if (tcp_bind(pcb, IP4_ADDR_ANY, port) != ERR_OK) {
        tcp_abort(pcb);
        return false;
    }
    // On success lwIP frees `pcb` and returns a smaller listening one, so only the result may be
    // used afterwards; on failure `pcb` is still ours to abort.
    tcp_pcb* listener = tcp_listen_with_backlog(pcb, TCP_DEFAULT_LISTEN_BACKLOG);
    if (!listener) {
        tcp_abort(pcb);
        return false;
    }
    tcp_arg(listener, this);
    tcp_accept(listener, on_accept);
    listeners_.emplace(port, listener);
    listener_order_.push_back(port);
    return true;
}

err_t Stack::on_accept(void* arg, tcp_pcb* pcb, err_t e) {
    auto* self = static_cast<Stack*>(arg);
    if (e != ERR_OK || !pcb) return ERR_VAL;
    if (!self || self->stopped_ || !self->handlers_.tcp || self->flows_.size() >= self->limits_.max_tcp_flows) {
        // After tcp_abort() the pcb is freed, and ERR_ABRT is what tells lwIP not to touch it
        // again.
        tcp_abort(pcb);
        return ERR_ABRT;
    }
    auto flow = std::make_shared<TcpFlowImpl>(self->shared_from_this(), pcb);
    // The table takes its reference before the handler runs. A handler that simply drops the
    // pointer leaves the connection open; it ends by close(), abort(), an lwIP error or stop().
    self->flows_.emplace(flow.get(), flow);
    self->handlers_.tcp(std::move(flow));
    return ERR_OK;
}

void Stack::on_udp(pbuf* p) {
    const auto* h = static_cast<const std::uint8_t*>(p->payload);
    // "More fragments" set or a non-zero offset marks a fragment. ip4_reass() owns it from here,
    // so null needs no freeing. It returns the datagram with a rewritten header, which read_udp4()
    // then accepts as whole.
    if ((h[6] & 0x20) || (read_be16(h + 6) & 0x1fff)) {
        p = ip4_reass(p);  // takes the fragment; the whole datagram once complete
        if (!p) return;
    }
    std::span<const std::uint8_t> packet;
    if (!p->next) {
        packet = std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(p->payload), p->len);
    } else {
        const u16_t n = pbuf_copy_partial(p, udp_buf_.data(), p->tot_len, 0);
        packet = std::span<const std::uint8_t>(udp_buf_.data(), n);
    }
    const auto view = read_udp4(packet);
    if (!view || !handlers_.udp || stopped_) {
        pbuf_free(p);
        return;
    }
    // Stored as a distance because the view may point into udp_buf_, which the next chained
    // datagram overwrites. The same offset holds in the buffer chain itself: 28 for a header
    // without options.
    const auto offset = static_cast<std::uint16_t>(view->payload.data() - packet.data());
    const auto size = static_cast<std::uint16_t>(view->payload.size());
    const auto now = Clock::now();
    std::shared_ptr<UdpFlowImpl> flow;
    bool fresh = false;
    if (auto* found = udp_.find(view->source, now)) {
        flow = *found;
    } else {
        flow = std::make_shared<UdpFlowImpl>(shared_from_this(), view->source);
        // The lookup above found nothing, so what insert() returns can only be the least recently
        // used association of a full table. It has already left the table, hence end() and not
        // close().
        if (auto evicted = udp_.insert(view->source, flow, now)) (*evicted)->end();
        fresh = true;
    }
    // Queued before the handler is told, so its first receive() finds the datagram without
    // waiting.
    if (!flow->push(p, view->destination, offset, size)) pbuf_free(p);
    if (fresh) handlers_.udp(flow);
}

Result<void> Stack::send_udp(const text::SocketAddress& from, const text::SocketAddress& to,
                             std::span<const std::uint8_t> payload) {
    if (stopped_) return err(std::string(FLOW_CLOSED));
    const std::size_t n = write_udp4(out_buf_, from, to, payload, ip_id_++);
    if (n == 0) return err("datagram cannot be sent to the application");
    // Traffic towards the application counts as use too; the table is keyed by the application's
    // endpoint, which is `to` here.
    udp_.touch(to, Clock::now());
    std::optional<Error> failed;
    // frag_buf_ has exactly the MTU bytes that fragment_ipv4 needs. Each piece carries up to 8976
    // bytes, the largest multiple of 8 within 9000 - 20: a payload of 20000 makes 20008 bytes with
    // its UDP header and goes out as 8976, 8976 and 2056. A failed piece does not stop the rest,
    // and the first error is the one returned.
    fragment_ipv4(std::span<const std::uint8_t>(out_buf_.data(), n), QIRV_NETSTACK_MTU, frag_buf_,
                  [&](std::span<const std::uint8_t> part) {
                      if (auto w = device_->write(part); !w && !failed) failed = std::move(w).error();
                  });
    schedule_flush();
    if (failed) return std::move(*failed);
    return ok();
}

void Stack::forget(TcpFlowImpl* flow) {
    auto it = flows_.find(flow);
    if (it == flows_.end()) return;
    // Held until the function returns, so the flow's destructor runs only after the map has
    // finished erasing.
    auto keep = std::move(it->second);
    flows_.erase(it);
}

void Stack::forget(UdpFlowImpl* flow) {
    // The source may belong to a newer association by now.
    if (auto* entry = udp_.peek(flow->source()); entry && entry->get() == flow) (void)udp_.erase(flow->source());
}

void Stack::schedule_flush() {
    // Posting puts the flush behind the work already queued, so packets written by several flows
    // share it. A stopping stack flushes by itself in stop().
    if (flush_posted_ || stopped_) return;
    flush_posted_ = true;
    asio::post(ex_, [self = shared_from_this()] {
        self->flush_posted_ = false;
        self->flush();
    });
}

void Stack::flush() {
    if (!device_) return;
    // Held acknowledgements go first, so that the device flush right after covers them as well.
    acks_.drain([this](std::span<const std::uint8_t> held) { write_out(held); });
    if (auto f = device_->flush(); !f && !device_error_) device_error_ = std::move(f).error();
}

void Stack::sweep_udp() {
    const auto now = Clock::now();
    // Runs at most once a second, or on each tick when the idle limit is shorter than that. With
    // the default of 60 s an association therefore ends roughly 60 to 61 s after its last
    // datagram.
    if (now - last_sweep_ < UDP_SWEEP && limits_.udp_idle >= UDP_SWEEP) return;
    last_sweep_ = now;
    for (auto& flow : udp_.expire(now)) flow->end();
}

asio::awaitable<void> Stack::wait_device() {
#ifndef _WIN32
    // Returns on readiness, error or cancellation alike; run() tells them apart by testing
    // stopped_ and reading again.
    if (readable_) {
        (void)co_await readable_->async_wait(asio::posix::descriptor_base::wait_read, as_tuple);
        co_return;
    }
#endif
    (void)co_await rt::select_biased(park(stop_timer_), device_->wait_readable());
}

asio::awaitable<void> Stack::timer_loop(std::shared_ptr<Stack> self) {
    (void)self;  // keeps the stack alive while the loop runs
    while (!stopped_) {
        u32_t wait = sys_timeouts_sleeptime();
        // Packets handled during the sleep can arm timers that were not counted here; the cap
        // bounds how late such a timer is noticed.
        if (wait == SYS_TIMEOUTS_SLEEPTIME_INFINITE || wait > 250) wait = 250;
        if (limits_.udp_idle < UDP_SWEEP) {
            // A quarter of a short idle limit: 200 ms gives ticks of at most 50 ms, and a limit
            // under 4 ms is raised to 1.
            wait = std::min<u32_t>(wait, static_cast<u32_t>(std::max<std::int64_t>(1, limits_.udp_idle.count() / 4)));
        }
        tick_.expires_after(std::chrono::milliseconds(std::max<u32_t>(wait, 1)));
        (void)co_await tick_.async_wait(as_tuple);
        if (stopped_) break;
        sys_check_timeouts();
        sweep_udp();
        flush();
    }
}

asio::awaitable<Result<void>> Stack::run() {
    auto self = shared_from_this();
    asio::co_spawn(ex_, timer_loop(self), asio::detached);
    // Somewhere to read a packet when no pool buffer is free; without it the device would stay
    // readable and the loop would make no progress.
    std::vector<std::uint8_t> spill(QIRV_NETSTACK_MTU);
    while (!stopped_) {
        bool drained = false;
        for (std::size_t i = 0; i < READ_BATCH && !stopped_; ++i) {
            pbuf* p = pbuf_alloc(PBUF_RAW, QIRV_NETSTACK_MTU, PBUF_POOL);
            // The pool is full (the relays are behind): the packet is read
            // and dropped, as a full queue would drop it; TCP sends it again.
            std::span<std::uint8_t> into = p && !p->next ? std::span<std::uint8_t>(static_cast<std::uint8_t*>(p->payload), p->len)
                                                         : std::span<std::uint8_t>(spill);
            auto got = device_->try_read(into);
            // Each outcome that gives lwIP no packet returns the buffer here: a device error,
            // nothing waiting (an empty optional), a zero length, or a packet read into spill.
            if (!got || !*got || **got == 0 || into.data() == spill.data()) {
                if (p) pbuf_free(p);
                if (!got) {
                    stop();
                    co_return std::move(got).error();
                }
                if (!*got) {
                    drained = true;
                    break;
                }
                continue;
            }
            // The buffer was allocated at full MTU; lwIP goes by its length, so it is cut to what
            // was read.
            pbuf_realloc(p, static_cast<u16_t>(**got));
            // On ERR_OK the buffer belongs to lwIP or to a flow's queue; on an error it is still
            // ours.
            if (netif_.input(p, &netif_) != ERR_OK) pbuf_free(p);
        }
        if (stopped_) break;
        flush();
        if (device_error_) {
            auto e = std::move(*device_error_);
            stop();
            co_return e;
        }
        // The batch ran out before the device did. Yielding gives relays the chance to read and so
        // free pool buffers, and the loop goes on without waiting for readiness.
        if (!drained) {
            // Let the relays run before the next batch.
            co_await asio::post(ex_, asio::use_awaitable);
            continue;
        }
        co_await wait_device();
    }
    co_return ok();
}

void Stack::stop() {
    if (stopped_) return;
    // Set before anything is torn down: the resets below go through netif_output(), whose
    // schedule_flush() must then do nothing. Called from the destructor, shared_from_this() there
    // would throw.
    stopped_ = true;
    // Flows first: their resets still reach the device.
    auto flows = std::move(flows_);
    // A moved-from map need not be empty. Once it is, the forget() that each abort() triggers
    // finds nothing, and the loop walks a map nobody changes.
    flows_.clear();
    for (auto& [_, flow] : flows) flow->abort();
    for (auto& flow : udp_.clear()) flow->end();
    for (auto& [_, listener] : listeners_) tcp_close(listener);
    listeners_.clear();
    listener_order_.clear();
    // Connections not yet accepted, closing, or in TIME-WAIT: none may
    // outlive this stack in lwIP's lists.
    while (tcp_active_pcbs) tcp_abort(tcp_active_pcbs);
    while (tcp_tw_pcbs) tcp_abort(tcp_tw_pcbs);
    // Must come before release(): the resets have been written by now, and this flush is their
    // last, as none can be posted any more.
    flush();
    tick_.cancel();
    stop_timer_.cancel();
#ifndef _WIN32
    if (readable_) readable_->cancel();
#endif
    release();
}

void Stack::release() {
    if (g_stack == this) g_stack = nullptr;
    // netif_ is a member of this object, so it has to leave lwIP's interface list before the stack
    // is destroyed.
    if (netif_added_) {
        netif_remove(&netif_);
        netif_added_ = false;
    }
}

}  // namespace

std::uint16_t stack_mtu() { return QIRV_NETSTACK_MTU; }

Result<std::shared_ptr<NetStack>> NetStack::start(asio::any_io_executor ex, std::shared_ptr<platform::TunDevice> device,
                                                  text::IpAddress peer, Handlers handlers, Limits limits) {
    auto stack = std::make_shared<Stack>(std::move(ex), std::move(device), std::move(handlers), limits);
    QIRV_TRY_VOID(stack->open(peer));
    return std::shared_ptr<NetStack>(std::move(stack));
}

}  // namespace qirv::netstack

extern "C" {

int qirv_netstack_ip4_input(struct pbuf* p, struct netif* inp) {
    using namespace qirv::netstack;
    // Zero lets lwIP go on with the packet, both when no stack is running and for the nested
    // ip4_input() made by Stack::hook().
    if (!g_stack || g_reentered) return 0;
    return g_stack->hook(p, inp);
}

u32_t sys_now(void) {
    using namespace std::chrono;
    // Milliseconds cut to 32 bits wrap after about 49.7 days; lwIP works with differences, which
    // survive the wrap. The steady clock keeps changes of the system time out of its timers.
    return static_cast<u32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

unsigned short qirv_netstack_chksum(const void* data, int len) {
    // As lwIP's own: 16-bit words in host order from an even address, the
    // result swapped back when the data started at an odd one.
    const auto* p = static_cast<const std::uint8_t*>(data);
    const bool odd = (reinterpret_cast<std::uintptr_t>(p) & 1) != 0;
    std::uint64_t sum = 0;
    std::uint16_t edge = 0;
    if (odd && len > 0) {
        // The odd first byte goes into the second half of a word, which shifts all the bytes by
        // one place; the swap at the end undoes it. On a little-endian machine, 12 34 56 (hex)
        // from an odd address gives 0x1200 + 0x5634 = 0x6834, swapped to 0x3468, the same as
        // 0x3412 + 0x0056 from an even one.
        reinterpret_cast<std::uint8_t*>(&edge)[1] = *p++;
        --len;
    }
    // 32-bit halves of 64-bit loads into a 64-bit sum: no carry is lost
    // below 2^32 bytes.
    for (; len >= 8; len -= 8, p += 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        sum += (w & 0xffffffffu) + (w >> 32);
    }
    for (; len >= 2; len -= 2, p += 2) {
        std::uint16_t w;
        std::memcpy(&w, p, 2);
        sum += w;
    }
    // A last single byte counts as if a zero followed it. It uses the other half of `edge`, so it
    // cannot overwrite an odd first byte.
    if (len > 0) reinterpret_cast<std::uint8_t*>(&edge)[0] = *p;
    sum += edge;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    auto folded = static_cast<std::uint16_t>(sum);
    if (odd) folded = static_cast<std::uint16_t>((folded << 8) | (folded >> 8));
    return folded;
}

unsigned int qirv_netstack_random(void) {
    // Seeded once per thread, then advanced on each call.
    thread_local std::mt19937 rng{std::random_device{}()};
    return static_cast<unsigned int>(rng());
}

void qirv_netstack_assert(const char* what, const char* file, int line) {
    qirv::log::Target("qirv_lib::netstack").error("lwIP assertion failed: {} ({}:{})", what, file, line);
    // Does not return: lwIP's code after a failed assertion relies on the condition having held.
    std::abort();
}

}  // extern "C"
