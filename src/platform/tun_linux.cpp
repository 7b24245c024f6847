#include "platform/fd_linux.h"
#include "platform/files.h"
#include "platform/tun.h"
#include "platform/tun_offload.h"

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
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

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
// ioctls, in the network namespace of the calling thread; the kernel takes
// the length as a netmask.
Result<void> configure(const char* name, const TunConfig& config) {
    Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return err(errno_text("socket", errno));

    auto request = [&] {
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
        return ifr;
    };

    ifreq ifr = request();
    auto addr = ipv4_sockaddr(config.address.address);
    std::memcpy(&ifr.ifr_addr, &addr, sizeof addr);
    if (::ioctl(sock.get(), SIOCSIFADDR, &ifr) < 0) return err(errno_text("set address", errno));

    ifr = request();
    auto mask = ipv4_sockaddr(text::ipv4_netmask(config.address.length));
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

}  // namespace

bool interface_is_up(std::string_view name) {
    if (name.empty() || name.size() >= IFNAMSIZ) return false;
    Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return false;
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    if (::ioctl(sock.get(), SIOCGIFFLAGS, &ifr) < 0) return false;
    return (ifr.ifr_flags & IFF_UP) && (ifr.ifr_flags & IFF_RUNNING);
}

namespace {

class LinuxTun : public TunDevice {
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

    int poll_descriptor() const override { return fd_.get(); }

protected:
    asio::any_io_executor ex_;
    Fd fd_;  // closing it removes the device
    std::string name_;
};

// A device whose every packet comes and goes behind a virtio-net header, with
// the kernel's segmentation and checksum offloads on: one read brings up to
// 64 KiB of one TCP send, cut here into packets; consecutive segments of one
// stream are written as one large packet. Both save a system call and a pass
// through the kernel's stack per packet.
class OffloadTun final : public LinuxTun {
public:
    using LinuxTun::LinuxTun;

    ~OffloadTun() override {
        if (!writer_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            work_cv_.notify_one();
        }
        writer_.join();  // after writing what was handed over
    }

    Result<std::optional<std::size_t>> try_read(std::span<std::uint8_t> buf) override {
        for (;;) {
            if (!splitter_.empty()) return std::optional<std::size_t>(splitter_.next(buf));
            std::array<iovec, 2> iov = {{{header_.data(), header_.size()}, {read_buf_.data(), read_buf_.size()}}};
            const ssize_t n = ::readv(fd_.get(), iov.data(), 2);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
                return err(os_error_text(errno));
            }
            if (std::size_t(n) < header_.size()) return std::optional<std::size_t>(std::size_t{0});
            const auto header = tun_offload::read_vnet_header(header_);
            const std::span<std::uint8_t> packet(read_buf_.data(), std::size_t(n) - header_.size());
            // The kernel does not hand over what it cannot describe; should it,
            // the packet is dropped, as a full queue would drop it.
            if (!splitter_.start(header, packet)) continue;
        }
    }

    bool read_pending() const override { return !splitter_.empty(); }

    Result<std::size_t> write(std::span<const std::uint8_t> packet) override { return add(packet, false); }
    Result<std::size_t> write_own(std::span<const std::uint8_t> packet) override { return add(packet, true); }

    Result<void> flush() override {
        if (!writer_.joinable()) {
            if (auto e = write_out(*active_)) return std::move(*e);
            return ok();
        }
        std::lock_guard lock(mutex_);
        if (!active_->empty()) {
            // A busy writer takes it when done, with what joins it until
            // then: no wake-up per flush while the system is the slower side.
            if (!writing_) {
                hand_over();
            } else {
                flush_wanted_ = true;
            }
        }
        if (error_) return std::move(*std::exchange(error_, std::nullopt));
        return ok();
    }

    void write_on_own_thread() override {
        if (writer_.joinable()) return;
        spare_ = std::make_unique<tun_offload::Coalescer>(COALESCER_ARENA);
        writer_ = std::thread([this] { write_loop(); });
    }

private:
    static constexpr std::size_t COALESCER_ARENA = 256 * 1024;

    Result<std::size_t> add(std::span<const std::uint8_t> packet, bool checked) {
        if (!writer_.joinable()) {
            if (active_->add(packet, checked)) return packet.size();
            // Full: what is held back goes first. A failure there is
            // reported now; this packet waits for the next flush.
            auto failed = write_out(*active_);
            if (!active_->add(packet, checked)) return err("packet larger than 64 KiB");
            if (failed) return std::move(*failed);
            return packet.size();
        }
        std::unique_lock lock(mutex_);
        if (active_->add(packet, checked)) return packet.size();
        // Full: handed to the writer once it is done with the last batch (it
        // may take this one itself then), as a full send queue makes a
        // writer wait.
        written_cv_.wait(lock, [&] { return !writing_ || active_->empty(); });
        if (!active_->empty()) hand_over();
        if (!active_->add(packet, checked)) return err("packet larger than 64 KiB");
        if (error_) return std::move(*std::exchange(error_, std::nullopt));
        return packet.size();
    }

