#pragma once
// The two external VPN programs the engine runs as child processes, and the
// pid files through which a later daemon start finds a child that an unclean
// exit left running.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qirv::vpn::in_process {

struct ChildProgram {
    std::string_view tag;           // in log texts: "VPN(ovpn): ..."
    std::string_view pidfile_env;   // variable naming the pid file's path
    std::string_view pidfile_name;  // file name in the daemon's state folder otherwise
    std::string_view image_name;    // process image name, without ".exe"
    std::string_view temp_prefix;   // per-run folders begin with this
};

inline constexpr ChildProgram OPENVPN_PROGRAM{"ovpn", "QIRVVPN_OPENVPN_PIDFILE", "qirvvpn-openvpn.pid", "openvpn",
                                              "qirvvpn-ovpn-"};
inline constexpr ChildProgram OPENCONNECT_PROGRAM{"occ", "QIRVVPN_OPENCONNECT_PIDFILE", "qirvvpn-openconnect.pid",
                                                  "openconnect", "qirvvpn-occ-"};

// The variable's value verbatim when set and valid Unicode, else the pid file
// name in the daemon's own state folder (platform/state_dir.h), where only
// root (Windows: SYSTEM and administrators) may write: a pid file decides
// which process a later start ends, so no other account may plant one.
// Reads the environment every call.
std::filesystem::path pid_file_path(const ChildProgram& program);

// What a pid file holds: the child's process id and its start time, so that
// a process id the system has since given to another program is never
// taken for the child.
struct PidRecord {
    std::uint32_t pid = 0;
    std::uint64_t start_time = 0;
    friend bool operator==(const PidRecord&, const PidRecord&) = default;
};

// "<pid> <start time>", both in decimal.
std::string pid_record_text(const PidRecord& record);
// The record, white space around it allowed; none for anything else (a lone
// process id included: it cannot be checked).
std::optional<PidRecord> parse_pid_record(std::string_view text);

// When the process started, as the system keeps it (Linux: clock ticks after
// boot, field 22 of /proc/<pid>/stat; Windows: its creation time in 100 ns
// steps since 1601); none when it has ended or cannot be asked.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);

// Fields of a /proc/<pid>/stat line: 22 (starttime) and 4 (ppid). The
// command name in field 2 may hold blanks and parentheses.
std::optional<std::uint64_t> start_time_from_stat(std::string_view stat);
std::optional<std::uint32_t> parent_from_stat(std::string_view stat);

// Writes the record of the running child `pid`, replacing an earlier file;
// the state folder is made when missing. A failure is logged as a warning;
// the caller goes on.
void write_pid_file(const ChildProgram& program, std::uint32_t pid);

// Removes the pid file, but only while it still names `own_pid`: when two
// supervisors overlap, the one that finishes first must not take away the
// file of the child that is still running. Absent file: nothing, silently.
void remove_pid_file(const ChildProgram& program, std::uint32_t own_pid);

// A process id in text: white space around it allowed, an optional '+', one
// or more ASCII digits (leading zeros allowed), 32 bits.
std::optional<std::uint32_t> parse_pid(std::string_view text);

// A pid file is never larger than this; a larger one is not ours.
inline constexpr std::size_t MAX_PID_FILE_SIZE = 64;

// A path for log texts, as UTF-8.
std::string path_text(const std::filesystem::path& path);

}  // namespace qirv::vpn::in_process
