/*
 * Keeps one pid file per external VPN program, holding the running child's process id as bare
 * decimal text. Writing and removing each work out the path afresh through pid_file_path, so a
 * variable changed in between would send the removal to a different file. Failures to write or
 * remove only reach the log.
 */
#include "vpn/in_process/child_program.h"

#include "core/log.h"
#include "platform/env.h"
#include "platform/files.h"
#include "text/utf8.h"
#include "vpn/parser.h"

#include <string>

namespace qirv::vpn::in_process {
namespace {

const log::Target kLog{"qirv_lib::vpn::in_process::orphan"};

}  // namespace

std::string path_text(const std::filesystem::path& path) {
    auto u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

std::filesystem::path pid_file_path(const ChildProgram& program) {
    // Copied because c_str() needs a terminated string, which a string_view does not promise.
    const std::string env(program.pidfile_env);
    if (auto v = platform::env_unicode(env.c_str()))
        return std::filesystem::path(std::u8string(v->begin(), v->end()));
    return temp_folder() / std::string(program.pidfile_name);
}

std::optional<std::uint32_t> parse_pid(std::string_view text) { return parse_u32_decimal(text::trim_white_space(text)); }

void write_pid_file(const ChildProgram& program, std::uint32_t pid) {
    const auto path = pid_file_path(program);
    // Written whole and renamed into place, so a reader never sees a part.
    if (auto r = platform::write_file_atomic(path, std::to_string(pid)); !r)
        kLog.warn("VPN({}): could not write pidfile {}: {}", program.tag, path_text(path), r.error().message);
}

void remove_pid_file(const ChildProgram& program, std::uint32_t own_pid) {
    const auto path = pid_file_path(program);
    if (!platform::path_exists(path)) return;
    auto content = platform::read_file(path);
    // Compared as exact text, not through parse_pid: "4120" with a trailing newline does not match
    // 4120 and stays. A file that cannot be read skips this check and is removed.
    if (content && *content != std::to_string(own_pid)) {
        kLog.debug("VPN({}): pidfile {} now belongs to another child; left in place", program.tag, path_text(path));
        return;
    }
    if (auto r = platform::remove_file(path); !r)
        kLog.warn("VPN({}): could not remove pidfile {}: {}", program.tag, path_text(path), r.error().message);
}

}  // namespace qirv::vpn::in_process
