#pragma once
// The page-to-program bridge, the same on every window host: the page's
// messages (program commands, the framework's own "plugin:" commands, and the
// bridge's internal replies) are decided and routed here; the host only moves
// text between the webview and this object.
//
// Every message carries the per-run token that the host injects into our own
// page's main frame only, so a frame of another origin cannot call in even
// where the webview exposes the message channel to every frame.

#include "core/result.h"
#include "shell/access_list.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace qirv::shell {

// A reply to the page: the JSON text of the result, or an error text that
// rejects the page's call.
using BridgeReply = std::function<void(Result<std::string>)>;

// The program's own commands: name, JSON text of the arguments object, reply.
using CommandHandler = std::function<void(std::string name, std::string args_json, BridgeReply reply)>;

// What the bridge needs of the window host.
struct HostActions {
    // Opens an address in the system's default program for it.
    std::function<Result<void>(const std::string& url)> open_url;
    // Closes the window for good and ends the event loop (exit code 0).
    std::function<void()> close_window;
};

// Events the host sends to the page.
inline constexpr std::string_view EVENT_CLOSE_REQUESTED = "close-requested";
inline constexpr std::string_view EVENT_FOCUS_CHANGED = "focus-changed";

class Bridge {
public:
    Bridge(const CommandAccessList& acl, std::string token, std::string window_label, CommandHandler commands,
           HostActions host);

    // One message from the page. `local_origin` is the host's view of the
    // sending document (our scheme, main frame) where it has one; a host that
    // cannot tell passes true and relies on the token.
    void handle(std::string_view message_json, bool local_origin, BridgeReply reply);

    // The window's close button: true when the page listens and the close
    // is held for the page to decide, false when the host should close now.
    bool hold_close_request();

    bool has_listener(std::string_view event) const;

    const std::string& token() const { return token_; }

private:
    void framework_command(const std::string& cmd, const nlohmann::json& args, const CommandAccessList::Decision&,
                           BridgeReply reply);

    const CommandAccessList& acl_;
    std::string token_;
    std::string window_label_;
    CommandHandler commands_;
    HostActions host_;
    mutable std::mutex mu_;
    std::map<std::string, std::set<std::uint64_t>> listeners_;
    std::uint64_t next_listener_ = 1;
};

// A fresh random token (hex) for one run.
std::string new_bridge_token();

// The script the host injects at document start into our page's main frame:
// defines window.__QIRV_BRIDGE__ over the host's message channel, only in
// a main-frame document of `origin`.
// `post_expr` is the host's JavaScript expression that posts a string and
// yields a promise of the reply string, with `m` as the message; `prelude`
// is host code placed before it inside the same closure.
std::string bridge_script(std::string_view token, std::string_view post_expr, std::string_view origin,
                          std::string_view prelude = {});

// The JavaScript statement that delivers an event to the page.
std::string emit_script(std::string_view event, std::string_view payload_json);

}  // namespace qirv::shell
