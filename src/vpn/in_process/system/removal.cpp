/*
 * Undoes what the crash record and the kill switch still hold on this machine. The second overload
 * fills RemovalSteps with the process's own record, state folder and kill switch; the first
 * carries them out in a fixed order: take the record over, end orphans, lift lockdowns, check that
 * no entry is left, let go.
 */
#include "vpn/in_process/system/removal.h"

#include "core/log.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/state_dir.h"

#include <fmt/format.h>

namespace qirv::vpn::in_process {
namespace {

const log::Target logger{"qirv_lib::vpn::in_process::removal"};

constexpr std::chrono::milliseconds kLockPoll{100};

}  // namespace

Result<void> put_system_back_for_removal(const RemovalSteps& steps) {
    // Without a state folder there is no record to take over, but lockdowns are still lifted
    // below.
    if (platform::path_exists(steps.state_dir)) {
        const auto deadline = std::chrono::steady_clock::now() + steps.wait_for_daemon;
        bool told = false;
        for (;;) {
            auto taken = take_over_system(*steps.record, steps.state_dir, steps.access);
            if (taken) break;
            // Only a record held by another is waited for; other errors end the removal at once.
            // The deadline is looked at after a try, so a zero wait still tries once.
            if (!taken.error().is(RecordFailure::held_by_another)) return taken.error();
            if (std::chrono::steady_clock::now() >= deadline)
                return err("qirvvpnd still runs (" + taken.error().message +
                           "): stop the service QirvVPNDaemon and end qirvvpnd, then try again");
            if (!told) logger.info("VPN: waiting for the daemon to end: {}", taken.error().message);
            told = true;
            steps.access.sleep(kLockPoll);
        }
        if (steps.end_orphans) steps.end_orphans();
    }
    QIRV_TRY_VOID(steps.kill_switch()->lift_everything());
    if (const auto left = steps.record->entries(); !left.empty())
        return err(fmt::format("{} recorded change(s) could not be put back (the first: {})", left.size(),
                               left.front().second.kind));
    steps.record->detach();
    return ok();
}

Result<void> put_system_back_for_removal(std::function<void()> end_orphans) {
    RemovalSteps steps;
    steps.record = process_crash_record();
    steps.state_dir = platform::state_dir_path();
    steps.access = system_access();
    steps.access.record = nullptr;
    steps.kill_switch = [] { return system_kill_switch(platform::system_process_runner()); };
    steps.end_orphans = std::move(end_orphans);
    return put_system_back_for_removal(steps);
}

}  // namespace qirv::vpn::in_process
