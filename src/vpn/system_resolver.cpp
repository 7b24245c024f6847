// The system's resolver: c-ares on a channel per lookup, driven by the
// coroutine that awaits the lookup. The channel asks the name servers over
// sockets it opens through our calls, which are watched on the coroutine's
// executor; no thread is held, and the coroutine's end (an answer, or its
// cancellation) destroys the channel, which closes its sockets and ends its
// queries. Each reply is seen as it arrives (LookupReplies).

#include "vpn/resolver.h"

#include "runtime/channel.h"
#include "vpn/socket_watch.h"
#include "vpn/socket_watch.h"

#include <ares.h>

#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qirv::vpn {
namespace {

// What c-ares' final status says: ETIMEOUT and ECONNREFUSED that no name
// server answered in the end (a send the lockdown drops fails, and c-ares
// goes on to the next; one that refused or failed the query is passed by
// too), so `heard`, what a name server said on the way, tells it instead;
// the rest in c-ares' own words.
LookupError failure_of(int status, std::optional<LookupFailure> heard) {
    switch (status) {
        case ARES_ENOTFOUND: return lookup_error(LookupFailure::NoSuchName);
        case ARES_ENODATA: return lookup_error(LookupFailure::NoAddress);
        case ARES_ESERVFAIL: return lookup_error(LookupFailure::ServerFailure);
        case ARES_EREFUSED: return lookup_error(LookupFailure::Refused);
        case ARES_ETIMEOUT:
        case ARES_ECONNREFUSED: return lookup_error(heard.value_or(LookupFailure::NoAnswer));
        default: return lookup_error(LookupFailure::Other, ares_strerror(status));
    }
}

// c-ares's process-wide set-up (Windows: its Winsock and IP Helper functions).
bool library_ready() {
    static const bool ready = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
    return ready;
}

// Wakes the coroutine that drives a lookup; from any thread.
class Wake {
public:
    void notify() {
        std::lock_guard lock(mu_);
        pending_ = true;
        if (waiter_) {
            (void)waiter_->send();
            waiter_.reset();
        }
    }
    // What to await until the next wake; nothing when one came already.
    std::optional<rt::OneshotReceiver<void>> next() {
        std::lock_guard lock(mu_);
        if (std::exchange(pending_, false)) return std::nullopt;
        auto pair = rt::oneshot<void>();
        waiter_.emplace(std::move(pair.first));
        return std::move(pair.second);
    }

private:
    std::mutex mu_;
    bool pending_ = false;
    std::optional<rt::OneshotSender<void>> waiter_;
};

// One lookup's channel and the sockets c-ares opened for it. Only the
// coroutine that drives it touches it; the waits' completions only wake
// that coroutine.
class Lookup final {
public:
    explicit Lookup(const asio::any_io_executor& ex) : ex_(ex), timer_(ex) {}
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;
    // The query ends and the sockets close (their watches go first, in
    // on_socket_state), while every member still stands.
    ~Lookup() {
        if (channel_) ares_destroy(channel_);
    }

    Result<void, LookupError> start(const ResolverSettings& settings, const std::string& host, std::uint16_t port) {
        if (!library_ready()) return lookup_error(LookupFailure::Other, "the resolver library could not start");
        ares_options options{};
        options.timeout = static_cast<int>(settings.timeout.count());
        options.tries = settings.tries;
        options.sock_state_cb = &Lookup::on_socket_state;
        options.sock_state_cb_data = this;
        const int status =
            ares_init_options(&channel_, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_STATE_CB);
        if (status != ARES_SUCCESS) {
            channel_ = nullptr;
            return lookup_error(LookupFailure::Other, ares_strerror(status));
        }
        ares_set_socket_functions(channel_, &lookup_socket_calls(), static_cast<LookupTraffic*>(&replies_));
        if (!settings.name_servers.empty()) {
            std::vector<ares_addr_port_node> servers(settings.name_servers.size());
            for (std::size_t i = 0; i < servers.size(); ++i) {
                const auto& s = settings.name_servers[i];
                auto& node = servers[i];
                node.next = i + 1 < servers.size() ? &servers[i + 1] : nullptr;
                node.family = s.ip.is_v4() ? AF_INET : AF_INET6;
                std::memcpy(s.ip.is_v4() ? static_cast<void*>(&node.addr.addr4) : static_cast<void*>(&node.addr.addr6),
                            s.ip.bytes.data(), s.ip.is_v4() ? 4 : 16);
                node.udp_port = s.port;
                node.tcp_port = s.port;
            }
            const int set = ares_set_servers_ports(channel_, servers.data());
            if (set != ARES_SUCCESS) return lookup_error(LookupFailure::Other, ares_strerror(set));
        }
        port_ = port;
        ares_addrinfo_hints hints{};
        hints.ai_family = AF_UNSPEC;
        // The port is ours to fill in: no service is looked up.
        ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, &Lookup::on_answer, this);
        return {};
    }

