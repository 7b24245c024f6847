/*
 * Runs the daemon under the Windows service control manager. run_service_dispatcher stores the
 * parts in g_parts and blocks while Windows calls service_main, which registers the control
 * handler and then runs serve. A channel joins the two sides: ServiceControl holds the sender and
 * the server gets the receiver, so a control call only posts a request. Reading the command line
 * and opening the log file have their Windows forms here too.
 */
#include "daemon/daemon_main.h"

#include "core/log.h"
#include "platform/files.h"
#include "platform/state_dir.h"
#include "runtime/runtime.h"
#include "vpn/ipc.h"

#include <shellapi.h>
#include <windows.h>

namespace qirv::daemon {
namespace {

const log::Target kLog{LOG_TARGET};

// The dispatcher passes service_main no pointer of ours, so the parts reach it through this
// global. It borrows the caller's object and has to be set before the dispatcher starts.
const DaemonParts* g_parts = nullptr;

// Widens byte by byte, which is correct only while SERVICE_NAME is plain ASCII.
std::wstring service_name() { return std::wstring(SERVICE_NAME.begin(), SERVICE_NAME.end()); }

// The context is the ServiceControl registered in service_main. Windows calls this on the
// dispatcher's thread, not the one that runs the server.
DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID context) {
    return static_cast<ServiceControl*>(context)->handle(control);
}

bool report(SERVICE_STATUS_HANDLE handle, const ServiceStatusReport& r) {
    SERVICE_STATUS s{};
    s.dwServiceType = r.service_type;
    s.dwCurrentState = r.current_state;
    s.dwControlsAccepted = r.controls_accepted;
    s.dwWin32ExitCode = r.win32_exit_code;
    s.dwServiceSpecificExitCode = r.service_exit_code;
    s.dwCheckPoint = r.checkpoint;
    s.dwWaitHint = r.wait_hint;
    return ::SetServiceStatus(handle, &s) != 0;
}

const char* kWin32CallFailed = "an input/output error occurred in a Windows API call";

// The service's whole run once its status handle exists; every way out of it
// is followed by the Stopped report.
Result<void> serve(SERVICE_STATUS_HANDLE handle, rt::Receiver<StopRequest> stop) {
    // The claim precedes the clean-up, so a second daemon never ends the
    // first one's VPN program.
    QIRV_TRY(auto listener, claim_pipe(vpn::daemon_pipe_name(), ServerMode::service));
    if (g_parts->cleanup_orphans) g_parts->cleanup_orphans();
    // Running is reported only after the claim, so a service that cannot get the pipe goes to
    // Stopped without having claimed to run.
    if (!report(handle, running_report())) return err(kWin32CallFailed);
    const ServerOptions options = daemon_server_options();
    // The receiver is moved out, so this callable is good for one call, which is what
    // serve_on_runtime makes.
    auto server = [&stop, &options](PipeListener& l, std::shared_ptr<vpn::VpnBackend> engine) {
        return run_server(l, std::move(engine), std::move(stop), ServerMode::service, options);
    };
    return serve_on_runtime(std::move(listener), *g_parts, server);
}

void WINAPI service_main(DWORD, LPWSTR*) {
    log_to_state_folder(true);
    kLog.info("qirvvpnd {} starting as the service {}", DAEMON_VERSION, SERVICE_NAME);
    // One place is enough, because ServiceControl sends at most one request before it drops its
    // sender.
    auto [tx, rx] = rt::channel<StopRequest>(1);
    // The handler outlives this function: the dispatcher may still call it.
    static ServiceControl* control = nullptr;
    control = new ServiceControl(std::move(tx));
    const std::wstring name = service_name();
    SERVICE_STATUS_HANDLE handle = ::RegisterServiceCtrlHandlerExW(name.c_str(), control_handler, control);
    if (!handle) {
        kLog.error("qirvvpnd: service exited with error: {}", kWin32CallFailed);
        return;
    }
    Result<void> r = err("service ended unexpectedly");
    // A std::exception becomes an error value, so the Stopped report below is still sent, with
    // exit code 1.
    try {
        r = serve(handle, std::move(rx));
    } catch (const std::exception& e) {
        r = err(e.what());
    }
    (void)report(handle, stopped_report(!r));
    if (!r)
        kLog.error("qirvvpnd: service exited with error: {}", r.error().message);
    else
        kLog.info("qirvvpnd: service stopped");
}

}  // namespace

void log_to_state_folder(bool make_folder) {
    const auto dir = make_folder ? platform::ensure_state_dir() : Result<std::filesystem::path>(platform::state_dir_path());
    if (!dir) {
        kLog.warn("qirvvpnd: no state folder for the log file: {}", dir.error().message);
        return;
    }
    // Without make_folder the path was only computed, so a folder that does not exist ends the
    // attempt quietly.
    if (!make_folder && !platform::path_exists(*dir)) return;
    // The char8_t string makes the path read the name as UTF-8 instead of the active code page.
    const auto file = *dir / std::filesystem::path(std::u8string(DAEMON_LOG_FILE.begin(), DAEMON_LOG_FILE.end()));
    if (auto r = log::to_file({file, DAEMON_LOG_MAX_BYTES, DAEMON_LOG_KEPT}); !r)
        kLog.warn("qirvvpnd: cannot write the log file {}: {}", file.string(), r.error().message);
}

// The narrow argv is ignored because its code page can lose characters; the UTF-16 command line is
// split instead. If that fails the list is empty, and requested_mode then chooses the service.
std::vector<std::optional<std::string>> program_arguments(int, char**) {
    std::vector<std::optional<std::string>> out;
    int n = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    if (!wide) return out;
    for (int i = 0; i < n; ++i) {
        const std::wstring a(wide[i]);
        // With no output buffer the call only measures: "é" is one UTF-16 unit and gives 2. The
        // flag makes an unpaired surrogate fail with 0 instead of being replaced.
        int size = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, a.data(), static_cast<int>(a.size()), nullptr,
                                         0, nullptr, nullptr);
        // Tested before the size, because an empty argument also measures 0 and would pass for
        // invalid Unicode.
        if (a.empty()) {
            out.emplace_back(std::string());
        } else if (size <= 0) {
            out.emplace_back(std::nullopt);  // not Unicode: never matches
        } else {
            std::string s(static_cast<std::size_t>(size), '\0');
            ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, a.data(), static_cast<int>(a.size()), s.data(), size,
                                  nullptr, nullptr);
            out.emplace_back(std::move(s));
        }
    }
    ::LocalFree(wide);
    return out;
}

Result<Dispatch> run_service_dispatcher(const DaemonParts& parts) {
    g_parts = &parts;
    std::wstring name = service_name();
    // The table points into name, which therefore has to live until the dispatcher returns; the
    // null pair marks the table's end.
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), service_main}, {nullptr, nullptr}};
    if (::StartServiceCtrlDispatcherW(table)) return Dispatch::ran;
    DWORD e = ::GetLastError();
    // Windows gives this error when the program was not started as a service; daemon_main then
    // turns to console mode.
    if (e == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return Dispatch::not_a_service;
    return err(platform::os_error_text(static_cast<int>(e)));
}

}  // namespace qirv::daemon
