#include "api/base_url.h"

#include "api/endpoints.h"
#include "api/text_util.h"

#include "runtime/channel.h"
#include "runtime/task.h"

#include <asio/this_coro.hpp>

#include <vector>

namespace qirv::api {
namespace {

asio::awaitable<void> probe_mirror_task(ApiContext context, std::shared_ptr<http::Client> client, std::string base,
                                        std::string nonce, rt::Sender<std::string> race) {
    auto limit = context.settings.mirror_probe_limit;
    if (co_await probe_base_url(std::move(context), std::move(client), base, std::move(nonce), limit)) {
        // Waits while another answer fills the slot; fails once the race is
        // decided, and the base is dropped.
        (void)co_await race.send(std::move(base));
    }
}

// Cancels every probe when the race ends, also when the race itself is
// abandoned while it waits.
struct CancelOnExit {
    std::vector<rt::JoinHandle<void>>& probes;
    ~CancelOnExit() {
        for (auto& probe : probes) probe.cancel();
    }
};

// All mirrors at once; the first base that comes out of the channel wins.
asio::awaitable<std::optional<std::string>> race_mirrors(ApiContext context, std::shared_ptr<http::Client> client,
                                                         std::string nonce) {
    auto executor = co_await asio::this_coro::executor;
    auto [sender, receiver] = rt::channel<std::string>(1);
    std::vector<rt::JoinHandle<void>> probes;
    probes.reserve(context.settings.mirror_base_urls.size());
    CancelOnExit cancel_on_exit{probes};
    for (const auto& mirror : context.settings.mirror_base_urls)
        probes.push_back(rt::spawn(executor, probe_mirror_task(context, client, mirror, nonce, sender)));
    // Without our own sender the channel closes when the last probe ends.
    { auto dropped = std::move(sender); }

    // On return the probes still running and the answers waiting to be handed
    // over are abandoned.
    auto first = co_await receiver.recv();
    if (!first) co_return std::nullopt;
    co_return std::move(*first);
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
        winner = co_await race_mirrors(context, client, nonce);
    }
    if (!winner) co_return err(std::string(NO_REACHABLE_ENDPOINT));
    co_return store->store_base_url(*winner);
}

}  // namespace qirv::api
