/*
 * Runs a Shadowsocks client behind a TUN adapter. The JSON document is checked and becomes an
 * SsLocalConfig; run() then builds the adapter and the user-space stack on an io_context that has
 * one thread of its own. For a new flow the stack's handler spawns a relay on that context, and
 * the relays have only the contents of Shared in common. A TCP relay is two coroutines, one for
 * each direction, and the later one to end closes both sides; a UDP relay is two loops that each
 * close the association on leaving. Meanwhile run() waits on the caller's executor for the run
 * loop's result, and leaving it stops the stack and joins the thread.
 */
#include "vpn/in_process/shadowsocks/ss_local.h"

#include "core/log.h"
#include "json/read.h"
#include "json/value.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "shadowsocks/codec.h"
#include "text/ip_prefix.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <thread>
#include <utility>

namespace qirv::vpn::in_process {
namespace {

using namespace std::chrono_literals;

const log::Target logger{"qirv_lib::vpn::in_process::ss"};

// Full chunks per write to the server: larger reads seal into fewer, larger
// writes (about 64 KiB).
constexpr std::size_t UP_CHUNKS = 4;
// How long a stop waits for the relays to wind down before it drops them.
constexpr auto STOP_WAIT = 3s;

// Null means the key is absent; a member whose value is JSON null is still returned. With a
// repeated key the first in `members` wins. The pointer reaches into `object`, so the parsed
// document must outlive it.
const json::Value* member(const json::Value& object, std::string_view key) {
    for (const auto& m : object.members)
        if (m.key == key) return &m.value;
    return nullptr;
}

// A missing member and one of the wrong type fail with different texts; both begin with `where`,
// which tells a `method` missing from the server entry from a fault in the local one.
Result<std::string> string_member(const json::Value& object, std::string_view where, std::string_view key) {
    const auto* v = member(object, key);
    if (!v) return err(fmt::format("{}: {}", where, json::missing_field(key)));
    auto s = json::read_string(*v);
    if (!s) return err(fmt::format("{}: `{}`: {}", where, key, s.error().message));
    return s;
}

// A member "a.b.c.d/n": the address as written with its network's length.
Result<text::IpAddressWithLength> address_member(const json::Value& object, std::string_view where,
                                                 std::string_view key) {
    QIRV_TRY(auto text, string_member(object, where, key));
    const auto read = text::parse_ip_address_with_length(text);
    // IPv6 is refused here too, not only text that does not parse, so both ends of the adapter are
    // IPv4.
    if (!read || !read->is_v4()) return err(fmt::format("`{}` is no IPv4 address with a prefix", text));
    return *read;
}

// The pair is (TCP, UDP): `tcp_only` gives {true, false}. An absent mode means both, while an
// unknown one is an error and does not fall back to the default.
Result<std::pair<bool, bool>> read_mode(const json::Value& object, std::string_view where) {
    if (!member(object, "mode")) return std::pair{true, true};
    QIRV_TRY(auto mode, string_member(object, where, "mode"));
    if (mode == "tcp_and_udp") return std::pair{true, true};
    if (mode == "tcp_only") return std::pair{true, false};
    if (mode == "udp_only") return std::pair{false, true};
    return err(fmt::format("{}: unknown mode `{}`", where, mode));
}

// ---- the relays, on the service's own thread ----

struct Shared {
    // The executor of the service's single-threaded context. The relays all run on it, which is
    // why their shared state needs no locks.
    asio::any_io_executor ex;
    shadowsocks::ServerParams server;
    shadowsocks::PrepareSocket prepare;
};

// One relayed TCP connection, owned jointly by its two coroutines, so that neither side goes away
// while the other direction still uses it.
struct TcpPair {
    std::shared_ptr<netstack::TcpFlow> flow;
    std::shared_ptr<shadowsocks::TcpStream> stream;
    // Directions still running. It starts at 2 because tcp_up and tcp_down both call finish()
    // exactly once; a plain int is enough on the one thread.
    int running = 2;
};

// The first direction to end only lowers the count from 2 to 1, so a half-closed connection goes
// on: an application that has sent its whole request still gets the answer. The second brings it
// to 0 and closes both sides.
void finish(const std::shared_ptr<TcpPair>& pair) {
    if (--pair->running > 0) return;
    pair->flow->close();
    pair->stream->close();
}

// Application to server. What the application has sent is read straight
// into chunk frames, as full as it comes, sealed where it lies and sent in
// one write: no copy between the stack and the socket.
asio::awaitable<void> tcp_up(std::shared_ptr<TcpPair> pair) {
    std::vector<std::uint8_t> wire(UP_CHUNKS * (shadowsocks::MAX_CHUNK_PAYLOAD + shadowsocks::CHUNK_OVERHEAD));
    // The place for the plaintext of a frame that starts at `at`: behind the frame's head, and no
    // longer than one full chunk or what is left after the frame's overhead. At 0 the buffer has
    // room for four frames, so the limit is MAX_CHUNK_PAYLOAD. `at` must leave at least
    // CHUNK_OVERHEAD bytes, or the unsigned subtraction wraps.
    const auto payload_at = [&](std::size_t at) {
        return std::span<std::uint8_t>(wire).subspan(at + shadowsocks::CHUNK_HEAD,
                                                     std::min(shadowsocks::MAX_CHUNK_PAYLOAD,
                                                              wire.size() - at - shadowsocks::CHUNK_OVERHEAD));
    };
    for (;;) {
        auto n = co_await pair->flow->read(payload_at(0));
        // A failed read closes the whole stream, whereas a read of zero bytes, below, is the
        // application's orderly end and shuts only the sending direction, leaving tcp_down to
        // deliver what the server still has.
        if (!n) {
            pair->stream->close();
            break;
        }
        if (*n == 0) {
            pair->stream->shutdown_send();
            break;
        }
        std::size_t end = pair->stream->seal_in_place(std::span<std::uint8_t>(wire), *n);
        // Adds frames only from data that is already there: read_now returns 0 when there is none,
        // so a short request is sent at once and not held back for more. The room left decides,
        // not a count, so small reads may give more than UP_CHUNKS frames. The strict comparison
        // keeps space for at least one byte of payload.
        while (wire.size() - end > shadowsocks::CHUNK_OVERHEAD) {
            const std::size_t more = pair->flow->read_now(payload_at(end));
            if (more == 0) break;
            end += pair->stream->seal_in_place(std::span<std::uint8_t>(wire).subspan(end), more);
        }
        // Nothing more is read from the application until this write is done. That keeps the
        // buffer untouched while it is being sent, and a slow server holds back the application
        // instead of filling memory.
        auto w = co_await pair->stream->send_sealed(std::span<const std::uint8_t>(wire.data(), end));
        if (!w) {
            pair->flow->abort();
            pair->stream->close();
            break;
        }
    }
    finish(pair);
}

// Server to application, from the stream's own buffer.
asio::awaitable<void> tcp_down(std::shared_ptr<TcpPair> pair) {
    for (;;) {
        // The view lies in the stream's own buffer, so the write below is awaited before the next
        // read is made.
        auto got = co_await pair->stream->read_view();
        if (!got) {
            // A broken stream (bad tag, reset): the application sees a reset.
            pair->flow->abort();
            pair->stream->close();
            break;
        }
        // An empty view is the server's orderly end. Only the direction to the application is
        // shut; tcp_up may still be sending.
        if (got->empty()) {
            pair->flow->shutdown_send();
            break;
        }
        auto w = co_await pair->flow->write(*got);
        if (!w) {
            pair->stream->close();
            break;
        }
    }
    finish(pair);
}

asio::awaitable<void> relay_tcp(std::shared_ptr<Shared> shared, std::shared_ptr<netstack::TcpFlow> flow) {
    const auto& dst = flow->destination();
    auto target = shadowsocks::Target::address(dst.ip, dst.port);
    // Copies, since connect() takes them over by move and Shared must stay whole for the flows
    // that follow.
    auto server = shared->server;
    auto prepare = shared->prepare;
    const auto began = std::chrono::steady_clock::now();
    logger.debug("VPN(ss): tcp {} -> {}: accepted, opening its relay", flow->source().to_string(), dst.to_string());
    auto stream = co_await shadowsocks::TcpStream::connect(shared->ex, std::move(server), std::move(target),
                                                           std::move(prepare));
    if (stream) {
        logger.debug("VPN(ss): tcp {} -> {}: relay open after {} us", flow->source().to_string(), dst.to_string(),
                     std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began)
                         .count());
    } else {
        logger.debug("VPN(ss): tcp {} -> {}: {}", flow->source().to_string(), dst.to_string(), stream.error().message);
        // The application's connection was accepted before the server was tried, so a failure can
        // no longer be a refusal; it shows as a reset.
        flow->abort();
        co_return;
    }
    auto pair = std::make_shared<TcpPair>();
    pair->flow = std::move(flow);
    pair->stream = std::make_shared<shadowsocks::TcpStream>(std::move(*stream));
    // tcp_down gets its own reference before `pair` is moved into tcp_up, which runs as the rest
    // of this coroutine.
    asio::co_spawn(shared->ex, tcp_down(pair), asio::detached);
    co_await tcp_up(std::move(pair));
}

// Server to application: each answer as if from the remote that sent it.
asio::awaitable<void> udp_down(std::shared_ptr<netstack::UdpFlow> flow, std::shared_ptr<shadowsocks::UdpRelay> relay) {
    // Large enough for any UDP datagram, whose length field ends at 65535.
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        auto got = co_await relay->receive(buf);
        if (!got) break;
        const auto* ip = got->first.ip();
        // An answer whose sender is not an IPv4 address is dropped, and the loop goes on with the
        // next one.
        if (!ip || !ip->is_v4()) continue;
        text::SocketAddress from;
        from.ip = *ip;
        from.port = got->first.port;
        if (!flow->send(from, std::span<const std::uint8_t>(buf.data(), got->second))) break;
    }
    flow->close();
    relay->close();
}

