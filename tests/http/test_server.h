#pragma once
#include "hang_guard.h"
#include "test_paths.h"
// Loopback HTTP/1.1 test server (and, off Windows, an HTTPS one) for the
// client tests. It runs its own io_context on its own thread, records every
// request it reads and answers each one with what the handler returns: any
// status and headers, delays before the head and before the body, a body
// that stops half-way or never ends, a redirect, raw bytes, or a connection
// closed without an answer.
//
//   qirv::test::TestServer server;               // plain HTTP on 127.0.0.1
//   server.on_request([](const qirv::test::RecordedRequest& r) {
//       return qirv::test::Reply::text("hello " + r.path);
//   });
//   client->send({.url = server.url("/ping?x=1")});
//
// While it waits out a delay the plain server also watches the connection, so
// a client that gives up is noticed at once (`peer_closes()`).

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#if !defined(_WIN32)
#include <asio/ssl.hpp>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace qirv::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

inline const std::string* find_header(const HeaderList& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return &v;
    return nullptr;
}

struct RecordedRequest {
    std::string method;
    std::string target;   // as on the request line: path and query
    std::string path;     // target before "?"
    std::string query;    // target after the first "?", without it
    HeaderList headers;   // in the order received, names as sent
    std::string body;
    std::size_t connection = 0;  // 1-based number of the connection it came on

    const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

// A delay no test waits out: whatever ends a wait before HANG_GUARD is what
// the test sees, and a client that waits it out fails just past the guard.
inline constexpr std::chrono::milliseconds LONGER_THAN_THE_GUARD = qirv::testing::HANG_GUARD + std::chrono::seconds(1);

struct Reply {
    int status = 200;
    std::string reason;   // empty: the standard phrase
    HeaderList headers;   // Content-Length is added unless present (or omit_content_length)
    std::string body;
    std::chrono::milliseconds head_delay{0};  // before the first byte of the answer
    std::chrono::milliseconds body_delay{0};  // after the head (and the early bytes), before the rest
    std::size_t body_sent_early = 0;          // body bytes written right after the head
    bool close_without_answer = false;        // read the request, then close without a byte
    bool close_after = false;                 // "Connection: close", then close
    bool omit_content_length = false;         // the body ends when the connection closes
    bool endless_body = false;                // after the head, body bytes until the client gives up
    std::optional<std::string> raw;           // these bytes instead of a reply, then close
    std::function<bool()> head_when;          // when set, the head also waits until it says so

    // Sends `bytes` as they are (a head cut short, something that is not HTTP) and closes.
    static Reply raw_bytes(std::string bytes) {
        Reply r;
        r.raw = std::move(bytes);
        return r;
    }

    static Reply text(std::string body, std::string content_type = "text/plain; charset=utf-8") {
        Reply r;
        r.headers.emplace_back("Content-Type", std::move(content_type));
        r.body = std::move(body);
        return r;
    }
    static Reply redirect(int status, std::string location) {
        Reply r;
        r.status = status;
        r.headers.emplace_back("Location", std::move(location));
        return r;
    }
};

using Handler = std::function<Reply(const RecordedRequest&)>;

inline std::string_view reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 426: return "Upgrade Required";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Unknown";
    }
}

// The fixtures made by tests/http/data/make_certs.sh, named from the tests'
// source folder (not __FILE__, which a compiler cache may make relative), so
// that every test folder finds them.
inline std::string http_test_data(std::string_view name) {
    return (std::filesystem::path(qirv::tests_source_dir()) / "http" / "data" / name).string();
}
inline std::string test_ca_file() { return http_test_data("ca.pem"); }
inline std::string other_ca_file() { return http_test_data("other-ca.pem"); }

class TestServer {
public:
    struct Tls {
        std::string certificate_chain;  // PEM
        std::string private_key;        // PEM
    };
    // The server certificate for localhost, 127.0.0.1 and ::1, signed by test_ca_file().
    static Tls test_tls() { return {http_test_data("server.pem"), http_test_data("server.key")}; }

    // Plain HTTP when `tls` is empty. Binds `port` (an ephemeral one when 0) on `address`.
    explicit TestServer(std::optional<Tls> tls = std::nullopt, std::string address = "127.0.0.1",
                        std::uint16_t port = 0)
        : acceptor_(io_) {
        asio::ip::tcp::endpoint ep(asio::ip::make_address(address), port);
        acceptor_.open(ep.protocol());
        acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
        acceptor_.bind(ep);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        host_ = ep.address().is_v6() ? "[" + address + "]" : address;
#if !defined(_WIN32)
        if (tls) {
            ssl_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
            ssl_->use_certificate_chain_file(tls->certificate_chain);
            ssl_->use_private_key_file(tls->private_key, asio::ssl::context::pem);
        }
#else
        if (tls) throw std::runtime_error("the test HTTPS server needs OpenSSL");
#endif
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }

    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    ~TestServer() {
        io_.stop();
        thread_.join();
    }

