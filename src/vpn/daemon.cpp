/*
 * Turns backend operations into one request and one response over a fresh connection. An operation
 * builds its Request and passes it to daemon_rpc, which picks the time limit and runs exchange
 * under it; the operation then maps the response to its own result type. The shared state is the
 * cached connect time-out: set_connect_timeout writes it once the daemon has accepted the value,
 * daemon_rpc reads it to limit a connect, and get_connect_timeout answers from it without any
 * exchange.
 */
#include "vpn/daemon.h"

#include "core/log.h"

#include <limits>

namespace qirv::vpn {
namespace {

const log::Target kLog{"qirv_lib::vpn::daemon"};

Error unexpected(const Response& r) { return err("daemon: unexpected response " + debug_text(r)); }

// connect, disconnect and the setters: "ok" is success, "err" its message.
Result<void> plain_outcome(Result<Response> r) {
    if (!r) return std::move(r).error();
    if (std::holds_alternative<response::Ok>(*r)) return ok();
    if (auto* e = std::get_if<response::Err>(&*r)) return err(e->message);
    // A response that belongs to another operation, such as a status, counts as a failure here,
    // not as success.
    return unexpected(*r);
}

// status() has no error channel, so transport failures, "err" responses and unexpected responses
// are packed into a status whose state is Error; the fields not set here keep their defaults.
VpnStatus fallback_status(std::string error) {
    VpnStatus s;
    s.state = ConnectionState::Error;
    s.error = std::move(error);
    return s;
}

}  // namespace

rt::Clock::duration connect_rpc_limit(std::uint64_t secs, std::chrono::nanoseconds extra) {
    using D = rt::Clock::duration;
    constexpr auto max_secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(D::max()).count());
    // Tested before the cast below, because a huge count would turn negative as int64 or overflow
    // when converted to clock ticks. With 60 and an extra of 20 s the function goes on and returns
    // 80 s.
    if (secs >= max_secs) return D::max();
    auto base = std::chrono::duration_cast<D>(std::chrono::seconds(static_cast<std::int64_t>(secs)));
    auto add = std::chrono::duration_cast<D>(extra);
    // Compares by subtraction, since base + add could itself overflow. A negative extra skips the
    // test, as D::max() - add would then overflow.
    if (add.count() > 0 && base > D::max() - add) return D::max();
    return base + add;
}

DaemonBackend::DaemonBackend(std::string pipe_name, DaemonBackendOptions options)
    : pipe_name_(std::move(pipe_name)), options_([&] {
          // options_ is const, so the default connector has to be filled in before it is
          // initialised; exchange then uses the connector without a null test.
          if (!options.connector) options.connector = system_daemon_connector();
          return std::move(options);
      }()) {}

asio::awaitable<Result<Response>> DaemonBackend::exchange(Request request) {
    auto opened = co_await options_.connector->open(pipe_name_);
    if (!opened) co_return opened.error().prefixed("daemon connect: ");
    std::unique_ptr<ByteStream> stream = std::move(opened).value();
    auto w = co_await write_request(*stream, std::move(request));
    if (!w) {
        stream->close();
        co_return err("daemon write: " + w.error().message);
    }
    auto r = co_await read_response(*stream);
    // Closing before the result is examined covers both the failed and the successful read.
    stream->close();
    if (!r) co_return err("daemon read: " + r.error().message);
    co_return std::move(r).value();
}

asio::awaitable<Result<Response>> DaemonBackend::daemon_rpc(Request request) {
    // The limit is read once, when the exchange starts.
    const rt::Clock::duration limit = std::holds_alternative<request::Connect>(request)
                                          ? connect_rpc_limit(connect_timeout_secs_.load(), options_.connect_extra)
                                          : std::chrono::duration_cast<rt::Clock::duration>(options_.rpc_timeout);
    // One deadline spans open, write and read together. With the defaults that is 60 + 20 = 80 s
    // for a connect and 15 s for other requests.
    const auto deadline = rt::deadline_after(limit);
    // Abandoning the exchange destroys its stream, which closes the connection.
    auto r = co_await rt::timeout_at(deadline, exchange(std::move(request)));
    // Only an elapsed deadline gets the fixed text; other errors keep the step prefix that
    // exchange gave them.
    if (!r && r.error().is(rt::Failure::DeadlineElapsed)) co_return err(std::string(DAEMON_RPC_TIMEOUT));
    co_return r;
}

