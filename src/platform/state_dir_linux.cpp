#include "platform/state_dir.h"

#include "platform/env.h"
#include "platform/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qirv::platform {
namespace {

// Makes `dir` when missing and checks that it is a real folder of ours with
// mode 0711.
Result<std::filesystem::path> ensure_own_folder(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0711) != 0 && errno != EEXIST) return err(os_error_text(errno));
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
    } else if ((st.st_mode & 07777) != STATE_DIR_MODE && ::fchmod(fd, STATE_DIR_MODE) != 0) {
        out = err(os_error_text(errno));
    }
    ::close(fd);
    return out;
}

}  // namespace

std::filesystem::path state_dir_path() {
    if (auto v = env_unicode(STATE_DIR_ENV); v && !v->empty()) return std::filesystem::path(*v);
    return "/run/qirvvpnd";
}

Result<std::filesystem::path> ensure_state_dir() { return ensure_own_folder(state_dir_path()); }

Result<std::filesystem::path> ensure_state_subdir(std::string_view name) {
    QIRV_TRY(auto dir, ensure_state_dir());
    return ensure_own_folder(dir / std::string(name));
}

Result<void> remove_state_dir() {
    const auto dir = state_dir_path();
    if (!path_exists(dir)) return ok();
    return remove_tree(dir);
}

}  // namespace qirv::platform
