// TUN devices over the Wintun driver. wintun.dll is loaded at run time from
// the program's own folder only; its functions are declared here from
// Wintun's published API description (wintun.h documentation).

#include "platform/files.h"
#include "platform/tun.h"
#include "platform/win32.h"
#include "runtime/wait_queue.h"

#include <fmt/format.h>

// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace qirv::platform {
namespace {

// ---- the Wintun API ----

struct WintunAdapter;
// Both handle types stay incomplete: the program just passes the pointers back to the DLL, and two
// distinct types stop an adapter being handed over where a session is wanted.
struct WintunSession;
using WINTUN_ADAPTER_HANDLE = WintunAdapter*;
using WINTUN_SESSION_HANDLE = WintunSession*;

using WintunCreateAdapterFn = WINTUN_ADAPTER_HANDLE(WINAPI*)(LPCWSTR name, LPCWSTR tunnel_type,
                                                             const GUID* requested_guid);
using WintunCloseAdapterFn = void(WINAPI*)(WINTUN_ADAPTER_HANDLE adapter);
using WintunGetAdapterLUIDFn = void(WINAPI*)(WINTUN_ADAPTER_HANDLE adapter, NET_LUID* luid);
using WintunStartSessionFn = WINTUN_SESSION_HANDLE(WINAPI*)(WINTUN_ADAPTER_HANDLE adapter, DWORD capacity);
using WintunEndSessionFn = void(WINAPI*)(WINTUN_SESSION_HANDLE session);
using WintunGetReadWaitEventFn = HANDLE(WINAPI*)(WINTUN_SESSION_HANDLE session);
using WintunReceivePacketFn = BYTE*(WINAPI*)(WINTUN_SESSION_HANDLE session, DWORD* packet_size);
using WintunReleaseReceivePacketFn = void(WINAPI*)(WINTUN_SESSION_HANDLE session, const BYTE* packet);
using WintunAllocateSendPacketFn = BYTE*(WINAPI*)(WINTUN_SESSION_HANDLE session, DWORD packet_size);
using WintunSendPacketFn = void(WINAPI*)(WINTUN_SESSION_HANDLE session, const BYTE* packet);

// Ring capacity: a power of two between 128 KiB and 64 MiB.
constexpr DWORD RING_CAPACITY = 0x400000;
// The largest value a 16-bit length can hold, 65535; `write` refuses anything longer before it
// asks the ring for room.
constexpr DWORD MAX_IP_PACKET_SIZE = 0xFFFF;
constexpr const wchar_t* TUNNEL_TYPE = L"Qirv";

// Reads the calling thread's last error, so it must run right after the call that failed, before
// another system call can replace the code.
std::string last_error_text(std::string_view step) {
    return fmt::format("{}: {}", step, last_os_error().message);
}
// For calls that return their error code instead of setting the last error, as the IP Helper
// functions do.
std::string error_text(std::string_view step, DWORD code) {
    return fmt::format("{}: {}", step, os_error_text(static_cast<int>(code)));
}

// A plain copyable table. Copies share one load of the DLL without counting it, so a single holder
// may free `module`: `fail` while the device is being created, the device's destructor afterwards.
struct WintunApi {
    HMODULE module = nullptr;
    WintunCreateAdapterFn create_adapter = nullptr;
    WintunCloseAdapterFn close_adapter = nullptr;
    WintunGetAdapterLUIDFn get_adapter_luid = nullptr;
    WintunStartSessionFn start_session = nullptr;
    WintunEndSessionFn end_session = nullptr;
    WintunGetReadWaitEventFn get_read_wait_event = nullptr;
    WintunReceivePacketFn receive_packet = nullptr;
    WintunReleaseReceivePacketFn release_receive_packet = nullptr;
    WintunAllocateSendPacketFn allocate_send_packet = nullptr;
    WintunSendPacketFn send_packet = nullptr;
};

// `Fn` is deduced from the field passed in, so each looked-up address takes the signature declared
// for that field. False means the DLL has no export of that name.
template <class Fn>
bool bind(HMODULE module, const char* name, Fn& fn) {
    fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
    return fn != nullptr;
}

// Only the copy beside our own program: never the DLL search path, where a
// planted wintun.dll would run with the daemon's rights.
Result<WintunApi> load_wintun() {
    // A cut path is reported by a return value equal to the buffer size, so just a smaller `n` is
    // a whole path. With 260 characters of room, a result of 260 means try again with 520.
    std::vector<wchar_t> module_path(MAX_PATH);
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, module_path.data(), static_cast<DWORD>(module_path.size()));
        if (n == 0) return err(last_error_text("wintun.dll: program path"));
        if (n < module_path.size()) {
            module_path.resize(n);
            break;
        }
        module_path.resize(module_path.size() * 2);
    }
    const std::wstring path = wintun_dll_path(std::wstring_view(module_path.data(), module_path.size()));
    if (path.empty()) return err("wintun.dll: program path has no folder");

    WintunApi api;
    // The full path fixes which file is loaded; the flags limit the search for that DLL's own
    // dependencies to its folder and System32.
    api.module = ::LoadLibraryExW(path.c_str(), nullptr,
                                  LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!api.module) return err(last_error_text("wintun.dll"));
    // The chain stops at the first name not found, so the last error still belongs to that lookup
    // when the text is made.
    const bool all = bind(api.module, "WintunCreateAdapter", api.create_adapter) &&
                     bind(api.module, "WintunCloseAdapter", api.close_adapter) &&
                     bind(api.module, "WintunGetAdapterLUID", api.get_adapter_luid) &&
                     bind(api.module, "WintunStartSession", api.start_session) &&
                     bind(api.module, "WintunEndSession", api.end_session) &&
                     bind(api.module, "WintunGetReadWaitEvent", api.get_read_wait_event) &&
                     bind(api.module, "WintunReceivePacket", api.receive_packet) &&
                     bind(api.module, "WintunReleaseReceivePacket", api.release_receive_packet) &&
                     bind(api.module, "WintunAllocateSendPacket", api.allocate_send_packet) &&
                     bind(api.module, "WintunSendPacket", api.send_packet);
    if (!all) {
        // The text is made before FreeLibrary, which could overwrite the last error.
        auto e = last_error_text("wintun.dll: missing function");
        ::FreeLibrary(api.module);
        return err(std::move(e));
    }
    return api;
}

