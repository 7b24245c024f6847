#pragma once
// Start-up clean-up of the daemon: an OpenVPN or OpenConnect child that an
// unclean exit left running is found through its pid file and ended.

#include "platform/process.h"
#include "vpn/in_process/external/child_program.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qirv::vpn::in_process {

// What the clean-up asks of the system about processes. Tests use a fake.
class ProcessTools {
public:
    virtual ~ProcessTools() = default;
    // Whether `pid` is a live process whose image name is exactly `image`
    // (without ".exe"; compared without letter case on Windows). Negative when
    // it cannot be told.
    virtual bool is_live_image(std::uint32_t pid, std::string_view image) = 0;
    // When the process started (process_start_time); none when unknown.
    virtual std::optional<std::uint64_t> start_time(std::uint32_t pid) { return process_start_time(pid); }
    // Ends the process and its child processes, forcibly; the outcome is not
    // looked at.
    virtual void kill_tree(std::uint32_t pid) = 0;
};

// Linux: /proc/<pid>/exe and signals. Windows: tasklist and taskkill from the
// system directory, through the process runner.
std::shared_ptr<ProcessTools> system_process_tools();

// tasklist.exe and taskkill.exe from `system_dir` (the Windows system
// directory) through a process runner: the Windows tools.
std::shared_ptr<ProcessTools> tasklist_process_tools(std::shared_ptr<platform::ProcessRunner> runner,
                                                    std::filesystem::path system_dir);

// The arguments of the tasklist query for one process id.
std::vector<std::string> tasklist_args(std::uint32_t pid);
std::vector<std::string> taskkill_args(std::uint32_t pid);

// Whether tasklist's CSV output (without header) has a row whose first column
// is `image` + ".exe", compared without letter case. An informational line
// ("INFO: No tasks are running ...") has no such column.
bool tasklist_shows_image(std::string_view output, std::string_view image);

// Linux: the file name of a /proc/<pid>/exe link target, without the
// " (deleted)" mark of a replaced program file.
std::string exe_file_name(std::string_view link_target);

// The whole clean-up for one program; never fails, every problem is logged or
// ignored. A process is ended only when both its image and its start time
// are those the pid file records.
void cleanup_orphan(const ChildProgram& program, ProcessTools& tools);
void cleanup_openvpn_orphan(ProcessTools& tools);
void cleanup_openconnect_orphan(ProcessTools& tools);

}  // namespace qirv::vpn::in_process
