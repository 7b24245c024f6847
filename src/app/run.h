#pragma once
// Module app: the client's layer: start-up, the command router, the page's
// commands and the account view, over every other module. Only the programs in
// src/bin import it; of this module only run.cpp imports the shell, because
// qirvvpnd links this library without it.
//
// The client program's start: logging, the VPN backend, the command router,
// the application context on a thread of its own, then the window's event
// loop on the main thread until quit_app.

#include "vpn/backend.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qirv::app {

// True for "inprocess", "in_process" and "in-process" in any letter case
// (ASCII only, nothing trimmed).
bool selects_in_process(std::optional<std::string_view> value);

// The one start notice line for the chosen backend.
std::string backend_notice(bool in_process);

struct AppContext;

// Runs the client; returns the process exit code. A build variant of the
// program (the end-to-end test's, with loopback API bases and the test
// authority) passes `adjust`, which changes the context before it is used.
int run(const std::function<void(AppContext&)>& adjust = {});

}  // namespace qirv::app
