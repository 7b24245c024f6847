/*
 * Builds the kill switch from netsh, the running program and the process's crash record;
 * netsh_kill_switch does the rest.
 */
#include "vpn/in_process/system/crash_record.h"
#include "vpn/in_process/system/firewall.h"

namespace qirv::vpn::in_process {

std::shared_ptr<KillSwitch> system_kill_switch(std::shared_ptr<platform::ProcessRunner> runner) {
    return netsh_kill_switch(std::move(runner), platform::system_program("netsh"), platform::running_program(),
                             process_crash_record());
}

}  // namespace qirv::vpn::in_process
