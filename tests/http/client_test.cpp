// The client against the plain loopback server: what goes on the wire, what
// comes back, deadlines, cancellation and failures. Runs on both transports.

#include "http/client.h"

#include "http/test_server.h"
#include "http/test_support.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

namespace qirv::http {
namespace {

using namespace testing;
using qirv::test::LONGER_THAN_THE_GUARD;
using qirv::testing::HANG_GUARD;
using qirv::test::RecordedRequest;
using qirv::test::Reply;
using qirv::test::TestServer;
using namespace asio::experimental::awaitable_operators;

#if defined(_WIN32)
// Under wine, closing a WinHTTP request handle answers at once but leaves a
// receive in flight until the server sends or closes, so the server cannot
// see an abandoned connection go (Windows itself aborts it).
constexpr bool server_sees_abandoned_connections = false;
#else
// On this side the tests also check how many connections the server saw closed, so an abandoned
// transfer that kept its socket open would fail them.
constexpr bool server_sees_abandoned_connections = true;
#endif

// One POST is compared at both ends. The server's record shows what was really sent, and the
// result shows what the client made of the answer.
TEST(Client, SendsMethodPathQueryHeadersAndBodyAndReturnsTheReply) {
    TestServer server;
    server.on_request([](const RecordedRequest&) {
        Reply r = Reply::text("{\"code\":200}", "application/json");
        r.status = 201;
        r.headers.emplace_back("X-Answer", "42");
        return r;
    });
    auto client = make_client();
    Request req;
    req.method = "POST";
    // The escape has to travel untouched. The server must record the query as
    // "nocache=17&x=a%20b", neither decoded to a space nor escaped a second time.
    req.url = server.url("/v1/app/login?nocache=17&x=a%20b");
    req.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-cache, no-store, must-revalidate"},
                   {"Pragma", "no-cache"}, {"Expires", "0"}};
    req.body = "{\"password\":\"p\\\"w\",\"username\":\" u \"}";

    auto r = send(client, req);
    ASSERT_OK(r);
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "{\"code\":200}");
    // The handler set "X-Answer" and the lookup asks for "x-answer", so finding a reply header
    // must not depend on case. The null check comes first because the next line dereferences the
    // pointer.
    ASSERT_NE(r->header("x-answer"), nullptr);
    EXPECT_EQ(*r->header("x-answer"), "42");
    EXPECT_EQ(r->final_url, req.url);
    // A Content-Type without a charset parameter leaves this empty. The client reports what was
    // declared and puts in no default.
    EXPECT_EQ(r->charset, std::nullopt);
    EXPECT_EQ(r->body_error, std::nullopt);

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/v1/app/login");
    EXPECT_EQ(seen[0].query, "nocache=17&x=a%20b");
    EXPECT_EQ(seen[0].body, req.body);
    for (const auto& [name, value] : req.headers) {
        ASSERT_NE(seen[0].header(name), nullptr) << name;
        EXPECT_EQ(*seen[0].header(name), value);
    }
    // The request carries no Expect header, so the server is not asked for an interim 100 reply
    // before the body is sent.
    EXPECT_EQ(seen[0].header("Expect"), nullptr);
    EXPECT_EQ(seen[0].header("Authorization"), nullptr);
    ASSERT_NE(seen[0].header("User-Agent"), nullptr);
    EXPECT_EQ(*seen[0].header("User-Agent"), "qirv");
}

