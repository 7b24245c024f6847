// libcurl transport.
//
// Each client owns one curl multi handle and one thread that drives it with
// curl_multi_poll; requests and cancellations reach that thread through a
// locked queue and curl_multi_wakeup, results go back by posting to the
// awaiting executor. A thread of its own rather than curl's socket callbacks
// on the io_context: the runtime runs its io_context on several worker
// threads, a multi handle must only ever be touched by one thread, and curl
// opens and closes the sockets itself, which asio descriptors would have to
// track without owning them. One thread keeps every curl call in one place.
//
// Redirects are followed here, not by curl, so that a redirect to http is
// refused with its own message and the reply-head deadline can tell the final
// head from the head of a redirect.

#include "http/client.h"
#include "http/pending.h"
#include "http/request_check.h"
#include "http/url.h"

#include "core/log.h"

#include <asio/use_awaitable.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace qirv::http {
namespace {

static const log::Target log{"qirv_lib::http"};

using Clock = std::chrono::steady_clock;

struct Transfer {
    std::uint64_t id = 0;
    std::shared_ptr<detail::Pending> pending;
    std::shared_ptr<const ClientOptions> options;
    Request request;  // method, body and headers change with a redirect
    std::string url;  // of the current hop
    Clock::time_point deadline;
    std::optional<Clock::time_point> head_deadline;

    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    bool in_multi = false;
    char errbuf[CURL_ERROR_SIZE] = {};

    Response response;
    int block_status = 0;         // of the header block being read
    bool block_has_location = false;
    bool head_done = false;       // the final reply head is complete
    bool redirecting = false;     // the current hop answered with a redirect to follow
    int redirects = 0;
    bool redirect_body_dropped = false;   // the hop was ended at its redirect's body
    std::optional<Error> callback_error;  // why a callback stopped the transfer

    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        if (header_list) curl_slist_free_all(header_list);
    }
};

// No exception may cross curl's C frames: a callback that fails records why
// and answers a short count, which makes curl stop the transfer and drop its
// connection.
template <class F>
std::size_t guarded(Transfer* t, std::size_t n, F f) {
    try {
        return f();
    } catch (const std::exception& e) {
        t->callback_error = err(std::string("HTTP request failed: ") + e.what());
    } catch (...) {
        t->callback_error = err("HTTP request failed: unknown error");
    }
    return n == 0 ? 1 : 0;
}

std::size_t read_header_line(Transfer* t, char* data, std::size_t n) {
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new header block: an interim 1xx, a redirect or the final reply.
        t->response.headers.clear();
        t->block_has_location = false;
        t->block_status = 0;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            std::string_view code = line.substr(sp + 1, 3);
            std::from_chars(code.data(), code.data() + code.size(), t->block_status);
        }
    } else if (line.empty()) {
        if (t->block_status >= 100 && t->block_status < 200) return n;
        if (detail::is_followed_redirect(t->block_status) && t->block_has_location) {
            t->redirecting = true;
        } else {
            t->response.status = t->block_status;
            t->head_done = true;
        }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        std::string name(line.substr(0, colon));
        if (strcasecmp(name.c_str(), "Location") == 0 && !value.empty()) t->block_has_location = true;
        t->response.headers.emplace_back(std::move(name), std::string(value));
    }
    return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    return guarded(t, n, [&] { return read_header_line(t, data, n); });
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    return guarded(t, n, [&] {
        if (t->redirecting) {
            // Nobody reads a redirect's body: the hop ends here (as WinHTTP's does), so an endless one cannot hold it.
            t->redirect_body_dropped = true;
            return std::size_t{0};
        }
        if (n > t->request.max_body_size - t->response.body.size()) {
            t->callback_error = detail::body_too_large(t->request.max_body_size);
            return std::size_t{0};
        }
        t->response.body.append(data, n);
        return n;
    });
}

