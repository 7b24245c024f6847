#pragma once
// What the product's removal runs once the daemon has stopped (qirvvpnd
// --restore-system): every change the engine's record holds is put back, a
// lockdown the kill switch kept for the next start included, and any other
// lockdown of ours is lifted: the machine is left as it was before the
// product, with nothing left that would need the product to undo.

#include "core/result.h"
#include "vpn/in_process/system/crash_record.h"
#include "vpn/in_process/system/firewall.h"
#include "vpn/in_process/system/system_command.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

namespace qirv::vpn::in_process {

struct RemovalSteps {
    // The record the kill switch below writes to.
    std::shared_ptr<CrashRecord> record;
    std::filesystem::path state_dir;
    // Runs the undo commands (access.record: none, they are not recorded again).
    SystemAccess access;
    // Asked once the record is taken over.
    std::function<std::shared_ptr<KillSwitch>()> kill_switch;
    // Ends the VPN programs a daemon left running, once no daemon runs.
    std::function<void()> end_orphans;
    // How long a daemon that is still ending may hold the record.
    std::chrono::milliseconds wait_for_daemon{60'000};
};

// Takes the record over (waiting for a daemon that is still ending to let go
// of it), ends left-over VPN programs, puts back every change and lifts every
// lockdown of ours, then lets go of the record so that the state folder can
// be removed. An error when a daemon still holds the record, or when
// something may still be in force (the record then keeps it).
Result<void> put_system_back_for_removal(const RemovalSteps& steps);

// The same for this system: the process's record in the state folder, the
// system's programs and kill switch.
Result<void> put_system_back_for_removal(std::function<void()> end_orphans);

}  // namespace qirv::vpn::in_process
