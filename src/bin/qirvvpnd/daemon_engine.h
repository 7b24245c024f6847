#pragma once

#include "vpn/backend.h"

#include <memory>

// The daemon's one tunnel engine.
std::shared_ptr<qirv::vpn::VpnBackend> make_daemon_engine();