// One association serves the flow for all its destinations: the target is taken anew from each
// datagram, and udp_down labels each answer with the remote it came from.
asio::awaitable<void> relay_udp(std::shared_ptr<Shared> shared, std::shared_ptr<netstack::UdpFlow> flow) {
    logger.debug("VPN(ss): udp {}: new association", flow->source().to_string());
    auto opened = shadowsocks::UdpRelay::open(shared->ex, shared->server, shared->prepare);
    if (!opened) {
        logger.debug("VPN(ss): udp {}: {}", flow->source().to_string(), opened.error().message);
        flow->close();
        co_return;
    }
    auto relay = std::make_shared<shadowsocks::UdpRelay>(std::move(*opened));
    asio::co_spawn(shared->ex, udp_down(flow, relay), asio::detached);
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        auto d = co_await flow->receive(buf);
        if (!d) break;
        auto target = shadowsocks::Target::address(d->destination.ip, d->destination.port);
        auto sent = co_await relay->send_to(target, std::span<const std::uint8_t>(buf.data(), d->size));
        // A failed send loses that one datagram, as UDP allows; the association stays open for the
        // others.
        if (!sent) logger.debug("VPN(ss): udp to {}: {}", target.to_string(), sent.error().message);
    }
    // udp_down may still be waiting on this relay, and the close is its signal to end.
    relay->close();
}

