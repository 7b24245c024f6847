// qirvvpnd: the privileged daemon that owns the tunnel engine.

#include "daemon/daemon_main.h"
#include "daemon_engine.h"
#include "vpn/in_process/external/external_program.h"
#include "vpn/in_process/external/orphan.h"
#include "vpn/in_process/system/crash_record.h"

namespace {

// VPN programs an unclean exit left running, and their run folders.
void end_orphans() {
    auto tools = qirv::vpn::in_process::system_process_tools();
    qirv::vpn::in_process::cleanup_openvpn_orphan(*tools);
    qirv::vpn::in_process::cleanup_openconnect_orphan(*tools);
    qirv::vpn::in_process::remove_stale_run_folders();
}

}  // namespace

int main(int argc, char** argv) {
    qirv::daemon::DaemonParts parts;
    parts.cleanup_orphans = [] {
        end_orphans();
        qirv::vpn::in_process::recover_after_crash();
    };
    parts.make_engine = make_daemon_engine;
    parts.restore_system = [] { return qirv::vpn::in_process::put_system_back_for_removal(end_orphans); };
    return qirv::daemon::daemon_main(argc, argv, parts);
}
