// The browser flow: the loopback listener, the browser, the redirect, the
// token exchange.

#include "core/log.h"
#include "google_oauth/oauth.h"
#include "platform/files.h"
#include "runtime/select.h"
#include "runtime/time.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <system_error>

namespace qirv::google_oauth {
namespace {

using tcp = asio::ip::tcp;

const log::Target log{"qirv_lib::google_oauth"};
constexpr auto tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

// Connections read at once while none has sent a request line; a newer one
// pushes the oldest out, so idle connections cannot crowd out the browser's.
constexpr std::size_t MAX_WAITING_CONNECTIONS = 16;
// After the answer, what the browser still sends is read and dropped until it
// closes, so that closing with unread bytes does not reset the connection
// under the page.
constexpr std::chrono::seconds LINGER_LIMIT{1};
constexpr std::size_t LINGER_BYTES = 64 * 1024;

std::string system_text(const std::error_code& ec) {
    if (ec.category() == std::system_category()) return platform::os_error_text(ec.value());
    return ec.message();
}

using Socket = std::shared_ptr<tcp::socket>;

// The listener and its connections, shared by the flow and the readers that
// run beside it on the flow's strand.
struct Loopback {
    explicit Loopback(const asio::any_io_executor& ex) : acceptor(ex) {}

    tcp::acceptor acceptor;
    std::deque<Socket> waiting;  // accepted, no request line yet
    Socket chosen;               // the first to send a request line
    std::string line;