std::string host_port(const std::string& url) {
    auto parts = detail::split_url(url);
    if (!parts) return url;
    bool v6 = parts->host.find(':') != std::string::npos;
    return (v6 ? "[" + parts->host + "]" : parts->host) + ":" + std::to_string(parts->port);
}

Error describe(const Transfer& t, CURLcode rc) {
    std::string detail = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
            return err("request timed out");
        case CURLE_COULDNT_RESOLVE_HOST: {
            auto parts = detail::split_url(t.url);
            return err("could not resolve host: " + (parts ? parts->host : t.url));
        }
        case CURLE_COULDNT_CONNECT: {
            long os_errno = 0;
            curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno);
            if (os_errno == ECONNREFUSED) return err("connection refused: " + host_port(t.url));
            std::string reason = os_errno ? std::string(std::strerror(static_cast<int>(os_errno))) : detail;
            return err("could not connect to " + host_port(t.url) + ": " + reason);
        }
        case CURLE_PEER_FAILED_VERIFICATION:
            return err("TLS certificate verification failed: " + detail);
        case CURLE_SSL_CACERT_BADFILE:
            return err("cannot read CA file: " + t.options->ca_file.value_or(""));
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
            return err("TLS handshake failed: " + detail);
        case CURLE_GOT_NOTHING:
            return err("connection closed without a reply");
        case CURLE_WEIRD_SERVER_REPLY:
            return err("no valid reply from the server");
        case CURLE_PARTIAL_FILE:
            return err("connection closed before the whole body arrived");
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            return err("connection failed: " + detail);
        case CURLE_UNSUPPORTED_PROTOCOL:
            // Every URL that gets here is http or https, so curl means the
            // reply: something other than HTTP (or HTTP/0.9) answered.
            if (detail::split_url(t.url)) return err("no valid reply from the server");
            return err("invalid URL: " + t.url);
        case CURLE_URL_MALFORMAT:
            return err("invalid URL: " + t.url);
        default:
            return err("HTTP request failed: " + detail);
    }
}

class Engine {
public:
    static Result<std::shared_ptr<Engine>> start() {
        static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (global != CURLE_OK)
            return err(std::string("HTTP client unavailable: ") + curl_easy_strerror(global));
        CURLM* multi = curl_multi_init();
        if (!multi) return err("HTTP client unavailable: curl_multi_init failed");
        auto engine = std::shared_ptr<Engine>(new Engine(multi));
        try {
            engine->thread_ = std::thread([e = engine.get()] { e->run(); });
        } catch (const std::system_error& e) {
            return err(std::string("HTTP client unavailable: ") + e.what());
        }
        return engine;
    }

    ~Engine() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        curl_multi_wakeup(multi_);
        if (thread_.joinable()) thread_.join();
        curl_multi_cleanup(multi_);
    }

    std::uint64_t next_id() { return ++last_id_; }

    void submit(std::unique_ptr<Transfer> t) {
        {
            std::lock_guard lock(mutex_);
            incoming_.push_back(std::move(t));
        }
        curl_multi_wakeup(multi_);
    }

    void cancel(std::uint64_t id) {
        {
            std::lock_guard lock(mutex_);
            cancels_.push_back(id);
        }
        curl_multi_wakeup(multi_);
    }

