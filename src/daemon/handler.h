#pragma once
// One pipe connection of the daemon: requests read one after another, each
// carried out on the daemon's engine and answered before the next is read.

#include "core/log.h"
#include "runtime/wait_queue.h"
#include "vpn/backend.h"
#include "vpn/ipc.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace qirv::daemon {

using namespace std::chrono_literals;

// The daemon's own log target.
inline constexpr std::string_view LOG_TARGET = "qirvvpnd";

// A connect time-out from a request: max(10, min(secs, 300)) whole seconds.
std::chrono::seconds clamp_connect_timeout(std::uint64_t secs);

// Frames whose body is larger than this are read and decoded only inside the
// large-frame gate; smaller ones need no place there.
inline constexpr std::size_t SMALL_FRAME_LEN = 65536;

// A few places for large frames: their bodies are read and decoded (the
// costly part in memory) by at most that many connections at once, so
// memory stays bounded whatever the clients send. The answer to
// get_split_policy, which can be as large, is made and written in a place
// too.
class FrameGate {
public:
    explicit FrameGate(std::size_t places) : free_(places) {}

    // Leaves the gate when dropped.
    class Place {
    public:
        Place() = default;
        explicit Place(FrameGate* gate) : gate_(gate) {}
        Place(Place&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
        Place& operator=(Place&& o) noexcept {
            if (this != &o) {
                leave();
                gate_ = std::exchange(o.gate_, nullptr);
            }
            return *this;
        }
        ~Place() { leave(); }
        void leave();

    private:
        FrameGate* gate_ = nullptr;
    };

    // Waits for a free place.
    asio::awaitable<Place> enter();

private:
    std::mutex mu_;
    std::size_t free_;
    rt::detail::WaitQueue waiting_;
};

// An account's requests told in full at once; then about one a second, the
// lines of the others at debug level (log::RequestLines).
inline constexpr std::size_t REQUESTS_TOLD_AT_ONCE = 5;

struct HandlerOptions {
    // A connection that sends no complete frame within this is closed, so an
    // idle client cannot hold a task and a pipe instance for ever.
    std::chrono::nanoseconds idle_limit = 30s;
    // A response the client does not take within this ends the connection:
    // a client that never reads cannot hold its task either.
    std::chrono::nanoseconds write_limit = 30s;
    // Shared by every connection of a server; none: no gate.
    std::shared_ptr<FrameGate> large_frames;
    // The pace of every account's lines, whatever the request: shared by
    // every connection of a server.
    std::shared_ptr<log::AccountLines> lines = std::make_shared<log::AccountLines>(LOG_TARGET, REQUESTS_TOLD_AT_ONCE);
};

// Serves the connection until the client closes it (success) or an I/O or
// decoding failure ends it (that failure; no response is written then).
// `account` is the client's (AcceptedClient::account): its connects are
// made for it.
asio::awaitable<vpn::IoResult<vpn::Unit>> handle_client(vpn::ByteStream& stream,
                                                         std::shared_ptr<vpn::VpnBackend> engine,
                                                         HandlerOptions options = {}, vpn::Account account = {});

// handle_client, then the connection is closed; a failure becomes the warning
// "qirvvpnd: client handler error: {e}", its control characters escaped, a
// line of the account's like its requests'.
asio::awaitable<void> client_task(std::unique_ptr<vpn::ByteStream> stream, std::shared_ptr<vpn::VpnBackend> engine,
                                  HandlerOptions options = {}, vpn::Account account = {});

}  // namespace qirv::daemon
