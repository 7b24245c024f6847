/*
 * Supplies the daemon's tunnel engine by creating the in-process backend.
 */
#include "daemon_engine.h"

#include "vpn/in_process/engine/engine.h"

std::shared_ptr<qirv::vpn::VpnBackend> make_daemon_engine() { return qirv::vpn::in_process::new_in_process_backend(); }
