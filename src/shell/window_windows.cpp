// WebView2 window host. WebView2Loader.dll is loaded at run time from the
// program's own folder only; the page is served from the embedded assets for
// the origin http://qirv.localhost, and the bridge rides on web messages.

#include "shell/window.h"

#include "core/log.h"
#include "shell/webview2_api.h"

#include <shellapi.h>
#include <shlwapi.h>
#include <windows.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace qirv::shell {

namespace {

const log::Target log_window{"qirv_lib::shell::window"};

// Private message that wakes the window thread to drain Host::queue. WM_APP starts the range
// Windows leaves to applications, so it cannot clash with a system message.
constexpr UINT WM_QIRV_RUN = WM_APP + 1;
constexpr wchar_t WINDOW_CLASS[] = L"QirvMainWindow";
constexpr std::string_view ORIGIN = "http://qirv.localhost";

// Measures first, then converts into a buffer of exactly that size. The explicit length means the
// input needs no terminator. Empty input returns early because MultiByteToWideChar treats a zero
// length as an error.
std::wstring widen(std::string_view s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::string narrow(const wchar_t* w) {
    if (!w || !*w) return {};
    // Length -1 makes the count include the terminating zero, so "abc" measures 4 and the string
    // is sized 3; the second call writes its zero onto the string's own terminator.
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
}

// Takes a string WebView2 allocated with CoTaskMemAlloc.
std::string take(LPWSTR w) {
    std::string s = narrow(w);
    CoTaskMemFree(w);
    return s;
}

// A COM object with one Invoke that forwards to a function.
template <class Iface, class... Args>
class Handler final : public Iface {
public:
    // The interface id is kept per object because this one template serves several WebView2
    // interfaces, and QueryInterface must answer to the right one.
    Handler(const GUID& iid, std::function<HRESULT(Args...)> fn) : iid_(iid), fn_(std::move(fn)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, iid_)) {
            *out = static_cast<Iface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

private:
    GUID iid_;
    std::function<HRESULT(Args...)> fn_;
    // Starts at 1 for the creator, who must call Release after handing the object to WebView2.
    // WebView2 holds its own reference, and the last Release deletes the object.
    std::atomic<ULONG> refs_{1};
};

// State of the single window. It lives on the stack of run_window, which also releases the three
// COM pointers after the message loop. ctx and cfg are borrowed and must outlive the loop.
struct Host {
    const AppContext* ctx = nullptr;
    const WindowConfig* cfg = nullptr;
    std::unique_ptr<Bridge> bridge;
    HWND hwnd = nullptr;
    wv2::ICoreWebView2Environment* env = nullptr;
    wv2::ICoreWebView2Controller* controller = nullptr;
    wv2::ICoreWebView2* view = nullptr;
    // Guards queue only; the other fields have no lock.
    std::mutex mu;
    std::deque<std::function<void()>> queue;
    // Set by the creation callbacks, which have no caller to return an error to. run_window reads
    // it once the loop has ended.
    std::string error;
};

// The WebView2 callbacks and window_proc are plain functions with no context argument, so they
// reach the state through this pointer. It is null before run_window sets it and again after the
// loop.
Host* g_host = nullptr;
std::atomic<int> g_exit_code{0};

// Decides which addresses the navigation handlers may pass to the shell. ShellExecuteW also opens
// files and programs, so anything outside these four prefixes, such as a file: address, is turned
// down.
bool external_scheme(std::string_view uri) {
    return uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:") ||
           uri.starts_with("tel:");
}

// The prefix alone is not enough: a longer host name or a port after the origin would match it
// too. The next character must be "/" or the string must end there.
bool ours(std::string_view uri) { return uri.starts_with(ORIGIN) && (uri.size() == ORIGIN.size() || uri[ORIGIN.size()] == '/'); }

Result<void> open_external(const std::string& url) {
    auto w = widen(url);
    // ShellExecuteW reports success as a value above 32; the HINSTANCE it returns is only a number
    // to compare.
    auto rc = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (rc <= 32) return err("Failed to open url " + url);
    return ok();
}

// Does nothing until on_controller has stored the view, so events raised while the webview is
// still starting are dropped, not queued.
void run_script(const std::string& js) {
    if (g_host && g_host->view) g_host->view->ExecuteScript(widen(js).c_str(), nullptr);
}

// Fits the webview to the client area. WM_SIZE already arrives while the window is being created,
// before there is a controller, hence the early return.
void resize() {
    if (!g_host || !g_host->controller) return;
    RECT r;
    GetClientRect(g_host->hwnd, &r);
    g_host->controller->put_Bounds(r);
}

// Web messages carry {"id":n,"m":"<bridge message>"}; replies go back as
// {"id":n,"value":...} or {"id":n,"error":"..."}.
HRESULT on_web_message(wv2::ICoreWebView2*, wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR source = nullptr, text = nullptr;
    if (FAILED(args->get_Source(&source))) return S_OK;
    std::string src = take(source);
    if (FAILED(args->TryGetWebMessageAsString(&text))) return S_OK;
    // With exceptions turned off, a parse failure gives a discarded value that fails is_object, so
    // malformed text is ignored in the same way as an envelope with missing or mistyped fields. No
    // reply is sent for either, as there is no id to trust for it.
    auto envelope = nlohmann::json::parse(take(text), nullptr, false);
    if (!envelope.is_object() || !envelope.contains("id") || !envelope["id"].is_number_unsigned() ||
        !envelope.contains("m") || !envelope["m"].is_string())
        return S_OK;
    auto id = envelope["id"].get<std::uint64_t>();
    // The bridge is told whether the sending document belongs to our origin and answers through
    // the callback. The id is captured so that replies may finish in a different order from the
    // requests.
    g_host->bridge->handle(envelope["m"].get<std::string>(), ours(src), [id](Result<std::string> r) {
        // The view may only be used on the thread that created it, so the reply goes through the
        // queue whichever thread the callback runs on. By the time the job runs the view may be
        // gone, so it is checked again.
        post_to_main_thread([id, r = std::move(r)] {
            nlohmann::json reply{{"id", id}};
            if (r)
                reply["value"] = *r;
            else
                reply["error"] = r.error().message;
            if (g_host && g_host->view) g_host->view->PostWebMessageAsString(widen(reply.dump()).c_str());
        });
    });
    return S_OK;
}

HRESULT on_resource(wv2::ICoreWebView2*, wv2::ICoreWebView2WebResourceRequestedEventArgs* args) {
    wv2::ICoreWebView2WebResourceRequest* request = nullptr;
    if (FAILED(args->get_Request(&request)) || !request) return S_OK;
    LPWSTR uri_w = nullptr;
    request->get_Uri(&uri_w);
    request->Release();
    std::string uri = take(uri_w);
    // Returning without a response lets WebView2 handle the request in its usual way. A failed
    // get_Uri leaves an empty string, which ends here as well.
    if (!ours(uri)) return S_OK;
    // Cuts the 21 characters of the origin and keeps the slash, so a request for "/app.js" under
    // our origin asks for the asset "/app.js".
    auto r = serve_asset(g_host->ctx->assets, uri.substr(ORIGIN.size()), ORIGIN, PAGE_CONTENT_SECURITY_POLICY);
    // SHCreateMemStream copies the bytes, so the stream does not depend on r.body after this
    // function returns.
    IStream* stream = SHCreateMemStream(reinterpret_cast<const BYTE*>(r.body.data()), static_cast<UINT>(r.body.size()));
    std::string headers = "Content-Type: " + r.content_type;
    // WebView2 takes all headers as one string with CRLF between them, and none after the last.
    for (const auto& [k, v] : r.headers) headers += "\r\n" + k + ": " + v;
    wv2::ICoreWebView2WebResourceResponse* response = nullptr;
    if (SUCCEEDED(g_host->env->CreateWebResourceResponse(stream, r.status, r.status == 200 ? L"OK" : L"Error",
                                                         widen(headers).c_str(), &response))) {
        args->put_Response(response);
        reinterpret_cast<IUnknown*>(response)->Release();
    }
    if (stream) stream->Release();
    return S_OK;
}

// Registered for the top document and for frames alike, so both are held to our origin. An outside
// address is cancelled first, and goes to the default program only if the user started the
// navigation and the scheme is accepted.
HRESULT on_navigation(wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationStartingEventArgs* args) {
    LPWSTR uri_w = nullptr;
    args->get_Uri(&uri_w);
    std::string uri = take(uri_w);
    if (ours(uri) || uri == "about:blank") return S_OK;
    // Nothing leaves our origin inside the window.
    args->put_Cancel(TRUE);
    BOOL user = FALSE;
    args->get_IsUserInitiated(&user);
    if (user && external_scheme(uri)) {
        if (auto opened = open_external(uri); !opened) log_window.warn("{}", opened.error().message);
    } else {
        log_window.warn("navigation to {} refused", uri);
    }
    return S_OK;
}

HRESULT on_new_window(wv2::ICoreWebView2*, wv2::ICoreWebView2NewWindowRequestedEventArgs* args) {
    LPWSTR uri_w = nullptr;
    args->get_Uri(&uri_w);
    std::string uri = take(uri_w);
    // Marking the request handled stops WebView2 from opening a popup of its own, whatever is
    // decided about the address below.
    args->put_Handled(TRUE);
    BOOL user = FALSE;
    args->get_IsUserInitiated(&user);
    if (user && external_scheme(uri)) {
        if (auto opened = open_external(uri); !opened) log_window.warn("{}", opened.error().message);
    }
    return S_OK;
}

// Second step of the startup chain. Handlers, filter and script must all be in place before
// Navigate at the end, or the first document would load without its assets and bridge.
HRESULT on_controller(HRESULT result, wv2::ICoreWebView2Controller* controller) {
    if (FAILED(result) || !controller) {
        g_host->error = "the webview could not be created";
        PostQuitMessage(1);
        return S_OK;
    }
    // The argument is only lent for the duration of the callback. This reference keeps the
    // controller alive until run_window closes and releases it.
    controller->AddRef();
    g_host->controller = controller;
    controller->get_CoreWebView2(&g_host->view);
    auto* view = g_host->view;
    wv2::ICoreWebView2Settings* settings = nullptr;
    if (SUCCEEDED(view->get_Settings(&settings)) && settings) {
        settings->put_AreDevToolsEnabled(g_host->cfg->devtools ? TRUE : FALSE);
        settings->put_IsWebMessageEnabled(TRUE);
        settings->put_AreHostObjectsAllowed(FALSE);
        settings->put_IsStatusBarEnabled(FALSE);
        settings->Release();
    }
    // Every registration overwrites the same token. That is fine as the handlers are never removed
    // one by one; they last as long as the view.
    wv2::EventRegistrationToken token{};
    using namespace wv2;
    auto* msg = new Handler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                            ICoreWebView2WebMessageReceivedEventArgs*>(IID_WebMessageReceivedHandler, on_web_message);
    view->add_WebMessageReceived(msg, &token);
    msg->Release();
    auto* res = new Handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                            ICoreWebView2WebResourceRequestedEventArgs*>(IID_WebResourceRequestedHandler, on_resource);
    view->add_WebResourceRequested(res, &token);
    res->Release();
    // Without a matching filter WebView2 does not raise WebResourceRequested at all, so
    // on_resource depends on this line.
    view->AddWebResourceRequestedFilter(widen(std::string(ORIGIN) + "/*").c_str(), WEB_RESOURCE_CONTEXT_ALL);
    auto* nav = new Handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                            ICoreWebView2NavigationStartingEventArgs*>(IID_NavigationStartingHandler, on_navigation);
    view->add_NavigationStarting(nav, &token);
    view->add_FrameNavigationStarting(nav, &token);
    nav->Release();
    auto* nw = new Handler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                           ICoreWebView2NewWindowRequestedEventArgs*>(IID_NewWindowRequestedHandler, on_new_window);
    view->add_NewWindowRequested(nw, &token);
    nw->Release();

    // Replies come back as web messages matched by id inside the closure.
    static constexpr std::string_view prelude = R"JS(const pending = new Map(); let seq = 0;
  window.chrome.webview.addEventListener('message', (e) => {
    let r; try { r = JSON.parse(e.data); } catch (_) { return; }
    const p = r && pending.get(r.id); if (!p) return; pending.delete(r.id);
    if ('error' in r) p.reject(r.error); else p.resolve(r.value);
  });
  const qirvPost = (m) => new Promise((resolve, reject) => {
    const id = ++seq; pending.set(id, { resolve, reject });
    window.chrome.webview.postMessage(JSON.stringify({ id, m }));
  });)JS";
    // "qirvPost(m)" is the expression that sends a message; the prelude defines it. It returns a
    // promise stored under a counter starting at 1, which the reply with the same id settles and
    // removes.
    auto script = bridge_script(g_host->bridge->token(), "qirvPost(m)", ORIGIN, prelude);
    view->AddScriptToExecuteOnDocumentCreated(widen(script).c_str(), nullptr);
    // Earlier WM_SIZE messages found no controller, so the bounds have to be set once here.
    resize();
    controller->put_IsVisible(TRUE);
    view->Navigate(widen(std::string(ORIGIN) + "/" + g_host->cfg->url).c_str());
    return S_OK;
}

// First step of the startup chain, called from the message loop. A failure stores its text and
// ends the loop; success keeps the environment, which on_resource needs to build responses, and
// asks for the controller.
HRESULT on_environment(HRESULT result, wv2::ICoreWebView2Environment* env) {
    if (FAILED(result) || !env) {
        g_host->error = "the WebView2 runtime could not be started";
        PostQuitMessage(1);
        return S_OK;
    }
    env->AddRef();
    g_host->env = env;
    auto* h = new Handler<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                          wv2::ICoreWebView2Controller*>(wv2::IID_ControllerCompleted, on_controller);
    env->CreateCoreWebView2Controller(g_host->hwnd, h);
    h->Release();
    return S_OK;
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_SIZE:
        resize();
        return 0;
    case WM_CLOSE:
        // While the bridge holds the close, the page gets an event and the window stays open until
        // something destroys it, as request_exit does.
        if (g_host && g_host->bridge->hold_close_request()) {
            run_script(emit_script(EVENT_CLOSE_REQUESTED, "{}"));
            return 0;  // the page decides
        }
        DestroyWindow(hwnd);
        return 0;
    case WM_ACTIVATE:
        // The low word is the activation state; the high word tells whether the window is
        // minimized and must be left out. The case ends in break so that DefWindowProcW still sets
        // the keyboard focus.
        if (g_host && g_host->bridge->has_listener(EVENT_FOCUS_CHANGED))
            run_script(emit_script(EVENT_FOCUS_CHANGED, LOWORD(wp) != WA_INACTIVE ? "true" : "false"));
        break;
    case WM_QIRV_RUN: {
        std::deque<std::function<void()>> jobs;
        {
            std::lock_guard lock(g_host->mu);
            // Jobs are taken out under the lock and run outside it, so a job may itself call
            // post_to_main_thread without deadlocking. One message can run several jobs, and a
            // later message may then find the queue empty.
            jobs.swap(g_host->queue);
        }
        for (auto& job : jobs) job();
        return 0;
    }
    case WM_DESTROY:
        PostQuitMessage(g_exit_code.load());
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

std::wstring program_folder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        // A truncated path returns the full buffer size, so only a smaller count means it fitted.
        // Otherwise the buffer doubles, from 260 to 520 and so on.
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    auto slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? L"." : path.substr(0, slash);
}

}  // namespace