// Converts in two passes, one to measure and one to fill. The explicit length keeps a terminator
// out of the count, and empty text returns early because the conversion call rejects a length of
// zero.
Result<std::wstring> widen(std::string_view text) {
    if (text.empty()) return std::wstring();
    // MB_ERR_INVALID_CHARS makes malformed UTF-8 fail here; without it the bad bytes would be
    // replaced and the adapter would get another name than the one configured.
    const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                        nullptr, 0);
    if (n <= 0) return err("device name is not valid UTF-8");
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// The reverse of `widen`, but lenient: with no flags set, an unpaired surrogate becomes a
// replacement character, and a failed measurement gives an empty string.
std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                        nullptr);
    std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// Address and MTU through IP Helper, on the adapter's LUID.
Result<void> configure(const NET_LUID& luid, const TunConfig& config) {
    MIB_UNICASTIPADDRESS_ROW row;
    ::InitializeUnicastIpAddressEntry(&row);
    row.InterfaceLuid = luid;
    row.Address.Ipv4.sin_family = AF_INET;
    // The four bytes are copied as they stand, since `sin_addr` holds the address in network
    // order.
    std::memcpy(&row.Address.Ipv4.sin_addr, config.address.address.bytes.data(), 4);
    row.OnLinkPrefixLength = static_cast<UINT8>(config.address.length);
    // Marks the address as usable at once, with no wait for duplicate address detection.
    row.DadState = IpDadStatePreferred;
    DWORD e = ::CreateUnicastIpAddressEntry(&row);
    // An address that already exists is not treated as a failure, so setup goes on to the MTU.
    if (e != NO_ERROR && e != ERROR_OBJECT_ALREADY_EXISTS) return err(error_text("set address", e));

    MIB_IPINTERFACE_ROW iface;
    ::InitializeIpInterfaceEntry(&iface);
    iface.Family = AF_INET;
    iface.InterfaceLuid = luid;
    // The row is filled with the interface's current settings first, because the set call below
    // writes back the whole row and not the MTU alone.
    e = ::GetIpInterfaceEntry(&iface);
    if (e != NO_ERROR) return err(error_text("read interface", e));
    iface.NlMtu = config.mtu;
    // SetIpInterfaceEntry refuses an IPv4 row that carries a site prefix.
    iface.SitePrefixLength = 0;
    e = ::SetIpInterfaceEntry(&iface);
    if (e != NO_ERROR) return err(error_text("set MTU", e));
    return ok();
}

