#include "vpn/in_process/external/openconnect.h"

#include "platform/child.h"
#include "platform/files.h"
#include "platform/process.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <random>

namespace qirv::vpn::in_process {
namespace {

// What the server sends can never hold this: it is made here for the run.
std::string random_token() {
    std::random_device source;
    std::string out;
    for (int i = 0; i < 4; ++i) out += fmt::format("{:08x}", static_cast<std::uint32_t>(source()));
    return out;
}

}  // namespace

Result<std::optional<ScriptHook>> install_script_hook(const std::filesystem::path& dir) {
    if (!platform::path_exists(std::filesystem::path(std::string(VPNC_SCRIPT))))
        return err(fmt::format("vpnc-script is missing ({})", VPNC_SCRIPT));
    // Both go onto sh command lines; the run folder's path is ours and plain.
    const std::string folder = path_text(dir);
    if (folder.find_first_of(":'\n") != std::string::npos) return err("unusable run folder " + folder);
    const auto bin = dir / "bin";
    const auto ip = bin / "ip";
    const auto hook = dir / "connect-script";
    ScriptHook out;
    out.ready_line = "qirvvpn: tunnel set up " + random_token();
    auto failed = [](const std::string& what, const std::string& why) -> Result<std::optional<ScriptHook>> {
        return err("write " + what + ": " + why);
    };
    auto real_ip = platform::system_program("ip");
    if (!real_ip) return err("ip: " + real_ip.error().message);
    if (auto made = platform::create_private_dir(bin); !made) return failed("script", made.error().message);
    if (auto w = platform::write_private_file(ip, ip_wrapper_text(*real_ip)); !w)
        return failed("script", w.error().message);
    // vpnc-script finds it by its PATH: it must be executable (by root only).
    if (::chmod(ip.c_str(), 0700) != 0) return failed("script", platform::os_error_text(errno));
    if (auto w = platform::write_private_file(hook, script_hook_text(bin, VPNC_SCRIPT, out.ready_line)); !w)
        return failed("script", w.error().message);
    // openconnect hands this to sh -c.
    out.script_arg = "--script=/bin/sh " + shell_quoted(path_text(hook));
    return std::optional<ScriptHook>(std::move(out));
}

}  // namespace qirv::vpn::in_process