private:
    explicit Engine(CURLM* multi) : multi_(multi) {}

    void run() {
        for (;;) {
            std::vector<std::unique_ptr<Transfer>> incoming;
            std::vector<std::uint64_t> cancels;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) break;
                incoming.swap(incoming_);
                cancels.swap(cancels_);
            }
            for (auto& t : incoming) begin(std::move(t));
            for (auto id : cancels) finish(id, err("request cancelled"));

            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                Transfer* t = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
                hop_done(t->id, msg->data.result);
            }
            int wait_ms = enforce_deadlines();
            long curl_ms = -1;
            curl_multi_timeout(multi_, &curl_ms);
            if (curl_ms >= 0 && curl_ms < wait_ms) wait_ms = static_cast<int>(curl_ms);
            curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
        }
        // Only reached when the client is gone, so nothing awaits these any more.
        std::vector<std::uint64_t> ids;
        for (auto& [id, t] : active_) ids.push_back(id);
        for (auto id : ids) finish(id, err("request cancelled"));
        std::lock_guard lock(mutex_);
        for (auto& t : incoming_) t->pending->complete(err("request cancelled"));
        incoming_.clear();
    }

    void begin(std::unique_ptr<Transfer> t) {
        auto id = t->id;
        active_.emplace(id, std::move(t));
        if (auto r = setup_hop(*active_[id]); !r) finish(id, r.error());
    }

    Result<void> setup_hop(Transfer& t) {
        if (!t.easy) t.easy = curl_easy_init();
        else curl_easy_reset(t.easy);
        if (!t.easy) return err("HTTP request failed: out of memory");
        if (t.header_list) curl_slist_free_all(std::exchange(t.header_list, nullptr));
        t.errbuf[0] = 0;
        t.redirecting = false;
        t.block_status = 0;
        t.redirect_body_dropped = false;

        CURL* e = t.easy;
        const Request& r = t.request;
        curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
        curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        if (t.options->ca_file) {
            curl_easy_setopt(e, CURLOPT_CAINFO, t.options->ca_file->c_str());
            curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
        }
        curl_easy_setopt(e, CURLOPT_USERAGENT, t.options->user_agent.c_str());
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(t.deadline - Clock::now());
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, remaining.count())));

        bool has_content_type = false;
        for (const auto& [name, value] : r.headers) {
            if (strcasecmp(name.c_str(), "Content-Type") == 0) has_content_type = true;
            // "Name;" is curl's way to send a header with an empty value.
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            t.header_list = curl_slist_append(t.header_list, line.c_str());
        }
        // No "Expect: 100-continue" round trip before a body.
        t.header_list = curl_slist_append(t.header_list, "Expect:");

        bool with_body = !r.body.empty() || r.method == "POST";
        if (with_body) {
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
            if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
            // curl would label the body as a form; only the caller's Content-Type goes out.
            if (!has_content_type) t.header_list = curl_slist_append(t.header_list, "Content-Type:");
        } else if (r.method == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else if (r.method == "GET") {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else {
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        }
        if (!t.header_list) return err("HTTP request failed: out of memory");
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);

        if (curl_multi_add_handle(multi_, e) != CURLM_OK) return err("HTTP request failed: cannot start transfer");
        t.in_multi = true;
        return ok();
    }

    // The result for a failure: the error, or the reply so far when the caller asked for it.
    Result<Response> failure(Transfer& t, Error e) {
        if (!t.head_done || !t.request.body_error_in_response) return e;
        complete_response(t);
        t.response.body_error = std::move(e);
        return std::move(t.response);
    }

    void complete_response(Transfer& t) {
        t.response.final_url = t.url;
        if (auto* ct = t.response.header("Content-Type")) t.response.charset = charset_of(*ct);
    }

    void finish(std::uint64_t id, Result<Response> result) {
        auto it = active_.find(id);
        if (it == active_.end()) return;  // already finished; a late cancellation
        std::unique_ptr<Transfer> t = std::move(it->second);
        active_.erase(it);
        if (t->in_multi) curl_multi_remove_handle(multi_, t->easy);
        t->pending->complete(std::move(result));
    }

    void fail(std::uint64_t id, Error e) {
        auto it = active_.find(id);
        if (it == active_.end()) return;
        finish(id, failure(*it->second, std::move(e)));
    }

    void hop_done(std::uint64_t id, CURLcode rc) {
        Transfer& t = *active_.at(id);
        if (t.callback_error) return fail(id, *t.callback_error);
        if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.redirect_body_dropped)) return fail(id, describe(t, rc));
        // curl calls a connection that closes inside the head a success.
        if (!t.redirecting && !t.head_done) return fail(id, err("connection closed without a reply"));
        if (!t.redirecting) {
            complete_response(t);
            return finish(id, std::move(t.response));
        }
        // Resolved here, as by the WinHTTP transport: curl knows no target for a hop ended at its body.
        const std::string* location = t.response.header("Location");
        if (!location) return finish(id, err("HTTP request failed: unusable redirect location"));
        std::string next = detail::resolve_reference(t.url, *location);
        if (t.redirects >= detail::max_redirects)
            return finish(id, err("too many redirects (more than " + std::to_string(detail::max_redirects) + ")"));
        if (!detail::has_scheme(next, "https")) return finish(id, err("redirect to non-https URL refused: " + next));
        if (auto parts = detail::split_url(next); !parts) return finish(id, parts.error());
        ++t.redirects;
        curl_multi_remove_handle(multi_, t.easy);
        t.in_multi = false;
        detail::adapt_for_redirect(t.request, t.block_status);
        t.url = std::move(next);
        if (auto r = setup_hop(t); !r) finish(id, r.error());
    }

    // Fails what is overdue; answers how long the loop may sleep.
    int enforce_deadlines() {
        auto now = Clock::now();
        auto next = now + std::chrono::seconds(1);
        std::vector<std::pair<std::uint64_t, Error>> overdue;
        for (auto& [id, t] : active_) {
            if (now >= t->deadline) {
                overdue.emplace_back(id, err("request timed out"));
            } else if (!t->head_done && t->head_deadline && now >= *t->head_deadline) {
                overdue.emplace_back(id, err("timed out waiting for the reply head"));
            } else {
                next = std::min(next, t->deadline);
                if (!t->head_done && t->head_deadline) next = std::min(next, *t->head_deadline);
            }
        }
        for (auto& [id, e] : overdue) fail(id, std::move(e));
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
        return static_cast<int>(std::clamp<std::int64_t>(wait, 0, 1000));
    }

    CURLM* multi_;
    std::thread thread_;
    std::atomic<std::uint64_t> last_id_{0};

    std::mutex mutex_;
    bool stopping_ = false;
    std::vector<std::unique_ptr<Transfer>> incoming_;
    std::vector<std::uint64_t> cancels_;

    std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active_;  // engine thread only
};

