/*
 * Keeps the pidfile of an external child program and reads the process facts it rests on. The
 * record is a pid together with that process's start time, since a pid alone may later be given to
 * an unrelated process. The path comes from the program's environment variable or else from the
 * state directory, and writing and removing both work it out anew, so the variable must not change
 * in between. Failures to write or remove are logged, not returned.
 */
#include "vpn/in_process/external/child_program.h"

#include "core/log.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/state_dir.h"
#include "text/decimal.h"
#include "text/utf8.h"

#include <algorithm>
#include <string>

namespace qirv::vpn::in_process {
namespace {

const log::Target kLog{"qirv_lib::vpn::in_process::orphan"};

}  // namespace

// Goes through u8string so that the text is UTF-8 whatever the platform's own path encoding is.
std::string path_text(const std::filesystem::path& path) {
    auto u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

std::filesystem::path pid_file_path(const ChildProgram& program) {
    const std::string env(program.pidfile_env);
    if (auto v = platform::env_unicode(env.c_str()))
        return std::filesystem::path(std::u8string(v->begin(), v->end()));
    return platform::state_dir_path() / std::string(program.pidfile_name);
}

std::optional<std::uint32_t> parse_pid(std::string_view text) {
    return text::parse_u32_decimal(text::trim_white_space(text));
}

std::string pid_record_text(const PidRecord& record) {
    return std::to_string(record.pid) + " " + std::to_string(record.start_time);
}

// Splits at the first blank: "812 90417" gives pid 812 and start time 90417. A bare "812" gives
// nothing, so a pid without a start time is not taken for a record.
std::optional<PidRecord> parse_pid_record(std::string_view text) {
    text = text::trim_white_space(text);
    const auto blank = text.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    auto pid = text::parse_u32_decimal(text.substr(0, blank));
    auto start = text::parse_u64_decimal(text.substr(blank + 1));
    if (!pid || !start) return std::nullopt;
    return PidRecord{*pid, *start};
}

namespace {

// Field `wanted` (3 or later) of a stat line, read after the last ')'.
std::optional<std::string_view> stat_field(std::string_view stat, int wanted) {
    // The program name stands in parentheses and may itself hold blanks and ')'. Counting from the
    // last one keeps the fields aligned: in "7 (a) b) S 1", field 3 is "S" and field 4 is "1".
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    for (int field = 3;; ++field) {
        const auto begin = rest.find_first_not_of(' ');
        if (begin == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(begin);
        // find gives npos for the last field, and min turns that into the length of what is left.
        // A line that ends before the wanted field leads to nullopt on the next round.
        const auto end = std::min(rest.find(' '), rest.size());
        if (field == wanted) return text::trim_white_space(rest.substr(0, end));
        rest.remove_prefix(end);
    }
}

}  // namespace

// On Linux, field 22 counts clock ticks since boot, so values compare only within one boot.
std::optional<std::uint64_t> start_time_from_stat(std::string_view stat) {
    const auto field = stat_field(stat, 22);
    if (!field) return std::nullopt;
    return text::parse_u64_decimal(*field);
}

std::optional<std::uint32_t> parent_from_stat(std::string_view stat) {
    const auto field = stat_field(stat, 4);
    if (!field) return std::nullopt;
    return text::parse_u32_decimal(*field);
}

void write_pid_file(const ChildProgram& program, std::uint32_t pid) {
    const auto path = pid_file_path(program);
    auto written = [&]() -> Result<void> {
        // The state directory is created only when the path lies in it; with the variable set, the
        // directory has to exist already.
        if (!platform::env_unicode(std::string(program.pidfile_env).c_str())) {
            auto dir = platform::ensure_state_dir();
            if (!dir) return std::move(dir).error();
        }
        // Read from the live process at the time of writing; if it has already ended, no file is
        // written and the warning below says why.
        auto start = process_start_time(pid);
        if (!start) return err("process " + std::to_string(pid) + " is not running");
        // Written whole and renamed into place, so a reader never sees a part.
        return platform::write_file_atomic(path, pid_record_text(PidRecord{pid, *start}));
    }();
    if (!written)
        kLog.warn("VPN({}): could not write pidfile {}: {}", program.tag, path_text(path), written.error().message);
}

void remove_pid_file(const ChildProgram& program, std::uint32_t own_pid) {
    const auto path = pid_file_path(program);
    if (!platform::path_exists(path)) return;
    auto content = platform::read_regular_file(path, MAX_PID_FILE_SIZE);
    auto record = content ? parse_pid_record(*content) : std::nullopt;
    // A file naming another pid stays, as a newer child may have written its own since. One that
    // can't be read or parsed names nobody and is removed.
    if (record && record->pid != own_pid) {
        kLog.debug("VPN({}): pidfile {} now belongs to another child; left in place", program.tag, path_text(path));
        return;
    }
    if (auto r = platform::remove_file(path); !r)
        kLog.warn("VPN({}): could not remove pidfile {}: {}", program.tag, path_text(path), r.error().message);
}

}  // namespace qirv::vpn::in_process
