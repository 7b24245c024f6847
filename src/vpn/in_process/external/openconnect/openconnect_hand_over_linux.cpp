#include "vpn/in_process/external/openconnect/openconnect_hand_over.h"

#include "platform/child.h"
#include "platform/files.h"

namespace qirv::vpn::in_process {

Result<std::optional<ScriptHook>> install_script_hook(const std::filesystem::path& dir) {
    constexpr std::string_view name = "connect-script";
    const auto hook = dir / std::string(name);
    ScriptHook out;
    // What the server sends can never hold this: it is made here for the run.
    out.mark = hand_over_mark();
    if (auto w = platform::write_private_file(hook, script_hook_text(out.mark)); !w)
        return err("write script: " + w.error().message);
    // openconnect hands this to sh -c in its working folder, the run folder.
    // "./": sh may look a bare name up on PATH.
    out.script_option = "script=/bin/sh " + shell_quoted("./" + std::string(name));
    return std::optional<ScriptHook>(std::move(out));
}

}  // namespace qirv::vpn::in_process
