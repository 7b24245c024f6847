/*
 * Has openvpn run under a uid and gid of its own when the daemon runs as root. confine_openvpn
 * first makes sure neither id is in use, then gives the run folder and the files in it to that id,
 * and last marks the child command as confined.
 */
#include "vpn/in_process/external/openvpn/openvpn.h"

#include "platform/files.h"

#include <fmt/format.h>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace qirv::vpn::in_process {

Result<void> confine_openvpn(platform::ChildCommand& command, const std::filesystem::path& dir) {
    // Only root can give files to another id, so without it the command stays unconfined and this
    // still succeeds.
    if (::geteuid() != 0) return ok();
    // Run as an account's id, openvpn could read and write that account's files.
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* user = nullptr;
    if (::getpwuid_r(OPENVPN_UID, &pw, buffer.data(), buffer.size(), &user) == 0 && user)
        return err(fmt::format("openvpn's account: uid {} belongs to the account {}", OPENVPN_UID, user->pw_name));
    group gr{};
    group* found = nullptr;
    if (::getgrgid_r(OPENVPN_UID, &gr, buffer.data(), buffer.size(), &found) == 0 && found)
        return err(fmt::format("openvpn's account: gid {} belongs to the group {}", OPENVPN_UID, found->gr_name));
    std::vector<std::filesystem::path> paths = {dir, dir / "client.ovpn", dir / "auth.txt"};
    // openvpn's sh reads the route-up script as openvpn's account.
    if (platform::path_exists(dir / OPENVPN_SCRIPT_NAME)) paths.push_back(dir / OPENVPN_SCRIPT_NAME);
    // lchown changes a link itself, not its target. A missing client.ovpn or auth.txt fails the
    // call.
    for (const auto& p : paths)
        if (::lchown(p.c_str(), OPENVPN_UID, OPENVPN_UID) != 0)
            return err("openvpn's account: " + platform::os_error_text(errno));
    command.confined = platform::ChildCommand::Confined{OPENVPN_UID, OPENVPN_UID};
    return ok();
}

ProfileSystem this_profile_system() { return ProfileSystem::Linux; }

}  // namespace qirv::vpn::in_process