asio::awaitable<Result<void>> DaemonBackend::connect(VpnConfig config, Account) {
    Request req = request::Connect{std::move(config)};
    auto r = co_await daemon_rpc(std::move(req));
    co_return plain_outcome(std::move(r));
}

asio::awaitable<Result<void>> DaemonBackend::disconnect() {
    Request req = request::Disconnect{};
    auto r = co_await daemon_rpc(std::move(req));
    co_return plain_outcome(std::move(r));
}

asio::awaitable<VpnStatus> DaemonBackend::status() {
    Request req = request::Status{};
    auto r = co_await daemon_rpc(std::move(req));
    if (!r) co_return fallback_status(std::move(r).error().message);
    if (auto* s = std::get_if<response::Status>(&*r)) co_return std::move(s->status);
    if (auto* e = std::get_if<response::Err>(&*r)) co_return fallback_status(e->message);
    co_return fallback_status(unexpected(*r).message);
}

asio::awaitable<Result<void>> DaemonBackend::set_kill_switch(bool enabled) {
    Request req = request::SetKillSwitch{enabled};
    auto r = co_await daemon_rpc(std::move(req));
    co_return plain_outcome(std::move(r));
}

asio::awaitable<Result<void>> DaemonBackend::set_split_policy(SplitPolicy policy) {
    Request req = request::SetSplitPolicy{std::move(policy)};
    auto r = co_await daemon_rpc(std::move(req));
    co_return plain_outcome(std::move(r));
}

asio::awaitable<SplitPolicy> DaemonBackend::get_split_policy() {
    Request req = request::GetSplitPolicy{};
    auto r = co_await daemon_rpc(std::move(req));
    if (!r) {
        kLog.warn("daemon: get_split_policy failed: {}", r.error().message);
        co_return SplitPolicy{};
    }
    if (auto* p = std::get_if<response::SplitPolicy>(&*r)) co_return std::move(p->policy);
    // An "err" response has no branch of its own and ends here too. The caller gets a default
    // policy, and only the log tells this from a real answer.
    kLog.warn("daemon: unexpected get_split_policy response {}", debug_text(*r));
    co_return SplitPolicy{};
}

asio::awaitable<Result<void>> DaemonBackend::set_connect_timeout(ConnectTimeout timeout) {
    // Whole seconds only; a negative duration cannot be sent and counts as 0.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    // The cast above truncates toward zero: 1500 ms is sent as 1, and both -500 ms and -5 s as 0.
    const std::uint64_t secs = whole < 0 ? 0 : static_cast<std::uint64_t>(whole);
    Request req = request::SetConnectTimeout{secs};
    auto r = co_await daemon_rpc(std::move(req));
    auto outcome = plain_outcome(std::move(r));
    // Stored after acceptance, so a refused or failed request leaves the limit of later connects
    // as it was.
    if (outcome) connect_timeout_secs_.store(secs);
    co_return outcome;
}

asio::awaitable<ConnectTimeout> DaemonBackend::get_connect_timeout() {
    const std::uint64_t secs = connect_timeout_secs_.load();
    using S = std::chrono::duration<std::uint64_t>;
    // ConnectTimeout counts nanoseconds; a cached value beyond it reads as its largest.
    if (secs > static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(ConnectTimeout::max()).count()))
        co_return ConnectTimeout::max();
    co_return std::chrono::duration_cast<ConnectTimeout>(S(secs));
}

}  // namespace qirv::vpn
