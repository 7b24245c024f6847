/*
 * Gives the daemon's address on Linux: the environment's value, else the default.
 */
#include "platform/env.h"
#include "vpn/ipc.h"

namespace qirv::vpn {

std::string daemon_pipe_name() {
    if (auto v = platform::env_unicode(PIPE_NAME_ENV)) return *v;
    return std::string(DEFAULT_SOCKET_PATH);
}

}  // namespace qirv::vpn
