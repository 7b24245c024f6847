/*
 * Starts the window program and ties its parts together. Logging comes first, then the choice of
 * VPN backend, the runtime, the context and the router that the window's bridge calls. The window
 * loop then runs on the calling thread until it returns an exit code. The router and runtime are
 * locals used by reference or through an executor, which works because this function ends the
 * process instead of returning once the window has run.
 */
#include "app/run.h"

#include "core/log.h"
#include "core/version.h"
#include "app/context.h"
#include "app/program_log.h"
#include "app/router.h"
#include "platform/env.h"
#include "runtime/runtime.h"
#include "shell/app_context.h"
#include "shell/window.h"
#include "text/ascii.h"
#include "vpn/daemon.h"
#include "vpn/ipc.h"
#include "vpn/in_process/engine/engine.h"
#include "vpn/parser.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace qirv::app {

namespace {

constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;

// Carries the input and the outcome between the waiting thread and the builder thread. Only one
// side touches it at a time, so it needs no lock.
struct ContextJob {
    shell::AssetTable assets;
    std::optional<Result<shell::AppContext>> result;
    bool threw = false;
};

void build_context(ContextJob& job) {
    try {
        job.result.emplace(shell::generate_app_context(job.assets));
    } catch (...) {
        // An exception must not leave a thread's entry function, so it is reduced to a flag that
        // the waiting thread turns into an error.
        job.threw = true;
    }
}

// Builds the application context on a thread with an 8 MiB stack.
Result<shell::AppContext> build_context_on_own_thread(shell::AssetTable assets) {
    // The new thread works on this local through a pointer, so the function has to wait for that
    // thread before it returns.
    ContextJob job{assets, std::nullopt, false};
#if defined(_WIN32)
    // The reservation flag makes the size the reserved address range; without it the size would be
    // the amount committed at the start.
    HANDLE t = CreateThread(
        nullptr, CONTEXT_THREAD_STACK,
        [](LPVOID p) -> DWORD {
            build_context(*static_cast<ContextJob*>(p));
            return 0;
        },
        &job, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!t) return err("could not create a thread with an 8 MiB stack for the application context");
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
#else
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK);
    pthread_t t;
    int rc = pthread_create(
        &t, &attr,
        [](void* p) -> void* {
            build_context(*static_cast<ContextJob*>(p));
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return err("could not create a thread with an 8 MiB stack for the application context");
    pthread_join(t, nullptr);
#endif
    if (job.threw || !job.result) return err("the generated application context failed during its creation");
    if (!*job.result) return err("the generated application context failed during its creation: " +
                                 job.result->error().message);
    return std::move(*job.result);
}

}  // namespace

// Letter case does not matter: "In-Process" becomes "in-process" and selects the engine. An unset
// variable or any other text selects the daemon.
bool selects_in_process(std::optional<std::string_view> value) {
    if (!value) return false;
    const std::string lower = text::ascii_lower(*value);
    return lower == "inprocess" || lower == "in_process" || lower == "in-process";
}

std::string backend_notice(bool in_process) {
    return in_process ? "qirv: VPN backend = in_process (the WireGuard engine runs inside the window program and "
                        "needs administrator rights)"
                      : "qirv: VPN backend = daemon (talking to qirvvpnd)";
}

int run(const std::function<void(AppContext&)>& adjust) {
    log::init();
    log_to_program_file();

    bool in_process = selects_in_process(platform::env_unicode("QIRVVPN_BACKEND"));
    std::fprintf(stderr, "%s\n", backend_notice(in_process).c_str());
    // The first record of a run: what runs, and with which engine.
    log::Target{"qirv_lib::app"}.info("qirv {} starting as the window program with the VPN backend {}", PROGRAM_VERSION,
                                      in_process ? "in_process" : "daemon");
    std::shared_ptr<vpn::VpnBackend> backend;
    if (in_process) {
        backend = vpn::in_process::new_in_process_backend();
    } else {
        backend = std::make_shared<vpn::DaemonBackend>(vpn::daemon_pipe_name());
    }

    rt::Runtime runtime;
    runtime.start();

    auto ctx = std::make_shared<AppContext>(AppContext::with_system_defaults());
    ctx->vpn = vpn::VpnState{backend};
    ctx->runtime = runtime.executor();
    ctx->parse_vpn_config = [](std::string_view text) { return vpn::parse_vpn_config(text); };
    ctx->exit_app = [](int code) { shell::request_exit(code); };
    ctx->open_browser = [](const std::string& url) -> Result<void> { return shell::open_in_browser(url); };
    // Runs after the defaults and the settings above, so the caller can replace any of them, and
    // before the router starts to use the context.
    if (adjust) adjust(*ctx);

    CommandRouter router(ctx, [](std::function<void()> job) { shell::post_to_main_thread(std::move(job)); });
    auto commands = [&router](std::string name, std::string args_json, shell::BridgeReply reply) {
        CommandArgs args;
        // Parsing without exceptions gives a discarded value on bad text. That is not an object,
        // so the arguments stay empty and a command that needs one reports a missing key.
        auto parsed = nlohmann::json::parse(args_json, nullptr, false);
        if (parsed.is_object()) args.object = std::move(parsed);
        // The callback is passed as a copy, because it is needed again here when the name is
        // unknown.
        if (!router.invoke(name, std::move(args), reply)) reply(err(CommandRouter::not_found_text(name)));
    };

    auto app_context = build_context_on_own_thread(shell::generated::embedded_assets());
    if (!app_context) {
        std::fprintf(stderr, "qirv: %s\n", app_context.error().message.c_str());
        // No window exists yet, so this path stops and joins the runtime and returns normally.
        runtime.stop();
        runtime.join();
        return 1;
    }

    auto data_dir = store::store_dir(ctx->store);
    // Falls back to a folder under the system's temporary directory when the store has none.
    shell::WindowHostOptions options{data_dir ? *data_dir : std::filesystem::temp_directory_path() / "com.qirv.app"};
    auto code = shell::run_window(*app_context, commands, options);
    if (!code) {
        std::fprintf(stderr, "qirv: the application could not run: %s\n", code.error().message.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    // _Exit runs no destructors or exit handlers and need not flush streams, so all open output
    // streams are flushed first.
    std::fflush(nullptr);
    // The engine and runtime are not wound down: the process ends here.
    std::_Exit(*code);
}

}  // namespace qirv::app
