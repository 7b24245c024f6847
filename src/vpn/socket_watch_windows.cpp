/*
 * Opens and uses lookup sockets on Windows, and watches them through an event object that Winsock
 * signals. want() selects the network events and arms a single wait for both directions; the
 * handler sets signalled_ and calls wake; take() then asks Winsock which events happened, which
 * also resets the event. The watch must go while the socket is still open, because its destructor
 * unties the two.
 */
#include "vpn/socket_watch.h"


#include <asio/error.hpp>
#include <asio/windows/object_handle.hpp>

#include <atomic>
#include <cstddef>
#include <system_error>
#include <utility>
#include <vector>

namespace qirv::vpn {
namespace {

// FD_CLOSE counts as readable so that the peer's close wakes the reader, who then reads the end of
// the stream.
constexpr long READ_EVENTS = FD_READ | FD_CLOSE;
// FD_CONNECT counts as writable: it reports the connect's outcome, failure included.
constexpr long WRITE_EVENTS = FD_WRITE | FD_CONNECT;

class EventWatch final : public SocketWatch {
public:
    EventWatch(const asio::any_io_executor& ex, SOCKET s, std::function<void()> wake)
        : socket_(s), event_(ex), wake_(std::move(wake)) {}
    // The socket is c-ares's: untied from the event, never closed here. The
    // event object goes with event_.
    ~EventWatch() override {
        // Runs before event_ is destroyed, so the socket is never left tied to a closed event.
        // When open() failed there is no tie to undo.
        if (event_.is_open()) (void)::WSAEventSelect(socket_, nullptr, 0);
    }

    bool open() {
        // A manual-reset event: it stays signalled until take() resets it. Once assign succeeds
        // event_ owns it; until then it must be closed by hand.
        WSAEVENT e = ::WSACreateEvent();
        if (e == WSA_INVALID_EVENT) return false;
        std::error_code ec;
        event_.assign(e, ec);
        if (!ec) return true;
        ::WSACloseEvent(e);
        return false;
    }

    bool want(Readiness wanted) override {
        // A selection replaces the one before it, so `wanted` must name both directions if both
        // are wanted: asking for write alone stops the watch for reads. Nothing wanted gives 0,
        // which ends the selection.
        const long events = (wanted.read ? READ_EVENTS : 0) | (wanted.write ? WRITE_EVENTS : 0);
        // Selecting again records at once what already holds: writable is
        // recorded only once otherwise, at the connect.
        if (events != selected_ || wanted.write) {
            if (::WSAEventSelect(socket_, event_.native_handle(), events) != 0) return false;
            selected_ = events;
        }
        // One wait serves both directions; if it is already pending, the new selection is enough.
        if (waiting_ || events == 0) return true;
        waiting_ = true;
        // Holds copies of the flag's pointer and of wake, not `this`, as it may run after the
        // watch is gone.
        event_.async_wait([signalled = signalled_, wake = wake_](const std::error_code& ec) {
            if (ec == asio::error::operation_aborted) return;
            *signalled = true;
            wake();
        });
        return true;
    }

    Readiness take() override {
        // Without a finished wait nothing is asked of Winsock, and waiting_ stays as it is.
        if (!signalled_->exchange(false)) return {};
        waiting_ = false;
        WSANETWORKEVENTS happened{};
        // Reads and clears the recorded events and resets the event in one call; otherwise the
        // next wait would end at once. If it fails, both directions are reported, so that c-ares
        // tries the socket and meets the error itself.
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

namespace system_socket {

ares_socket_t open(int family, int type, int protocol) {
    const SOCKET s = ::socket(family, type, protocol);
    if (s == INVALID_SOCKET) return ARES_SOCKET_BAD;
    // Unlike on Linux, both settings are made after the socket exists, and if either fails the
    // socket is closed rather than handed out half set up.
    u_long non_blocking = 1;
    // Not inherited by the programs we start. The lockdown admits our
    // program's own lookups by its path: no mark.
    if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0 ||
        !::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0)) {
        ::closesocket(s);
        return ARES_SOCKET_BAD;
    }
    return s;
}

int close(ares_socket_t s) { return ::closesocket(s); }

ares_ssize_t receive(ares_socket_t s, void* buffer, std::size_t size, int flags, sockaddr* from,
                     ares_socklen_t* from_size) {
    return ::recvfrom(s, static_cast<char*>(buffer), static_cast<int>(size), flags, from, from_size);
}

ares_ssize_t send(ares_socket_t s, const iovec* parts, int count) {
    // All parts go in one WSASend, so that on a datagram socket they form one message. Without an
    // overlapped structure the count in `sent` is final when the call returns.
    std::vector<WSABUF> buffers(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        buffers[static_cast<std::size_t>(i)] = WSABUF{static_cast<ULONG>(parts[i].iov_len),
                                                     static_cast<char*>(parts[i].iov_base)};
    DWORD sent = 0;
    if (::WSASend(s, buffers.data(), static_cast<DWORD>(count), &sent, 0, nullptr, nullptr) != 0) return -1;
    return static_cast<ares_ssize_t>(sent);
}

}  // namespace system_socket

std::unique_ptr<SocketWatch> SocketWatch::start(const asio::any_io_executor& ex, ares_socket_t s,
                                                std::function<void()> wake) {
    auto watch = std::make_unique<EventWatch>(ex, s, std::move(wake));
    // On failure the event is already closed and the socket is untouched, still c-ares's.
    if (!watch->open()) return nullptr;
    return watch;
}

}  // namespace qirv::vpn