Result<void> open_in_browser(const std::string& url) { return open_external(url); }

std::string page_origin() { return std::string(ORIGIN); }

void request_exit(int code) {
    // Stored before the job is queued, because WM_DESTROY reads it to build the quit message.
    // Destroying the window directly skips WM_CLOSE, so the page cannot hold this exit.
    g_exit_code = code;
    post_to_main_thread([] {
        if (g_host && g_host->hwnd) DestroyWindow(g_host->hwnd);
    });
}

// Queues the job first and wakes the window afterwards, so the message finds it waiting. Without a
// running window the job is dropped.
void post_to_main_thread(std::function<void()> fn) {
    if (!g_host) return;
    {
        std::lock_guard lock(g_host->mu);
        g_host->queue.push_back(std::move(fn));
    }
    PostMessageW(g_host->hwnd, WM_QIRV_RUN, 0, 0);
}

Result<int> run_window(const AppContext& ctx, CommandHandler commands, const WindowHostOptions& options) {
    const WindowConfig* cfg = nullptr;
    // If several entries match, the last one wins.
    for (const auto& w : ctx.config.windows)
        if (w.label == "main" && w.create) cfg = &w;
    if (!cfg) return err("the application context has no window \"main\"");

    // Only the copy beside the program: never a DLL found on the search path.
    std::wstring loader_path = program_folder() + L"\\WebView2Loader.dll";
    // With this flag and a full path, the DLLs that the loader itself needs are also looked up
    // starting from its own folder.
    HMODULE loader = LoadLibraryExW(loader_path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!loader) {
        MessageBoxW(nullptr, (L"WebView2Loader.dll is missing: " + loader_path).c_str(), L"Qirv", MB_ICONERROR | MB_OK);
        return err("WebView2Loader.dll is missing beside the program");
    }
    auto create = reinterpret_cast<wv2::CreateEnvironmentWithOptionsFn>(
        reinterpret_cast<void*>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
    if (!create) return err("WebView2Loader.dll has no CreateCoreWebView2EnvironmentWithOptions");

    // WebView2 needs a single-threaded apartment with a message loop; its callbacks arrive through
    // the loop below.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    Host host;
    host.ctx = &ctx;
    host.cfg = cfg;
    host.bridge = std::make_unique<Bridge>(ctx.access_list, new_bridge_token(), cfg->label, std::move(commands),
                                           HostActions{open_external, [] { request_exit(0); }});
    // Must be set before CreateWindowExW, which already sends messages to window_proc. The bridge
    // is built first because WM_CLOSE and WM_ACTIVATE use it unchecked.
    g_host = &host;

    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = instance;
    wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(32512));
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.lpszClassName = WINDOW_CLASS;
    RegisterClassExW(&wc);

    // Not resizable: no sizing border, but minimize and maximize stay.
    DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | (cfg->maximizable ? WS_MAXIMIZEBOX : 0);
    if (cfg->resizable) style |= WS_THICKFRAME;
    UINT dpi = GetDpiForSystem();
    // The configured size is in units of 1/96 inch: a width of 800 at 144 dpi becomes 1200 pixels.
    RECT rect{0, 0, MulDiv(static_cast<int>(cfg->width), static_cast<int>(dpi), 96),
              MulDiv(static_cast<int>(cfg->height), static_cast<int>(dpi), 96)};
    // Grows the rectangle by caption and borders so that the configured size is that of the client
    // area. Left and top turn negative, hence the subtractions below.
    AdjustWindowRectEx(&rect, style, FALSE, 0);
    host.hwnd = CreateWindowExW(0, WINDOW_CLASS, widen(cfg->title).c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                                rect.right - rect.left, rect.bottom - rect.top, nullptr, nullptr, instance, nullptr);
    if (!host.hwnd) return err("the window could not be created");
    ShowWindow(host.hwnd, SW_SHOWNORMAL);
    if (cfg->focus) SetForegroundWindow(host.hwnd);

    auto data = (options.data_dir / "webview").wstring();
    auto* env_handler = new Handler<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                    wv2::ICoreWebView2Environment*>(wv2::IID_EnvironmentCompleted, on_environment);
    // Only starts the work. A failure here is reported at once, while a later one reaches
    // on_environment once the loop runs.
    HRESULT hr = create(nullptr, data.c_str(), nullptr, env_handler);
    env_handler->Release();
    if (FAILED(hr)) {
        MessageBoxW(nullptr, L"The Microsoft Edge WebView2 runtime is not installed.", L"Qirv", MB_ICONERROR | MB_OK);
        return err("the WebView2 runtime is not installed");
    }
    log_window.info("window {} open at {}x{}", cfg->label, cfg->width, cfg->height);

    MSG msg;
    // Zero means WM_QUIT and -1 an error; both end the loop.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    if (host.controller) {
        host.controller->Close();
        host.controller->Release();
    }
    if (host.view) host.view->Release();
    if (host.env) host.env->Release();
    g_host = nullptr;
    // A startup failure also posts exit code 1, but its text takes precedence over the code.
    if (!host.error.empty()) return err(host.error);
    return static_cast<int>(msg.wParam);
}

}  // namespace qirv::shell