// ---- the service ----

class LocalService final : public SsLocalService {
public:
    explicit LocalService(netstack::Limits limits) : limits_(limits) {}

    Result<std::shared_ptr<Loaded>> load(std::string_view json, const text::IpAddress& server_ip) override {
        QIRV_TRY(auto config, read_ss_local_config(json, server_ip));
        return std::shared_ptr<Loaded>(std::move(config));
    }

    asio::awaitable<Result<void>> run(std::shared_ptr<Loaded> loaded, rt::OneshotSender<void> ready) override;

private:
    netstack::Limits limits_;
};

// The stack's run loop; its result goes to `ended`.
asio::awaitable<void> serve(std::shared_ptr<netstack::NetStack> stack, rt::OneshotSender<Result<void>> ended) {
    auto r = co_await stack->run();
    (void)ended.send(std::move(r));
}

asio::awaitable<Result<void>> LocalService::run(std::shared_ptr<Loaded> loaded, rt::OneshotSender<void> ready) {
    // A null pointer or another service's Loaded gives null here and ends the run before anything
    // is created.
    auto config = std::dynamic_pointer_cast<SsLocalConfig>(loaded);
    if (!config) co_return err("not a configuration of this service");

    // Looked up before the adapter exists: the way to the server as it is now.
    auto shared = std::make_shared<Shared>();
    shared->server = config->server;
    shared->prepare = socket_outside_tunnel(config->server.ip);

    // Nothing queued on this context runs before the thread below calls run(), so the adapter and
    // the stack are set up ahead of every handler.
    auto ctx = std::make_shared<asio::io_context>(1);
    shared->ex = ctx->get_executor();
    platform::TunConfig tun;
    tun.address = config->tun_address;
    tun.mtu = netstack::stack_mtu();
    tun.name = config->tun_name;
    auto device = platform::create_tun_device(shared->ex, tun);
    if (!device) co_return err(fmt::format("create TUN '{}': {}", tun.name, device.error().message));
    // Downloads: the system's receiving work on what the stack writes would
    // otherwise share the stack's one thread with the relays and the ciphers.
    (*device)->write_on_own_thread();

    // A protocol that is switched off leaves its handler empty, so no relay is ever started for
    // it.
    netstack::Handlers handlers;
    if (config->tcp) {
        handlers.tcp = [shared](std::shared_ptr<netstack::TcpFlow> flow) {
            asio::co_spawn(shared->ex, relay_tcp(shared, std::move(flow)), asio::detached);
        };
    }
    if (config->udp) {
        handlers.udp = [shared](std::shared_ptr<netstack::UdpFlow> flow) {
            asio::co_spawn(shared->ex, relay_udp(shared, std::move(flow)), asio::detached);
        };
    }
    auto started = netstack::NetStack::start(shared->ex, *device, config->tun_peer, std::move(handlers), limits_);
    if (!started) co_return std::move(started).error();
    device->reset();  // the stack holds the device; it closes with the stack
    logger.info("VPN(ss): TUN '{}' up ({}), relaying through {}:{}", tun.name, tun.address.address.to_string(),
                config->server.ip.to_string(), config->server.port);

    auto [ended_tx, ended_rx] = rt::oneshot<Result<void>>();
    asio::co_spawn(*ctx, serve(*started, std::move(ended_tx)), asio::detached);
    // Behind the run loop's first round on the stack's thread: from here on
    // a packet on the adapter is read and a new flow's relay is started.
    asio::post(*ctx, [ready = std::move(ready)]() mutable {
        logger.debug("VPN(ss): stack running, ready for packets");
        (void)ready.send();
    });
    // A std::thread can only be joined without a time limit; the future lets Stop wait for
    // STOP_WAIT first.
    std::promise<void> done;
    auto finished = done.get_future();
    std::thread thread([ctx, done = std::move(done)]() mutable {
        // Returns once no work is left, that is, when the run loop and the relays have ended. The
        // coroutine spawned above is already queued, otherwise it would return at once.
        ctx->run();
        done.set_value();
    });
    // On every way out, cancellation included: the stack stops on its own
    // thread (connections reset, adapter closed), the relays wind down (or
    // are dropped after STOP_WAIT), and the thread is joined; what is left
    // of the relays goes here, before anything else may use lwIP.
    struct Stop {
        std::shared_ptr<asio::io_context> ctx;
        std::shared_ptr<netstack::NetStack> stack;
        std::future<void> finished;
        std::thread thread;
        ~Stop() {
            // Posted, not called, because the stack may only be touched on its own thread. The
            // destructor then blocks the thread it runs on for up to 3 seconds before it stops the
            // context by force, and the join follows in both cases.
            asio::post(*ctx, [stack = std::move(stack)] { stack->stop(); });
            if (finished.wait_for(STOP_WAIT) != std::future_status::ready) ctx->stop();
            thread.join();
            ctx.reset();
        }
    } stop{ctx, std::move(*started), std::move(finished), std::move(thread)};
    // Gives up this coroutine's reference. The thread's copy is gone after the join, so the reset
    // in ~Stop drops the last one and destroys the context there, with any relays still suspended
    // in it.
    ctx.reset();
    auto outcome = co_await ended_rx.recv();
    // No outcome means the sender was dropped without a result; with no failure to pass on, this
    // counts as a normal end.
    if (!outcome) co_return ok();
    co_return std::move(*outcome);
}

}  // namespace

