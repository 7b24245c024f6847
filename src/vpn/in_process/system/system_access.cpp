#include "vpn/in_process/system/crash_record.h"
#include "vpn/in_process/system/system_command.h"

#include <thread>

namespace qirv::vpn::in_process {

// Apart from the command helpers: only the real access needs the OS's runner.
SystemAccess system_access() {
    return SystemAccess{platform::system_process_runner(), platform::system_program,
                       [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }, process_crash_record()};
}

}  // namespace qirv::vpn::in_process
