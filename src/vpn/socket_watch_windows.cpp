#include "vpn/socket_watch.h"

#include <asio/error.hpp>
#include <asio/windows/object_handle.hpp>

#include <atomic>
#include <cstddef>
#include <system_error>
#include <utility>
#include <vector>

// Where writev is missing, c-ares declares the vector it hands its send
// call only in its own sources: a base and a length, as POSIX's.
struct iovec {
    void* iov_base;
    std::size_t iov_len;
};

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

namespace {

LookupTraffic& traffic_of(void* data) { return *static_cast<LookupTraffic*>(data); }

ares_socket_t open_socket(int family, int type, int protocol, void* data) {
    const SOCKET s = ::socket(family, type, protocol);
    if (s == INVALID_SOCKET) return ARES_SOCKET_BAD;
    u_long non_blocking = 1;
    // Not inherited by the programs we start. The lockdown admits our
    // program's own lookups by its path: no mark.
    if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0 ||
        !::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0)) {
        ::closesocket(s);
        return ARES_SOCKET_BAD;
    }
    traffic_of(data).opened(s, type);
    return s;
}

int close_socket(ares_socket_t s, void* data) {
    traffic_of(data).closing(s);
    return ::closesocket(s);
}

int connect_socket(ares_socket_t s, const sockaddr* to, ares_socklen_t size, void*) { return ::connect(s, to, size); }

ares_ssize_t receive(ares_socket_t s, void* buffer, std::size_t size, int flags, sockaddr* from,
                     ares_socklen_t* from_size, void* data) {
    const int n = ::recvfrom(s, static_cast<char*>(buffer), static_cast<int>(size), flags, from, from_size);
    if (n > 0) traffic_of(data).received(s, static_cast<const unsigned char*>(buffer), static_cast<std::size_t>(n));
    return n;
}

ares_ssize_t send_vector(ares_socket_t s, const iovec* parts, int count, void* data) {
    std::vector<WSABUF> buffers(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        traffic_of(data).sent(s, static_cast<const unsigned char*>(parts[i].iov_base), parts[i].iov_len);
        buffers[static_cast<std::size_t>(i)] = WSABUF{static_cast<ULONG>(parts[i].iov_len),
                                                     static_cast<char*>(parts[i].iov_base)};
    }
    DWORD sent = 0;
    if (::WSASend(s, buffers.data(), static_cast<DWORD>(count), &sent, 0, nullptr, nullptr) != 0) return -1;
    return static_cast<ares_ssize_t>(sent);
}

constexpr ares_socket_functions CALLS{open_socket, close_socket, connect_socket, receive, send_vector};

}  // namespace

const ares_socket_functions& lookup_socket_calls() { return CALLS; }

std::unique_ptr<SocketWatch> SocketWatch::start(const asio::any_io_executor& ex, ares_socket_t s,
                                                std::function<void()> wake) {
    auto watch = std::make_unique<EventWatch>(ex, s, std::move(wake));
    if (!watch->open()) return nullptr;
    return watch;
}

}  // namespace qirv::vpn
