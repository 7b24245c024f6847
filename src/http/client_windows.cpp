// WinHTTP transport.
//
// Each exchange runs on a thread of its own that drives WinHTTP in
// asynchronous mode: it starts a step (send, receive the head, read), then
// waits for that step's completion callback, for a deadline or for a
// cancellation, whichever comes first. Only that thread ever touches or closes
// the exchange's handles, so a cancellation or a deadline never races a call
// on a handle another thread has just closed. The result is posted back to
// the awaiting executor.
//
// Redirects are followed here (WinHTTP's own following is disabled), so that
// a redirect to http is refused with its own message and the reply-head
// deadline can tell the final head from a redirect's.

#include "http/client.h"
#include "http/pending.h"
#include "http/request_check.h"
#include "http/url.h"

#include "core/log.h"

#include <asio/use_awaitable.hpp>

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qirv::http {
namespace {

static const log::Target log{"qirv_lib::http"};

using Clock = std::chrono::steady_clock;

// Converts UTF-8 to UTF-16 in two passes: the first call returns the length needed, the second
// fills the buffer. Because the source length is passed explicitly, the input needs no terminating
// zero and the count excludes one. Empty input returns early, as MultiByteToWideChar rejects a
// zero length.
std::wstring widen(std::string_view s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view s) {
    if (s.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// Turns a Win32 or WinHTTP error code into text for an error message. If no text is found, the
// number itself is given, so code 12345 without a text becomes "WinHTTP error 12345".
std::string system_message(DWORD code) {
    wchar_t* text = nullptr;
    // Without IGNORE_INSERTS, a message holding a placeholder such as %1 would make FormatMessageW
    // look for arguments that are not passed.
    DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
    // The texts for WinHTTP's own codes live in winhttp.dll, not in the system table. With both
    // flags set the module is searched first, then the system.
    HMODULE winhttp = GetModuleHandleW(L"winhttp.dll");
    if (winhttp) flags |= FORMAT_MESSAGE_FROM_HMODULE;
    // With ALLOCATE_BUFFER the function stores a pointer to a buffer it allocates, hence the cast
    // of the pointer's address and the LocalFree below.
    DWORD n = FormatMessageW(flags, winhttp, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (n && text) {
        out = narrow(std::wstring_view(text, n));
        // System messages end in a full stop and a line break, which would look odd inside a
        // longer message: "Access is denied.\r\n" becomes "Access is denied".
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
            out.pop_back();
    }
    if (text) LocalFree(text);
    return out.empty() ? "WinHTTP error " + std::to_string(code) : out;
}

// What the status callback reports to the exchange's thread.
struct Signal {
    enum Kind { sent, head, data_available, read, failed } kind;
    DWORD value = 0;  // bytes available or read; the error code when failed
};

// State shared between the exchange's thread, WinHTTP's callbacks and the cancel handler; every
// field is guarded by the mutex. The request handle carries a raw pointer to it as its context, so
// it must outlive the handle's last callback.
struct Call {
    std::mutex mutex;
    std::condition_variable changed;
    // One slot is enough because the exchange starts a step only after wait() has taken the
    // completion of the step before it.
    std::optional<Signal> signal;
    // Stays set once raised, so a cancellation that arrives between two steps or two redirects is
    // still seen by the next wait().
    bool cancelled = false;
    bool closed = false;  // the request handle's last callback has come
};

// Runs on a WinHTTP thread, or on the calling thread inside a WinHTTP call. It locks the mutex, so
// the exchange must not hold that mutex while calling WinHTTP. It just records the event and wakes
// the waiter; the next step is started by the exchange's own thread.
void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    auto* call = reinterpret_cast<Call*>(context);
    if (!call) return;
    std::lock_guard lock(call->mutex);
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE: call->signal = Signal{Signal::sent}; break;
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: call->signal = Signal{Signal::head}; break;
        case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
            call->signal = Signal{Signal::data_available, info ? *static_cast<DWORD*>(info) : 0};
            break;
        // For a finished read, info points to the data buffer and length holds the byte count,
        // unlike DATA_AVAILABLE, where info points to the count.
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: call->signal = Signal{Signal::read, length}; break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            call->signal = Signal{Signal::failed, static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError};
            break;
        case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: call->closed = true; break;
        default: return;
    }
    call->changed.notify_all();
}

// Owns the WinHTTP session handle. The client and each running exchange share it, so the handle
// stays open until the last of them is gone, even if the client is destroyed first.
struct Session {
    HINTERNET handle = nullptr;
    ~Session() {
        if (handle) WinHttpCloseHandle(handle);
    }
};

// One request with all its redirects, for a single call of run(), which moves the response out.
// Each hop goes through open(), send_and_receive_head() and close_hop(); the final hop reads its
// body before closing. Every asynchronous step ends in wait(), where completions, deadlines and
// cancellation meet.
class Exchange {
public:
    Exchange(std::shared_ptr<Session> session, std::shared_ptr<Call> call, Request request)
        : session_(std::move(session)), call_(std::move(call)), request_(std::move(request)) {
        // Both deadlines are fixed here, once, so redirects share them: with a 30 s timeout, a
        // first hop that takes 20 s leaves 10 s for everything after it.
        auto now = Clock::now();
        deadline_ = now + request_.timeout;
        if (request_.head_timeout) head_deadline_ = now + *request_.head_timeout;
    }

    Result<Response> run() {
        std::string url = request_.url;
        for (int redirects = 0;; ++redirects) {
            auto hop = open(url);
            if (!hop) return failure(hop.error());
            auto step = send_and_receive_head();
            if (!step) return failure(step.error());

            // Wine's WinHTTP hands on a head that the connection cut short
            // (even one without a status line): only the empty line ends a head.
            const std::string head = raw_head();
            if (!head.ends_with("\r\n\r\n")) return err("no valid reply from the server");
            DWORD status = 0, size = sizeof(status);
            WinHttpQueryHeaders(request_handle_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
            response_.status = static_cast<int>(status);
            response_.headers = parse_headers(head);
            const std::string* location = response_.header("Location");
            // A redirect status without a usable Location is not an error; the reply is then
            // treated as the final one and its body is read.
            if (detail::is_followed_redirect(response_.status) && location && !location->empty()) {
                std::string next = detail::resolve_reference(url, *location);
                // The counter holds the redirects already followed. With a limit of 5, the fifth
                // redirect arrives with a count of 4 and is followed; the sixth arrives with 5 and
                // is refused.
                if (redirects >= detail::max_redirects)
                    return err("too many redirects (more than " + std::to_string(detail::max_redirects) + ")");
                if (!detail::has_scheme(next, "https")) return err("redirect to non-https URL refused: " + next);
                if (auto parts = detail::split_url(next); !parts) return parts.error();
                detail::adapt_for_redirect(request_, response_.status);
                // The redirect's own body is left unread. The old handles must be gone before
                // open() stores new ones, and close_hop() also clears the shared state for the
                // next hop.
                close_hop();
                url = std::move(next);
                continue;
            }
            // From here the head deadline no longer applies, a lost connection is reported as a
            // cut body, and failure() may hand back a partial response.
            head_done_ = true;
            url_ = url;
            if (auto body = read_body(); !body) return failure(body.error());
            // If 100 bytes are declared and 60 arrived, this is a failure even though WinHTTP
            // reported a normal end of the body.
            if (auto declared = declared_length(); declared && response_.body.size() < *declared)
                return failure(err("connection closed before the whole body arrived"));
            close_hop();
            finish_response();
            return std::move(response_);
        }
    }

    // Closes what a failed run() left open. This runs before the members are destroyed, so the
    // request body and the session are still there while the handles close.
    ~Exchange() { close_hop(); }

private:
    // Prepares the handles for one hop without sending anything. On failure, whatever was opened
    // stays in the members for close_hop() to release.
    Result<void> open(const std::string& url) {
        url_ = url;
        QIRV_TRY(auto parts, detail::split_url(url));
        // Set before the first WinHTTP call of the hop, because describe() names this host and
        // port in its messages.
        host_ = parts.host;
        port_ = parts.port;
        // This makes no network connection yet; resolving and connecting happen during the send,
        // so their errors show up there.
        connect_ = WinHttpConnect(session_->handle, widen(parts.host).c_str(), parts.port, 0);
        if (!connect_) return describe(GetLastError());
        request_handle_ = WinHttpOpenRequest(connect_, widen(request_.method).c_str(),
                                             widen(parts.path_and_query).c_str(), nullptr, WINHTTP_NO_REFERER,
                                             WINHTTP_DEFAULT_ACCEPT_TYPES,
                                             parts.scheme == "https" ? WINHTTP_FLAG_SECURE : 0);
        if (!request_handle_) return describe(GetLastError());
        DWORD_PTR context = reinterpret_cast<DWORD_PTR>(call_.get());
        // The context is set before the callback is installed, so that on_status finds its Call
        // from the first notification on. The HANDLES flag below brings the closing notice that
        // close_hop() waits for.
        WinHttpSetOption(request_handle_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context));
        if (WinHttpSetStatusCallback(request_handle_, &on_status,
                                     WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                     0) == WINHTTP_INVALID_STATUS_CALLBACK)
            return describe(GetLastError());
        // With cookies disabled, WinHTTP neither stores those a reply sets nor adds any to a later
        // request in the shared session.
        DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
        WinHttpSetOption(request_handle_, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof(features));
        // Our own deadlines rule; WinHTTP's per-step limits only must not cut in first.
        int limit = static_cast<int>(std::max<std::int64_t>(
            1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count() + 1000));
        WinHttpSetTimeouts(request_handle_, limit, limit, limit, limit);

        std::wstring headers;
        for (const auto& [name, value] : request_.headers) headers += widen(name + ": " + value + "\r\n");
        if (!headers.empty() &&
            !WinHttpAddRequestHeaders(request_handle_, headers.c_str(), static_cast<DWORD>(-1L),
                                      WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
            return describe(GetLastError());
        return ok();
    }

    // Sends the request with its whole body and waits for the reply's head. Connection and TLS
    // errors may come from the call itself or later through the callback; both end up in
    // describe().
    Result<void> send_and_receive_head() {
        DWORD length = static_cast<DWORD>(request_.body.size());
        void* body = request_.body.empty() ? WINHTTP_NO_REQUEST_DATA : request_.body.data();
        // WinHTTP reads the body from this memory until the send completes, so request_ must stay
        // unchanged until then. The context is passed again because the value given here becomes
        // the handle's context; a zero would make on_status ignore every later notification.
        if (!WinHttpSendRequest(request_handle_, WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, length, length,
                                reinterpret_cast<DWORD_PTR>(call_.get())))
            return describe(GetLastError());
        QIRV_TRY_VOID(wait(Signal::sent));
        if (!WinHttpReceiveResponse(request_handle_, nullptr)) return describe(GetLastError());
        QIRV_TRY_VOID(wait(Signal::head));
        return ok();
    }

    // Alternates between asking how much data is ready and reading it, until zero bytes are
    // reported. The body grows in place, so after a failure response_ still holds what arrived
    // before it.
    Result<void> read_body() {
        std::string buffer;
        for (;;) {
            if (!WinHttpQueryDataAvailable(request_handle_, nullptr)) return describe(GetLastError());
            QIRV_TRY(Signal available, wait(Signal::data_available));
            if (available.value == 0) return ok();
            // One byte past the limit is enough to know it is exceeded.
            const std::size_t room = request_.max_body_size - response_.body.size();
            const DWORD want = static_cast<DWORD>(std::min<std::size_t>(available.value, room + 1));
            buffer.resize(want);
            if (!WinHttpReadData(request_handle_, buffer.data(), want, nullptr)) return describe(GetLastError());
            QIRV_TRY(Signal got, wait(Signal::read));
            if (got.value == 0) return ok();
            if (got.value > room) return detail::body_too_large(request_.max_body_size);
            response_.body.append(buffer.data(), got.value);
        }
    }

    // Waits for the step's completion, a deadline or a cancellation.
    Result<Signal> wait(Signal::Kind expected) {
        std::unique_lock lock(call_->mutex);
        for (;;) {
            if (call_->signal) {
                // Empties the slot while taking the signal; otherwise the next step would mistake
                // this completion for its own.
                Signal s = *std::exchange(call_->signal, std::nullopt);
                lock.unlock();
                if (s.kind == Signal::failed) return describe(s.value);
                if (s.kind != expected) return err("HTTP request failed: unexpected WinHTTP callback");
                return s;
            }
            if (call_->cancelled) return err("request cancelled");
            auto now = Clock::now();
            if (now >= deadline_) return err("request timed out");
            bool head_pending = !head_done_ && head_deadline_;
            if (head_pending && now >= *head_deadline_) return err("timed out waiting for the reply head");
            // Sleeps until the nearer deadline. While the head is pending, with 30 s overall and 5
            // s for the head, that is the 5 s one; afterwards just the overall one counts.
            auto until = head_pending ? std::min(deadline_, *head_deadline_) : deadline_;
            call_->changed.wait_until(lock, until);
        }
    }

    // The status line and headers, each line ending in CRLF, then the empty line.
    std::string raw_head() {
        DWORD size = 0;
        // This call is expected to fail; it just stores the needed size in bytes, including the
        // terminating zero.
        WinHttpQueryHeaders(request_handle_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                            WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
        std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
        if (!WinHttpQueryHeaders(request_handle_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                                 text.data(), &size, WINHTTP_NO_HEADER_INDEX))
            return {};
        // After success, size holds the bytes written without the terminating zero, so the resize
        // drops the spare characters.
        text.resize(size / sizeof(wchar_t));
        return narrow(text);
    }

    // Splits the head into name and value pairs, keeping order and duplicates. For "HTTP/1.1 200
    // OK\r\nA: b\r\n\r\n" the search starts at 15, the line "A: b" runs from 17 to 21, the empty
    // line at 23 is skipped, and the loop stops as 23 + 2 reaches the size of 25. Lines without a
    // colon are dropped.
    static std::vector<std::pair<std::string, std::string>> parse_headers(const std::string& raw) {
        std::vector<std::pair<std::string, std::string>> out;
        std::size_t pos = raw.find("\r\n");  // after the status line
        while (pos != std::string::npos && pos + 2 < raw.size()) {
            pos += 2;
            auto end = raw.find("\r\n", pos);
            std::string_view line(raw.data() + pos, (end == std::string::npos ? raw.size() : end) - pos);
            pos = end;
            auto colon = line.find(':');
            if (line.empty() || colon == std::string_view::npos) continue;
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            out.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        return out;
    }

    // WinHTTP ends a body quietly when the connection closes early; the
    // declared length tells (absent with chunked coding, meaningless for HEAD).
    std::optional<std::size_t> declared_length() const {
        if (request_.method == "HEAD" || response_.status == 204 || response_.status == 304) return std::nullopt;
        const std::string* text = response_.header("Content-Length");
        if (!text) return std::nullopt;
        std::size_t value = 0;
        auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
        // The whole text must be a number that fits: "12, 12" or an overflowing value counts as no
        // declared length, so the body is accepted as it came.
        if (ec != std::errc{} || end != text->data() + text->size()) return std::nullopt;
        return value;
    }

    void finish_response() {
        response_.final_url = url_;
        if (auto* ct = response_.header("Content-Type")) response_.charset = charset_of(*ct);
    }

    // The handles are closed later, by the destructor: the caller has its answer at once.
    Result<Response> failure(Error e) {
        if (!head_done_ || !request_.body_error_in_response) return e;
        finish_response();
        response_.body_error = std::move(e);
        return std::move(response_);
    }

    // Closing the request handle ends any step in flight; its context must
    // live until the handle's last callback, which is waited for here.
    void close_hop() {
        // Nulling each handle as it is closed makes a second call harmless, such as the
        // destructor's after a successful run().
        if (request_handle_) {
            // Closed before the mutex is taken, because the closing callback may run inside this
            // very call and needs the lock itself.
            WinHttpCloseHandle(std::exchange(request_handle_, nullptr));
            std::unique_lock lock(call_->mutex);
            if (!call_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return call_->closed; })) {
                // Never seen: keep the context alive for good rather than free it under a callback.
                new std::shared_ptr<Call>(call_);
            }
            // Reset for the next hop: a closed flag left set would end its wait before its own
            // last callback, and a leftover signal, such as the error of a step aborted by
            // closing, would be taken for its first completion.
            call_->closed = false;
            call_->signal.reset();
        }
        if (connect_) WinHttpCloseHandle(std::exchange(connect_, nullptr));
    }

    // Maps a WinHTTP error code to a message for the caller, using the current hop's host, port
    // and URL.
    Error describe(DWORD code) {
        // A colon in the host means an IPv6 literal, which needs brackets to keep the port apart:
        // "::1" with port 443 gives "[::1]:443".
        std::string where = (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" +
                            std::to_string(port_);
        switch (code) {
            case ERROR_WINHTTP_TIMEOUT: return err("request timed out");
            case ERROR_WINHTTP_OPERATION_CANCELLED: return err("request cancelled");
            case ERROR_WINHTTP_NAME_NOT_RESOLVED: return err("could not resolve host: " + host_);
            case ERROR_WINHTTP_CANNOT_CONNECT:
                // WinHTTP does not tell a refusal from an unreachable host.
                return err("could not connect to " + where + ": " + system_message(code));
            case ERROR_WINHTTP_SECURE_FAILURE:
            case ERROR_WINHTTP_SECURE_INVALID_CA:
            case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
            case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
            case ERROR_WINHTTP_SECURE_INVALID_CERT:
            case ERROR_WINHTTP_SECURE_CERT_REVOKED:
            case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
                return err("TLS certificate verification failed: " + system_message(code));
            case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return err("TLS handshake failed: " + system_message(code));
            case ERROR_WINHTTP_CONNECTION_ERROR:
                return err(head_done_ ? "connection closed before the whole body arrived"
                                      : "connection closed without a reply");
            case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return err("no valid reply from the server");
            case ERROR_WINHTTP_INVALID_URL:
            case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return err("invalid URL: " + url_);
            default: return err("HTTP request failed: " + system_message(code));
        }
    }

    std::shared_ptr<Session> session_;
    std::shared_ptr<Call> call_;
    Request request_;
    Clock::time_point deadline_;
    std::optional<Clock::time_point> head_deadline_;

    HINTERNET connect_ = nullptr;
    HINTERNET request_handle_ = nullptr;
    std::string url_, host_;
    std::uint16_t port_ = 0;
    bool head_done_ = false;
    Response response_;
};

// Holds the session and starts one detached thread per request. After construction exactly one of
// session_ and start_error_ is set: a failed start does not throw, and each send() returns the
// stored error instead.
class WinHttpClient final : public Client, public std::enable_shared_from_this<WinHttpClient> {
public:
    explicit WinHttpClient(ClientOptions options) {
        if (options.ca_file) {
            // WinHTTP verifies against the system store only; trusting a file instead would mean
            // switching its verification off and redoing it, which this client does not do.
            start_error_ = err("HTTP client unavailable: a CA file is not supported on Windows");
            return;
        }
        auto session = std::make_shared<Session>();
        // The ASYNC flag makes the calls return at once and report through the callback, on which
        // wait() depends; handles derived from the session inherit this mode.
        session->handle = WinHttpOpen(widen(options.user_agent).c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                      WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
        if (!session->handle) {
            // Older systems lack the automatic proxy type.
            session->handle = WinHttpOpen(widen(options.user_agent).c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                          WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
        }
        if (!session->handle) {
            start_error_ = err("HTTP client unavailable: " + system_message(GetLastError()));
            log.warn("{}", start_error_->message);
            return;
        }
        session_ = std::move(session);
    }

    asio::awaitable<Result<Response>> send(Request request) override {
        // Keeps the client alive while the coroutine is suspended, even if the caller drops its
        // last reference.
        auto self = shared_from_this();
        if (!session_) co_return *start_error_;
        // Bad requests are rejected here, before a thread is started for them.
        if (auto checked = detail::check_request(request); !checked) co_return checked.error();
        if (auto parts = detail::split_url(request.url); !parts) co_return parts.error();

        co_return co_await detail::async_exchange(
            [&](std::shared_ptr<detail::Pending> pending) {
                auto call = std::make_shared<Call>();
                // The weak pointer keeps the handler from extending the Call's life; a
                // cancellation after the exchange has gone does nothing. The handler sets a flag
                // and wakes wait(), leaving the handles to the exchange's thread.
                pending->on_cancel([weak = std::weak_ptr<Call>(call)] {
                    if (auto c = weak.lock()) {
                        std::lock_guard lock(c->mutex);
                        c->cancelled = true;
                        c->changed.notify_all();
                    }
                });
                auto exchange = std::make_shared<Exchange>(session_, call, std::move(request));
                try {
                    // The thread owns the exchange and the pending result by value, since it is
                    // detached and may outlast this client and this coroutine.
                    std::thread([exchange = std::move(exchange), pending]() mutable {
                        // An exception must not end the thread (and the program).
                        Result<Response> result = err("HTTP request failed: unknown error");
                        try {
                            result = exchange->run();
                        } catch (const std::exception& e) {
                            result = err(std::string("HTTP request failed: ") + e.what());
                        } catch (...) {
                        }
                        // Completed before the exchange is released, because closing the handles
                        // after a failure can wait up to 10 seconds for the last callback.
                        pending->complete(std::move(result));
                        exchange.reset();  // closes what is still open, after the answer went out
                    }).detach();
                } catch (const std::system_error& e) {
                    // No thread could be started, so the awaiting coroutine is answered from here;
                    // otherwise it would wait forever.
                    pending->complete(err(std::string("HTTP request failed: ") + e.what()));
                }
            },
            asio::use_awaitable);
    }

private:
    std::shared_ptr<Session> session_;
    std::optional<Error> start_error_;
};

}  // namespace

std::shared_ptr<Client> make_client(ClientOptions options) {
    return std::make_shared<WinHttpClient>(std::move(options));
}

}  // namespace qirv::http
