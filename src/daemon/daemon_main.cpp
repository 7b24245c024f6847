/*
 * Turns the command line into one of three runs and the run's Result into the exit code. Without a
 * flag the service dispatcher is tried first, and its not_a_service answer leads to the console
 * run. That run claims the pipe, cleans up, builds the server options and gives serve_on_runtime a
 * callback that starts the server. The restore run puts the system back before it deletes the
 * state folder. The status reports and ServiceControl hold the service's decisions as plain
 * values, without Win32 calls.
 */
#include "daemon/daemon_main.h"

#include "core/log.h"
#include "platform/files.h"
#include "platform/state_dir.h"
#include "runtime/runtime.h"
#include "vpn/ipc.h"

#include <cstdio>

namespace qirv::daemon {
namespace {

const log::Target kLog{LOG_TARGET};

// The Win32 control and error codes, written as numbers because no Windows header is included
// here.
constexpr std::uint32_t kControlStop = 1;
constexpr std::uint32_t kControlInterrogate = 4;
constexpr std::uint32_t kControlShutdown = 5;
constexpr std::uint32_t kNoError = 0;
constexpr std::uint32_t kCallNotImplemented = 120;

}  // namespace

Mode requested_mode(const std::vector<std::optional<std::string>>& args) {
    // The first match wins: "--restore-system --console" gives restore_system. The program path is
    // compared too, but matches only if it is exactly a flag.
    for (const auto& a : args) {
        if (!a) continue;
        if (*a == "--console") return Mode::console;
        if (*a == "--restore-system") return Mode::restore_system;
    }
    return Mode::service;
}

ServiceStatusReport running_report() {
    ServiceStatusReport r;
    r.current_state = 4;      // SERVICE_RUNNING
    r.controls_accepted = 5;  // SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN
    return r;
}

ServiceStatusReport stopped_report(bool failed) {
    ServiceStatusReport r;
    r.current_state = 1;  // SERVICE_STOPPED
    r.win32_exit_code = failed ? 1 : 0;
    return r;
}

std::uint32_t ServiceControl::handle(std::uint32_t control) {
    switch (control) {
    case kControlStop:
    case kControlShutdown: {
        // The lock makes send and reset one step, so two controls arriving together cannot both
        // find tx_ set.
        std::lock_guard lock(mu_);
        if (tx_) {
            (void)tx_->try_send(StopRequest{});
            tx_.reset();  // closes the channel; later stops find nothing
        }
        return kNoError;
    }
    case kControlInterrogate: return kNoError;
    default: return kCallNotImplemented;
    }
}

Result<void> run_console(const DaemonParts& parts) {
    // The claim comes first: a second daemon started by mistake stops here,
    // before its clean-up could end the first one's VPN program.
    QIRV_TRY(auto listener, claim_pipe(vpn::daemon_pipe_name(), ServerMode::console));
    if (parts.cleanup_orphans) parts.cleanup_orphans();
    const ServerOptions options = daemon_server_options();
    // The reference to options stays valid because serve_on_runtime blocks until the server has
    // finished.
    auto server = [&options](PipeListener& l, std::shared_ptr<vpn::VpnBackend> engine) {
        return run_console_server(l, std::move(engine), options);
    };
    return serve_on_runtime(std::move(listener), parts, server);
}

ServerOptions daemon_server_options() {
    ServerOptions options;
    return_large_frees_to_the_system();
    // Raised before the caps are worked out, since they are computed from the limit this returns.
    const std::uint64_t limit = raise_descriptor_limit();
    options.caps = connection_caps(limit);
    // Shared ownership lets copies of the options count against the same two places.
    options.handler.large_frames = std::make_shared<FrameGate>(LARGE_FRAME_PLACES);
    kLog.debug("qirvvpnd: {} descriptors; at most {} connections, {} per account", limit, options.caps.total,
               options.caps.per_account);
    return options;
}

Result<void> run_restore_system(const DaemonParts& parts) {
    const auto dir = platform::state_dir_path();
    // A folder that is not there is not made: nothing was recorded.
    log_to_state_folder(false);
    kLog.info("qirvvpnd {} starting to put the system back before the product is removed", DAEMON_VERSION);
    // A missing restore function is an error, unlike a missing cleanup_orphans, so that a removal
    // does not take it for success.
    if (!parts.restore_system) return err("this program cannot put the system back");
    // Returning here keeps the state folder, and whatever it records, when something could not be
    // put back.
    if (auto r = parts.restore_system(); !r) {
        kLog.error("qirvvpnd: the system could not be put back: {}; the state folder {} stays", r.error().message,
                   dir.string());
        return r;
    }
    if (!platform::path_exists(dir)) {
        kLog.info("qirvvpnd: the system is as it was before the product");
        return ok();
    }
    kLog.info("qirvvpnd: the system is as it was before the product; removing the state folder {}", dir.string());
    // The log file in it is closed first: an open file cannot be deleted on Windows.
    log::init();
    if (auto gone = platform::remove_state_dir(); !gone) {
        // The folder is still there, so on Windows the log file is opened again for the failure to
        // be recorded; false keeps a vanished folder from being made anew.
        log_to_state_folder(false);
        kLog.error("qirvvpnd: the state folder {} could not be removed: {}", dir.string(), gone.error().message);
        return gone.error().prefixed("the state folder " + dir.string() + " could not be removed: ");
    }
    return ok();
}

int daemon_main(int argc, char** argv, const DaemonParts& parts) {
    log::init();
    // QIRV_TRY returns an error from the function around it; the lambda gives it one that yields a
    // Result, as daemon_main yields an int.
    Result<void> r = [&]() -> Result<void> {
        switch (requested_mode(program_arguments(argc, argv))) {
        case Mode::restore_system: return run_restore_system(parts);
        case Mode::console: break;
        case Mode::service: {
            // A service's run names itself in its log file (service_main).
            QIRV_TRY(Dispatch d, run_service_dispatcher(parts));
            if (d == Dispatch::ran) return ok();
            kLog.info("qirvvpnd {} starting in console mode", DAEMON_VERSION);
            kLog.info("qirvvpnd: not launched by SCM, running in console mode");
            return run_console(parts);
        }
        }
        kLog.info("qirvvpnd {} starting in console mode", DAEMON_VERSION);
        return run_console(parts);
    }();
    if (!r) {
        std::fprintf(stderr, "Error: %s\n", r.error().message.c_str());
        return 1;
    }
    return 0;
}

}  // namespace qirv::daemon
