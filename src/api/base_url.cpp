#include "api/base_url.h"

#include "api/endpoints.h"
#include "api/text_util.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>

namespace qirv::api {
namespace {

// Every mirror task reports once: its place in the mirror list when it
// answered, else NO_ANSWER. One slot: the first report is handed over, later
// ones wait until aborted. (Only trivially copyable payloads: this asio's
// channel does not move a std::string safely.)
using RaceChannel = asio::experimental::channel<void(asio::error_code, std::size_t)>;
constexpr std::size_t NO_ANSWER = static_cast<std::size_t>(-1);
constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<void> probe_mirror_task(ApiContext context, std::shared_ptr<http::Client> client, std::size_t place,
                                        std::string nonce, std::shared_ptr<RaceChannel> race) {
    auto limit = context.settings.mirror_probe_limit;
    std::string base = context.settings.mirror_base_urls[place];
    bool answered = co_await probe_base_url(std::move(context), std::move(client), base, std::move(nonce), limit);
    // Fails once the race is decided: the answer is dropped.
    co_await race->async_send(asio::error_code{}, answered ? place : NO_ANSWER, as_tuple_awaitable);
}

// Runs on a strand: the tasks, the channel and the abort signals share it.
asio::awaitable<std::optional<std::string>> race_mirrors(ApiContext context, std::shared_ptr<http::Client> client,
                                                         std::string nonce) {
    auto strand = co_await asio::this_coro::executor;
    const auto& mirrors = context.settings.mirror_base_urls;
    auto race = std::make_shared<RaceChannel>(strand, 1);
    // The signals must outlive every task they can abort, so each task's
    // completion keeps them alive.
    auto aborts = std::make_shared<std::deque<asio::cancellation_signal>>(mirrors.size());
    for (std::size_t i = 0; i < mirrors.size(); ++i) {
        asio::co_spawn(strand, probe_mirror_task(context, client, i, nonce, race),
                       asio::bind_cancellation_slot((*aborts)[i].slot(), [aborts](std::exception_ptr) {}));
    }

    std::optional<std::string> winner;
    for (std::size_t reports = 0; reports < mirrors.size() && !winner; ++reports) {
        auto [ec, place] = co_await race->async_receive(as_tuple_awaitable);
        if (ec) break;
        if (place != NO_ANSWER) winner = mirrors[place];
    }
    // Abandon the probes still running and the reports still waiting.
    for (auto& abort : *aborts) abort.emit(asio::cancellation_type::terminal);
    race->close();
    co_return winner;
}

}  // namespace

asio::awaitable<bool> probe_base_url(ApiContext context, std::shared_ptr<http::Client> client, std::string base,
                                     std::string nonce, std::chrono::milliseconds limit) {
    http::Request request;
    request.method = "GET";
    request.url = base + std::string(PING_PATH) + "?nocache=" + std::to_string(context.now_millis()) +
                  "&device_id=" + nonce;
    request.timeout = context.settings.request_timeout;
    request.head_timeout = limit;
    auto reply = co_await client->send(std::move(request));
    if (!reply) co_return false;
    co_return decode_body(reply->body, reply->charset).find(nonce) != std::string::npos;
}

asio::awaitable<Result<void>> resolve_base_url(ApiContext context, std::shared_ptr<BaseUrlStore> store) {
    auto stored = store->stored_base_url();
    auto client = context.make_client();
    std::string nonce = context.make_nonce();

    std::string candidate = stored ? *stored : context.settings.default_base_url;
    std::optional<std::string> winner;
    if (co_await probe_base_url(context, client, candidate, nonce, context.settings.base_probe_limit)) {
        winner = std::move(candidate);
    } else {
        auto strand = asio::make_strand(co_await asio::this_coro::executor);
        winner = co_await asio::co_spawn(strand, race_mirrors(context, client, nonce), asio::use_awaitable);
    }
    if (!winner) co_return err(std::string(NO_REACHABLE_ENDPOINT));
    co_return store->store_base_url(*winner);
}

}  // namespace qirv::api
