#include "platform/state_dir.h"

#include "platform/env.h"
#include "platform/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qirv::platform {

std::filesystem::path state_dir_path() {
    if (auto v = env_unicode(STATE_DIR_ENV); v && !v->empty()) return std::filesystem::path(*v);
    return "/run/qirvvpnd";
}

Result<std::filesystem::path> ensure_state_dir() {
    const auto dir = state_dir_path();
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return err(os_error_text(errno));
    // O_NOFOLLOW | O_DIRECTORY: a link or a file put there by someone else
    // is refused, and the checks below apply to what we opened.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return err(os_error_text(errno));
    struct stat st {};
    Result<std::filesystem::path> out = dir;
    if (::fstat(fd, &st) != 0) {
        out = err(os_error_text(errno));
    } else if (st.st_uid != ::geteuid()) {
        out = err(dir.string() + " belongs to another user");
    } else if ((st.st_mode & 0077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) {
        out = err(os_error_text(errno));
    }
    ::close(fd);
    return out;
}

}  // namespace qirv::platform
