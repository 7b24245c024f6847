#include "daemon/server.h"
#include "daemon/server_windows.h"

#include "core/log.h"
#include "platform/files.h"
#include "runtime/task.h"
#include "vpn/asio_stream.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/this_coro.hpp>
#include <asio/windows/overlapped_ptr.hpp>
#include <asio/windows/stream_handle.hpp>

#include <sddl.h>
#include <windows.h>

#include <atomic>
#include <mutex>

namespace qirv::daemon {
namespace {

const log::Target kLog{LOG_TARGET};

Error last_error() { return err(platform::os_error_text(static_cast<int>(::GetLastError()))); }

std::wstring widen(std::string_view s) {
    int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

Result<HANDLE> create_instance(const std::wstring& name, SECURITY_ATTRIBUTES* sa, bool first) {
    const PipeInstanceArgs a = pipe_instance_args(first);
    HANDLE h = ::CreateNamedPipeW(name.c_str(), a.open_mode, a.pipe_mode, a.max_instances, a.out_buffer,
                                  a.in_buffer, a.default_timeout, sa);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    return h;
}

using PipeHandle = asio::windows::stream_handle;

// ConnectNamedPipe on the runtime's completion port, cancellable.
asio::awaitable<std::error_code> wait_for_client(PipeHandle& pipe) {
    auto init = [&pipe](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto done = [handler = std::move(handler), slot](std::error_code ec, std::size_t) mutable {
            if (slot.is_connected()) slot.clear();
            std::move(handler)(ec);
        };
        asio::windows::overlapped_ptr ov(pipe.get_executor(), std::move(done));
        if (slot.is_connected()) {
            HANDLE native = pipe.native_handle();
            OVERLAPPED* o = ov.get();
            slot.assign([native, o](asio::cancellation_type) { ::CancelIoEx(native, o); });
        }
        BOOL connected = ::ConnectNamedPipe(pipe.native_handle(), ov.get());
        DWORD e = connected ? ERROR_SUCCESS : ::GetLastError();
        if (connected || e == ERROR_IO_PENDING) {
            ov.release();  // the completion port reports the outcome
        } else if (e == ERROR_PIPE_CONNECTED) {
            ov.complete(std::error_code(), 0);  // a client came between creation and wait
        } else {
            ov.complete(std::error_code(static_cast<int>(e), asio::error::get_system_category()), 0);
        }
    };
    std::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await asio::async_initiate<decltype(token), void(std::error_code)>(std::move(init), token);
    co_return ec;
}

class NamedPipeListener final : public PipeListener {
public:
    NamedPipeListener(std::wstring name, SECURITY_ATTRIBUTES* sa, HANDLE first)
        : name_(std::move(name)), sa_(sa), waiting_raw_(first) {}
    ~NamedPipeListener() override {
        if (waiting_) {
            std::error_code ignored;
            waiting_->close(ignored);
        } else if (waiting_raw_) {
            ::CloseHandle(waiting_raw_);
        }
    }

    asio::awaitable<Result<std::unique_ptr<vpn::ByteStream>>> accept() override {
        if (!waiting_) {
            auto ex = co_await asio::this_coro::executor;
            waiting_.emplace(ex);
            std::error_code ec;
            waiting_->assign(std::exchange(waiting_raw_, nullptr), ec);
            if (ec) co_return err(vpn::detail::io_error_text(ec));
        }
        std::error_code ec = co_await wait_for_client(*waiting_);
        if (ec) {
            std::error_code ignored;
            waiting_->close(ignored);
            co_return err(vpn::detail::io_error_text(ec));
        }
        PipeHandle connected = std::move(*waiting_);
        waiting_.reset();
        // The next instance waits before the connected client is served.
        auto next = create_instance(name_, sa_, false);
        if (!next) {
            std::error_code ignored;
            connected.close(ignored);
            co_return std::move(next).error();
        }
        waiting_raw_ = *next;
        co_return std::unique_ptr<vpn::ByteStream>(
            std::make_unique<vpn::detail::AsioByteStream<PipeHandle>>(std::move(connected)));
    }

private:
    std::wstring name_;
    SECURITY_ATTRIBUTES* sa_;
    HANDLE waiting_raw_ = nullptr;  // created, not yet on the runtime
    std::optional<PipeHandle> waiting_;
};

// ---- console stop

std::mutex g_stop_mu;
std::optional<rt::Sender<StopRequest>> g_stop_tx;
std::atomic<int> g_stop_seen{0};

BOOL WINAPI on_console_control(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
    if (g_stop_seen++ == 0) {
        std::lock_guard lock(g_stop_mu);
        if (g_stop_tx) (void)g_stop_tx->try_send(StopRequest{});
    } else {
        kLog.warn("qirvvpnd: Ctrl-C during shutdown; the tunnel is taken down first");
    }
    return TRUE;  // handled: the process is not ended
}

class CtrlHandlerStop final : public ConsoleStop {
public:
    ~CtrlHandlerStop() override {
        ::SetConsoleCtrlHandler(on_console_control, FALSE);
        std::lock_guard lock(g_stop_mu);
        g_stop_tx.reset();
    }
};

}  // namespace

PipeInstanceArgs pipe_instance_args(bool first) {
    PipeInstanceArgs a;
    a.open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    a.pipe_mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    a.max_instances = PIPE_UNLIMITED_INSTANCES;
    a.out_buffer = 65536;
    a.in_buffer = 65536;
    a.default_timeout = 0;
    return a;
}

Result<SECURITY_ATTRIBUTES*> pipe_security_attributes() {
    // Made once and kept for the life of the process: every instance uses it.
    static SECURITY_ATTRIBUTES sa{};
    static PSECURITY_DESCRIPTOR sd = nullptr;
    static std::mutex mu;
    std::lock_guard lock(mu);
    if (!sd) {
        const std::wstring sddl = widen(PIPE_SDDL);
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
            sd = nullptr;
            return last_error();
        }
        sa.nLength = sizeof sa;
        sa.lpSecurityDescriptor = sd;
        sa.bInheritHandle = FALSE;
    }
    return &sa;
}

Result<std::unique_ptr<PipeListener>> claim_pipe(const std::string& name, ServerMode mode) {
    QIRV_TRY(SECURITY_ATTRIBUTES * sa, pipe_security_attributes());
    if (mode == ServerMode::console)
        kLog.info("qirvvpnd listening on {} (console mode)", name);
    else
        kLog.info("qirvvpnd service listening on {}", name);
    std::wstring wide = widen(name);
    // The first-instance flag makes a name that is already served fail here.
    QIRV_TRY(HANDLE first, create_instance(wide, sa, true));
    return std::unique_ptr<PipeListener>(std::make_unique<NamedPipeListener>(std::move(wide), sa, first));
}

Result<std::unique_ptr<ConsoleStop>> install_console_stop(asio::any_io_executor, rt::Sender<StopRequest> tx) {
    {
        std::lock_guard lock(g_stop_mu);
        g_stop_tx.emplace(std::move(tx));
        g_stop_seen = 0;
    }
    if (!::SetConsoleCtrlHandler(on_console_control, TRUE)) {
        Error e = last_error();
        std::lock_guard lock(g_stop_mu);
        g_stop_tx.reset();
        return e;
    }
    return std::unique_ptr<ConsoleStop>(std::make_unique<CtrlHandlerStop>());
}

}  // namespace qirv::daemon
