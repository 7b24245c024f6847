#include "vpn/asio_stream.h"
#include "vpn/daemon.h"

#include "platform/utf16.h"
#include "platform/win32.h"

#include <asio/this_coro.hpp>
#include <asio/windows/stream_handle.hpp>

#include <aclapi.h>
#include <windows.h>

#include <string>
#include <vector>

namespace qirv::vpn {

namespace detail {
bool is_peer_gone(const std::error_code& ec) {
    return ec.category() == asio::error::get_system_category() && ec.value() == ERROR_BROKEN_PIPE;
}
}  // namespace detail

namespace {

using platform::last_os_error;
using platform::UniqueHandle;

struct WellKnownSid {
    explicit WellKnownSid(WELL_KNOWN_SID_TYPE type) {
        DWORD size = sizeof bytes;
        ok = ::CreateWellKnownSid(type, nullptr, bytes, &size) != 0;
    }
    PSID get() { return bytes; }
    BYTE bytes[SECURITY_MAX_SID_SIZE];
    bool ok = false;
};

// Whether the token is LocalSystem's or holds the Administrators group
// enabled (a filtered administrator token, which has it for denial only, does
// not count).
Result<bool> token_is_privileged(HANDLE token) {
    WellKnownSid system(WinLocalSystemSid);
    WellKnownSid admins(WinBuiltinAdministratorsSid);
    if (!system.ok || !admins.ok) return last_os_error();

    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size ? size : 1);
    if (!::GetTokenInformation(token, TokenUser, user.data(), size, &size)) return last_os_error();
    if (::EqualSid(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, system.get())) return true;

    UniqueHandle<HANDLE> impersonation;
    if (!::DuplicateToken(token, SecurityIdentification, impersonation.out())) return last_os_error();
    BOOL member = FALSE;
    if (!::CheckTokenMembership(impersonation.get(), admins.get(), &member)) return last_os_error();
    return member != FALSE;
}

// The pipe's server process by its token.
Result<bool> server_process_is_privileged(HANDLE pipe, ULONG& pid) {
    if (!::GetNamedPipeServerProcessId(pipe, &pid)) return last_os_error();
    UniqueHandle<HANDLE> process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return last_os_error();
    UniqueHandle<HANDLE> token;
    if (!::OpenProcessToken(process.get(), TOKEN_QUERY | TOKEN_DUPLICATE, token.out())) return last_os_error();
    return token_is_privileged(token.get());
}

// The owner of the pipe instance: a process without administrator rights
// cannot make LocalSystem or the Administrators group the owner of what it
// creates.
Result<bool> pipe_owner_is_privileged(HANDLE pipe) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc = ::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                 nullptr, &sd);
    if (rc != ERROR_SUCCESS) return err(platform::os_error_text(static_cast<int>(rc)));
    WellKnownSid system(WinLocalSystemSid);
    WellKnownSid admins(WinBuiltinAdministratorsSid);
    bool privileged = owner && ((system.ok && ::EqualSid(owner, system.get())) || (admins.ok && ::EqualSid(owner, admins.get())));
    ::LocalFree(sd);
    return privileged;
}

// Nothing is sent to a pipe served by a process without administrator rights.
// A standard user may not be allowed to open the token of a LocalSystem
// service; the owner of the pipe instance then decides.
Result<void> check_pipe_server(HANDLE pipe, const std::string& name) {
    ULONG pid = 0;
    auto by_process = server_process_is_privileged(pipe, pid);
    if (by_process && *by_process) return ok();
    if (by_process)
        return err("the server of " + name + " (process " + std::to_string(pid) +
                   ") runs neither as LocalSystem nor as an administrator; nothing was sent to it");
    auto by_owner = pipe_owner_is_privileged(pipe);
    if (!by_owner)
        return err("cannot tell who serves " + name + ": " + by_process.error().message + "; " +
                   by_owner.error().message);
    if (!*by_owner)
        return err("the server of " + name +
                   " is owned neither by LocalSystem nor by the Administrators group; nothing was sent to it");
    return ok();
}

class PipeConnector final : public DaemonConnector {
public:
    asio::awaitable<Result<std::unique_ptr<ByteStream>>> open(std::string name) override {
        auto ex = co_await asio::this_coro::executor;
        const std::wstring wide = platform::to_utf16(name);
        // No waiting for a free instance; the daemon may identify the caller
        // but not act as it.
        UniqueHandle<HANDLE> pipe(::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                                FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                                nullptr));
        if (!pipe) co_return last_os_error();
        if (auto checked = check_pipe_server(pipe.get(), name); !checked) co_return std::move(checked).error();
        asio::windows::stream_handle stream(ex);
        std::error_code ec;
        stream.assign(pipe.get(), ec);
        if (ec) co_return err(detail::io_error_text(ec));
        pipe.release();
        co_return std::unique_ptr<ByteStream>(
            std::make_unique<detail::AsioByteStream<asio::windows::stream_handle>>(std::move(stream)));
    }
};

}  // namespace

std::shared_ptr<DaemonConnector> system_daemon_connector(DaemonPeer) { return std::make_shared<PipeConnector>(); }

}  // namespace qirv::vpn
