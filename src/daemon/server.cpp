#include "daemon/server.h"

#include "core/log.h"
#include "runtime/select.h"
#include "runtime/task.h"

#include <asio/this_coro.hpp>

namespace qirv::daemon {
namespace {

const log::Target kLog{LOG_TARGET};

}  // namespace

asio::awaitable<Result<void>> run_server(PipeListener& listener, std::shared_ptr<vpn::VpnBackend> engine,
                                         rt::Receiver<StopRequest> stop, ServerMode mode, HandlerOptions options) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto next = co_await rt::select(listener.accept(), stop.recv());
        if (next.index() == 0) {
            auto accepted = std::move(std::get<0>(next));
            if (!accepted) co_return std::move(accepted).error();
            // The handle is dropped: nobody waits for a connection task.
            std::unique_ptr<vpn::ByteStream> stream = std::move(accepted).value();
            rt::spawn(ex, client_task(std::move(stream), engine, options));
            continue;
        }
        // A request or a closed channel: both mean stop.
        if (mode == ServerMode::console)
            kLog.info("qirvvpnd: Ctrl-C, shutting down");
        else
            kLog.info("qirvvpnd: SCM stop, shutting down");
        auto r = co_await engine->disconnect();
        (void)r;
        co_return ok();
    }
}

asio::awaitable<Result<void>> run_console_server(PipeListener& listener, std::shared_ptr<vpn::VpnBackend> engine) {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = rt::channel<StopRequest>(1);
    // A listener that cannot be installed counts as the stop signal: its
    // sender is gone, which closes the channel.
    auto signals = install_console_stop(ex, std::move(tx));
    if (!signals) kLog.warn("qirvvpnd: cannot listen for Ctrl-C: {}", signals.error().message);
    HandlerOptions options;
    auto r = co_await run_server(listener, std::move(engine), std::move(rx), ServerMode::console, options);
    // The signals stay ours until the tear-down above has finished.
    co_return r;
}

}  // namespace qirv::daemon
