#include "vpn/in_process/external/orphan.h"

#include "platform/files.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace qirv::vpn::in_process {
namespace {

// A process that ends while its stat is read answers with an error (ESRCH),
// which only means it is no longer anyone's child.
std::optional<std::uint32_t> parent_of(const std::string& pid) {
    const auto stat = platform::read_file("/proc/" + pid + "/stat");
    if (!stat) return std::nullopt;
    return parent_from_stat(*stat);
}

void descendants(std::uint32_t pid, std::vector<std::uint32_t>& out) {
    DIR* dir = ::opendir("/proc");
    if (!dir) return;
    std::vector<std::uint32_t> children;
    while (dirent* e = ::readdir(dir)) {
        auto child = parse_pid(e->d_name);
        if (!child || *child == pid) continue;
        if (parent_of(e->d_name) == pid) children.push_back(*child);
    }
    ::closedir(dir);
    for (auto c : children) {
        descendants(c, out);
        out.push_back(c);
    }
}

class ProcTools final : public ProcessTools {
public:
    bool is_live_image(std::uint32_t pid, std::string_view image) override {
        if (pid == 0) return false;
        char target[4096];
        const std::string link = "/proc/" + std::to_string(pid) + "/exe";
        ssize_t n = ::readlink(link.c_str(), target, sizeof target);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return false;
        return exe_file_name(std::string_view(target, static_cast<std::size_t>(n))) == image;
    }

    void kill_tree(std::uint32_t pid) override {
        if (pid <= 1) return;
        // Children first, deepest first, so none is re-parented and missed.
        std::vector<std::uint32_t> all;
        descendants(pid, all);
        all.push_back(pid);
        for (auto p : all) ::kill(static_cast<pid_t>(p), SIGKILL);
    }
};

}  // namespace

std::shared_ptr<ProcessTools> system_process_tools() { return std::make_shared<ProcTools>(); }

}  // namespace qirv::vpn::in_process
