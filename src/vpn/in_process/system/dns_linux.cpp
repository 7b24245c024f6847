#include "core/log.h"
#include "platform/files.h"
#include "vpn/in_process/system/crash_record.h"
#include "vpn/in_process/system/dns.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qirv::vpn::in_process {
namespace {

const log::Target log_dns{"qirv_lib::vpn::in_process::dns"};

}  // namespace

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

std::optional<UndoAction> apply_resolv_conf_dns(const std::filesystem::path& path, const DnsSettings& dns,
                                                std::shared_ptr<CrashRecord> record) {
    const std::vector<std::string> servers = server_texts(dns.servers, dns.ipv6);
    if (servers.empty()) return std::nullopt;
    auto original = platform::read_file(path);
    if (!original) {
        log_dns.warn("VPN: cannot read {}: {}; DNS is not overridden", path.string(), original.error().message);
        return std::nullopt;
    }
    const std::string changed = rewrite_resolv_conf(*original, servers, dns.domains);
    // The user's own file is recorded before it changes: a crash must never
    // leave the tunnel's lines to be taken for the originals.
    std::optional<CrashRecord::Id> id;
    if (record) {
        RecordEntry e;
        e.kind = std::string(RECORD_DNS);
        e.file = path.string();
        e.file_bytes = *original;
        id = record->add(std::move(e));
    }
    if (auto w = write_file_in_place(path, changed); !w) {
        log_dns.warn("VPN: cannot write {}: {}; DNS is not overridden", path.string(), w.error().message);
        // A write that failed half-way must not leave a broken file behind.
        (void)write_file_in_place(path, *original);
        if (id) record->remove(*id);
        return std::nullopt;
    }
    log_dns.info("VPN: Linux DNS — file={} dns={} domains={}", path.string(), quoted_list(servers),
                 dns.domains.size());
    return UndoAction([path, original = std::move(original).value(), record, id] {
        if (auto w = write_file_in_place(path, original); !w) {
            log_dns.warn("VPN: cannot restore {}: {}", path.string(), w.error().message);
            return;
        }
        if (id) record->remove(*id);
        log_dns.info("VPN: Linux DNS restored");
    });
}

std::optional<UndoAction> apply_dns(const DnsSettings& dns) {
    return apply_resolv_conf_dns(RESOLV_CONF, dns, process_crash_record());
}

std::vector<text::IpAddress> system_name_servers_past_stub() {
    return name_servers_past_stub_files(RESOLV_CONF, STUB_UPSTREAM_FILE);
}

}  // namespace qirv::vpn::in_process
