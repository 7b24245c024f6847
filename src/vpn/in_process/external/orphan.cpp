#include "vpn/in_process/external/orphan.h"

#include "core/log.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/state_dir.h"
#include "text/ascii.h"
#include "text/utf8.h"

#include <algorithm>

namespace qirv::vpn::in_process {
namespace {

const log::Target kLog{"qirv_lib::vpn::in_process::orphan"};

// The first field of one CSV line: quoted (with "" for a quote) or bare.
std::string first_csv_field(std::string_view line) {
    std::string out;
    if (!line.empty() && line.front() == '"') {
        for (std::size_t i = 1; i < line.size(); ++i) {
            if (line[i] == '"') {
                if (i + 1 < line.size() && line[i + 1] == '"') {
                    out += '"';
                    ++i;
                    continue;
                }
                return out;
            }
            out += line[i];
        }
        return {};  // no closing quote: not a row
    }
    return std::string(line.substr(0, line.find(',')));
}

class TasklistTools final : public ProcessTools {
public:
    TasklistTools(std::shared_ptr<platform::ProcessRunner> runner, std::filesystem::path system_dir)
        : runner_(std::move(runner)), system_dir_(std::move(system_dir)) {}

    bool is_live_image(std::uint32_t pid, std::string_view image) override {
        auto out = run("tasklist", tasklist_args(pid));
        return out && tasklist_shows_image(out->stdout_bytes, image);
    }
    void kill_tree(std::uint32_t pid) override { (void)run("taskkill", taskkill_args(pid)); }

private:
    Result<platform::ProcessOutput> run(std::string_view name, std::vector<std::string> args) {
        // By absolute path from the system directory, never the search path.
        platform::ProcessCommand command;
        command.program = system_dir_ / (std::string(name) + ".exe");
        command.args = std::move(args);
        return runner_->run(command);
    }

    std::shared_ptr<platform::ProcessRunner> runner_;
    std::filesystem::path system_dir_;
};

}  // namespace

std::shared_ptr<ProcessTools> tasklist_process_tools(std::shared_ptr<platform::ProcessRunner> runner,
                                                    std::filesystem::path system_dir) {
    return std::make_shared<TasklistTools>(std::move(runner), std::move(system_dir));
}

std::vector<std::string> tasklist_args(std::uint32_t pid) {
    return {"/FI", "PID eq " + std::to_string(pid), "/FO", "CSV", "/NH"};
}

std::vector<std::string> taskkill_args(std::uint32_t pid) { return {"/PID", std::to_string(pid), "/T", "/F"}; }

bool tasklist_shows_image(std::string_view output, std::string_view image) {
    // The image name is ASCII, so bytes that are not UTF-8 never match it.
    const std::string wanted = text::ascii_lower(std::string(image) + ".exe");
    std::string_view rest = output;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        if (line.empty()) continue;
        if (text::ascii_lower(first_csv_field(line)) == wanted) return true;
    }
    return false;
}

std::string exe_file_name(std::string_view link_target) {
    constexpr std::string_view deleted = " (deleted)";
    if (link_target.size() > deleted.size() && link_target.substr(link_target.size() - deleted.size()) == deleted)
        link_target.remove_suffix(deleted.size());
    auto slash = link_target.rfind('/');
    return std::string(slash == std::string_view::npos ? link_target : link_target.substr(slash + 1));
}

void cleanup_orphan(const ChildProgram& program, ProcessTools& tools) {
    const auto path = pid_file_path(program);
    // The default place counts only while it is the root-only folder it must
    // be: one that another account made or can write is not looked into.
    if (!platform::env_unicode(std::string(program.pidfile_env).c_str())) {
        if (auto dir = platform::ensure_state_dir(); !dir) {
            kLog.warn("VPN({}): pid files not looked at: {}", program.tag, dir.error().message);
            return;
        }
    }
    // A link or anything but a small regular file is not a pid file of ours.
    auto content = platform::read_regular_file(path, MAX_PID_FILE_SIZE);
    if (!content || !text::is_valid_utf8(*content)) return;
    const std::string shown = path_text(path);

    auto record = parse_pid_record(*content);
    if (!record) {
        kLog.warn("VPN({}): discarding malformed pidfile {}", program.tag, shown);
        (void)platform::remove_file(path);
        return;
    }
    const std::uint32_t pid = record->pid;
    // The start time tells our child from a later process that got its id.
    if (tools.is_live_image(pid, program.image_name) && tools.start_time(pid) == record->start_time) {
        kLog.warn("VPN({}): orphaned {} pid {} survived a previous unclean exit \xe2\x80\x94 terminating", program.tag,
                  program.image_name, pid);
        tools.kill_tree(pid);
        kLog.info("VPN({}): taskkill issued for orphan {}", program.tag, pid);
    } else {
        kLog.info("VPN({}): stale pidfile {} (pid {} is not a live {} of ours)", program.tag, shown, pid,
                  program.image_name);
    }
    (void)platform::remove_file(path);
}

void cleanup_openvpn_orphan(ProcessTools& tools) { cleanup_orphan(OPENVPN_PROGRAM, tools); }
void cleanup_openconnect_orphan(ProcessTools& tools) { cleanup_orphan(OPENCONNECT_PROGRAM, tools); }

}  // namespace qirv::vpn::in_process
