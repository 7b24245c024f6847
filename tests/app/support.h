/*
 * Runs one named command at a time against real routing and a real store while the edges of the
 * application are replaced by fakes. The fixture wires backend, autostart, credentials, clock and
 * profile parser into one context. A call then builds a router over that context, hands it the
 * arguments and blocks the test thread until the reply arrives from a runtime worker. Tests steer
 * the outcome by setting error texts on the fakes beforehand and read the recorded calls or the
 * stored JSON afterwards. The store must be opened before a command that needs it, and the fixture
 * closes it before its folder goes away.
 */
#pragma once
// What the command tests share: a scripted VPN backend that records every
// call, a context over a store in a temporary folder with a key installed, a
// runtime, and a synchronous way to call the router.

#include "app/router.h"
#include "hang_guard.h"
#include "runtime/runtime.h"
#include "store/fakes.h"
#include "store/store.h"
#include "store/store_testing.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// A failed Result stops the test and shows its error text.
#define ASSERT_OK(r) ASSERT_TRUE(r) << (r).error().message

namespace qirv::app::test {

// Answers every operation from a script (success unless told otherwise) and
// records what it was given.
class FakeBackend final : public vpn::VpnBackend {
public:
    // Shows Connecting first, waits while the test holds it, and only then records the call and
    // decides the outcome. The first lock ends with its own block because a mutex held across
    // co_await would block status() and might be unlocked on another thread, as the coroutine can
    // resume on either worker.
    asio::awaitable<Result<void>> connect(vpn::VpnConfig config, vpn::Account = {}) override {
        {
            std::lock_guard lock(mu);
            status_now.state = vpn::ConnectionState::Connecting;
        }
        // A test may hold the bring-up to see what runs meanwhile.
        while (hold_connect) {
            // Waiting on a timer gives the worker back between checks, so other commands can run
            // during the hold.
            asio::steady_timer tick(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
            co_await tick.async_wait(asio::use_awaitable);
        }
        std::lock_guard lock(mu);
        // The call and its config are recorded before the scripted error is looked at, so a
        // refused connect still shows up in the log.
        calls.push_back("connect");
        configs.push_back(std::move(config));
        if (connect_error) co_return err(*connect_error);
        status_now.state = vpn::ConnectionState::Connected;
        status_now.connected_since_ms = 1700000000000;
        co_return ok();
    }
    asio::awaitable<Result<void>> disconnect() override {
        std::lock_guard lock(mu);
        calls.push_back("disconnect");
        if (disconnect_error) co_return err(*disconnect_error);
        status_now.state = vpn::ConnectionState::Disconnected;
        status_now.connected_since_ms.reset();
        co_return ok();
    }
    asio::awaitable<vpn::VpnStatus> status() override {
        std::lock_guard lock(mu);
        calls.push_back("status");
        // Answers a copy taken under the lock. The query is logged too, so a test that compares
        // the whole log also notices stray status calls.
        co_return status_now;
    }
    asio::awaitable<Result<void>> set_kill_switch(bool enabled) override {
        std::lock_guard lock(mu);
        calls.push_back("set_kill_switch");
        kill_switch.push_back(enabled);
        // A refusal leaves status_now.kill_switch as it was, although the requested value has
        // already been recorded.
        if (kill_switch_error) co_return err(*kill_switch_error);
        status_now.kill_switch = enabled;
        co_return ok();
    }
    asio::awaitable<Result<void>> set_split_policy(vpn::SplitPolicy policy) override {
        std::lock_guard lock(mu);
        calls.push_back("set_split_policy");
        policies.push_back(std::move(policy));
        if (split_error) co_return err(*split_error);
        co_return ok();
    }
    asio::awaitable<vpn::SplitPolicy> get_split_policy() override {
        std::lock_guard lock(mu);
        co_return policies.empty() ? vpn::SplitPolicy{} : policies.back();
    }
    asio::awaitable<Result<void>> set_connect_timeout(vpn::ConnectTimeout timeout) override {
        std::lock_guard lock(mu);
        calls.push_back("set_connect_timeout");
        // Kept as plain whole seconds so that tests can compare them with integers;
        // get_connect_timeout() turns the last one back into a duration.
        timeouts.push_back(std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
        if (timeout_error) co_return err(*timeout_error);
        co_return ok();
    }
    asio::awaitable<vpn::ConnectTimeout> get_connect_timeout() override {
        std::lock_guard lock(mu);
        co_return timeouts.empty() ? vpn::DEFAULT_CONNECT_TIMEOUT : std::chrono::seconds(timeouts.back());
    }

    // Returns a copy, so a test can compare it while a worker may still be appending.
    std::vector<std::string> call_log() {
        std::lock_guard lock(mu);
        return calls;
    }

    // Guards the status and the recording vectors, which workers write and the test thread reads.
    // hold_connect stays outside it and is atomic, because connect() polls it without the lock.
    std::mutex mu;
    std::atomic<bool> hold_connect{false};
    // An empty optional means success; a text makes the matching operation fail with exactly that
    // message until it is reset.
    std::optional<std::string> connect_error, disconnect_error, kill_switch_error, split_error, timeout_error;
    vpn::VpnStatus status_now;
    std::vector<std::string> calls;
    std::vector<vpn::VpnConfig> configs;
    std::vector<bool> kill_switch;
    std::vector<vpn::SplitPolicy> policies;
    std::vector<std::int64_t> timeouts;
};

// Keeps the autostart setting in a plain flag. query_error fails the reading and change_error
// fails both changes before the flag is touched. With ignore_changes the change answers success
// without taking effect: enable() ends with the flag false, and disable() leaves it as it was.
class FakeAutostart final : public AutostartManager {
public:
    Result<bool> is_enabled() override {
        if (query_error) return err(*query_error);
        return enabled;
    }
    Result<void> enable() override {
        if (change_error) return err(*change_error);
        enabled = !ignore_changes;
        return ok();
    }
    Result<void> disable() override {
        if (change_error) return err(*change_error);
        if (!ignore_changes) enabled = false;
        return ok();
    }
    bool enabled = false;
    bool ignore_changes = false;
    std::optional<std::string> query_error, change_error;
};

// What call() answers for a command that gave no reply within HANG_GUARD.
inline constexpr std::string_view NO_REPLY = "test: no reply";

// A context over a fresh store folder whose key comes from an in-memory
// credential store, and a runtime of two workers.
class CommandFixture : public ::testing::Test {
protected:
    CommandFixture() : runtime(2, 2) {
        runtime.start();
        credentials = std::make_shared<store::test::FakeCredentialStore>();
        ctx = std::make_shared<AppContext>();
        ctx->store.paths = std::make_shared<platform::FixedAppPaths>(dir.path() / "app");
        ctx->store.credentials = credentials;
        ctx->runtime = runtime.executor();
        ctx->vpn.backend = backend;
        ctx->time_zone = std::make_shared<subscription::FixedOffsetZone>(0);
        ctx->api.settings.default_base_url = "http://127.0.0.1:9/";  // replaced by tests that talk to a server
        // A fixed clock makes anything computed from the current time come out the same on every
        // run.
        ctx->api.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1780000000)); };
        ctx->autostart = autostart;
        ctx->exit_app = [this](int code) { exit_codes.push_back(code); };
        // Stands in for the real parser: the marker "[Interface]" is 11 characters long, and
        // whatever follows it becomes the private key. "[Interface]KEY" therefore yields "KEY",
        // which lets a test recognise its profile in the backend's configs.
        ctx->parse_vpn_config = [](std::string_view text) -> Result<vpn::VpnConfig> {
            if (!text.starts_with("[Interface]")) return err("parse: not a WireGuard profile");
            vpn::WgConfig wg;
            wg.private_key = std::string(text.substr(11));
            return vpn::VpnConfig{wg};
        };
        ctx->make_public_ip_client = [] { return http::make_client(); };
        ctx->icon_png = app_icons::icon_png_for_path;
    }
    // The destructor body runs before the members are destroyed, so the store is closed while its
    // folder in dir still exists.
    ~CommandFixture() override {
        store::testing::close_store();
    }

