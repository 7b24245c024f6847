/*
 * Holds the platform-neutral parts of the tunnel device: a configuration check that stops at the
 * first fault, a waiting read built on try_read and wait_readable, and the driver library's path.
 */
#include "platform/tun.h"

#include <fmt/format.h>

namespace qirv::platform {

Result<void> check_tun_config(const TunConfig& config) {
    const auto& address = config.address.address;
    if (!address.is_v4()) return err(fmt::format("address {} is not IPv4", address.to_string()));
    if (!text::IpAddressWithLength::of(address, config.address.length))
        return err(fmt::format("prefix length {} is beyond IPv4's 32", config.address.length));
    if (config.mtu < MIN_TUN_MTU) return err(fmt::format("MTU {} is below {}", config.mtu, MIN_TUN_MTU));
    // A C string ends at the first NUL, so the system would see a shorter name.
    if (config.name.find('\0') != std::string::npos) return err("device name holds a NUL character");
    return ok();
}

asio::awaitable<Result<std::size_t>> TunDevice::read(std::span<std::uint8_t> buf) {
    for (;;) {
        auto r = try_read(buf);
        if (!r) co_return std::move(r).error();
        // A length of 0 is still a result; only nullopt leads to the wait.
        if (*r) co_return **r;
        co_await wait_readable();
    }
}

std::wstring wintun_dll_path(std::wstring_view module_path) {
    const auto slash = module_path.find_last_of(L"\\/");
    if (slash == std::wstring_view::npos) return {};
    // Keeps the separator: "C:\app\q.exe" gives "C:\app\" before the name is added.
    std::wstring path(module_path.substr(0, slash + 1));
    path += WINTUN_DLL_NAME;
    return path;
}

}  // namespace qirv::platform
