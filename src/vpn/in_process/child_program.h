#pragma once
// The two external VPN programs the engine runs as child processes, and the
// pid files through which a later daemon start finds a child that an unclean
// exit left running.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qirv::vpn::in_process {

struct ChildProgram {
    std::string_view tag;           // in log texts: "VPN(ovpn): ..."
    std::string_view pidfile_env;   // variable naming the pid file's path
    std::string_view pidfile_name;  // file name in the temporary folder otherwise
    std::string_view image_name;    // process image name, without ".exe"
    std::string_view temp_prefix;   // per-run temporary folders begin with this
};

inline constexpr ChildProgram OPENVPN_PROGRAM{"ovpn", "QIRVVPN_OPENVPN_PIDFILE", "qirvvpn-openvpn.pid", "openvpn",
                                              "qirvvpn-ovpn-"};
inline constexpr ChildProgram OPENCONNECT_PROGRAM{"occ", "QIRVVPN_OPENCONNECT_PIDFILE", "qirvvpn-openconnect.pid",
                                                  "openconnect", "qirvvpn-occ-"};

// The variable's value verbatim when set and valid Unicode, else the pid file
// name in the account's temporary folder. Reads the environment every call.
std::filesystem::path pid_file_path(const ChildProgram& program);

// The account's temporary folder (Windows: GetTempPath2W where the system has
// it, else GetTempPathW; Linux: TMPDIR, else /tmp).
std::filesystem::path temp_folder();

// Writes the process id as decimal digits, nothing else, replacing an earlier
// file. A failure is logged as a warning; the caller goes on.
void write_pid_file(const ChildProgram& program, std::uint32_t pid);

// Removes the pid file, but only while it still holds `own_pid`: when two
// supervisors overlap, the one that finishes first must not take away the
// file of the child that is still running. Absent file: nothing, silently.
void remove_pid_file(const ChildProgram& program, std::uint32_t own_pid);

// A pid file's text as a process id: white space around it allowed, an
// optional '+', one or more ASCII digits (leading zeros allowed), 32 bits.
std::optional<std::uint32_t> parse_pid(std::string_view text);

// A path for log texts, as UTF-8.
std::string path_text(const std::filesystem::path& path);

}  // namespace qirv::vpn::in_process