    void drop(const Socket& socket) {
        std::error_code ignored;
        socket->close(ignored);
        waiting.erase(std::remove(waiting.begin(), waiting.end(), socket), waiting.end());
    }
    void close_waiting() {
        std::error_code ignored;
        acceptor.close(ignored);
        for (const Socket& s : waiting) s->close(ignored);
        waiting.clear();
    }
};

// Whatever way the flow ends, the listener and every connection close.
struct CloseOnExit {
    std::shared_ptr<Loopback> loopback;
    ~CloseOnExit() {
        loopback->close_waiting();
        std::error_code ignored;
        if (loopback->chosen) loopback->chosen->close(ignored);
    }
};

// Reads one connection until its request line is complete. The first to get
// there is chosen and wakes the flow; one that ends or overflows first is
// closed and the flow waits on.
asio::awaitable<void> read_request_line(std::shared_ptr<Loopback> lb, Socket socket) {
    std::string received;
    std::array<char, 2048> chunk{};
    std::string why;
    for (;;) {
        const std::size_t room = std::min(chunk.size(), REQUEST_LINE_LIMIT - received.size());
        auto [ec, n] = co_await socket->async_read_some(asio::buffer(chunk.data(), room), tuple_awaitable);
        received.append(chunk.data(), n);
        if (auto line = request_line(received)) {
            if (!lb->chosen && lb->acceptor.is_open()) {
                lb->chosen = socket;
                lb->line = std::move(*line);
                lb->waiting.erase(std::remove(lb->waiting.begin(), lb->waiting.end(), socket), lb->waiting.end());
                std::error_code ignored;
                lb->acceptor.cancel(ignored);
            }
            co_return;
        }
        if (ec == asio::error::operation_aborted) co_return;  // closed by the flow
        if (ec) {
            why = ec == asio::error::eof ? "No HTTP request received on loopback." : "Read redirect: " + system_text(ec);
            break;
        }
        if (received.size() >= REQUEST_LINE_LIMIT) {
            why = "No HTTP request received on loopback.";
            break;
        }
    }
    log.debug("a loopback connection closed without a request line: {}", why);
    lb->drop(socket);
}

asio::awaitable<void> drain_until_closed(Socket socket) {
    std::array<char, 4096> sink{};
    std::size_t total = 0;
    while (total < LINGER_BYTES) {
        auto [ec, n] = co_await socket->async_read_some(asio::buffer(sink), tuple_awaitable);
        if (ec) co_return;
        total += n;
    }
}

void report_unopened_browser(const std::string& reason, const std::string& url) {
    std::fprintf(stderr, "[google_oauth] Could not open browser (%s). Visit: %s\n", reason.c_str(), url.c_str());
    std::fflush(stderr);
}

// Opens the listener on 127.0.0.1, on a port the system chooses.
Result<std::uint16_t> listen_on_loopback(tcp::acceptor& acceptor) {
    std::error_code ec;
    const tcp::endpoint any_port(asio::ip::address_v4::loopback(), 0);
    acceptor.open(any_port.protocol(), ec);
    if (!ec) acceptor.bind(any_port, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return err("Could not start local server: " + system_text(ec));
    auto bound = acceptor.local_endpoint(ec);
    if (ec) return err(system_text(ec));
    return bound.port();
}

// Exchanges the code at the token endpoint and reads the e-mail address.
asio::awaitable<Result<std::string>> exchange_code(const FlowContext& ctx, std::string code, std::string redirect,
                                                   std::string verifier) {
    const GoogleSettings& s = ctx.settings;
    http::Request request;
    request.method = "POST";
    request.url = s.token_url;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = form_body({
        {"code", code},
        {"client_id", s.client_id},
        {"client_secret", s.client_secret},
        {"redirect_uri", redirect},
        {"grant_type", "authorization_code"},
        {"code_verifier", verifier},
    });
    request.timeout = s.token_request_timeout;
    request.body_error_in_response = true;
    auto client = ctx.make_client();
    auto reply = co_await client->send(std::move(request));
    if (!reply) co_return reply.error().prefixed("Token exchange failed: ");
    // Every status is read: the endpoint explains its refusals in the body.
    if (reply->body_error) co_return reply->body_error->prefixed("Token response parse: ");
    log.debug("token endpoint answered HTTP {}", reply->status);
    auto token = read_token_response(reply->body);
    if (!token) co_return token.error().prefixed("Token response parse: ");
    auto id_token = id_token_of(*token);
    if (!id_token) co_return std::move(id_token).error();
    IdTokenCheck check{s.issuer, s.client_id, ctx.now()};
    co_return email_from_id_token(*id_token, check);
}

}  // namespace

asio::awaitable<Result<std::string>> google_oauth_sign_in(FlowContext ctx) {
    auto ex = co_await asio::this_coro::executor;
    auto lb = std::make_shared<Loopback>(ex);
    CloseOnExit closer{lb};

    auto port = listen_on_loopback(lb->acceptor);
    if (!port) co_return std::move(port).error();
    const std::string redirect = redirect_uri(*port);

    const std::string verifier = random_base64url(64);
    const std::string challenge = pkce_challenge(verifier);
    const std::string state = random_base64url(32);
    auto url = authorisation_url(ctx.settings, redirect, challenge, state);
    if (!url) co_return std::move(url).error();

    // Never a failure of the flow: the user may open the address by hand.
    Result<void> opened = ctx.open_browser ? ctx.open_browser(*url) : Result<void>(err("no browser opener"));
    if (!opened) report_unopened_browser(opened.error().message, *url);

    // Browsers open spare connections that may send nothing: every connection
    // is read until one carries a request line.
    for (;;) {
        if (lb->chosen) break;
        auto [ec, accepted] = co_await lb->acceptor.async_accept(tuple_awaitable);
        if (lb->chosen) break;
        if (ec == asio::error::operation_aborted) throw std::system_error(ec);  // the flow was dropped
        if (ec) co_return err("Listener accept failed: " + system_text(ec));
        auto socket = std::make_shared<tcp::socket>(std::move(accepted));
        if (lb->waiting.size() >= MAX_WAITING_CONNECTIONS) lb->drop(lb->waiting.front());
        lb->waiting.push_back(socket);
        asio::co_spawn(ex, read_request_line(lb, socket), asio::detached);
    }
    // No further connection is accepted, and the others close unanswered.
    lb->close_waiting();
    Socket socket = lb->chosen;

    auto target = request_target(lb->line);
    if (!target) co_return std::move(target).error();
    auto params = redirect_parameters(*target);
    RedirectOutcome outcome = judge_redirect(params, state);

    const std::string answer = page_answer(outcome.page);
    auto [write_error, written] = co_await asio::async_write(*socket, asio::buffer(answer), tuple_awaitable);
    (void)written;
    std::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_send, ignored);
    if (!write_error) {
        auto drain = drain_until_closed(socket);
        (void)co_await rt::timeout(LINGER_LIMIT, std::move(drain));
    }
    socket->close(ignored);

    if (!outcome.code) co_return std::move(outcome.code).error();
    co_return co_await exchange_code(ctx, std::move(*outcome.code), redirect, verifier);
}

asio::awaitable<Result<std::string>> google_oauth_sign_in_within_limit(FlowContext ctx) {
    const auto limit = std::chrono::duration_cast<rt::Clock::duration>(ctx.settings.sign_in_limit);
    auto flow = google_oauth_sign_in(std::move(ctx));
    auto limit_passed = rt::sleep(limit);
    auto first = co_await rt::select_biased(std::move(flow), std::move(limit_passed));
    if (first.index() == 1) co_return err(std::string(SIGN_IN_TIMED_OUT));
    co_return std::get<0>(std::move(first));
}

}  // namespace qirv::google_oauth
