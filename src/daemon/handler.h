#pragma once
// One pipe connection of the daemon: requests read one after another, each
// carried out on the daemon's engine and answered before the next is read.

#include "vpn/backend.h"
#include "vpn/ipc.h"

#include <chrono>
#include <cstdint>
#include <memory>

namespace qirv::daemon {

using namespace std::chrono_literals;

// The daemon's own log target.
inline constexpr std::string_view LOG_TARGET = "qirvvpnd";

// A connect time-out from a request: max(10, min(secs, 300)) whole seconds.
std::chrono::seconds clamp_connect_timeout(std::uint64_t secs);

struct HandlerOptions {
    // A connection that sends no complete frame within this is closed, so an
    // idle client cannot hold a task and a pipe instance for ever.
    std::chrono::nanoseconds idle_limit = 30s;
};

// Serves the connection until the client closes it (success) or an I/O or
// decoding failure ends it (that failure; no response is written then).
asio::awaitable<vpn::IoResult<vpn::Unit>> handle_client(vpn::ByteStream& stream,
                                                         std::shared_ptr<vpn::VpnBackend> engine,
                                                         HandlerOptions options = {});

// handle_client, then the connection is closed; a failure becomes the warning
// "qirvvpnd: client handler error: {e}", its control characters escaped.
asio::awaitable<void> client_task(std::unique_ptr<vpn::ByteStream> stream, std::shared_ptr<vpn::VpnBackend> engine,
                                  HandlerOptions options = {});

}  // namespace qirv::daemon