    void open_store() {
        auto s = store::init_secure_store(ctx->store);
        ASSERT_TRUE(s && *s == store::SecureStoreStatus::ok);
    }

    // Calls the router and waits for the reply.
    CommandReply call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
        CommandArgs a;
        a.object = std::move(args);
        return call_args(name, std::move(a));
    }
    // Ends in one of three ways: the command's own reply, the router's text for an unknown name,
    // or NO_REPLY once the guard time is over. The promise is shared with the callback, so a reply
    // that comes after the timeout still finds a live object to write to.
    CommandReply call_args(std::string_view name, CommandArgs args) {
        CommandRouter router(ctx);
        auto done = std::make_shared<std::promise<CommandReply>>();
        auto answer = done->get_future();
        bool handled = router.invoke(name, std::move(args), [done](CommandReply r) { done->set_value(std::move(r)); });
        if (!handled) return err(CommandRouter::not_found_text(name));
        if (answer.wait_for(qirv::testing::HANG_GUARD) != std::future_status::ready) return err(std::string(NO_REPLY));
        return answer.get();
    }

    nlohmann::json stored() { return store::load_store(ctx->store); }
    void put(const std::string& key, nlohmann::json value) {
        // Writes straight to the store without going through a command, so tests can plant values
        // that no command would save. A failed assertion here ends only this helper, not the
        // calling test.
        ASSERT_TRUE(store::update_store(ctx->store, [&](nlohmann::json& o) { o[key] = std::move(value); }));
    }

    // Members are destroyed in reverse order, so the folder, declared first, outlives the runtime
    // and everything else that may still use it.
    store::test::TempDir dir;
    rt::Runtime runtime;
    std::shared_ptr<store::test::FakeCredentialStore> credentials;
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    std::shared_ptr<FakeAutostart> autostart = std::make_shared<FakeAutostart>();
    std::shared_ptr<AppContext> ctx;
    // Filled by the context's exit_app, which records the code instead of ending the test process.
    std::vector<int> exit_codes;
};

}  // namespace qirv::app::test