class WintunDevice final : public TunDevice {
public:
    WintunDevice(WintunApi api, WINTUN_ADAPTER_HANDLE adapter, WINTUN_SESSION_HANDLE session, HANDLE quit,
                 HANDLE rearm, std::string name)
        : api_(api), adapter_(adapter), session_(session), read_event_(api.get_read_wait_event(session)),
          quit_(quit), rearm_(rearm), name_(std::move(name)) {
        // Started in the body, when all the members are initialised: the thread uses the events,
        // the mutex and the wait queue straight away.
        watcher_ = std::thread([this] { watch(); });
    }

    ~WintunDevice() override {
        ::SetEvent(quit_);
        // The order matters from here. The watcher waits on an event the session owns, so it must
        // be gone before the session ends; the session ends before its adapter closes; and the DLL
        // goes last because the calls above run code inside it.
        watcher_.join();
        api_.end_session(session_);
        api_.close_adapter(adapter_);
        ::CloseHandle(quit_);
        ::CloseHandle(rearm_);
        ::FreeLibrary(api_.module);
    }

    Result<std::string> name() const override { return name_; }

    asio::awaitable<void> wait_readable() override {
        // `readable_` is a hint that the ring may hold packets, not a promise of one. It stays
        // true until `try_read` finds the ring empty, so callers should read until they get no
        // packet before they wait again.
        co_await waiters_.park(mu_, [this] { return readable_; });
    }

    // Three outcomes: a length, an empty optional when the ring has nothing now, or an error for
    // any other receive failure.
    Result<std::optional<std::size_t>> try_read(std::span<std::uint8_t> buf) override {
        DWORD size = 0;
        BYTE* packet = api_.receive_packet(session_, &size);
        if (!packet) {
            const DWORD e = ::GetLastError();
            if (e != ERROR_NO_MORE_ITEMS) return err(error_text("receive", e));
            bool was_readable = false;
            {
                std::lock_guard lock(mu_);
                // The exchange lets one reader per wake see true. If two readers find the ring
                // empty, the first signals `rearm_` and the second does not; a second signal could
                // stay pending and end the watcher's next drain wait too early.
                was_readable = std::exchange(readable_, false);
            }
            // Only the reader that found the ring empty after a wake sends the
            // watcher back to the event; looking again costs no system call.
            if (was_readable) ::SetEvent(rearm_);
            return std::optional<std::size_t>();
        }
        // A packet longer than `buf` is cut: 1500 bytes into a buffer of 1400 returns 1400, and
        // the rest is lost with the release below.
        const std::size_t n = std::min<std::size_t>(size, buf.size());
        std::memcpy(buf.data(), packet, n);
        // `packet` points into the ring, so it is given back after the copy and must not be
        // touched again.
        api_.release_receive_packet(session_, packet);
        return std::optional<std::size_t>(n);
    }

