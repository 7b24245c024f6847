#include "daemon/handler.h"

#include "core/log.h"
#include "runtime/lines.h"
#include "runtime/time.h"

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

namespace qirv::daemon {
namespace {

const log::Target kLog{LOG_TARGET};

using vpn::IoError;
using vpn::IoErrorKind;
using vpn::IoResult;
using vpn::Request;
using vpn::Response;
namespace req = vpn::request;
namespace resp = vpn::response;

Response plain(Result<void> r) {
    if (r) return resp::Ok{};
    return resp::Err{std::move(r).error().message};
}

asio::awaitable<Response> carry_out(Request request, std::shared_ptr<vpn::VpnBackend> engine, vpn::Account account) {
    switch (request.index()) {
    case 0: {
        vpn::VpnConfig config = std::move(std::get<req::Connect>(request).config);
        auto r = co_await engine->connect(std::move(config), account);
        co_return plain(std::move(r));
    }
    case 1: {
        auto r = co_await engine->disconnect();
        co_return plain(std::move(r));
    }
    case 2: {
        vpn::VpnStatus s = co_await engine->status();
        co_return resp::Status{std::move(s)};
    }
    case 3: co_return resp::Pong{};
    case 4: {
        const bool enabled = std::get<req::SetKillSwitch>(request).enabled;
        auto r = co_await engine->set_kill_switch(enabled);
        co_return plain(std::move(r));
    }
    case 5: {
        vpn::SplitPolicy policy = std::move(std::get<req::SetSplitPolicy>(request).policy);
        auto r = co_await engine->set_split_policy(std::move(policy));
        co_return plain(std::move(r));
    }
    case 6: {
        vpn::SplitPolicy p = co_await engine->get_split_policy();
        co_return resp::SplitPolicy{std::move(p)};
    }
    default: {
        const vpn::ConnectTimeout t = clamp_connect_timeout(std::get<req::SetConnectTimeout>(request).secs);
        auto r = co_await engine->set_connect_timeout(t);
        co_return plain(std::move(r));
    }
    }
}

}  // namespace

std::chrono::seconds clamp_connect_timeout(std::uint64_t secs) {
    return std::chrono::seconds(static_cast<std::int64_t>(std::clamp<std::uint64_t>(secs, 10, 300)));
}

void FrameGate::Place::leave() {
    FrameGate* g = std::exchange(gate_, nullptr);
    if (!g) return;
    rt::detail::Wakeups woken;
    std::lock_guard lock(g->mu_);
    ++g->free_;
    g->waiting_.wake_one(woken);
}

asio::awaitable<FrameGate::Place> FrameGate::enter() {
    for (;;) {
        co_await waiting_.park(mu_, [this] { return free_ > 0; });
        std::lock_guard lock(mu_);
        if (free_ > 0) {
            --free_;
            co_return Place(this);
        }
    }
}

namespace {

std::string seconds_text(std::chrono::nanoseconds d) {
    return fmt::format("{}", std::chrono::duration_cast<std::chrono::duration<double>>(d).count());
}

// One request: its length, a place in the gate when the body is large, the
// body as it arrives, then the decoded request. The body and the place are
// gone when this returns.
asio::awaitable<IoResult<Request>> read_one(vpn::ByteStream& stream, std::shared_ptr<FrameGate> gate) {
    auto length = co_await vpn::read_frame_length(stream);
    if (!length) co_return length.error();
    FrameGate::Place place;
    if (gate && length.value() > SMALL_FRAME_LEN) place = co_await gate->enter();
    auto body = co_await vpn::read_frame_rest(stream, length.value());
    if (!body) co_return body.error();
    auto request = vpn::decode_request(body.value());
    if (!request) co_return IoError{IoErrorKind::Other, std::move(request).error().message};
    co_return std::move(request).value();
}

}  // namespace

asio::awaitable<IoResult<vpn::Unit>> handle_client(vpn::ByteStream& stream, std::shared_ptr<vpn::VpnBackend> engine,
                                                    HandlerOptions options, vpn::Account account) {
    const auto here = co_await asio::this_coro::executor;
    for (;;) {
        // The idle limit covers the whole frame, the wait for the gate
        // included, so a trickle of bytes cannot keep the connection either.
        auto read = co_await rt::timeout(std::chrono::duration_cast<rt::Clock::duration>(options.idle_limit),
                                         read_one(stream, options.large_frames));
        if (!read)
            co_return IoError{IoErrorKind::Other,
                              fmt::format("no complete request within {} s", seconds_text(options.idle_limit))};
        auto request = std::move(read).value();
        if (!request) {
            if (request.error().kind == IoErrorKind::UnexpectedEof) co_return vpn::Unit{};
            co_return request.error();
        }
        // The one answer that can be as large as a frame (the stored split
        // policy) also takes a place in the gate, held until it is written:
        // many clients asking for it and never reading cannot pile it up.
        FrameGate::Place place;
        if (options.large_frames && std::holds_alternative<req::GetSplitPolicy>(request.value())) {
            auto entered = co_await rt::timeout(std::chrono::duration_cast<rt::Clock::duration>(options.write_limit),
                                                options.large_frames->enter());
            if (!entered)
                co_return IoError{IoErrorKind::Other,
                                  fmt::format("response not taken within {} s", seconds_text(options.write_limit))};
            place = std::move(entered).value();
        }
        // Every line the request causes, wherever it is written, is its
        // account's, paced with the account's other lines.
        auto lines = options.lines->request(vpn::account_key(account), vpn::account_text(account));
        auto executor = rt::with_lines(here, std::move(lines));
        auto carried = carry_out(std::move(request).value(), engine, account);
        Response response = co_await asio::co_spawn(executor, std::move(carried), asio::use_awaitable);
        auto written = co_await rt::timeout(std::chrono::duration_cast<rt::Clock::duration>(options.write_limit),
                                            vpn::write_response(stream, std::move(response)));
        if (!written)
            co_return IoError{IoErrorKind::Other,
                              fmt::format("response not taken within {} s", seconds_text(options.write_limit))};
        if (!written.value()) co_return written.value().error();
    }
}

asio::awaitable<void> client_task(std::unique_ptr<vpn::ByteStream> stream, std::shared_ptr<vpn::VpnBackend> engine,
                                  HandlerOptions options, vpn::Account account) {
    auto r = co_await handle_client(*stream, std::move(engine), options, account);
    stream->close();
    if (r) co_return;
    // Any account may open connection after connection that fails.
    const auto lines = options.lines->request(vpn::account_key(account), vpn::account_text(account));
    log::RequestScope scope(lines.get());
    kLog.warn("qirvvpnd: client handler error: {}", vpn::escape_for_log(r.error().message));
}

}  // namespace qirv::daemon
