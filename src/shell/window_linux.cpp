// GTK 3 + WebKitGTK 4.1 window host. The page comes from the embedded assets
// through the custom scheme "qirv", registered as secure; the bridge is a
// script message handler with reply; close requests go to the page.

#include "shell/window.h"

#include "core/log.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

namespace qirv::shell {

namespace {

const log::Target log_window{"qirv_lib::shell::window"};

// The name is also written out in ours, page_origin and the start address in run_window; all of
// them have to change together.
constexpr const char* SCHEME = "qirv";
// Must equal the detail after "::" in the signal name that run_window connects, or page messages
// never reach on_message.
constexpr const char* HANDLER = "qirv";

// State of one run_window call. It lives on that function's stack, and the callbacks find it
// through g_host because they are connected without user data.
struct Host {
    const AppContext* ctx = nullptr;
    std::unique_ptr<Bridge> bridge;
    // Null before the window is made and again once it is destroyed, which keeps request_exit from
    // destroying it twice.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // Once set, on_delete lets a close through without asking the page.
    bool closing = false;
};

// Valid only while run_window is running: set before any callback is connected and cleared when
// the loop has ended.
std::atomic<Host*> g_host{nullptr};
// Only request_exit writes this, so a window closed by its own button ends the run with code 0.
std::atomic<int> g_exit_code{0};

// The function is moved to the heap because it may run after this call has returned. Called on the
// main thread it can also run at once, before the return, so a caller must not hold a lock that fn
// takes.
void invoke_on_main(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            // Makes the call one-shot; GLib then runs the destroy callback, which frees the heap
            // copy.
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

bool ours(const char* uri) {
    return uri && g_str_has_prefix(uri, "qirv://localhost/");
}

Result<void> open_external(const std::string& url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        // Copied now because g_clear_error frees the message.
        std::string text = error ? error->message : "unknown error";
        g_clear_error(&error);
        return err(fmt::format("Failed to open url {}: {}", url, text));
    }
    return ok();
}

// Answers a page request wholly from memory. There is no branch for a missing asset: whatever
// status serve_asset chooses is passed on to WebKit.
void serve(WebKitURISchemeRequest* request, gpointer) {
    Host* host = g_host.load();
    const char* path = webkit_uri_scheme_request_get_path(request);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // The path as the request carries it, with the query and fragment the
    // resolver ignores.
    std::string url_path = path ? path : "/";
    if (const char* q = uri ? std::strchr(uri, '?') : nullptr) url_path += q;
    auto r = serve_asset(host->ctx->assets, url_path, page_origin(), PAGE_CONTENT_SECURITY_POLICY);
    // On the heap so that the GBytes can use the buffer without a copy. WebKit may read the stream
    // after this function has returned, and the string is deleted with the last reference to the
    // bytes.
    auto* body = new std::string(std::move(r.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    gsize size = g_bytes_get_size(bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    // Takes over the headers, so they are not released here, unlike the response and the stream.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// Hands the text to the bridge and returns TRUE, which tells WebKit that the reply will be given,
// possibly later.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    Host* host = g_host.load();
    if (!jsc_value_is_string(value)) {
        webkit_script_message_reply_return_error_message(reply, "malformed bridge message");
        return TRUE;
    }
    char* text = jsc_value_to_string(value);
    std::string message(text);
    g_free(text);
    // Keeps the reply alive past the signal; the callback below drops this reference and the one
    // on the context. The bridge must therefore call its reply exactly once: without a call both
    // leak, and a second call would use released objects.
    webkit_script_message_reply_ref(reply);
    // Reply values are made in the page's own script context; a context of
    // our own would tear down a script VM on every reply.
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    // Nothing here tells which document sent the message, so the flag is a constant true and the
    // token decides.
    host->bridge->handle(message, true, [reply, js](Result<std::string> result) {
        // Replies may come from the runtime's workers; the webview is the main thread's.
        invoke_on_main([reply, js, result = std::move(result)] {
            // A result resolves the page's promise with the JSON text as a string; an error
            // rejects it.
            if (result) {
                JSCValue* v = jsc_value_new_string(js, result->c_str());
                webkit_script_message_reply_return_value(reply, v);
                g_object_unref(v);
            } else {
                webkit_script_message_reply_return_error_message(reply, result.error().message.c_str());
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
    });
    return TRUE;
}

// TRUE means the decision has been made here; FALSE leaves other kinds, such as response
// decisions, to WebKit's default.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    // The cast holds only for the two types let through above, so that test has to come first.
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    // A new-window request fails this test even for our own address, so the page cannot open a
    // second window.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && ours(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Nothing leaves our origin inside the window: links go to the default
    // browser, everything else is refused.
    webkit_policy_decision_ignore(decision);
    // The user gesture is required so that a script cannot launch the browser by itself: an https
    // address without one falls through to the refusal log. Refused about: addresses are not
    // logged.
    if (uri && (g_str_has_prefix(uri, "http://") || g_str_has_prefix(uri, "https://") ||
                g_str_has_prefix(uri, "mailto:") || g_str_has_prefix(uri, "tel:")) &&
        webkit_navigation_action_is_user_gesture(action)) {
        if (auto opened = open_external(uri); !opened) log_window.warn("{}", opened.error().message);
    } else if (uri && !g_str_has_prefix(uri, "about:")) {
        log_window.warn("navigation to {} refused", uri);
    }
    return TRUE;
}

// Does nothing when there is no host or view. No callback is given, so the script's result and its
// errors are dropped.
void run_script(const std::string& js) {
    Host* host = g_host.load();
    if (!host || !host->view) return;
    webkit_web_view_evaluate_javascript(host->view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

// TRUE keeps GTK from destroying the window; FALSE lets it go on to the "destroy" handler, which
// ends the loop. After a held close, the page can still end the run through the bridge's
// close_window action, which calls request_exit(0).
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
    Host* host = g_host.load();
    if (host->closing) return FALSE;
    if (host->bridge->hold_close_request()) {
        run_script(emit_script(EVENT_CLOSE_REQUESTED, "{}"));
        return TRUE;  // the page decides
    }
    return FALSE;
}

// Serves both focus signals, and event->in tells them apart. Returning FALSE leaves GTK's own
// focus handling in place.
gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer) {
    Host* host = g_host.load();
    if (host->bridge->has_listener(EVENT_FOCUS_CHANGED))
        run_script(emit_script(EVENT_FOCUS_CHANGED, event->in ? "true" : "false"));
    return FALSE;
}

}  // namespace

Result<void> open_in_browser(const std::string& url) { return open_external(url); }

// No slash at the end, as an origin has none; ours and the start address add it.
std::string page_origin() { return "qirv://localhost"; }

// The code is stored before the work is posted, so run_window finds it when the loop ends. The
// loop is also told to quit when the window is already gone.
void request_exit(int code) {
    g_exit_code = code;
    invoke_on_main([] {
        if (Host* host = g_host.load(); host && host->window) {
            host->closing = true;
            gtk_widget_destroy(host->window);
            host->window = nullptr;
        }
        gtk_main_quit();
    });
}

void post_to_main_thread(std::function<void()> fn) { invoke_on_main(std::move(fn)); }

Result<int> run_window(const AppContext& ctx, CommandHandler commands, const WindowHostOptions& options) {
    if (!gtk_init_check(nullptr, nullptr)) return err("cannot open the display (GTK could not start)");
    const WindowConfig* main_cfg = nullptr;
    // A "main" entry whose create flag is off is skipped and leads to the error below; among
    // several matches the last one wins.
    for (const auto& w : ctx.config.windows)
        if (w.label == "main" && w.create) main_cfg = &w;
    if (!main_cfg) return err("the application context has no window \"main\"");

    Host host;
    host.ctx = &ctx;
    std::string token = new_bridge_token();
    // The bridge and the injected script have to get the same token, so it is kept in a local for
    // both.
    host.bridge = std::make_unique<Bridge>(ctx.access_list, token, main_cfg->label, std::move(commands),
                                           HostActions{open_external, [] { request_exit(0); }});
    g_host = &host;

    std::string data = (options.data_dir / "webview").string();
    std::string cache = (options.data_dir / "webview-cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(manager);
    webkit_web_context_register_uri_scheme(web, SCHEME, serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    // Makes the page a secure context, which some web APIs demand.
    webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, SCHEME);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The bridge goes into the main frame only, and the script itself checks
    // that the document is ours (WebKit's allow-lists do not take custom schemes).
    std::string script =
        bridge_script(token, fmt::format("window.webkit.messageHandlers.{}.postMessage(m)", HANDLER), page_origin());
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    // The null world name selects the page's default script world, where the injected script runs
    // as well.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, HANDLER, nullptr);
    g_signal_connect(content, "script-message-with-reply-received::qirv", G_CALLBACK(on_message), nullptr);

    // Both properties can be set only at construction, so the context and the content manager are
    // prepared first.
    host.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                             nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(host.view);
    webkit_settings_set_enable_developer_extras(settings, main_cfg->devtools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(host.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);

    host.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(host.window);
    gtk_window_set_title(win, main_cfg->title.c_str());
    gtk_window_set_default_size(win, static_cast<int>(main_cfg->width), static_cast<int>(main_cfg->height));
    // The configured size is also the minimum: a resizable 800 by 600 window can grow but not
    // shrink below that.
    gtk_widget_set_size_request(host.window, static_cast<int>(main_cfg->width), static_cast<int>(main_cfg->height));
    gtk_window_set_resizable(win, main_cfg->resizable);
    gtk_window_set_decorated(win, main_cfg->decorations);
    if (main_cfg->center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    auto icon = ctx.default_window_icon;
    // The pixbuf reads four bytes per pixel straight from this buffer, so a 32 by 32 icon needs
    // exactly 4096 bytes. On a mismatch the window goes without an icon.
    if (icon.rgba.size() == static_cast<std::size_t>(icon.width) * icon.height * 4) {
        // No free function is given: the pixels are borrowed and must outlive the pixbuf.
        GdkPixbuf* pix = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                  static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                  static_cast<int>(icon.width * 4), nullptr, nullptr);
        gtk_window_set_icon(win, pix);
        g_object_unref(pix);
    }
    gtk_container_add(GTK_CONTAINER(host.window), GTK_WIDGET(host.view));
    g_signal_connect(host.window, "delete-event", G_CALLBACK(on_delete), nullptr);
    g_signal_connect(host.window, "focus-in-event", G_CALLBACK(on_focus), nullptr);
    g_signal_connect(host.window, "focus-out-event", G_CALLBACK(on_focus), nullptr);
    // Reached both by a plain close and through request_exit. The unary plus turns the lambda into
    // a function pointer, which G_CALLBACK can cast.
    g_signal_connect(host.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                         if (Host* h = g_host.load()) h->window = nullptr;
                         gtk_main_quit();
                     }),
                     nullptr);

    std::string start = std::string("qirv://localhost/") + main_cfg->url;
    webkit_web_view_load_uri(host.view, start.c_str());
    gtk_widget_show_all(host.window);
    if (main_cfg->focus) gtk_window_present(win);
    log_window.info("window {} open at {}x{}", main_cfg->label, main_cfg->width, main_cfg->height);

    gtk_main();
    // Cleared before the local Host goes out of scope, so that run_script and work posted by
    // request_exit see null instead of a dead object.
    g_host = nullptr;
    g_object_unref(web);
    g_object_unref(manager);
    return g_exit_code.load();
}

}  // namespace qirv::shell