// The handler echoes method and body, so each reply shows what arrived. HEAD is the exception: the
// handler still builds "HEAD:", but a reply to HEAD carries no body and the client must return an
// empty one rather than wait for it.
TEST(Client, MethodsWithAndWithoutBody) {
    TestServer server;
    server.on_request([](const RecordedRequest& r) { return Reply::text(r.method + ":" + r.body); });
    auto client = make_client({.user_agent = "qirv-test"});
    struct Case {
        std::string method, body, reply;
    };
    for (const Case& c : std::vector<Case>{{"GET", "", "GET:"},
                                           {"POST", "", "POST:"},
                                           {"POST", "a=1&b=2", "POST:a=1&b=2"},
                                           {"PUT", "x", "PUT:x"},
                                           {"DELETE", "", "DELETE:"},
                                           {"HEAD", "", ""}}) {
        Request req = get(server.url("/m"));
        req.method = c.method;
        req.body = c.body;
        auto r = send(client, req);
        ASSERT_OK(r);
        EXPECT_EQ(r->body, c.reply) << c.method;
    }
    for (const auto& seen : server.requests()) {
        EXPECT_EQ(*seen.header("User-Agent"), "qirv-test");
        // A body goes out with exactly the caller's headers: no made-up Content-Type.
        EXPECT_EQ(seen.header("Content-Type"), nullptr) << seen.method;
    }
}

// An HTTP error status is not a failure of the exchange: 404 or 503 still gives a Result holding a
// Response. The wanted status travels as the query, so "/?404" comes back as status 404 with the
// body "status 404".
TEST(Client, AnyStatusIsAReply) {
    TestServer server;
    server.on_request([](const RecordedRequest& r) {
        Reply reply = Reply::text("status " + r.query);
        reply.status = std::stoi(r.query);
        // 299 has no registered reason phrase, so the handler supplies one. The client must accept
        // an unfamiliar code and phrase like any other.
        if (reply.status == 299) reply.reason = "Odd";
        return reply;
    });
    auto client = make_client();
    for (int status : {200, 299, 404, 426, 500, 503}) {
        auto r = send(client, get(server.url("/?" + std::to_string(status))));
        ASSERT_OK(r);
        EXPECT_EQ(r->status, status);
        EXPECT_EQ(r->body, "status " + std::to_string(status));
    }
}

TEST(Client, DeclaredCharsetOfTheReply) {
    TestServer server;
    server.on_request([](const RecordedRequest& r) {
        Reply reply;
        // The request steers the reply: a non-empty query asks for a Content-Type, and the X-Type
        // request header gives its value. Without the query the handler adds no such header, which
        // is the first case below.
        if (!r.query.empty()) reply.headers.emplace_back("Content-Type", r.header("X-Type") ? *r.header("X-Type") : "");
        reply.body = "x";
        return reply;
    });
    auto client = make_client();
    struct Case {
        std::optional<std::string> content_type;
        std::optional<std::string> charset;
    };
    for (const Case& c : std::vector<Case>{{std::nullopt, std::nullopt},
                                           {"application/json", std::nullopt},
                                           {"text/plain; charset=ISO-8859-1", "iso-8859-1"},
                                           {"text/html;charset=\"UTF-8\"", "utf-8"}}) {
        Request req = get(server.url(c.content_type ? "/?typed" : "/"));
        if (c.content_type) req.headers.emplace_back("X-Type", *c.content_type);
        auto r = send(client, req);
        ASSERT_OK(r);
        EXPECT_EQ(r->charset, c.charset) << c.content_type.value_or("(none)");
    }
}

// Calls the parser directly for forms that are awkward to go through a server. The parameter name
// matches in any case, the value comes back in lower case without quotes or surrounding blanks,
// and an empty or missing value counts as no charset. A semicolon inside a quoted value does not
// start a parameter, so note="a;charset=x" is passed over and utf-16 is found.
TEST(Client, CharsetParameterOfContentType) {
    struct Case {
        std::string_view content_type;
        std::optional<std::string> charset;
    };
    for (const Case& c : std::vector<Case>{
             {"text/plain", std::nullopt},
             {"text/plain; charset=utf-8", "utf-8"},
             {"text/plain;CHARSET=Windows-1251", "windows-1251"},
             {"text/plain; format=flowed; charset=koi8-r", "koi8-r"},
             {"text/plain; charset=\"UTF-8\"; format=flowed", "utf-8"},
             {"text/plain; note=\"a;charset=x\"; charset=utf-16", "utf-16"},
             {"text/plain; charset=", std::nullopt},
             {"text/plain; charset=\"\"", std::nullopt},
             {"text/plain; charset", std::nullopt},
             {"text/plain;;  charset = latin1 ", "latin1"},
         }) {
        EXPECT_EQ(charset_of(c.content_type), c.charset) << c.content_type;
    }
}

