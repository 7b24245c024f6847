#include "platform/exec_child_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qirv::platform::detail {

void reset_signals_for_exec() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

bool close_from(int first, int keep) {
    auto close_range_of = [](long low, long high) {
        return low > high || ::syscall(SYS_close_range, static_cast<unsigned>(low), static_cast<unsigned>(high), 0) == 0;
    };
    const long top = ~0U;
    const bool closed = keep < first ? close_range_of(first, top)
                                     : close_range_of(first, keep - 1L) && close_range_of(keep + 1L, top);
    if (closed) return true;
    if (errno != ENOSYS) return false;
    const int dir = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir >= 0) {
        alignas(8) char buffer[4096];
        bool again = true, failed = false;
        // Closing while reading may hide entries: read again until a pass closes nothing.
        while (again && !failed) {
            again = false;
            ::lseek(dir, 0, SEEK_SET);
            long n;
            while ((n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer)) > 0) {
                for (long at = 0; at < n;) {
                    const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
                    at += entry->d_reclen;
                    long fd = 0;
                    const char* c = entry->d_name;
                    for (; *c >= '0' && *c <= '9' && fd <= top; ++c) fd = fd * 10 + (*c - '0');
                    if (*c != '\0' || c == entry->d_name || fd < first || fd == keep || fd == dir) continue;
                    ::close(static_cast<int>(fd));
                    again = true;
                }
            }
            failed = n < 0;
        }
        ::close(dir);
        if (!failed) return true;
    }
    rlimit limit{};
    if (::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit) != 0) return false;
    const rlim_t end = std::min<rlim_t>(limit.rlim_max, rlim_t{1} << 20);
    for (rlim_t fd = static_cast<rlim_t>(first); fd < end; ++fd)
        if (static_cast<int>(fd) != keep) ::close(static_cast<int>(fd));
    return true;
}

}  // namespace qirv::platform::detail
