#pragma once
// The front-end command router: the one entry through which the window's
// bridge (and the tests) call the 30 commands by name with a JSON object of
// arguments. Five small commands run in place on the caller's main thread;
// the other 25 run as detached tasks on the runtime of the context. Every
// call gets exactly one reply through its callback: the value as JSON text,
// or the error text.

#include "app/context.h"
#include "app/vpn_commands.h"

#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qirv::app {

using ReplyFn = std::function<void(CommandReply)>;
// Runs a job on the application's main thread.
using MainThread = std::function<void(std::function<void()>)>;

struct CommandArgs {
    // The object of named arguments.
    nlohmann::json object = nlohmann::json::object();
    // The call carried a raw byte body instead of an object.
    bool bytes_payload = false;
};

inline constexpr std::array<std::string_view, 30> COMMAND_NAMES = {
    "login", "logout", "sign_up", "quit_app", "app_icon", "current_os", "check_auth", "verify_otp",
    "resend_otp", "vpn_status", "vpn_connect", "is_first_run", "current_arch", "sync_account", "google_login",
    "get_public_ip", "autostart_set", "get_login_data", "reset_password", "vpn_disconnect", "forgot_password",
    "resolve_base_url", "secure_store_status", "vpn_set_kill_switch", "accept_file_fallback",
    "autostart_is_enabled", "vpn_get_split_policy", "vpn_set_split_policy", "vpn_get_connect_timeout",
    "vpn_set_connect_timeout",
};

// The platform the program was built for: "windows" and "x86_64" on Windows,
// "linux" and the machine's architecture on Linux.
std::string_view current_os_name();
std::string_view current_arch_name();

class CommandRouter {
public:
    // `main_thread` runs the in-place commands; when empty they run at once
    // on the calling thread, which is then taken to be the main thread.
    explicit CommandRouter(std::shared_ptr<const AppContext> context, MainThread main_thread = {});

    // False when `name` is none of the 30 (compared byte for byte); the
    // caller then answers not_found_text(name) itself and `reply` is unused.
    // The reply of a task command arrives on a runtime thread; an in-place
    // command replies inside the main-thread job (before invoke returns when
    // there is no main-thread function).
    bool invoke(std::string_view name, CommandArgs args, ReplyFn reply);

    // "Command {} not found".
    static std::string not_found_text(std::string_view name);

private:
    std::shared_ptr<const AppContext> context_;
    MainThread main_thread_;
};

}  // namespace qirv::app