// Long enough for a loopback server's head, and the bytes sent with it, to
// come within on a slow wine too.
constexpr std::chrono::milliseconds HEAD_COMES_WITHIN = 3s;

// The time-outs in the next three are what is tested: they keep their
// lengths where nothing is to come within them.
TEST(Client, OverallTimeOutCoversHeadAndBody) {
    TestServer server;
    // The path picks which part stalls: "/head" holds back the whole answer, "/body" sends the
    // head and then holds back the body. The same 300 ms limit must end both, with the same
    // message.
    server.on_request([](const RecordedRequest& r) {
        Reply reply = Reply::text("slow");
        (r.path == "/head" ? reply.head_delay : reply.body_delay) = LONGER_THAN_THE_GUARD;
        return reply;
    });
    auto client = make_client();
    for (std::string path : {"/head", "/body"}) {
        Request req = get(server.url(path));
        req.timeout = 300ms;
        auto [r, took] = timed([&] { return send(client, req); });
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().message, "request timed out");
        EXPECT_LT(took, HANG_GUARD);  // the time-out ended it, not the server
    }
}

TEST(Client, HeadDeadlineStopsASlowHeadButNotASlowBody) {
    TestServer server;
    server.on_request([](const RecordedRequest& r) {
        Reply reply = Reply::text("nonce-123");
        if (r.path == "/slow-head") reply.head_delay = LONGER_THAN_THE_GUARD;
        if (r.path == "/slow-body") {
            // Two of the nine bytes go out early and the rest follow 3.7 s later (3 s + 700 ms).
            // The head is therefore in well before its 3 s deadline, while the body ends after it.
            reply.body_sent_early = 2;
            reply.body_delay = HEAD_COMES_WITHIN + 700ms;  // past the head's deadline
        }
        return reply;
    });
    auto client = make_client();

    Request req = get(server.url("/slow-head"));
    // Only the wait for the head is limited here, and its error text differs from the overall
    // time-out's, so a caller can tell the two apart.
    req.head_timeout = 200ms;
    auto [r, took] = timed([&] { return send(client, req); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "timed out waiting for the reply head");
    EXPECT_LT(took, HANG_GUARD);  // the deadline ended it, not the server

    req = get(server.url("/slow-body"));
    // A deadline still armed after the head arrived would end this request at 3 s, before the body
    // is complete at about 3.7 s. Getting the full "nonce-123" shows that the head's arrival
    // disarms it.
    req.head_timeout = HEAD_COMES_WITHIN;
    auto slow = send(client, req);
    ASSERT_OK(slow);
    EXPECT_EQ(slow->body, "nonce-123");
}

TEST(Client, BodyFailureAfterTheHeadCanKeepTheReply) {
    TestServer server;
    server.on_request([](const RecordedRequest&) {
        Reply reply = Reply::text("abcdef");
        reply.status = 503;
        // The head and "abc" arrive, then nothing more within the test, so the overall time-out
        // strikes in the middle of the body.
        reply.body_sent_early = 3;
        reply.body_delay = LONGER_THAN_THE_GUARD;
        return reply;
    });
    auto client = make_client();
    Request req = get(server.url("/"));
    // Must be long enough for the head and the three early bytes to arrive. If it ran out before
    // the head, there would be no reply to keep and the result would be a plain error despite the
    // flag.
    req.timeout = HEAD_COMES_WITHIN;
    req.body_error_in_response = true;
    auto r = send(client, req);
    // The Result counts as a success although the body is incomplete. With the flag set, a caller
    // has to look at body_error before relying on the body, which holds just the part received.
    ASSERT_OK(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, "abc");
    ASSERT_TRUE(r->body_error);
    EXPECT_EQ(r->body_error->message, "request timed out");
    EXPECT_EQ(r->charset, "utf-8");

    // Without the flag, or before any head, the failure is the result:
    // whether the head came in time or not.
    req.body_error_in_response = false;
    // Can be short now, because the expected error is the same whether the time runs out before
    // the head or after it.
    req.timeout = 300ms;
    auto plain = send(client, req);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message, "request timed out");
}

