#include "vpn/in_process/external/orphan.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace qirv::vpn::in_process {
namespace {

// The parent's process id from /proc/<pid>/stat ("pid (comm) state ppid ...";
// comm may hold blanks and parentheses, so read after the last ')').
std::optional<std::uint32_t> parent_of(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest(stat);
    rest.remove_prefix(close + 1);
    // " S 123 ..."
    auto first = rest.find_first_not_of(' ');
    if (first == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(first);
    auto blank = rest.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(blank + 1);
    return parse_pid(rest.substr(0, rest.find(' ')));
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
