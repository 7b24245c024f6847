#pragma once
// Module shell: the window with the system's webview (WebKitGTK, WebView2),
// the page's assets, the bridge and the page's access list. Only core, text,
// brotli and the OS's webview; the client's layer hands it callbacks, so it
// never imports api, vpn, store or app. qirvvpnd never links it.
//
// The window host: one native window showing our page in the system's
// webview, with the bridge between page and program. One implementation per
// OS (GTK + WebKitGTK on Linux, WebView2 on Windows) behind these calls.

#include "shell/app_context.h"
#include "shell/bridge.h"

#include <filesystem>
#include <functional>

namespace qirv::shell {

struct WindowHostOptions {
    // Where the webview keeps the page's local storage between runs.
    std::filesystem::path data_dir;
};

// Creates the window "main" from the context and runs the event loop on the
// calling (main) thread until request_exit; returns the exit code.
// Errors: the host cannot start (no display, no webview runtime).
Result<int> run_window(const AppContext& ctx, CommandHandler commands, const WindowHostOptions& options);

// Ends the event loop with `code`; callable from any thread.
void request_exit(int code);

// Runs `fn` on the event loop's thread (the main thread).
void post_to_main_thread(std::function<void()> fn);

// Opens an address in the system's default program for it (the browser).
Result<void> open_in_browser(const std::string& url);

// The origin our pages are served from.
std::string page_origin();

}  // namespace qirv::shell