TEST(Client, CancellationAbandonsATransferMidBody) {
    TestServer server;
    server.on_request([](const RecordedRequest&) {
        Reply reply = Reply::text(std::string(1000, 'x'));
        reply.body_sent_early = 100;
        reply.body_delay = LONGER_THAN_THE_GUARD;
        return reply;
    });
    auto client = make_client();
    auto start = Clock::now();
    // Gives up once the server has sent the head and the first bytes of the body.
    auto give_up = [&]() -> asio::awaitable<void> {
        // The timer runs on the coroutine's own executor, so waiting between checks leaves the
        // thread free to drive the transfer that is being raced.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (server.heads_sent() == 0) {
            timer.expires_after(5ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
    };
    // Nothing but the cancellation can end the transfer within HANG_GUARD.
    Request req = get(server.url("/"));
    // Keeps the request's own time-out out of the race. Otherwise it could end the transfer and
    // close the connection without any cancellation.
    req.timeout = LONGER_THAN_THE_GUARD;
    // The || operator finishes with the first side to complete and cancels the other. The
    // variant's index tells which came first: 0 for the reply, 1 for give_up, whose void result
    // becomes monostate. As send() reports failures in its Result and not by throwing, a failed
    // request would also give index 0.
    auto outcome = run([&]() -> asio::awaitable<std::variant<Result<Response>, std::monostate>> {
        co_return co_await (client->send(req) || give_up());
    }());
    EXPECT_EQ(outcome.index(), 1u);
    // The connection is dropped at once, not when the server gets round to it.
    if (server_sees_abandoned_connections) {
        EXPECT_TRUE(server.wait_until([&] { return server.peer_closes() == 1; }));
    }
    EXPECT_LT(Clock::now() - start, HANG_GUARD);
}

TEST(Client, CancelledExchangeAnswersCancelled) {
    TestServer server;
    server.on_request([](const RecordedRequest&) {
        Reply reply;
        reply.head_delay = LONGER_THAN_THE_GUARD;
        return reply;
    });
    auto client = make_client();
    asio::io_context io;
    asio::cancellation_signal signal;
    // Stays empty until the completion runs, so the checks below can tell an exchange that never
    // ended from one that ended with an error.
    std::optional<Result<Response>> result;
    asio::co_spawn(io, then(client->send(get(server.url("/"))), [&](Result<Response> r) { result.emplace(std::move(r)); }),
                   asio::bind_cancellation_slot(signal.slot(), rethrow));
    // Cancelled once the server has the request.
    std::thread canceller([&] {
        (void)server.wait_until([&] { return server.request_count() == 1; });
        // The signal is not safe to use from several threads, so the waiting thread posts the emit
        // to the context, where the request runs. Terminal is the type of cancellation a spawned
        // coroutine reacts to by default.
        asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
    });
    // Returns as soon as the request has completed and no work is left. The limit matters only if
    // the cancellation does not get through, and then the empty result fails the test.
    io.run_for(HANG_GUARD);
    canceller.join();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().message, "request cancelled");
}

