#include "platform/fd_linux.h"
#include "platform/files.h"

#include "platform/files_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace qirv::platform {
namespace {

Error last_error() { return err(os_error_text(errno)); }

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
}

// Makes a completed rename durable: the new directory entry reaches the disk.
void sync_dir(const std::filesystem::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::string os_error_text(int code) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = ::strerror_r(code, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(code) + ")";
}

bool path_exists(const std::filesystem::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

namespace {

// The rest of the file; EFBIG once it passes `max_size` (a file may grow while it is read).
Result<std::string> read_to_end(int fd, std::size_t max_size) {
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) break;
        if (static_cast<std::size_t>(n) > max_size - out.size()) return err(os_error_text(EFBIG));
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return last_error();
    return read_to_end(fd.get(), std::numeric_limits<std::size_t>::max());
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_size) {
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return last_error();
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return last_error();
    if (S_ISDIR(st.st_mode)) return err(os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return err(os_error_text(EINVAL));
    if (static_cast<std::uintmax_t>(st.st_size) > max_size) return err(os_error_text(EFBIG));
    return read_to_end(fd.get(), max_size);
}

Result<void> create_directories(const std::filesystem::path& dir) {
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) == 0) continue;
        int e = errno;
        struct stat st;
        // An existing folder is fine whatever mkdir says (EACCES, EROFS).
        if (::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return err(os_error_text(e));
    }
    return ok();
}

Result<void> restrict_to_owner(const std::filesystem::path& dir) {
    if (::chmod(dir.c_str(), 0700) != 0) return last_error();
    return ok();
}

Result<bool> tighten_to_owner(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return last_error();
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return last_error();
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return false;
    mode_t mode;
    if (S_ISDIR(st.st_mode)) mode = 0700;
    else if (S_ISREG(st.st_mode)) mode = 0600;
    else return false;
    if (::fchmod(fd.get(), mode) != 0) return last_error();
    return true;
}

Result<void> remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return last_error();
    return ok();
}

namespace {

constexpr int MAX_TREE_DEPTH = 64;

// Empties the open folder `dir` (ours to close) and answers 0 or an errno.
int remove_inside(int dir, int depth) {
    // The listing reads through its own descriptor; `dir` stays for the *at calls.
    const int listed = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (listed < 0) {
        const int e = errno;
        ::close(dir);
        return e;
    }
    DIR* stream = ::fdopendir(listed);
    if (!stream) {
        const int e = errno;
        ::close(listed);
        ::close(dir);
        return e;
    }
    // Entries that come while the listing runs, and links put in place of
    // a folder, are the next pass's; a folder that keeps filling is given
    // up after a few. A failure ends the removal: retrying would not help.
    int failure = 0;
    bool again = true;
    for (int pass = 0; pass < 4 && again && failure == 0; ++pass) {
        again = false;
        ::rewinddir(stream);
        while (const dirent* entry = ::readdir(stream)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            again = true;
            if (::unlinkat(dir, entry->d_name, 0) == 0 || errno == ENOENT) continue;
            if (errno != EISDIR && errno != EPERM) {
                failure = errno;
                break;
            }
            // A folder: entered only as one, so a link put in its place fails
            // the open and is unlinked on the next pass.
            const int sub = ::openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) continue;
                failure = errno;
                break;
            }
            if (depth >= MAX_TREE_DEPTH) {
                ::close(sub);
                failure = ELOOP;
                break;
            }
            if (const int inner = remove_inside(sub, depth + 1); inner != 0) {
                failure = inner;
                break;
            }
            if (::unlinkat(dir, entry->d_name, AT_REMOVEDIR) != 0 && errno != ENOENT && errno != ENOTDIR) {
                failure = errno;
                break;
            }
        }
    }
    if (failure == 0 && again) failure = ENOTEMPTY;
    ::closedir(stream);
    ::close(dir);
    return failure;
}

}  // namespace

Result<void> remove_tree(const std::filesystem::path& dir) {
    const auto parent = dir.parent_path().empty() ? std::filesystem::path(".") : dir.parent_path();
    const auto name = dir.filename();
    if (name.empty() || name == "." || name == "..") return err(os_error_text(EINVAL));
    Fd up(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (up.get() < 0) return last_error();
    const int fd = ::openat(up.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return last_error();
    if (int e = remove_inside(fd, 1); e != 0) return err(os_error_text(e));
    if (::unlinkat(up.get(), name.c_str(), AT_REMOVEDIR) != 0) return last_error();
    return ok();
}

Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    sync_dir(to.parent_path());
    return ok();
}

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               const AtomicWriteOptions& options) {
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path dir = target.parent_path();
    std::filesystem::path temp;
    int raw = -1;
    // O_EXCL: never write through a file (or link) that someone else placed.
    for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
        temp = dir / (temp_file_prefix(target) + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (raw < 0 && errno != EEXIST) return last_error();
    }
    if (raw < 0) return last_error();
    Fd fd(raw);

    auto fail = [&](Error e) -> Result<void> {
        ::unlink(temp.c_str());
        return e;
    };
    if (auto r = write_all(fd.get(), bytes); !r) return fail(std::move(r).error());
    if (::fsync(fd.get()) != 0) return fail(last_error());
    if (auto r = fd.close(); !r) return fail(std::move(r).error());

    if (options.before_replace) QIRV_TRY_VOID(options.before_replace(temp));

    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(last_error());
    sync_dir(dir);
    return ok();
}

namespace {

// The locked descriptor; -1 when another process holds the lock (LOCK_NB).
Result<int> lock_with(const std::filesystem::path& path, int how) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
    if (fd.get() < 0) return last_error();
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return last_error();
    if (!S_ISREG(st.st_mode)) return err(os_error_text(EINVAL));
    while (::flock(fd.get(), how) != 0) {
        if (errno == EWOULDBLOCK) return -1;
        if (errno != EINTR) return last_error();
    }
    return fd.release();
}

}  // namespace

Result<FileLock> lock_file(const std::filesystem::path& path) {
    QIRV_TRY(int fd, lock_with(path, LOCK_EX));
    return FileLock(fd);
}

Result<std::optional<FileLock>> try_lock_file(const std::filesystem::path& path) {
    QIRV_TRY(int fd, lock_with(path, LOCK_EX | LOCK_NB));
    if (fd < 0) return std::optional<FileLock>();
    return std::optional<FileLock>(FileLock(fd));
}

void FileLock::release() noexcept {
    // Closing the only descriptor of the open file ends its flock.
    if (handle_ != invalid) ::close(static_cast<int>(std::exchange(handle_, invalid)));
}

Result<void> write_file_in_place(const std::filesystem::path& path, std::string_view bytes) {
    // A new descriptor writes from the start.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd.get() < 0) return last_error();
    QIRV_TRY_VOID(write_all(fd.get(), bytes));
    if (::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0) return last_error();
    if (::fsync(fd.get()) != 0 && errno != EINVAL) return last_error();
    return fd.close();
}

namespace detail {

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

bool process_gone(std::uint64_t pid) {
    if (pid == 0 || pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return true;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace detail

}  // namespace qirv::platform
