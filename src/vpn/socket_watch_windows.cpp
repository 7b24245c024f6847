#include "vpn/socket_watch.h"

#include <asio/error.hpp>
#include <asio/windows/object_handle.hpp>

#include <atomic>
#include <system_error>
#include <utility>

namespace qirv::vpn {
namespace {

constexpr long READ_EVENTS = FD_READ | FD_CLOSE;
constexpr long WRITE_EVENTS = FD_WRITE | FD_CONNECT;

class EventWatch final : public SocketWatch {
public:
    EventWatch(const asio::any_io_executor& ex, SOCKET s, std::function<void()> wake)
        : socket_(s), event_(ex), wake_(std::move(wake)) {}
    // The socket is c-ares's: untied from the event, never closed here. The
    // event object goes with event_.
    ~EventWatch() override {
        if (event_.is_open()) (void)::WSAEventSelect(socket_, nullptr, 0);
    }

    bool open() {
        WSAEVENT e = ::WSACreateEvent();
        if (e == WSA_INVALID_EVENT) return false;
        std::error_code ec;
        event_.assign(e, ec);
        if (!ec) return true;
        ::WSACloseEvent(e);
        return false;
    }

    bool want(Readiness wanted) override {
        const long events = (wanted.read ? READ_EVENTS : 0) | (wanted.write ? WRITE_EVENTS : 0);
        // Selecting again records at once what already holds: writable is
        // recorded only once otherwise, at the connect.
        if (events != selected_ || wanted.write) {
            if (::WSAEventSelect(socket_, event_.native_handle(), events) != 0) return false;
            selected_ = events;
        }
        if (waiting_ || events == 0) return true;
        waiting_ = true;
        event_.async_wait([signalled = signalled_, wake = wake_](const std::error_code& ec) {
            if (ec == asio::error::operation_aborted) return;
            *signalled = true;
            wake();
        });
        return true;
    }

    Readiness take() override {
        if (!signalled_->exchange(false)) return {};
        waiting_ = false;
        WSANETWORKEVENTS happened{};
        if (::WSAEnumNetworkEvents(socket_, event_.native_handle(), &happened) != 0) return {true, true};
        return {(happened.lNetworkEvents & READ_EVENTS) != 0, (happened.lNetworkEvents & WRITE_EVENTS) != 0};
    }

private:
    SOCKET socket_;
    asio::windows::object_handle event_;
    std::function<void()> wake_;
    std::shared_ptr<std::atomic<bool>> signalled_ = std::make_shared<std::atomic<bool>>(false);
    long selected_ = 0;
    bool waiting_ = false;
};

}  // namespace

// The lockdown admits our program's own lookups by its path.
void mark_lookup_socket(ares_socket_t) {}

std::unique_ptr<SocketWatch> SocketWatch::start(const asio::any_io_executor& ex, ares_socket_t s,
                                                std::function<void()> wake) {
    auto watch = std::make_unique<EventWatch>(ex, s, std::move(wake));
    if (!watch->open()) return nullptr;
    return watch;
}

}  // namespace qirv::vpn
