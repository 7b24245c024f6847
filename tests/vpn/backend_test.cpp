/*
 * Drives an in-memory VPN backend through the pointer held by VpnState. One coroutine on an
 * io_context changes the settings, connects and reads them back; it starts when io.run() is
 * called, and its outcome is collected through a future.
 */
#include "vpn/backend.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <mutex>

namespace qirv::vpn {
namespace {

// The smallest backend: keeps the settings it was given.
class RecordingBackend final : public VpnBackend {
public:
    // The check for an existing connection comes first, so the kind passed to a second connect
    // makes no difference. Otherwise a WgConfig sets connected_, and another kind returns ok and
    // leaves it false.
    asio::awaitable<Result<void>> connect(VpnConfig config, Account = {}) override {
        // No method here awaits while holding the lock: a suspended coroutine may resume on
        // another thread, and a std::mutex must be unlocked by the thread that locked it.
        std::lock_guard lock(mu_);
        if (connected_) co_return err("Already connected");
        connected_ = std::holds_alternative<WgConfig>(config);
        co_return ok();
    }
    asio::awaitable<Result<void>> disconnect() override {
        std::lock_guard lock(mu_);
        connected_ = false;
        co_return ok();
    }
    asio::awaitable<VpnStatus> status() override {
        std::lock_guard lock(mu_);
        VpnStatus s;
        s.state = connected_ ? ConnectionState::Connected : ConnectionState::Disconnected;
        s.kill_switch = kill_switch_;
        co_return s;
    }
    asio::awaitable<Result<void>> set_kill_switch(bool enabled) override {
        std::lock_guard lock(mu_);
        kill_switch_ = enabled;
        co_return ok();
    }
    asio::awaitable<Result<void>> set_split_policy(SplitPolicy policy) override {
        std::lock_guard lock(mu_);
        policy_ = std::move(policy);
        co_return ok();
    }
    asio::awaitable<SplitPolicy> get_split_policy() override {
        std::lock_guard lock(mu_);
        // Returns a copy made under the lock; the stored policy stays.
        co_return policy_;
    }
    asio::awaitable<Result<void>> set_connect_timeout(ConnectTimeout timeout) override {
        std::lock_guard lock(mu_);
        timeout_ = timeout;
        co_return ok();
    }
    asio::awaitable<ConnectTimeout> get_connect_timeout() override {
        std::lock_guard lock(mu_);
        co_return timeout_;
    }

private:
    // Guards the fields below; each method takes it first.
    std::mutex mu_;
    bool connected_ = false;
    bool kill_switch_ = false;
    SplitPolicy policy_;
    ConnectTimeout timeout_ = DEFAULT_CONNECT_TIMEOUT;
};

TEST(VpnBackend, DrivenThroughTheSharedState) {
    VpnState state{std::make_shared<RecordingBackend>()};
    asio::io_context io;
    // This just queues the coroutine. The lambda refers to state, which must therefore outlive
    // io.run().
    auto done = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // Record arguments are named values moved in: GCC 12 destroys a
            // temporary passed by value to a coroutine twice.
            VpnBackend& b = *state.backend;
            ConnectTimeout initial = co_await b.get_connect_timeout();
            EXPECT_EQ(initial, std::chrono::seconds(60));
            Result<void> r = co_await b.set_kill_switch(true);
            EXPECT_TRUE(r);
            SplitPolicy bypass{SplitAction::Bypass, {}, {}};
            r = co_await b.set_split_policy(std::move(bypass));
            EXPECT_TRUE(r);
            r = co_await b.set_connect_timeout(std::chrono::milliseconds(1500));
            EXPECT_TRUE(r);
            VpnConfig wg = WgConfig{};
            r = co_await b.connect(std::move(wg));
            EXPECT_TRUE(r);
            VpnConfig ss = SsConfig{};
            r = co_await b.connect(std::move(ss));
            EXPECT_EQ(r.error().message, "Already connected");
            VpnStatus s = co_await b.status();
            EXPECT_EQ(s.state, ConnectionState::Connected);
            EXPECT_TRUE(s.kill_switch);
            SplitPolicy policy = co_await b.get_split_policy();
            EXPECT_EQ(policy.default_action, SplitAction::Bypass);
            ConnectTimeout timeout = co_await b.get_connect_timeout();
            EXPECT_EQ(timeout, std::chrono::milliseconds(1500));
        },
        asio::use_future);
    // Returns once the coroutine has finished and no work is left. Calling done.get() first would
    // block for good, as no other thread runs io. get() also rethrows an exception that left the
    // coroutine.
    io.run();
    done.get();
}

}  // namespace
}  // namespace qirv::vpn
