#include "vpn/in_process/external/openconnect.h"

#include "platform/child.h"
#include "platform/files.h"

#include <fmt/format.h>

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
    constexpr std::string_view name = "connect-script";
    const auto hook = dir / std::string(name);
    ScriptHook out;
    out.mark = "qirvvpn " + random_token();
    if (auto w = platform::write_private_file(hook, script_hook_text(VPNC_SCRIPT, out.mark)); !w)
        return err("write script: " + w.error().message);
    // openconnect hands this to sh -c in its working folder, the run folder.
    // "./": sh may look a bare name up on PATH.
    out.script_option = "script=/bin/sh " + shell_quoted("./" + std::string(name));
    return std::optional<ScriptHook>(std::move(out));
}

}  // namespace qirv::vpn::in_process
