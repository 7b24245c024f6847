#pragma once
// A TUN device: a virtual network adapter that hands the system's IP packets
// to this process and takes packets back from it. Linux: /dev/net/tun.
// Windows: the Wintun driver, whose wintun.dll is loaded from the program's
// own folder only.
//
//     auto dev = platform::create_tun_device(ex, {.address = a, .mtu = 1420});
//     co_await (*dev)->wait_readable();
//     auto n = (*dev)->try_read(buf);
//
// The device is configured by the facility itself (address and length, MTU, up)
// and closed when the last holder releases it. Reading is split into a
// readiness wait and a read without waiting, so that a wait that loses a race
// against other events (a select branch) takes no packet with it.

#include "core/result.h"
#include "text/ip_prefix.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qirv::platform {

// The adapter name the facility uses when none is asked for (Windows; on
// Linux the kernel picks the next free "tunN").
inline constexpr std::string_view DEFAULT_TUN_NAME = "wintun";
// The Wintun library's file name, loaded from the program's folder.
inline constexpr std::wstring_view WINTUN_DLL_NAME = L"wintun.dll";

struct TunConfig {
    // IPv4, with the length of the device's network: /32 when it is alone.
    text::IpAddressWithLength address{text::IpAddress{}, 32};
    std::uint16_t mtu = 1420;
    bool up = true;
    std::string name;  // empty: the default name
};

// The smallest MTU an IPv4 link may have (RFC 791: 576 bytes).
inline constexpr std::uint16_t MIN_TUN_MTU = 576;

// Checks what both platforms need: an IPv4 address with a length of at
// most 32, an MTU of at least 576 and a name without NUL characters.
Result<void> check_tun_config(const TunConfig& config);

class TunDevice {
public:
    virtual ~TunDevice() = default;

    // The name the system knows the adapter by (Windows: its alias).
    virtual Result<std::string> name() const = 0;

    // Completes when a packet can be read (or the device has failed, which
    // the next try_read reports); it may also end early, cancelled or
    // spuriously, so callers look with try_read. It takes nothing from the
    // device.
    virtual asio::awaitable<void> wait_readable() = 0;

    // One packet without waiting: its length (a packet longer than `buf` is
    // cut to fit), or nullopt when none is queued.
    virtual Result<std::optional<std::size_t>> try_read(std::span<std::uint8_t> buf) = 0;
    // Whether packets of the last read are still held, so that try_read
    // returns the next one without asking the system.
    virtual bool read_pending() const { return false; }

    // Hands one packet to the system without waiting; the bytes taken. The
    // drivers drop packets rather than block when their queue is full. A
    // device may hold written packets back to hand them over together; it
    // does so until flush(), and a failure may then surface there.
    virtual Result<std::size_t> write(std::span<const std::uint8_t> packet) = 0;
    // The same for a packet this process built itself, whose checksums are
    // right by construction: a device that checks what it joins may skip it.
    virtual Result<std::size_t> write_own(std::span<const std::uint8_t> packet) { return write(packet); }
    // Hands over what write() held back.
    virtual Result<void> flush() { return ok(); }
    // From now on what flush() hands over reaches the system on a thread of
    // the device's own, in order, so that the system's work on it (for TCP,
    // the receiving side's) runs beside the caller's. A failure there
    // surfaces at a later flush. A device without such a thread ignores it.
    virtual void write_on_own_thread() {}
    // A descriptor that poll() can watch for readability, for a loop that
    // waits on a thread of its own instead of the runtime; -1 where there is
    // none (Windows).
    virtual int poll_descriptor() const { return -1; }

    // Waits for a packet and reads it.
    asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf);
};

// Creates, configures and brings up a device registered with `ex`'s
// execution context. Errors carry the OS's text ("Operation not permitted
// (os error 1)", "wintun.dll: ...").
Result<std::shared_ptr<TunDevice>> create_tun_device(const asio::any_io_executor& ex, const TunConfig& config);

// Linux: whether the named interface reports up and running now (false
// when there is no such interface).
bool interface_is_up(std::string_view name);

// Windows: the full path of wintun.dll beside the program whose full path is
// `module_path` (either separator). Empty when the path has no folder.
std::wstring wintun_dll_path(std::wstring_view module_path);

}  // namespace qirv::platform
