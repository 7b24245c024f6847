#include "daemon/server.h"
#include "daemon/server_windows.h"

#include "core/log.h"
#include "platform/files.h"
#include "platform/utf16.h"
#include "platform/win32.h"
#include "runtime/task.h"
#include "runtime/time.h"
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
#include <variant>

namespace qirv::daemon {
namespace {

const log::Target kLog{LOG_TARGET};

// The instance, or the Win32 error code of the failure.
std::variant<HANDLE, DWORD> create_instance_or_code(const std::wstring& name, SECURITY_ATTRIBUTES* sa, bool first) {
    const PipeInstanceArgs a = pipe_instance_args(first);
    HANDLE h = ::CreateNamedPipeW(name.c_str(), a.open_mode, a.pipe_mode, a.max_instances, a.out_buffer,
                                  a.in_buffer, a.default_timeout, sa);
    if (h == INVALID_HANDLE_VALUE) return ::GetLastError();
    return h;
}

Result<HANDLE> create_instance(const std::wstring& name, SECURITY_ATTRIBUTES* sa, bool first) {
    auto r = create_instance_or_code(name, sa, first);
    if (r.index() == 1) return err(platform::os_error_text(static_cast<int>(std::get<1>(r))));
    return std::get<0>(r);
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
        }
    }

    asio::awaitable<Result<AcceptedClient>> accept() override {
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
            if (!waiting_ && !waiting_raw_) {
                // The last attempt to create the next instance failed for a
                // moment; it is made again here.
                auto next = create_instance_or_code(name_, sa_, false);
                if (next.index() == 1) {
                    const int code = static_cast<int>(std::get<1>(next));
                    if (classify_accept_error(code) == AcceptFailure::fatal)
                        co_return err(platform::os_error_text(code));
                    co_await pass(code);
                    continue;
                }
                waiting_raw_.reset(std::get<0>(next));
            }
            if (!waiting_) {
                waiting_.emplace(ex);
                std::error_code ec;
                waiting_->assign(waiting_raw_.release(), ec);
                if (ec) co_return err(vpn::detail::io_error_text(ec));
            }
            std::error_code ec = co_await wait_for_client(*waiting_);
            if (ec) {
                std::error_code ignored;
                waiting_->close(ignored);
                waiting_.reset();
                const int code = ec.value();
                if (classify_accept_error(code) == AcceptFailure::fatal) co_return err(vpn::detail::io_error_text(ec));
                co_await pass(code);
                continue;
            }
            PipeHandle connected = std::move(*waiting_);
            waiting_.reset();
            // The next instance waits before the connected client is served.
            auto next = create_instance_or_code(name_, sa_, false);
            if (next.index() == 1) {
                const int code = static_cast<int>(std::get<1>(next));
                if (classify_accept_error(code) == AcceptFailure::fatal) {
                    std::error_code ignored;
                    connected.close(ignored);
                    co_return err(platform::os_error_text(code));
                }
                // The client is served; the next accept makes the instance.
                if (failures_.failure(std::chrono::steady_clock::now()))
                    kLog.warn("qirvvpnd: creating the next pipe instance failed: {}; going on",
                              platform::os_error_text(code));
            } else {
                waiting_raw_.reset(std::get<0>(next));
            }
            AcceptedClient client;
            // One cap in all on Windows: the pipe's clients are not told
            // apart; without an account all their name lookups count as one
            // account's as well.
            client.stream = std::make_unique<vpn::detail::AsioByteStream<PipeHandle>>(std::move(connected));
            co_return client;
        }
    }

private:
    // Logs a failure that passes (once per burst) and, for a shortage,
    // waits a moment.
    asio::awaitable<void> pass(int code) {
        if (failures_.failure(std::chrono::steady_clock::now()))
            kLog.warn("qirvvpnd: accepting a client failed: {}; going on", platform::os_error_text(code));
        if (classify_accept_error(code) == AcceptFailure::shortage) co_await rt::sleep(ACCEPT_PAUSE);
    }

    std::wstring name_;
    SECURITY_ATTRIBUTES* sa_;
    platform::UniqueHandle<HANDLE> waiting_raw_;  // created, not yet on the runtime
    std::optional<PipeHandle> waiting_;
    Burst failures_;
};

// ---- console stop

std::mutex g_stop_mu;
std::optional<rt::Sender<StopRequest>> g_stop_tx;
std::atomic<int> g_stop_seen{0};

// Set once the tear-down has finished (the stop object is gone).
HANDLE teardown_done() {
    static HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return done;
}

BOOL WINAPI on_console_control(DWORD type) {
    const bool closing = type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && !closing) return FALSE;
    if (g_stop_seen++ == 0) {
        std::lock_guard lock(g_stop_mu);
        if (g_stop_tx) (void)g_stop_tx->try_send(StopRequest{});
    } else if (!closing) {
        kLog.warn("qirvvpnd: Ctrl-C during shutdown; the tunnel is taken down first");
    }
    // The process ends as soon as this returns from a close, log-off or
    // shutdown: hold it until the tear-down is done (Windows allows a few
    // seconds).
    if (closing) ::WaitForSingleObject(teardown_done(), 20000);
    return TRUE;  // handled: the process is not ended
}

class CtrlHandlerStop final : public ConsoleStop {
public:
    ~CtrlHandlerStop() override {
        {
            std::lock_guard lock(g_stop_mu);
            g_stop_tx.reset();
        }
        ::SetEvent(teardown_done());
        ::SetConsoleCtrlHandler(on_console_control, FALSE);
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
        const std::wstring sddl = platform::to_utf16(PIPE_SDDL);
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
            sd = nullptr;
            return platform::last_os_error();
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
    std::wstring wide = platform::to_utf16(name);
    // The first-instance flag makes a name that is already served fail here.
    QIRV_TRY(HANDLE first, create_instance(wide, sa, true));
    return std::unique_ptr<PipeListener>(std::make_unique<NamedPipeListener>(std::move(wide), sa, first));
}

AcceptFailure classify_accept_error(int code) {
    switch (code) {
    case ERROR_NO_DATA:            // the client closed before it was taken
    case ERROR_BROKEN_PIPE:
    case ERROR_PIPE_NOT_CONNECTED:
        return AcceptFailure::client_gone;
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_NONPAGED_SYSTEM_RESOURCES:
    case ERROR_PAGED_SYSTEM_RESOURCES:
    case ERROR_WORKING_SET_QUOTA:
    case ERROR_PAGEFILE_QUOTA:
    case ERROR_COMMITMENT_LIMIT:
    case ERROR_PIPE_BUSY:  // every instance the system allows is in use
        return AcceptFailure::shortage;
    default: return AcceptFailure::fatal;
    }
}

void return_large_frees_to_the_system() {}

std::uint64_t raise_descriptor_limit() {
    // Handles are limited only by memory; the caps apply in full.
    return UINT64_MAX;
}

Result<std::unique_ptr<ConsoleStop>> install_console_stop(asio::any_io_executor, rt::Sender<StopRequest> tx) {
    {
        std::lock_guard lock(g_stop_mu);
        g_stop_tx.emplace(std::move(tx));
        g_stop_seen = 0;
    }
    ::ResetEvent(teardown_done());
    if (!::SetConsoleCtrlHandler(on_console_control, TRUE)) {
        Error e = platform::last_os_error();
        std::lock_guard lock(g_stop_mu);
        g_stop_tx.reset();
        return e;
    }
    return std::unique_ptr<ConsoleStop>(std::make_unique<CtrlHandlerStop>());
}

}  // namespace qirv::daemon