    void on_request(Handler handler) {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }

    std::uint16_t port() const { return port_; }
    bool tls() const {
#if !defined(_WIN32)
        return ssl_ != nullptr;
#else
        return false;
#endif
    }
    // "http://127.0.0.1:PORT" followed by `path_and_query`.
    std::string url(std::string_view path_and_query = "/") const {
        return std::string(tls() ? "https://" : "http://") + host_ + ":" + std::to_string(port_) +
               std::string(path_and_query);
    }

    std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::size_t request_count() const {
        std::lock_guard lock(mutex_);
        return requests_.size();
    }
    std::size_t connections() const { return connections_.load(); }
    // Connections the client closed or reset while the server waited or wrote.
    std::size_t peer_closes() const { return peer_closes_.load(); }
    std::size_t tls_handshake_failures() const { return handshake_failures_.load(); }
    // Heads written, with the body bytes sent early.
    std::size_t heads_sent() const { return heads_sent_.load(); }

    // Waits until `pred()` holds (checked whenever the server's counters
    // change); false when it does not within HANG_GUARD.
    template <class Pred>
    bool wait_until(Pred pred) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, qirv::testing::HANG_GUARD, [&] {
            lock.unlock();
            bool done = pred();
            lock.lock();
            return done;
        });
    }

private:
    using tcp = asio::ip::tcp;
    static constexpr auto tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

    void notify() {
        { std::lock_guard lock(mutex_); }
        changed_.notify_all();
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(tuple_awaitable);
            if (ec) co_return;
            std::size_t number = ++connections_;
            notify();
            asio::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);  // no waiting for delayed ACKs
#if !defined(_WIN32)
            if (ssl_) {
                asio::co_spawn(io_, serve_tls(std::move(socket), number), asio::detached);
                continue;
            }
#endif
            asio::co_spawn(io_, serve_plain(std::move(socket), number), asio::detached);
        }
    }

    asio::awaitable<void> serve_plain(tcp::socket socket, std::size_t number) {
        co_await serve(socket, socket, number, true);
        asio::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
    }

#if !defined(_WIN32)
    asio::awaitable<void> serve_tls(tcp::socket socket, std::size_t number) {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *ssl_);
        auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
        if (ec) {
            ++handshake_failures_;
            notify();
            co_return;
        }
        // A TLS read cannot be abandoned half-way and resumed, so delays are plain sleeps here.
        co_await serve(stream, stream.next_layer(), number, false);
        co_await stream.async_shutdown(tuple_awaitable);
    }
