#include "daemon/handler.h"

#include "core/log.h"
#include "runtime/time.h"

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

asio::awaitable<Response> carry_out(Request request, std::shared_ptr<vpn::VpnBackend> engine) {
    switch (request.index()) {
    case 0: {
        vpn::VpnConfig config = std::move(std::get<req::Connect>(request).config);
        auto r = co_await engine->connect(std::move(config));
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

asio::awaitable<IoResult<vpn::Unit>> handle_client(vpn::ByteStream& stream, std::shared_ptr<vpn::VpnBackend> engine,
                                                    HandlerOptions options) {
    for (;;) {
        // The idle limit covers the whole frame, so a trickle of bytes cannot
        // keep the connection either.
        auto read = co_await rt::timeout(std::chrono::duration_cast<rt::Clock::duration>(options.idle_limit),
                                         vpn::read_request(stream));
        if (!read) {
            const auto secs = std::chrono::duration_cast<std::chrono::duration<double>>(options.idle_limit).count();
            co_return IoError{IoErrorKind::Other, fmt::format("no complete request within {} s", secs)};
        }
        auto request = std::move(read).value();
        if (!request) {
            if (request.error().kind == IoErrorKind::UnexpectedEof) co_return vpn::Unit{};
            co_return request.error();
        }
        Response response = co_await carry_out(std::move(request).value(), engine);
        auto written = co_await vpn::write_response(stream, std::move(response));
        if (!written) co_return written.error();
    }
}

asio::awaitable<void> client_task(std::unique_ptr<vpn::ByteStream> stream, std::shared_ptr<vpn::VpnBackend> engine,
                                  HandlerOptions options) {
    auto r = co_await handle_client(*stream, std::move(engine), options);
    stream->close();
    if (!r) kLog.warn("qirvvpnd: client handler error: {}", vpn::escape_for_log(r.error().message));
}

}  // namespace qirv::daemon