// The mirror race: many requests at once on a pool of threads, the first
// answer wins and the others are cancelled and end promptly.
TEST(Client, RaceOfManyRequestsAbandonsTheLosers) {
    constexpr int n = 19;
    TestServer server;
    // The winner answers once every request has reached the server; the others never do.
    server.on_request([&server](const RecordedRequest& r) {
        Reply reply = Reply::text("winner " + r.query);
        // Request 7 is answered once the server has counted all 19 requests. By then every loser
        // is waiting at the server, which is why exactly 18 cancellations can be expected below.
        if (r.query != "7") reply.head_delay = LONGER_THAN_THE_GUARD;
        else reply.head_when = [&server] { return server.request_count() == n; };
        return reply;
    });
    auto client = make_client();
    asio::thread_pool pool(4);
    auto strand = asio::make_strand(pool);
    // Sized once and never grown: the slots bound below refer to these signals, so the elements
    // must stay where they are until the requests have ended.
    std::vector<asio::cancellation_signal> signals(n);
    std::atomic<int> ended{0}, cancelled{0};
    std::promise<std::string> winner;
    // Needs no atomic, as it is touched only by completions on the shared strand. The two counters
    // above are also read by the test's own thread.
    bool won = false;
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        // Each probe and its completion run on the strand, so emitting is never concurrent with them.
        auto probe = then(client->send(get(server.url("/ping?" + std::to_string(i)))), [&, i](Result<Response> r) {
            ++ended;
            if (!r) {
                if (r.error().message == "request cancelled") ++cancelled;
                return;
            }
            // Lets a single reply act as the winner. Without it a second success would call
            // set_value again, which throws, and would cancel requests on its own account.
            if (std::exchange(won, true)) return;
            // The winner skips its own signal, since its request is already done. The other 18
            // coroutines then end with "request cancelled", which the error branch above counts.
            for (int j = 0; j < n; ++j)
                if (j != i) signals[j].emit(asio::cancellation_type::terminal);
            winner.set_value(r->body);
        });
        asio::co_spawn(strand, std::move(probe), asio::bind_cancellation_slot(signals[i].slot(), rethrow));
    }
    EXPECT_EQ(winner.get_future().get(), "winner 7");
    // Every loser is dropped at once.
    if (server_sees_abandoned_connections) {
        EXPECT_TRUE(server.wait_until([&] { return server.peer_closes() == n - 1; }));
    }
    // Waits until the pool has no work left, so the counters are final and no completion can still
    // refer to the locals of this test.
    pool.join();
    EXPECT_EQ(ended.load(), n);
    EXPECT_EQ(cancelled.load(), n - 1);
    EXPECT_LT(Clock::now() - start, HANG_GUARD);
}

// Many overlapping requests, a part of them cancelled at random moments, on
// several threads (meant for the sanitizers).
TEST(Client, ManyConcurrentRequestsWithCancellations) {
    constexpr int n = 120;
    TestServer server;
    server.on_request([](const RecordedRequest& r) {
        // The request number sets the size and timing of the reply, so the client side can work
        // out what to expect. For k = 60 the body has 60 * 97 % 5000 = 820 bytes, the head waits
        // 60 % 7 * 5 = 20 ms, and the rest of the body follows without delay.
        int k = std::stoi(r.query);
        Reply reply = Reply::text(std::string(static_cast<std::size_t>(k * 97 % 5000), 'b'));
        reply.head_delay = std::chrono::milliseconds(k % 7 * 5);
        reply.body_sent_early = static_cast<std::size_t>(k % 3 * 10);
        reply.body_delay = std::chrono::milliseconds(k % 5 * 5);
        return reply;
    });
    auto client = make_client();
    asio::thread_pool pool(4);
    std::atomic<int> answered{0}, cancelled{0}, failed{0};
    // A fixed seed gives the same cancellation delays on each run, though thread timing still
    // varies. Numbers are drawn in the spawning loop alone, so the generator is not shared between
    // threads.
    std::mt19937 rng(12345);
    for (int i = 0; i < n; ++i) {
        // Odd requests are cancelled after 0 to 39 ms; even ones get -1 and run to the end. The
        // server's delays add up to at most 50 ms, so a cancellation may fall before the head,
        // within the body or after the reply.
        int cancel_after_ms = i % 2 ? static_cast<int>(rng() % 40) : -1;
        asio::co_spawn(
            asio::make_strand(pool),
            [&, i, cancel_after_ms]() -> asio::awaitable<void> {
                auto req = get(server.url("/?" + std::to_string(i)));
                if (cancel_after_ms < 0) {
                    auto r = co_await client->send(req);
                    (r ? answered : failed)++;
                    // Recomputes the size from this request's number, so a reply delivered to the
                    // wrong request or cut short shows up as a failure, in addition to having been
                    // counted as answered.
                    if (r && r->body.size() != static_cast<std::size_t>(i * 97 % 5000)) failed++;
                    co_return;
                }
                asio::steady_timer t(co_await asio::this_coro::executor,
                                     std::chrono::milliseconds(cancel_after_ms));
                // The timer's completion is what cancels the send. If the reply comes first, index
                // 0 is set and the request counts as answered even though it was due to be
                // cancelled.
                auto v = co_await (client->send(req) || t.async_wait(asio::use_awaitable));
                if (v.index() == 1) ++cancelled;
                else (std::get<0>(v) ? answered : failed)++;
            },
            asio::detached);
    }
    pool.join();
    EXPECT_EQ(failed.load(), 0);
    // With no failures, each request adds one to exactly one of the two counters, so a lost or
    // doubled completion would break the sum of 120.
    EXPECT_EQ(answered.load() + cancelled.load(), n);
    // The 60 even requests are never cancelled, so at least that many must be answered. How many
    // odd ones also make it depends on timing.
    EXPECT_GE(answered.load(), n / 2);
}