    bool done() const { return answer_.has_value(); }
    LookupResult answer() { return std::move(*answer_); }

    // Waits for what c-ares wants of its sockets, and for its next time-out.
    void arm() {
        for (auto& [s, socket] : sockets_)
            if (!socket.watch || !socket.watch->want(socket.wanted)) {
                end(lookup_error(LookupFailure::Other, "a name server socket could not be watched"));
                return;
            }
        timeval bound{1, 0};
        timeval next{};
        const timeval* in = ares_timeout(channel_, &bound, &next);
        timer_.expires_after(std::chrono::seconds(in->tv_sec) + std::chrono::microseconds(in->tv_usec));
        timer_.async_wait([wake = wake_](const std::error_code& ec) {
            if (ec != asio::error::operation_aborted) wake->notify();
        });
    }

    // Hands c-ares what its sockets became ready for, then its time-outs.
    void process() {
        std::vector<std::pair<ares_socket_t, Readiness>> ready;
        for (auto& [s, socket] : sockets_) {
            if (!socket.watch) continue;
            const Readiness r = socket.watch->take();
            if (r.read || r.write) ready.emplace_back(s, r);
        }
        for (const auto& [s, r] : ready) {
            // Closed while an earlier one was handled.
            if (!sockets_.contains(s)) continue;
            ares_process_fd(channel_, r.read ? s : ARES_SOCKET_BAD, r.write ? s : ARES_SOCKET_BAD);
        }
        ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }

    // What to await before process(); nothing when a wake came already.
    std::optional<rt::OneshotReceiver<void>> next_wake() { return wake_->next(); }

private:
    struct Socket {
        std::unique_ptr<SocketWatch> watch;
        Readiness wanted;
    };

    void end(LookupError e) {
        if (!answer_) answer_.emplace(std::move(e));
    }

    // c-ares opened, changed its wishes for, or is about to close socket `s`.
    static void on_socket_state(void* data, ares_socket_t s, int readable, int writable) {
        auto* self = static_cast<Lookup*>(data);
        if (!readable && !writable) {
            self->sockets_.erase(s);
            return;
        }
        auto& socket = self->sockets_[s];
        if (!socket.watch) socket.watch = SocketWatch::start(self->ex_, s, [wake = self->wake_] { wake->notify(); });
        socket.wanted = Readiness{readable != 0, writable != 0};
    }

    static void on_answer(void* arg, int status, int, ares_addrinfo* result) {
        auto* self = static_cast<Lookup*>(arg);
        std::vector<text::SocketAddress> found;
        if (status == ARES_SUCCESS && result)
            for (const ares_addrinfo_node* node = result->nodes; node; node = node->ai_next)
                // ares_socklen_t is signed on Windows. The port is ours.
                if (auto a = socket_address_of(node->ai_addr, static_cast<std::size_t>(node->ai_addrlen))) {
                    a->port = self->port_;
                    found.push_back(*a);
                }
        ares_freeaddrinfo(result);
        if (status != ARES_SUCCESS)
            self->end(failure_of(status, self->replies_.heard()));
        else if (!self->answer_)
            self->answer_.emplace(std::move(found));
    }

    asio::any_io_executor ex_;
    asio::steady_timer timer_;
    std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
    std::map<ares_socket_t, Socket> sockets_;
    std::optional<LookupResult> answer_;
    std::uint16_t port_ = 0;
    LookupReplies replies_;
    ares_channel channel_ = nullptr;
};

class AresResolver final : public HostResolver {
public:
    explicit AresResolver(ResolverSettings settings) : settings_(std::move(settings)) {}

    asio::awaitable<LookupResult> resolve(std::string host_port) override {
        auto split = split_host_port(host_port);
        if (!split) co_return std::move(split).error();
        const std::string host(split->host);
        // An address is its own answer. (c-ares 1.18 also asks the name
        // servers for an IPv4 one when both families are wanted.)
        if (auto ip = text::parse_ip(host)) co_return std::vector<text::SocketAddress>{{*ip, split->port, 0}};
        // c-ares takes the name as a C string.
        if (host.find('\0') != std::string::npos)
            co_return lookup_error(LookupFailure::Other, "the name holds a zero byte");
        auto ex = co_await asio::this_coro::executor;
        Lookup lookup(ex);
        auto started = lookup.start(settings_, host, split->port);
        if (!started) co_return std::move(started).error();
        while (!lookup.done()) {
            lookup.arm();
            if (lookup.done()) break;
            // Cancelling this await ends the lookup: the frame goes, and with
            // it the channel.
            if (auto woken = lookup.next_wake()) {
                auto r = co_await woken->recv();
                (void)r;
            }
            lookup.process();
        }
        co_return lookup.answer();
    }

private:
    ResolverSettings settings_;
};

}  // namespace

std::shared_ptr<HostResolver> system_resolver(ResolverSettings settings) {
    return std::make_shared<AresResolver>(std::move(settings));
}

}  // namespace qirv::vpn