    Result<std::size_t> write(std::span<const std::uint8_t> packet) override {
        if (packet.size() > MAX_IP_PACKET_SIZE) return err(fmt::format("packet of {} bytes", packet.size()));
        // Reserves room inside the send ring; the packet is built in place and goes out when
        // `send_packet` is called. Null means no room was given, for instance because the ring is
        // full.
        BYTE* slot = api_.allocate_send_packet(session_, static_cast<DWORD>(packet.size()));
        if (!slot) return err(last_error_text("send"));
        std::memcpy(slot, packet.data(), packet.size());
        api_.send_packet(session_, slot);
        return packet.size();
    }

private:
    // Turns the session's read-wait event into wake-ups of wait_readable.
    // After a wake it waits for the reader to find the ring empty (rearm)
    // before it watches the event again.
    void watch() {
        for (;;) {
            HANDLE ready[2] = {quit_, read_event_};
            // When both handles are signalled the lower index is reported, so quitting wins over
            // more packets. A failed wait leaves the loop as well.
            if (::WaitForMultipleObjects(2, ready, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) break;
            set_readable();
            HANDLE drained[2] = {quit_, rearm_};
            if (::WaitForMultipleObjects(2, drained, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) break;
        }
        // Never leave a reader parked: its next try_read reports the state.
        set_readable();
    }

    void set_readable() {
        // Declared before the lock so that it is destroyed after the mutex is released; the flag
        // is set before the wake, under the same lock.
        rt::detail::Wakeups woken;
        std::lock_guard lock(mu_);
        readable_ = true;
        waiters_.wake_all(woken);
    }

    WintunApi api_;
    WINTUN_ADAPTER_HANDLE adapter_;
    WINTUN_SESSION_HANDLE session_;
    HANDLE read_event_;  // owned by the session
    HANDLE quit_;
    HANDLE rearm_;
    std::string name_;
    std::mutex mu_;
    // Guarded by `mu_`. Set by the watcher, cleared by `try_read`.
    bool readable_ = false;
    rt::detail::WaitQueue waiters_;
    std::thread watcher_;
};

}  // namespace

Result<std::shared_ptr<TunDevice>> create_tun_device(const asio::any_io_executor&, const TunConfig& config) {
    QIRV_TRY_VOID(check_tun_config(config));
    if (!config.up) return err("a Wintun adapter is up while its session runs; it cannot be created down");
    QIRV_TRY(const auto wide_name, widen(config.name.empty() ? DEFAULT_TUN_NAME : config.name));

    QIRV_TRY(auto api, load_wintun());
    // Undoes what exists so far and makes the error. The text is an argument, so the last error is
    // read before closing the adapter or freeing the DLL can change it. `adapter` stays null until
    // one has been created.
    auto fail = [&](std::string text, WINTUN_ADAPTER_HANDLE adapter = nullptr) -> Error {
        if (adapter) api.close_adapter(adapter);
        ::FreeLibrary(api.module);
        return err(std::move(text));
    };

    WINTUN_ADAPTER_HANDLE adapter = api.create_adapter(wide_name.c_str(), TUNNEL_TYPE, nullptr);
    if (!adapter) return fail(last_error_text("create adapter"));

    NET_LUID luid{};
    api.get_adapter_luid(adapter, &luid);
    if (auto r = configure(luid, config); !r) return fail(r.error().message, adapter);

    // The device reports the alias Windows holds for the adapter, read back through the LUID, and
    // not the name that was asked for.
    wchar_t alias[IF_MAX_STRING_SIZE + 1] = {};
    if (DWORD e = ::ConvertInterfaceLuidToAlias(&luid, alias, IF_MAX_STRING_SIZE + 1); e != NO_ERROR)
        return fail(error_text("adapter alias", e), adapter);

    WINTUN_SESSION_HANDLE session = api.start_session(adapter, RING_CAPACITY);
    if (!session) return fail(last_error_text("start session"), adapter);
    // Manual reset: once set, quit stays signalled, so it ends the watcher in whichever of its two
    // waits it is or comes to next.
    HANDLE quit = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Auto reset: one signal lets the watcher through one drain wait and is used up by it.
    HANDLE rearm = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!quit || !rearm) {
        auto text = last_error_text("event");
        if (quit) ::CloseHandle(quit);
        if (rearm) ::CloseHandle(rearm);
        // The session must end before `fail` closes the adapter it runs on.
        api.end_session(session);
        return fail(std::move(text), adapter);
    }
    // From here the device owns the session, adapter, events and DLL, and its destructor releases
    // them.
    return std::shared_ptr<TunDevice>(
        std::make_shared<WintunDevice>(api, adapter, session, quit, rearm, narrow(alias)));
}

}  // namespace qirv::platform