TEST(Client, ContextDestroyedWithARequestInFlight) {
    TestServer server;
    server.on_request([](const RecordedRequest&) {
        Reply reply;
        reply.head_delay = LONGER_THAN_THE_GUARD;
        return reply;
    });
    auto client = make_client();
    {
        // Declared in an inner scope after the client and server, so the context is destroyed
        // while both are alive and the request is still waiting for its head.
        asio::io_context io;
        Request req = get(server.url("/"));
        req.timeout = LONGER_THAN_THE_GUARD;
        asio::co_spawn(io, then(client->send(req), [](Result<Response>) {}), asio::detached);
        // The context runs in 5 ms slices because the request needs it to make progress, while
        // this same thread has to look at the server's count in between. It stops with the
        // coroutine still suspended.
        for (const auto give_up = Clock::now() + HANG_GUARD; server.request_count() == 0 && Clock::now() < give_up;)
            io.run_for(5ms);
        ASSERT_EQ(server.request_count(), 1u);
    }  // the awaiting coroutine is dropped with its context; the transfer must stop too
    if (server_sees_abandoned_connections) {
        EXPECT_TRUE(server.wait_until([&] { return server.peer_closes() == 1; }));
    }
    client.reset();
}

TEST(Client, ConnectionFailures) {
    std::uint16_t closed_port;
    {
        asio::io_context io;
        // Port 0 lets the system pick a free port. The acceptor closes at the end of this block,
        // which leaves a port number nobody listens on.
        asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
        closed_port = a.local_endpoint().port();
    }
    TestServer server;
    server.on_request([](const RecordedRequest& r) {
        Reply reply = Reply::text("abc");
        if (r.path == "/silent") reply.close_without_answer = true;
        if (r.path == "/short") {
            // Ten bytes are promised but the body is "abc" and the connection then closes, so the
            // client must notice the seven missing bytes and not hand over a short body as
            // complete.
            reply.headers.emplace_back("Content-Length", "10");
            reply.close_after = true;
        }
        return reply;
    });
    auto client = make_client();
    struct Case {
        std::string url, error;
    };
    std::string refused = "127.0.0.1:" + std::to_string(closed_port);
#if defined(_WIN32)
    // WinHTTP names neither a refusal nor an empty answer as such.
    auto r = send(client, get("http://" + refused + "/"));
    ASSERT_FALSE(r);
    // Compares the beginning alone, since what follows the colon is the reason in the transport's
    // own words.
    EXPECT_TRUE(r.error().message.starts_with("could not connect to " + refused + ": ")) << r.error().message;
    std::string silent = "no valid reply from the server";
#else
    auto r = send(client, get("http://" + refused + "/"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "connection refused: " + refused);
    std::string silent = "connection closed without a reply";
#endif
    // The .invalid domain is reserved and never resolves, so that case needs no network to fail in
    // the expected way.
    for (const Case& c : std::vector<Case>{
             {server.url("/silent"), silent},
             {server.url("/short"), "connection closed before the whole body arrived"},
             {"http://no-such-host.invalid/", "could not resolve host: no-such-host.invalid"},
         }) {
        auto r = send(client, get(c.url));
        ASSERT_FALSE(r) << c.url;
        EXPECT_EQ(r.error().message, c.error);
    }
}

// A server that sends without end (a hostile mirror) costs at most the limit.
TEST(Client, ReplyBodyLimit) {
    TestServer server;
    server.on_request([](const RecordedRequest& r) {
        if (r.path != "/endless") return Reply::text(std::string(std::stoul(r.query), 'b'));
        Reply reply;
        reply.endless_body = true;
        return reply;
    });
    auto client = make_client();

    // Sets no max_body_size, so this checks the default limit: 16777216 bytes, which is 16 MiB.
    Request endless = get(server.url("/endless"));
    endless.timeout = HANG_GUARD;
    auto [r, took] = timed([&] { return send(client, endless); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "reply body larger than 16777216 bytes");
    EXPECT_LT(took, HANG_GUARD);  // the limit ended it, not the time-out
    // The connection is dropped, not drained.
    EXPECT_TRUE(server.wait_until([&] { return server.peer_closes() == 1; }));

    struct Case {
        std::size_t limit, body;
        bool fits;
    };
    // The limit is inclusive: 1000 bytes fit in 1000, 1001 do not. Zero is a real limit and does
    // not mean unlimited: it admits an empty body and refuses a single byte.
    for (const Case& c : std::vector<Case>{{1000, 1000, true}, {1000, 1001, false}, {0, 0, true}, {0, 1, false},
                                           {100, 300000, false}}) {
        Request req = get(server.url("/?" + std::to_string(c.body)));
        req.max_body_size = c.limit;
        auto rr = send(client, req);
        if (c.fits) {
            ASSERT_OK(rr);
            EXPECT_EQ(rr->body.size(), c.body);
        } else {
            ASSERT_FALSE(rr) << c.limit << " " << c.body;
            EXPECT_EQ(rr.error().message, "reply body larger than " + std::to_string(c.limit) + " bytes");
        }
    }

    // A body failure like any other: the head can be kept with the reason.
    Request kept = get(server.url("/endless"));
    kept.max_body_size = 100000;
    kept.body_error_in_response = true;
    auto k = send(client, kept);
    ASSERT_OK(k);
    EXPECT_EQ(k->status, 200);
    ASSERT_TRUE(k->body_error);
    EXPECT_EQ(k->body_error->message, "reply body larger than 100000 bytes");
    // The part that is kept also obeys the limit, so a caller who asks for partial bodies never
    // holds more than max_body_size bytes.
    EXPECT_LE(k->body.size(), 100000u);
}

// A head that never completes is no reply, whatever came before the close;
// bytes that are not HTTP are no valid reply (and no fault of the URL).
TEST(Client, HeadsCutShortAndRepliesThatAreNotHttp) {
#if defined(_WIN32)
    const std::string closed = "no valid reply from the server";
#else
    const std::string closed = "connection closed without a reply";
#endif
    struct Case {
        std::string bytes, error;
    };
    // The first three heads lack the blank line that ends a head, so even the 302 must not be
    // followed. The fourth is complete but 100 is an interim status, and the final reply never
    // comes. The last does not begin with an HTTP status line. The list is declared before the
    // server because the handler refers to it.
    const std::vector<Case> cases{
        {"HTTP/1.1 200 OK\r\n", closed},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Le", closed},
        {"HTTP/1.1 302 Found\r\nLocation: https://localhost:1/next\r\n", closed},
        {"HTTP/1.1 100 Continue\r\n\r\n", closed},
        {"SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n", "no valid reply from the server"},
    };
    TestServer server;
    server.on_request([&](const RecordedRequest& r) { return Reply::raw_bytes(cases.at(std::stoul(r.query)).bytes); });
    auto client = make_client();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto r = send(client, get(server.url("/?" + std::to_string(i))));
        ASSERT_FALSE(r) << cases[i].bytes;
        EXPECT_EQ(r.error().message, cases[i].error) << cases[i].bytes;
    }
}

// Bad input must come back as an ordinary error in the Result. The message names the offending
// part; for a header that is its name, without the value.
TEST(Client, BadRequestsAreRefusedBeforeAnythingIsSent) {
    TestServer server;
    auto client = make_client();
    struct Case {
        Request request;
        std::string error;
    };
    Request header_injection = get(server.url("/"));
    // Sent as it stands, the line break would end this header and make "X-B: 2" a header of its
    // own.
    header_injection.headers.emplace_back("X-A", "1\r\nX-B: 2");
    Request bad_name = get(server.url("/"));
    bad_name.headers.emplace_back("X A", "1");
    Request bad_method = get(server.url("/"));
    bad_method.method = "GET /x HTTP/1.1\r\n";
    Request no_time = get(server.url("/"));
    no_time.timeout = 0ms;
    Request endless = get(server.url("/"));
    // A deadline is a time point plus this duration. Added to a clock that counts nanoseconds, the
    // largest millisecond value would overflow, so it is refused just as zero and negative times
    // are.
    endless.timeout = std::chrono::milliseconds::max();
    Request no_head_time = get(server.url("/"));
    no_head_time.head_timeout = -1ms;
    for (const Case& c : std::vector<Case>{
             {get("ftp://127.0.0.1/file"), "invalid URL: ftp://127.0.0.1/file"},
             {get("127.0.0.1/path"), "invalid URL: 127.0.0.1/path"},
             {get(""), "invalid URL: "},
             {get("http://user:pw@127.0.0.1/"), "invalid URL: http://user:pw@127.0.0.1/"},
             {header_injection, "invalid request header: X-A"},
             {bad_name, "invalid request header: X A"},
             {bad_method, "invalid request method: GET /x HTTP/1.1\r\n"},
             {no_time, "invalid request time-out"},
             {endless, "invalid request time-out"},
             {no_head_time, "invalid request time-out"},
         }) {
        auto r = send(client, c.request);
        ASSERT_FALSE(r) << c.request.url;
        EXPECT_EQ(r.error().message, c.error);
    }
    // The cases built on server.url() could have reached this server. A count of zero shows they
    // were refused before a connection was even opened, not merely before the request was written.
    EXPECT_EQ(server.connections(), 0u);
}

TEST(Client, RedirectToPlainHttpIsRefused) {
    TestServer target;
    TestServer server;
    // The first URL is plain HTTP too and is accepted, so the https rule applies to where a
    // redirect leads and not to the address the caller chose.
    server.on_request([&](const RecordedRequest&) { return Reply::redirect(302, target.url("/elsewhere")); });
    auto client = make_client();
    auto r = send(client, get(server.url("/")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "redirect to non-https URL refused: " + target.url("/elsewhere"));
    // The refusal has to come before the client contacts the new address, so the second server
    // must not see even a connection.
    EXPECT_EQ(target.connections(), 0u);
}

// With no Location there is nowhere to go, so the 301 is handed over with its body like any other
// status and is not turned into an error.
TEST(Client, RedirectWithoutLocationIsTheReply) {
    TestServer server;
    server.on_request([](const RecordedRequest&) {
        Reply reply = Reply::text("moved, somewhere");
        reply.status = 301;
        return reply;
    });
    auto r = send(make_client(), get(server.url("/")));
    ASSERT_OK(r);
    EXPECT_EQ(r->status, 301);
    EXPECT_EQ(r->body, "moved, somewhere");
}

}  // namespace
}  // namespace qirv::http
