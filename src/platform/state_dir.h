#pragma once
// The daemon's own folder for what must survive a crash of the engine (pid
// files of its child programs, the record of system changes not yet undone)
// and for the run folders of the programs it starts. Only root (Windows:
// SYSTEM and administrators) may write there, so a local account cannot
// plant a file that the next start acts on.

#include "core/result.h"

#include <filesystem>
#include <string_view>

namespace qirv::platform {

// The variable that moves the folder elsewhere (tests, a second daemon).
inline constexpr const char* STATE_DIR_ENV = "QIRVVPN_STATE_DIR";

// Linux: the mode of the state folder and its subfolders. Others may pass
// through, to a run folder handed to a confined program's account, but not
// list or write; every file in them is the owner's alone (mode 0600).
inline constexpr unsigned STATE_DIR_MODE = 0711;

// The folder's path, not created: the variable's value when set, else Linux
// "/run/qirvvpnd", Windows "%ProgramData%\QirvVPN\qirvvpnd".
std::filesystem::path state_dir_path();

// Creates the folder when missing and checks it: a real folder (not a link),
// owned by this process's user, writable by nobody else (Linux: mode set to
// STATE_DIR_MODE; Windows: a protected list granting SYSTEM and
// Administrators only). Answers the path, or why it cannot be used.
Result<std::filesystem::path> ensure_state_dir();

// The same for the folder `name` in the state folder (which is ensured
// first).
Result<std::filesystem::path> ensure_state_subdir(std::string_view name);

// Deletes the state folder and everything in it, never following a link
// (remove_tree); a folder that is not there is no error. Windows: at its
// default place the QirvVPN folder above it goes too when nothing else is
// left in it.
Result<void> remove_state_dir();

}  // namespace qirv::platform
