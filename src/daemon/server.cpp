#include "daemon/server.h"

#include "core/log.h"
#include "runtime/select.h"
#include "runtime/task.h"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <map>
#include <mutex>

namespace qirv::daemon {
namespace {

const log::Target kLog{LOG_TARGET};

// The connection task with its admission, which counts until the task ends.
asio::awaitable<void> admitted_task(ConnectionCount::Admission admission, std::unique_ptr<vpn::ByteStream> stream,
                                    std::shared_ptr<vpn::VpnBackend> engine, HandlerOptions options,
                                    vpn::Account account) {
    co_await client_task(std::move(stream), std::move(engine), std::move(options), account);
    (void)admission;
}

std::string account_text(const std::optional<std::uint32_t>& account) {
    return account ? "account " + std::to_string(*account) : std::string("this client");
}

// Accepts until a stop (success) or a failure that will not pass.
asio::awaitable<Result<void>> accept_loop(PipeListener& listener, const std::shared_ptr<vpn::VpnBackend>& engine,
                                          rt::Receiver<StopRequest>& stop, const ServerOptions& options) {
    auto ex = co_await asio::this_coro::executor;
    ConnectionCount count(options.caps);
    Burst refusals;
    for (;;) {
        auto next = co_await rt::select(listener.accept(), stop.recv());
        if (next.index() == 1) co_return ok();  // a request or a closed channel: both mean stop
        auto accepted = std::move(std::get<0>(next));
        if (!accepted) co_return std::move(accepted).error();
        AcceptedClient client = std::move(accepted).value();
        auto admission = count.admit(client.account);
        if (!admission) {
            // Refused at once: an account that opens connections without
            // end must not crowd out the others, nor the engine's own needs.
            if (refusals.failure(std::chrono::steady_clock::now()))
                kLog.warn("qirvvpnd: refusing connections beyond the cap ({} in all, {} per account; {} open), "
                          "first from {}",
                          options.caps.total, options.caps.per_account, count.open(), account_text(client.account));
            client.stream->close();
            continue;
        }
        // The handle is dropped: nobody waits for a connection task.
        // The client's account goes with it: the engine counts its name
        // lookups per account. Windows tells none: all its clients count as
        // one account there.
        rt::spawn(ex, admitted_task(std::move(*admission), std::move(client.stream), engine, options.handler,
                                    client.account));
    }
}

}  // namespace

bool Burst::failure(std::chrono::steady_clock::time_point now) {
    const bool opens = !last_ || now - *last_ > gap_;
    last_ = now;
    return opens;
}

ConnectionCaps connection_caps(std::uint64_t descriptors) {
    // The listener, standard streams and the runtime's own descriptors come
    // out of the reserve as well. Root's own share comes on top of the total.
    const std::uint64_t usable = descriptors > ENGINE_DESCRIPTOR_RESERVE + 16 ? descriptors - ENGINE_DESCRIPTOR_RESERVE : 16;
    ConnectionCaps caps;
    caps.per_account = static_cast<std::size_t>(std::clamp<std::uint64_t>(usable / 8, 1, 32));
    caps.total = static_cast<std::size_t>(std::min<std::uint64_t>(256, usable - caps.per_account));
    return caps;
}

struct ConnectionCount::State {
    ConnectionCaps caps;
    std::mutex mu;
    std::size_t total = 0;
    std::map<std::uint32_t, std::size_t> per_account;
};

ConnectionCount::ConnectionCount(ConnectionCaps caps) : st_(std::make_shared<State>()) { st_->caps = caps; }

std::optional<ConnectionCount::Admission> ConnectionCount::admit(std::optional<std::uint32_t> account) {
    std::lock_guard lock(st_->mu);
    // Root, the administrator, has only its own share: other accounts
    // together cannot lock it out.
    const bool root = account == 0u;
    if (!root && st_->total >= st_->caps.total) return std::nullopt;
    if (account) {
        auto& n = st_->per_account[*account];
        if (n >= st_->caps.per_account) return std::nullopt;
        ++n;
    }
    if (!root) ++st_->total;
    return Admission(st_, account);
}

std::size_t ConnectionCount::open() const {
    std::lock_guard lock(st_->mu);
    return st_->total;
}

ConnectionCount::Admission& ConnectionCount::Admission::operator=(Admission&& o) noexcept {
    if (this != &o) {
        release();
        st_ = std::move(o.st_);
        account_ = o.account_;
    }
    return *this;
}

ConnectionCount::Admission::~Admission() { release(); }

void ConnectionCount::Admission::release() {
    auto st = std::move(st_);
    if (!st) return;
    std::lock_guard lock(st->mu);
    if (account_ != 0u) --st->total;
    if (account_) {
        auto it = st->per_account.find(*account_);
        if (it != st->per_account.end() && --it->second == 0) st->per_account.erase(it);
    }
}

asio::awaitable<Result<void>> run_server(PipeListener& listener, std::shared_ptr<vpn::VpnBackend> engine,
                                         rt::Receiver<StopRequest> stop, ServerMode mode, ServerOptions options) {
    Result<void> r = co_await accept_loop(listener, engine, stop, options);
    if (r) {
        if (mode == ServerMode::console)
            kLog.info("qirvvpnd: Ctrl-C, shutting down");
        else
            kLog.info("qirvvpnd: SCM stop, shutting down");
    } else {
        kLog.error("qirvvpnd: server failed: {}; taking the tunnel down", r.error().message);
    }
    // Whatever ended the loop, the tunnel's changes are undone before the
    // runtime goes: a lockdown with nobody left to lift it cuts the machine off.
    auto down = co_await engine->disconnect();
    (void)down;
    co_return r;
}

asio::awaitable<Result<void>> run_console_server(PipeListener& listener, std::shared_ptr<vpn::VpnBackend> engine,
                                                 ServerOptions options) {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = rt::channel<StopRequest>(1);
    // A listener that cannot be installed counts as the stop signal: its
    // sender is gone, which closes the channel.
    auto signals = install_console_stop(ex, std::move(tx));
    if (!signals) kLog.warn("qirvvpnd: cannot listen for Ctrl-C: {}", signals.error().message);
    auto r = co_await run_server(listener, std::move(engine), std::move(rx), ServerMode::console, std::move(options));
    // The signals stay ours until the tear-down above has finished.
    co_return r;
}

}  // namespace qirv::daemon
