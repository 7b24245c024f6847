/*
 * Turns a command name and its JSON arguments into one typed call and one reply. The router checks
 * the name against the list, then either packs the five small commands into a main-thread job or
 * spawns a coroutine on the context's runtime. Both paths read arguments through the same reader,
 * which words the errors, and both end in the reply callback. The context is shared into each job
 * and task, so it outlives the calls that use it.
 */
#include "app/router.h"

#include "json/nlohmann.h"
#include "json/read.h"
#include "app/account_commands.h"
#include "runtime/task.h"

#include <algorithm>
#include <exception>

namespace qirv::app {
namespace {

// Reads the named arguments of one command in the order it asks for them.
class Args {
public:
    // Keeps a reference and a view, not copies, so the arguments and the command name must outlive
    // the reader.
    Args(const CommandArgs& args, std::string_view command) : args_(args), command_(command) {}

    Result<std::string> text(std::string_view key) const { return required(key, json::read_string); }
    Result<std::int64_t> i64(std::string_view key) const { return required(key, json::read_i64); }
    Result<std::uint64_t> u64(std::string_view key) const { return required(key, json::read_u64); }
    Result<bool> boolean(std::string_view key) const { return required(key, json::read_bool); }
    Result<vpn::SplitPolicy> policy(std::string_view key) const {
        return required(key, [](const json::Value& v) { return vpn::read_split_policy(v, json::Source::value); });
    }
    // Absent or null: none.
    Result<std::optional<std::int32_t>> optional_i32(std::string_view key) const {
        // A byte body has no named values, so even an optional argument is refused here and not
        // taken as absent.
        if (args_.bytes_payload) return bytes_error(key);
        const nlohmann::json* v = find(key);
        // Only absent and null give none; a value of the wrong type is still an error.
        if (!v || v->is_null()) return std::optional<std::int32_t>{};
        auto r = json::read_i32(json::from_nlohmann(*v));
        if (!r) return invalid(key, r.error().message);
        return std::optional<std::int32_t>{*r};
    }

private:
    // Null when the key is missing or when the payload is not an object at all, so both end as a
    // missing key for required arguments.
    const nlohmann::json* find(std::string_view key) const {
        if (!args_.object.is_object()) return nullptr;
        auto it = args_.object.find(std::string(key));
        return it == args_.object.end() ? nullptr : &*it;
    }
    // Wraps a reason with the key and command. For login without a password the text is: invalid
    // args `password` for command `login`: command login missing required key password.
    Error invalid(std::string_view key, const std::string& reason) const {
        return err("invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + reason);
    }
    Error bytes_error(std::string_view key) const {
        return invalid(key, "command " + std::string(command_) + " expected a value for key " + std::string(key) +
                                " but the IPC call used a bytes payload");
    }
    // The shared path of the required readers: refuse a byte body, find the key, convert the
    // value. The return type is that of the converter passed in, so each reader keeps its own
    // value type. A null value counts as present and goes to the converter.
    template <class F>
    auto required(std::string_view key, F read) const -> decltype(read(std::declval<const json::Value&>())) {
        if (args_.bytes_payload) return bytes_error(key);
        const nlohmann::json* v = find(key);
        if (!v) return invalid(key, "command " + std::string(command_) + " missing required key " + std::string(key));
        auto r = read(json::from_nlohmann(*v));
        if (!r) return invalid(key, r.error().message);
        return r;
    }

    const CommandArgs& args_;
    std::string_view command_;
};

// Declares a variable from a reader's result, or ends the coroutine with the reader's error.
// Arguments are read in the order written, so when several are bad the first one is reported. It
// expands to several statements and uses co_return, so it belongs in a braced block of a
// coroutine.
#define QIRV_ARG(decl, expr)                    \
    auto decl##_read = (expr);                  \
    if (!decl##_read) co_return std::move(decl##_read).error(); \
    auto decl = std::move(*decl##_read)

constexpr std::string_view NULL_REPLY = "null";

// Takes its parameters by value because they must live in the coroutine frame: the argument reader
// points into them, and the code may resume long after the caller has returned.
asio::awaitable<CommandReply> run_task_command(Ctx ctx, std::string name, CommandArgs call) {
    Args a(call, name);
    if (name == "login") {
        QIRV_ARG(username, a.text("username"));
        QIRV_ARG(password, a.text("password"));
        co_return co_await login(std::move(ctx), std::move(username), std::move(password));
    }
    if (name == "sync_account") co_return co_await sync_account(std::move(ctx));
    if (name == "get_login_data") co_return co_await get_login_data(std::move(ctx));
    if (name == "check_auth") co_return co_await check_auth(std::move(ctx));
    if (name == "logout") co_return co_await logout(std::move(ctx));
    if (name == "google_login") co_return co_await google_login(std::move(ctx));
    if (name == "is_first_run") co_return co_await is_first_run(std::move(ctx));
    if (name == "secure_store_status") co_return co_await secure_store_status(std::move(ctx));
    if (name == "accept_file_fallback") co_return co_await accept_file_fallback(std::move(ctx));
    if (name == "get_public_ip") co_return co_await get_public_ip(std::move(ctx));
    if (name == "sign_up") {
        QIRV_ARG(username, a.text("username"));
        QIRV_ARG(password, a.text("password"));
        QIRV_ARG(confirm, a.text("confirmPassword"));
        co_return co_await sign_up(std::move(ctx), std::move(username), std::move(password), std::move(confirm));
    }
    if (name == "verify_otp") {
        QIRV_ARG(username, a.text("username"));
        QIRV_ARG(token, a.text("token"));
        QIRV_ARG(context, a.text("otpContext"));
        co_return co_await verify_otp(std::move(ctx), std::move(username), std::move(token), std::move(context));
    }
    if (name == "resend_otp") {
        QIRV_ARG(username, a.text("username"));
        QIRV_ARG(context, a.text("otpContext"));
        co_return co_await resend_otp(std::move(ctx), std::move(username), std::move(context));
    }
    if (name == "forgot_password") {
        QIRV_ARG(username, a.text("username"));
        co_return co_await forgot_password(std::move(ctx), std::move(username));
    }
    if (name == "reset_password") {
        QIRV_ARG(username, a.text("username"));
        QIRV_ARG(password, a.text("password"));
        QIRV_ARG(confirm, a.text("confirmPassword"));
        co_return co_await reset_password(std::move(ctx), std::move(username), std::move(password),
                                          std::move(confirm));
    }
    if (name == "app_icon") {
        QIRV_ARG(path, a.text("path"));
        QIRV_ARG(size, a.optional_i32("size"));
        // An absent or null size becomes 64; a size that was sent is passed on unchanged, zero
        // included.
        co_return co_await app_icon(std::move(ctx), std::move(path), size.value_or(64));
    }
    if (name == "resolve_base_url") co_return co_await resolve_base_url(std::move(ctx));
    if (name == "vpn_connect") {
        QIRV_ARG(server, a.i64("vpnServerId"));
        QIRV_ARG(ip, a.i64("ipId"));
        QIRV_ARG(type, a.i64("vpnType"));
        co_return co_await vpn_connect(std::move(ctx), server, ip, type);
    }
    if (name == "vpn_status") co_return co_await vpn_status(std::move(ctx));
    if (name == "vpn_disconnect") co_return co_await vpn_disconnect(std::move(ctx));
    if (name == "vpn_set_kill_switch") {
        QIRV_ARG(enabled, a.boolean("enabled"));
        co_return co_await vpn_set_kill_switch(std::move(ctx), enabled);
    }
    if (name == "vpn_get_split_policy") co_return co_await vpn_get_split_policy(std::move(ctx));
    if (name == "vpn_set_split_policy") {
        QIRV_ARG(policy, a.policy("policy"));
        co_return co_await vpn_set_split_policy(std::move(ctx), std::move(policy));
    }
    if (name == "vpn_get_connect_timeout") co_return co_await vpn_get_connect_timeout(std::move(ctx));
    if (name == "vpn_set_connect_timeout") {
        QIRV_ARG(secs, a.u64("secs"));
        co_return co_await vpn_set_connect_timeout(std::move(ctx), secs);
    }
    // Reached only by a listed name that has no branch above and is not run in place, so a new
    // task command needs both its list entry and a branch here.
    co_return err("Command " + name + " not found");
}

// A task command from start to reply. A command that throws still answers.
asio::awaitable<void> task_command(Ctx ctx, std::string name, CommandArgs call, ReplyFn reply) {
    // Filled by either the command or the handler, so that the reply is made once, after the try
    // block; an exception from the callback itself is then not answered a second time.
    std::optional<CommandReply> answer;
    try {
        // The name is copied, not moved, because the handler below still needs it for its text.
        answer.emplace(co_await run_task_command(std::move(ctx), name, std::move(call)));
    } catch (const std::exception& e) {
        answer.emplace(err("command " + name + " failed: " + e.what()));
    }
    reply(std::move(*answer));
}

// Serves both the query and the change. After a change the state is read back from the manager, so
// the reply shows what is registered and not what was asked: setting true calls enable(), then
// is_enabled(), and answers "true" only if that finds the entry.
CommandReply autostart_reply(AutostartManager* manager, std::optional<bool> set) {
    if (!manager) return err("autostart plugin failed to initialise");
    if (set) {
        auto done = *set ? manager->enable() : manager->disable();
        if (!done) return std::move(done).error();
    }
    auto enabled = manager->is_enabled();
    if (!enabled) return std::move(enabled).error();
    return std::string(*enabled ? "true" : "false");
}

// Answers directly, without a coroutine. Its last part takes whatever name is left as
// autostart_set, so it relies on runs_in_place() to let no other name through.
CommandReply run_in_place(const AppContext& ctx, std::string_view name, const CommandArgs& call) {
    Args a(call, name);
    if (name == "quit_app") {
        if (ctx.exit_app) ctx.exit_app(0);
        return std::string(NULL_REPLY);
    }
    // Replies are JSON text, so the name gets its own double quotes here.
    if (name == "current_os") return "\"" + std::string(current_os_name()) + "\"";
    if (name == "current_arch") return "\"" + std::string(current_arch_name()) + "\"";
    if (name == "autostart_is_enabled") return autostart_reply(ctx.autostart.get(), std::nullopt);
    // autostart_set
    auto enabled = a.boolean("enabled");
    if (!enabled) return std::move(enabled).error();
    return autostart_reply(ctx.autostart.get(), *enabled);
}

// Must match the branches of run_in_place(): a name added only here would be handled as
// autostart_set.
bool runs_in_place(std::string_view name) {
    return name == "quit_app" || name == "current_os" || name == "current_arch" || name == "autostart_set" ||
           name == "autostart_is_enabled";
}

}  // namespace

CommandRouter::CommandRouter(std::shared_ptr<const AppContext> context, MainThread main_thread)
    : context_(std::move(context)), main_thread_(std::move(main_thread)) {}

std::string CommandRouter::not_found_text(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

bool CommandRouter::invoke(std::string_view name, CommandArgs args, ReplyFn reply) {
    // An unknown name returns before the callback is moved or called, which leaves the answer to
    // the caller.
    if (std::find(COMMAND_NAMES.begin(), COMMAND_NAMES.end(), name) == COMMAND_NAMES.end()) return false;
    if (runs_in_place(name)) {
        // The job owns copies of all it needs, since it may run after invoke() has returned and
        // the name's view has ended.
        auto job = [ctx = context_, name = std::string(name), args = std::move(args), reply = std::move(reply)] {
            reply(run_in_place(*ctx, name, args));
        };
        if (main_thread_)
            main_thread_(std::move(job));
        else
            job();
        return true;
    }
    // Without an executor there is nothing to spawn on. The error is given at once on the calling
    // thread, and the result is true because the reply has been used.
    if (!context_->runtime) {
        reply(err("command " + std::string(name) + " has no runtime to run on"));
        return true;
    }
    // Detached: nothing waits for the task and nothing cancels it.
    rt::spawn(context_->runtime, task_command(context_, std::string(name), std::move(args), std::move(reply)));
    return true;
}

}  // namespace qirv::app
