#include "platform/fd_linux.h"
#include "platform/files.h"
#include "platform/tun.h"


#include <fmt/format.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qirv::platform {
namespace {

std::string errno_text(std::string_view step, int code) { return fmt::format("{}: {}", step, os_error_text(code)); }

sockaddr_in ipv4_sockaddr(const text::IpAddress& ip) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr, ip.bytes.data(), 4);
    return sa;
}

// Address, netmask, MTU and flags go through an ordinary socket's interface
// ioctls, in the network namespace of the calling thread.
Result<void> configure(const char* name, const TunConfig& config) {
    Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return err(errno_text("socket", errno));

    auto request = [&] {
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
        return ifr;
    };

    ifreq ifr = request();
    auto addr = ipv4_sockaddr(config.address);
    std::memcpy(&ifr.ifr_addr, &addr, sizeof addr);
    if (::ioctl(sock.get(), SIOCSIFADDR, &ifr) < 0) return err(errno_text("set address", errno));

    ifr = request();
    auto mask = ipv4_sockaddr(config.netmask);
    std::memcpy(&ifr.ifr_netmask, &mask, sizeof mask);
    if (::ioctl(sock.get(), SIOCSIFNETMASK, &ifr) < 0) return err(errno_text("set netmask", errno));

    ifr = request();
    ifr.ifr_mtu = config.mtu;
    if (::ioctl(sock.get(), SIOCSIFMTU, &ifr) < 0) return err(errno_text("set MTU", errno));

    ifr = request();
    if (::ioctl(sock.get(), SIOCGIFFLAGS, &ifr) < 0) return err(errno_text("get flags", errno));
    const short flags = config.up ? short(ifr.ifr_flags | IFF_UP | IFF_RUNNING) : short(ifr.ifr_flags & ~IFF_UP);
    ifr.ifr_flags = flags;
    if (::ioctl(sock.get(), SIOCSIFFLAGS, &ifr) < 0) return err(errno_text("set flags", errno));
    return ok();
}

class LinuxTun final : public TunDevice {
public:
    LinuxTun(const asio::any_io_executor& ex, int fd, std::string name) : ex_(ex), fd_(fd), name_(std::move(name)) {}

    Result<std::string> name() const override { return name_; }

    asio::awaitable<void> wait_readable() override {
        return wait_on_duplicate(ex_, fd_.get(), asio::posix::descriptor_base::wait_read);
    }

    Result<std::optional<std::size_t>> try_read(std::span<std::uint8_t> buf) override {
        for (;;) {
            const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
            if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
            return err(os_error_text(errno));
        }
    }

    Result<std::size_t> write(std::span<const std::uint8_t> packet) override {
        for (;;) {
            const ssize_t n = ::write(fd_.get(), packet.data(), packet.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EINTR) continue;
            return err(os_error_text(errno));
        }
    }

private:
    asio::any_io_executor ex_;
    Fd fd_;  // closing it removes the device
    std::string name_;
};

}  // namespace

Result<std::shared_ptr<TunDevice>> create_tun_device(const asio::any_io_executor& ex, const TunConfig& config) {
    QIRV_TRY_VOID(check_tun_config(config));
    if (config.name.size() >= IFNAMSIZ)
        return err(fmt::format("device name '{}' is longer than {} bytes", config.name, IFNAMSIZ - 1));

    Fd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return err(errno_text("/dev/net/tun", errno));

    ifreq ifr{};
    // Plain IP packets, no packet-information header in front.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (!config.name.empty()) std::strncpy(ifr.ifr_name, config.name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd.get(), TUNSETIFF, &ifr) < 0) return err(errno_text("TUNSETIFF", errno));
    std::string name(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));

    QIRV_TRY_VOID(configure(name.c_str(), config));
    return std::shared_ptr<TunDevice>(std::make_shared<LinuxTun>(ex, fd.release(), std::move(name)));
}

}  // namespace qirv::platform
