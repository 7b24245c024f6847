/*
 * Carries calls between the page's script and the native side. bridge_script produces the page
 * half, which posts each call as JSON with a token; handle checks the message and passes it to the
 * program's own command handler or, for "plugin:" names, through the access list to
 * framework_command. emit_script goes the other way and raises an event in the page. The listener
 * table, guarded by mu_, records which events the page has asked for, and hold_close_request reads
 * it to tell whether the page wants a say in closing.
 */
#include "shell/bridge.h"

#include "core/log.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <random>

namespace qirv::shell {

namespace {

const log::Target log_bridge{"qirv_lib::shell::bridge"};

// Framework commands that the access list allows but the page never uses:
// each answers its own "not implemented" error.
std::string not_implemented(std::string_view cmd) { return fmt::format("{} is not implemented by this program", cmd); }

}  // namespace

Bridge::Bridge(const CommandAccessList& acl, std::string token, std::string window_label, CommandHandler commands,
               HostActions host)
    : acl_(acl),
      token_(std::move(token)),
      window_label_(std::move(window_label)),
      commands_(std::move(commands)),
      host_(std::move(host)) {}

// Each path either calls reply or moves it on to the code that will; a new branch must do the
// same, or the caller gets no answer.
void Bridge::handle(std::string_view message_json, bool local_origin, BridgeReply reply) {
    // Broken JSON gives a discarded value, not an exception, and the object test below catches it.
    auto msg = nlohmann::json::parse(message_json, nullptr, false);
    if (!msg.is_object() || !msg.contains("token") || !msg["token"].is_string() || !msg.contains("cmd") ||
        !msg["cmd"].is_string()) {
        log_bridge.warn("bridge: malformed message refused");
        reply(err("malformed bridge message"));
        return;
    }
    // Only our own page's main frame knows the token.
    bool ours = local_origin && msg["token"].get<std::string>() == token_;
    std::string cmd = msg["cmd"].get<std::string>();
    // Missing and null arguments both become an empty object, so later code sees one form for "no
    // arguments".
    nlohmann::json args = msg.contains("args") ? msg["args"] : nlohmann::json::object();
    if (args.is_null()) args = nlohmann::json::object();

    if (cmd == "__close_decided") {
        if (!ours) return reply(err("not allowed"));
        // Without an explicit answer the close counts as prevented and the window stays open.
        bool prevented = args.value("prevented", true);
        if (!prevented && host_.close_window) host_.close_window();
        return reply(std::string("null"));
    }

    // One label serves as both window and webview. For plugin commands, ours is passed on rather
    // than enforced here: the local_origin flag of the access entries decides.
    Caller caller{window_label_, window_label_, ours};
    if (!cmd.starts_with("plugin:")) {
        // The program's own commands are not subject to the access list, but
        // only our own page may call them at all.
        if (!ours) {
            log_bridge.warn("bridge: command from a page that is not ours refused");
            return reply(err(fmt::format("Command {} not allowed by ACL", cmd)));
        }
        return commands_(std::move(cmd), args.dump(), std::move(reply));
    }
    auto decision = acl_.decide(cmd, caller);
    if (!decision) return reply(decision.error());
    framework_command(cmd, args, *decision, std::move(reply));
}

void Bridge::framework_command(const std::string& cmd, const nlohmann::json& args,
                               const CommandAccessList::Decision& decision, BridgeReply reply) {
    if (cmd == "plugin:event|listen") {
        if (!args.contains("event") || !args["event"].is_string())
            return reply(err("invalid args `event` for command `listen`: missing or not a string"));
        std::lock_guard lock(mu_);
        // Ids are drawn under the lock, so no two listeners share one. The number goes back as
        // JSON text; the page keeps it as the key of its handler and returns it as eventId.
        auto id = next_listener_++;
        listeners_[args["event"].get<std::string>()].insert(id);
        return reply(std::to_string(id));
    }
    if (cmd == "plugin:event|unlisten") {
        if (!args.contains("event") || !args["event"].is_string() || !args.contains("eventId") ||
            !args["eventId"].is_number_unsigned())
            return reply(err("invalid args for command `unlisten`: expected `event` and `eventId`"));
        std::lock_guard lock(mu_);
        // Erasing an id that is not there changes nothing, so a repeated unlisten also succeeds.
        listeners_[args["event"].get<std::string>()].erase(args["eventId"].get<std::uint64_t>());
        return reply(std::string("null"));
    }
    if (cmd == "plugin:opener|open_url") {
        if (!args.contains("url") || !args["url"].is_string())
            return reply(err("invalid args `url` for command `open_url`: missing or not a string"));
        std::optional<std::string> with;
        if (args.contains("with") && args["with"].is_string()) with = args["with"].get<std::string>();
        // Used for a plugin without a scope: with no allow patterns it refuses every address.
        static const AccessScope none;
        auto allowed = check_open_url(decision.plugin_scope ? *decision.plugin_scope : none,
                                      args["url"].get<std::string>(), with);
        if (!allowed) return reply(allowed.error());
        // Comes after the scope check, so an address that is not allowed gets that refusal, which
        // also names the program.
        if (with) return reply(err("opening with a named program is not supported"));
        auto opened = host_.open_url ? host_.open_url(args["url"].get<std::string>()) : err("no opener");
        if (!opened) return reply(opened.error());
        return reply(std::string("null"));
    }
    reply(err(not_implemented(cmd)));
}

// True means the page has a close handler to ask first. The emitted script runs those handlers and
// reports with "__close_decided", which handle turns into close_window unless one of them
// prevented it.
bool Bridge::hold_close_request() { return has_listener(EVENT_CLOSE_REQUESTED); }

bool Bridge::has_listener(std::string_view event) const {
    std::lock_guard lock(mu_);
    auto it = listeners_.find(std::string(event));
    // unlisten can leave an empty set behind, so finding the event is not enough.
    return it != listeners_.end() && !it->second.empty();
}

std::string new_bridge_token() {
    std::random_device rd;
    std::string out;
    // Padding keeps small values at 8 digits, 0x1f becoming "0000001f", so that four 32-bit values
    // give 32 characters.
    for (int i = 0; i < 4; ++i) out += fmt::format("{:08x}", rd());
    return out;
}

// Doubled braces are literal ones for fmt. Token and origin are inserted as quoted JSON strings,
// but prelude and post_expr are pasted in as code: post_expr must be an expression over m that
// yields a promise, since call chains then on it. The script installs itself once, in the top
// frame of the given origin. For the close event, emit awaits the handlers one by one before it
// reports, so a late preventDefault still counts; a handler that throws is logged and prevents
// nothing by that. Other events do not wait for their handlers.
std::string bridge_script(std::string_view token, std::string_view post_expr, std::string_view origin,
                          std::string_view prelude) {
    // The token stays inside this closure: nothing on window exposes it.
    return fmt::format(R"JS((function () {{
  if (window.top !== window || window.__QIRV_BRIDGE__ || window.location.origin !== {origin}) return;
  const token = {token};
  {prelude}
  const post = (m) => {post_expr};
  const handlers = new Map();
  const call = (cmd, args) =>
    post(JSON.stringify({{ token, cmd, args: args === undefined ? {{}} : args }})).then(
      (reply) => (reply === undefined || reply === null || reply === '' ? null : JSON.parse(reply)),
      (e) => Promise.reject(e && typeof e === 'object' && 'message' in e ? e.message : String(e)));
  const bridge = {{
    invoke: (cmd, args) => call(cmd, args),
    listen: async (event, handler) => {{
      const id = await call('plugin:event|listen', {{ event }});
      handlers.set(id, {{ event, handler }});
      return async () => {{
        handlers.delete(id);
        await call('plugin:event|unlisten', {{ event, eventId: id }});
      }};
    }},
    emit: async (event, payload) => {{
      const matching = [...handlers.values()].filter((h) => h.event === event);
      if (event === '{close}') {{
        let prevented = false;
        const ev = {{ event, payload, preventDefault: () => {{ prevented = true; }} }};
        for (const h of matching) {{
          try {{ await h.handler(ev); }} catch (e) {{ console.error(e); }}
        }}
        await call('__close_decided', {{ prevented }});
        return;
      }}
      for (const h of matching) {{
        try {{ h.handler({{ event, payload }}); }} catch (e) {{ console.error(e); }}
      }}
    }},
  }};
  Object.defineProperty(window, '__QIRV_BRIDGE__', {{ value: Object.freeze(bridge), writable: false, configurable: false }});
}})();
)JS",
                       fmt::arg("token", nlohmann::json(std::string(token)).dump()), fmt::arg("post_expr", post_expr),
                       fmt::arg("close", EVENT_CLOSE_REQUESTED),
                       fmt::arg("origin", nlohmann::json(std::string(origin)).dump()), fmt::arg("prelude", prelude));
}

// payload_json is pasted in as it is and must already be a JSON value, while the event name is
// quoted here. In a page without the bridge the expression does nothing.
std::string emit_script(std::string_view event, std::string_view payload_json) {
    return fmt::format("window.__QIRV_BRIDGE__ && window.__QIRV_BRIDGE__.emit({}, {});",
                       nlohmann::json(std::string(event)).dump(), payload_json);
}

}  // namespace qirv::shell