    // Gives the filled batch to the idle writer; `mutex_` held.
    void hand_over() {
        writing_ = std::exchange(active_, std::move(spare_));
        work_cv_.notify_one();
    }

    // Writes and empties `c`; the first failure, the rest still tried.
    std::optional<Error> write_out(tun_offload::Coalescer& c) {
        std::optional<Error> first;
        c.drain([&](const tun_offload::Coalescer::Write& w) {
            std::array<iovec, 66> iov;
            const std::size_t count = std::min(w.parts.size(), iov.size());
            for (std::size_t i = 0; i < count; ++i)
                iov[i] = {const_cast<std::uint8_t*>(w.parts[i].data()), w.parts[i].size()};
            auto n = writev(std::span(iov.data(), count));
            if (!n && !first) first = std::move(n).error();
        });
        return first;
    }

    void write_loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_cv_.wait(lock, [&] { return writing_ || stopping_; });
            if (!writing_) return;
            // Only this thread touches the batch while it is handed over.
            tun_offload::Coalescer& batch = *writing_;
            lock.unlock();
            auto failed = write_out(batch);
            lock.lock();
            if (failed && !error_) error_ = std::move(failed);
            auto done = std::move(writing_);
            if (flush_wanted_ && !active_->empty()) {
                writing_ = std::exchange(active_, std::move(done));
            } else {
                spare_ = std::move(done);
            }
            flush_wanted_ = false;
            written_cv_.notify_one();
        }
    }

    Result<std::size_t> writev(std::span<const iovec> iov) {
        for (;;) {
            const ssize_t n = ::writev(fd_.get(), iov.data(), static_cast<int>(iov.size()));
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EINTR) continue;
            return err(os_error_text(errno));
        }
    }

    std::array<std::uint8_t, tun_offload::VNET_HEADER_SIZE> header_{};
    std::vector<std::uint8_t> read_buf_ = std::vector<std::uint8_t>(65536);
    tun_offload::Splitter splitter_;
    // Filled by the writing caller. With a thread of its own, handed to it
    // as `writing_` and swapped for `spare_`; these, `active_`'s contents
    // and the rest below are then guarded by `mutex_`.
    std::unique_ptr<tun_offload::Coalescer> active_ = std::make_unique<tun_offload::Coalescer>(COALESCER_ARENA);
    std::unique_ptr<tun_offload::Coalescer> writing_;
    std::unique_ptr<tun_offload::Coalescer> spare_;
    std::mutex mutex_;
    std::condition_variable work_cv_;
    std::condition_variable written_cv_;
    bool flush_wanted_ = false;
    std::optional<Error> error_;
    bool stopping_ = false;
    std::thread writer_;
};

}  // namespace

Result<std::shared_ptr<TunDevice>> create_tun_device(const asio::any_io_executor& ex, const TunConfig& config) {
    QIRV_TRY_VOID(check_tun_config(config));
    if (config.name.size() >= IFNAMSIZ)
        return err(fmt::format("device name '{}' is longer than {} bytes", config.name, IFNAMSIZ - 1));

    std::string name;
    // A descriptor attached to a new device with `flags`.
    auto attach = [&](short flags) -> Result<int> {
        Fd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() < 0) return err(errno_text("/dev/net/tun", errno));
        ifreq ifr{};
        ifr.ifr_flags = flags;
        if (!config.name.empty()) std::strncpy(ifr.ifr_name, config.name.c_str(), IFNAMSIZ - 1);
        if (::ioctl(fd.get(), TUNSETIFF, &ifr) < 0) return err(errno_text("TUNSETIFF", errno));
        name.assign(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
        return fd.release();
    };
    // IP packets without the packet-information header, behind a virtio-net
    // header for the offloads: checksums and TCP segmentation left to us.
    QIRV_TRY(int raw, attach(IFF_TUN | IFF_NO_PI | IFF_VNET_HDR));
    bool offload = ::ioctl(raw, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) == 0;
    if (!offload) {
        // A kernel that refuses the offloads gets plain packets: slower, no different.
        ::close(raw);
        QIRV_TRY(raw, attach(IFF_TUN | IFF_NO_PI));
    }
    Fd fd(raw);

    QIRV_TRY_VOID(configure(name.c_str(), config));
    if (offload) return std::shared_ptr<TunDevice>(std::make_shared<OffloadTun>(ex, fd.release(), std::move(name)));
    return std::shared_ptr<TunDevice>(std::make_shared<LinuxTun>(ex, fd.release(), std::move(name)));
}

}  // namespace qirv::platform