#endif

    // Sleeps for `d`; with `watch`, also reads the socket so that a client that
    // closes is seen at once. False when the peer is gone.
    asio::awaitable<bool> pause(tcp::socket& socket, std::chrono::milliseconds d, bool watch) {
        if (d.count() <= 0) co_return true;
        asio::steady_timer timer(io_, d);
        if (!watch) {
            co_await timer.async_wait(tuple_awaitable);
            co_return true;
        }
        using namespace asio::experimental::awaitable_operators;
        char byte;
        for (;;) {
            auto r = co_await (timer.async_wait(tuple_awaitable) ||
                               socket.async_read_some(asio::buffer(&byte, 1), tuple_awaitable));
            if (r.index() == 0) co_return true;
            auto [ec, n] = std::get<1>(r);
            if (ec) co_return false;  // end of stream or reset: the client gave up
            (void)n;                  // a stray byte: keep waiting out the delay
        }
    }

    void peer_gone() {
        ++peer_closes_;
        notify();
    }

    template <class Stream>
    asio::awaitable<void> serve(Stream& stream, tcp::socket& socket, std::size_t number, bool watch) {
        std::string buf;
        for (;;) {
            auto [ec, head_len] =
                co_await asio::async_read_until(stream, asio::dynamic_buffer(buf), "\r\n\r\n", tuple_awaitable);
            if (ec) co_return;  // the client ended the connection between requests
            RecordedRequest req = parse_head(std::string_view(buf).substr(0, head_len));
            req.connection = number;
            if (auto* expect = req.header("Expect"); expect && iequals(*expect, "100-continue")) {
                std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
                auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(cont), tuple_awaitable);
                (void)wn;
                if (wec) co_return peer_gone();
            }
            std::size_t body_len = 0;
            if (auto* cl = req.header("Content-Length")) body_len = std::stoul(*cl);
            if (buf.size() < head_len + body_len) {
                auto [rec, rn] = co_await asio::async_read(stream, asio::dynamic_buffer(buf),
                                                           asio::transfer_exactly(head_len + body_len - buf.size()),
                                                           tuple_awaitable);
                (void)rn;
                if (rec) co_return peer_gone();
            }
            req.body = buf.substr(head_len, body_len);
            buf.erase(0, head_len + body_len);

            Handler handler;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(req);
                handler = handler_;
            }
            notify();
            Reply reply = handler ? handler(req) : Reply{};

            if (!co_await pause(socket, reply.head_delay, watch)) co_return peer_gone();
            if (reply.head_when) {
                asio::steady_timer poll(io_);
                for (const auto give_up = std::chrono::steady_clock::now() + qirv::testing::HANG_GUARD;
                     !reply.head_when() && std::chrono::steady_clock::now() < give_up;) {
                    poll.expires_after(std::chrono::milliseconds(1));
                    co_await poll.async_wait(tuple_awaitable);
                }
            }
            if (reply.close_without_answer) co_return;
            if (reply.raw) {
                auto [rec, rn] = co_await asio::async_write(stream, asio::buffer(*reply.raw), tuple_awaitable);
                (void)rn;
                if (rec) co_return peer_gone();
                co_return;
            }

            bool close = reply.close_after || reply.omit_content_length || reply.endless_body;
            std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                               (reply.reason.empty() ? std::string(reason_phrase(reply.status)) : reply.reason) +
                               "\r\n";
            for (const auto& [n, v] : reply.headers) head += n + ": " + v + "\r\n";
            if (!reply.omit_content_length && !reply.endless_body && !find_header(reply.headers, "Content-Length"))
                head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
            if (close) head += "Connection: close\r\n";
            head += "\r\n";
            std::size_t early = reply.body_delay.count() > 0 ? std::min(reply.body_sent_early, reply.body.size())
                                                            : reply.body.size();
            head += reply.body.substr(0, early);
            auto [hec, hn] = co_await asio::async_write(stream, asio::buffer(head), tuple_awaitable);
            (void)hn;
            if (hec) co_return peer_gone();
            ++heads_sent_;
            notify();

            if (!co_await pause(socket, reply.body_delay, watch)) co_return peer_gone();
            if (reply.endless_body) {
                const std::string chunk(64 * 1024, 'z');
                for (;;) {
                    auto [eec, en] = co_await asio::async_write(stream, asio::buffer(chunk), tuple_awaitable);
                    (void)en;
                    if (eec) co_return peer_gone();
                }
            }
            if (early < reply.body.size()) {
                auto [bec, bn] = co_await asio::async_write(stream, asio::buffer(reply.body.data() + early,
                                                                                 reply.body.size() - early),
                                                            tuple_awaitable);
                (void)bn;
                if (bec) co_return peer_gone();
            }
            if (close) co_return;
        }
    }

    static RecordedRequest parse_head(std::string_view head) {
        RecordedRequest req;
        auto line_end = head.find("\r\n");
        std::string_view line = head.substr(0, line_end);
        auto sp1 = line.find(' ');
        auto sp2 = line.find(' ', sp1 == std::string_view::npos ? line.size() : sp1 + 1);
        req.method = std::string(line.substr(0, sp1));
        if (sp1 != std::string_view::npos) req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
        auto q = req.target.find('?');
        req.path = req.target.substr(0, q);
        if (q != std::string::npos) req.query = req.target.substr(q + 1);
        std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            auto end = head.find("\r\n", pos);
            if (end == std::string_view::npos) end = head.size();
            std::string_view h = head.substr(pos, end - pos);
            pos = end + 2;
            auto colon = h.find(':');
            if (h.empty() || colon == std::string_view::npos) continue;
            std::string_view value = h.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(value));
        }
        return req;
    }

    // The TLS context outlives the io_context, whose destruction ends the streams.
#if !defined(_WIN32)
    std::unique_ptr<asio::ssl::context> ssl_;
#endif
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::string host_;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Handler handler_;
    std::vector<RecordedRequest> requests_;
    std::atomic<std::size_t> connections_{0};
    std::atomic<std::size_t> peer_closes_{0};
    std::atomic<std::size_t> handshake_failures_{0};
    std::atomic<std::size_t> heads_sent_{0};
};

}  // namespace qirv::test
