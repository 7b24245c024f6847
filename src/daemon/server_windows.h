#pragma once
// Windows pipe instances of the daemon (Windows builds only).

#include "core/result.h"

#include <windows.h>

namespace qirv::daemon {

// The CreateNamedPipeW arguments of one instance: duplex, overlapped, byte
// mode, remote clients rejected, unlimited instances, 64 KiB buffers; the
// first instance of a run also carries FILE_FLAG_FIRST_PIPE_INSTANCE.
struct PipeInstanceArgs {
    DWORD open_mode = 0;
    DWORD pipe_mode = 0;
    DWORD max_instances = 0;
    DWORD out_buffer = 0;
    DWORD in_buffer = 0;
    DWORD default_timeout = 0;
};
PipeInstanceArgs pipe_instance_args(bool first);

// The attributes of every instance, made from PIPE_SDDL once per process and
// never released.
Result<SECURITY_ATTRIBUTES*> pipe_security_attributes();

}  // namespace qirv::daemon