// Stops at the first fault, so the text names one problem even when there are several. The
// `member` pointers refer into `parsed`, which therefore lives to the end of the function.
Result<std::shared_ptr<SsLocalConfig>> read_ss_local_config(std::string_view json, const text::IpAddress& server_ip) {
    auto parsed = json::parse(json);
    if (!parsed) return parsed.failure.to_error();
    const json::Value& doc = *parsed.value;
    if (doc.kind != json::Value::Kind::object) return err("the configuration is no JSON object");
    const auto* servers = member(doc, "servers");
    const auto* locals = member(doc, "locals");
    if (!servers || servers->kind != json::Value::Kind::array || servers->items.size() != 1)
        return err("the configuration needs exactly one entry in `servers`");
    if (!locals || locals->kind != json::Value::Kind::array || locals->items.size() != 1)
        return err("the configuration needs exactly one entry in `locals`");
    const auto& s = servers->items.front();
    const auto& l = locals->items.front();
    if (s.kind != json::Value::Kind::object || l.kind != json::Value::Kind::object)
        return err("`servers` and `locals` hold objects");

    const auto* port_value = member(s, "server_port");
    if (!port_value) return err(fmt::format("server: {}", json::missing_field("server_port")));
    QIRV_TRY(auto port, json::read_u16(*port_value));
    QIRV_TRY(auto method, string_member(s, "server", "method"));
    QIRV_TRY(auto password, string_member(s, "server", "password"));
    // Must be present and a string, although its value is not used.
    QIRV_TRY(auto host, string_member(s, "server", "server"));
    (void)host;  // reached at the engine's resolved address instead
    QIRV_TRY(auto server_mode, read_mode(s, "server"));

    QIRV_TRY(auto protocol, string_member(l, "local", "protocol"));
    if (protocol != "tun") return err(fmt::format("local: protocol `{}` is not supported (only `tun`)", protocol));
    QIRV_TRY(auto local_mode, read_mode(l, "local"));
    QIRV_TRY(auto name, string_member(l, "local", "tun_interface_name"));
    QIRV_TRY(auto address, address_member(l, "local", "tun_interface_address"));
    QIRV_TRY(auto peer, address_member(l, "local", "tun_interface_destination"));

    QIRV_TRY(auto params, shadowsocks::make_server_params(server_ip, port, method, password));
    auto config = std::make_shared<SsLocalConfig>();
    config->server = std::move(params);
    config->tun_name = std::move(name);
    config->tun_address = address;
    // Only the address is kept; the peer's prefix length has to parse but is then dropped.
    config->tun_peer = peer.address;
    // Both entries must allow a protocol: a server with `tcp_only` and a local entry without a
    // mode give TCP on and UDP off.
    config->tcp = server_mode.first && local_mode.first;
    config->udp = server_mode.second && local_mode.second;
    return config;
}

std::shared_ptr<SsLocalService> shadowsocks_local_service(netstack::Limits limits) {
    return std::make_shared<LocalService>(limits);
}

}  // namespace qirv::vpn::in_process