class CurlClient final : public Client, public std::enable_shared_from_this<CurlClient> {
public:
    explicit CurlClient(ClientOptions options) : options_(std::make_shared<const ClientOptions>(std::move(options))) {
        auto engine = Engine::start();
        if (engine) {
            engine_ = std::move(engine).value();
        } else {
            start_error_ = engine.error();
            log.warn("{}", start_error_->message);
        }
    }

    asio::awaitable<Result<Response>> send(Request request) override {
        auto self = shared_from_this();  // the transport outlives the exchange
        if (!engine_) co_return *start_error_;
        if (auto checked = detail::check_request(request); !checked) co_return checked.error();
        if (auto parts = detail::split_url(request.url); !parts) co_return parts.error();

        co_return co_await detail::async_exchange(
            [&](std::shared_ptr<detail::Pending> pending) {
                auto t = std::make_unique<Transfer>();
                t->id = engine_->next_id();
                t->pending = pending;
                t->options = options_;
                t->url = request.url;
                auto now = Clock::now();
                t->deadline = now + request.timeout;
                if (request.head_timeout) t->head_deadline = now + *request.head_timeout;
                t->request = std::move(request);
                pending->on_cancel([engine = std::weak_ptr<Engine>(engine_), id = t->id] {
                    if (auto e = engine.lock()) e->cancel(id);
                });
                engine_->submit(std::move(t));
            },
            asio::use_awaitable);
    }

private:
    std::shared_ptr<const ClientOptions> options_;
    std::shared_ptr<Engine> engine_;
    std::optional<Error> start_error_;
};

}  // namespace

std::shared_ptr<Client> make_client(ClientOptions options) {
    return std::make_shared<CurlClient>(std::move(options));
}

}  // namespace qirv::http
