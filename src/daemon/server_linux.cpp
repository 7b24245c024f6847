#include "daemon/server.h"

#include "core/log.h"
#include "platform/files.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "vpn/asio_stream.h"

#include <asio/local/stream_protocol.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

namespace qirv::daemon {
namespace {

const log::Target kLog{LOG_TARGET};

using Protocol = asio::local::stream_protocol;

Error os_error(int code) { return err(platform::os_error_text(code)); }

Result<sockaddr_un> socket_address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos)
        return err("invalid socket path \"" + vpn::escape_for_log(path) + "\"");
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

// Whether a server answers on the path; a socket file that refuses
// connections is left behind by a daemon that ended without cleaning up.
enum class PathState { free, stale, live };

Result<PathState> probe(const std::string& path, const sockaddr_un& addr) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return PathState::free;
        return os_error(errno);
    }
    if (!S_ISSOCK(st.st_mode)) return err(path + " exists and is not a socket");
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return os_error(errno);
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    int e = errno;
    ::close(fd);
    if (rc == 0) return PathState::live;
    if (e == ECONNREFUSED) return PathState::stale;
    return os_error(e);
}

class SocketListener final : public PipeListener {
public:
    SocketListener(int fd, std::string path, dev_t dev, ino_t ino) : fd_(fd), path_(std::move(path)), dev_(dev), ino_(ino) {}
    ~SocketListener() override {
        if (acceptor_) {
            std::error_code ignored;
            acceptor_->close(ignored);
        } else {
            ::close(fd_);
        }
        // Only our own socket file goes: a later daemon may have replaced it.
        struct stat st {};
        if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
    }

    asio::awaitable<Result<AcceptedClient>> accept() override {
        if (!acceptor_) {
            auto ex = co_await asio::this_coro::executor;
            acceptor_.emplace(ex);
            std::error_code ec;
            acceptor_->assign(Protocol(), fd_, ec);
            if (ec) co_return err(vpn::detail::io_error_text(ec));
        }
        for (;;) {
            // accept4 ourselves rather than asio's accept: the client's
            // descriptor must be close-on-exec from the start, or every
            // program the engine starts would inherit it.
            const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) co_return client_of(fd);
            const int e = errno;
            if (e == EAGAIN || e == EWOULDBLOCK) {
                std::error_code ec;
                co_await acceptor_->async_wait(Protocol::acceptor::wait_read,
                                               asio::redirect_error(asio::use_awaitable, ec));
                if (ec) co_return err(vpn::detail::io_error_text(ec));
                continue;
            }
            const AcceptFailure kind = classify_accept_error(e);
            if (kind == AcceptFailure::fatal) co_return os_error(e);
            if (failures_.failure(std::chrono::steady_clock::now()))
                kLog.warn("qirvvpnd: accepting a client failed: {}; going on", platform::os_error_text(e));
            if (kind == AcceptFailure::shortage) co_await rt::sleep(ACCEPT_PAUSE);
        }
    }

private:
    AcceptedClient client_of(int fd) {
        AcceptedClient client;
        // Without a known account only the cap in all applies.
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred)
            client.account = static_cast<std::uint32_t>(cred.uid);
        Protocol::socket socket(acceptor_->get_executor());
        std::error_code ec;
        socket.assign(Protocol(), fd, ec);
        if (ec) ::close(fd);
        client.stream = std::make_unique<vpn::detail::AsioByteStream<Protocol::socket>>(std::move(socket));
        return client;
    }

    int fd_;
    std::string path_;
    dev_t dev_;
    ino_t ino_;
    std::optional<Protocol::acceptor> acceptor_;
    Burst failures_;
};

struct SignalState {
    explicit SignalState(asio::any_io_executor ex, rt::Sender<StopRequest> tx) : set(ex), tx(std::move(tx)) {}
    asio::signal_set set;
    rt::Sender<StopRequest> tx;
    int seen = 0;
};

asio::awaitable<void> watch_signals(std::shared_ptr<SignalState> st) {
    for (;;) {
        std::error_code ec;
        int sig = co_await st->set.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        if (st->seen++ == 0) {
            (void)st->tx.try_send(StopRequest{});
        } else {
            kLog.warn("qirvvpnd: {} during shutdown; the tunnel is taken down first",
                      sig == SIGTERM ? "SIGTERM" : sig == SIGHUP ? "SIGHUP" : "SIGINT");
        }
    }
}

class SignalStop final : public ConsoleStop {
public:
    explicit SignalStop(std::shared_ptr<SignalState> st) : st_(std::move(st)) {}
    ~SignalStop() override {
        std::error_code ignored;
        st_->set.cancel(ignored);
    }

private:
    std::shared_ptr<SignalState> st_;
};

}  // namespace

Result<std::unique_ptr<PipeListener>> claim_pipe(const std::string& name, ServerMode mode) {
    if (mode == ServerMode::console)
        kLog.info("qirvvpnd listening on {} (console mode)", name);
    else
        kLog.info("qirvvpnd service listening on {}", name);

    // A client that goes away mid-answer must give a write error, not end
    // the daemon.
    std::signal(SIGPIPE, SIG_IGN);

    QIRV_TRY(sockaddr_un addr, socket_address(name));
    QIRV_TRY(PathState state, probe(name, addr));
    if (state == PathState::live) return err("another daemon already serves " + name);
    if (state == PathState::stale && ::unlink(name.c_str()) != 0 && errno != ENOENT) return os_error(errno);

    // Non-blocking: the accept loop calls accept4 itself and waits on the
    // runtime when nobody is waiting to be let in.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return os_error(errno);
    // A daemon that won the race in between makes bind fail: its socket stays.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        int e = errno;
        ::close(fd);
        return os_error(e);
    }
    struct stat st {};
    // Every local user may connect; who serves is checked by the clients.
    if (::chmod(name.c_str(), 0666) != 0 || ::lstat(name.c_str(), &st) != 0) {
        int e = errno;
        ::close(fd);
        ::unlink(name.c_str());
        return os_error(e);
    }
    return std::unique_ptr<PipeListener>(std::make_unique<SocketListener>(fd, name, st.st_dev, st.st_ino));
}

AcceptFailure classify_accept_error(int code) {
    switch (code) {
    case ECONNABORTED:  // the client left before it was taken
    case EINTR:
    case EPROTO:
    case EPERM:  // refused by a security module, for this client only
        return AcceptFailure::client_gone;
    case EMFILE:  // out of descriptors, this process or the system
    case ENFILE:
    case ENOMEM:  // out of memory for the socket, for a moment
    case ENOBUFS:
        return AcceptFailure::shortage;
    default: return AcceptFailure::fatal;
    }
}

void return_large_frees_to_the_system() { (void)::mallopt(M_MMAP_THRESHOLD, 128 * 1024); }

std::uint64_t raise_descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(lim.rlim_cur);
}

Result<std::unique_ptr<ConsoleStop>> install_console_stop(asio::any_io_executor ex, rt::Sender<StopRequest> tx) {
    auto st = std::make_shared<SignalState>(ex, std::move(tx));
    std::error_code ec;
    st->set.add(SIGINT, ec);
    if (!ec) st->set.add(SIGTERM, ec);
    // A closed terminal must not end the daemon before its tear-down either.
    if (!ec) st->set.add(SIGHUP, ec);
    if (ec) return err(vpn::detail::io_error_text(ec));
    rt::spawn(ex, watch_signals(st));
    return std::unique_ptr<ConsoleStop>(std::make_unique<SignalStop>(st));
}

}  // namespace qirv::daemon
