// qirvvpnd: the privileged daemon that owns the tunnel engine.

#include "daemon/daemon_main.h"
#include "daemon_engine.h"
#include "vpn/in_process/system/crash_record.h"
#include "vpn/in_process/external/external_program.h"
#include "vpn/in_process/external/orphan.h"

int main(int argc, char** argv) {
    qirv::daemon::DaemonParts parts;
    parts.cleanup_orphans = [] {
        auto tools = qirv::vpn::in_process::system_process_tools();
        qirv::vpn::in_process::cleanup_openvpn_orphan(*tools);
        qirv::vpn::in_process::cleanup_openconnect_orphan(*tools);
        qirv::vpn::in_process::remove_stale_run_folders();
        qirv::vpn::in_process::recover_after_crash();
    };
    parts.make_engine = make_daemon_engine;
    return qirv::daemon::daemon_main(argc, argv, parts);
}
