#include "platform/files.h"
#include "vpn/in_process/system/crash_record.h"
#include "vpn/in_process/system/dns.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qirv::vpn::in_process {

Result<void> write_file_in_place(const std::filesystem::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return err(platform::os_error_text(errno));
    auto fail = [&] {
        int code = errno;
        ::close(fd);
        return err(platform::os_error_text(code));
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail();
        }
        done += static_cast<std::size_t>(n);
    }
    if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) return fail();
    if (::fsync(fd) != 0 && errno != EINVAL) return fail();
    if (::close(fd) != 0) return err(platform::os_error_text(errno));
    return ok();
}

std::optional<DnsInForce> override_dns(const DnsSettings& dns) {
    return override_resolv_conf(RESOLV_CONF, dns, process_crash_record());
}

std::optional<UndoAction> apply_dns(const DnsSettings& dns) {
    return apply_resolv_conf_dns(RESOLV_CONF, dns, process_crash_record());
}

std::vector<text::IpAddress> system_name_servers_past_stub() {
    return name_servers_past_stub_files(RESOLV_CONF, STUB_UPSTREAM_FILE);
}

}  // namespace qirv::vpn::in_process
