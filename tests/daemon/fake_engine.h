/*
 * Plays a VPN backend in memory: a request changes a little state, may leave a line in a log the
 * test reads back, and answers at once unless a hold is set. One mutex guards that state, since
 * requests and the test's own look-ups may run on different threads. Set a hold before sending the
 * request it is to catch; release() then ends holds for the rest of the object's life.
 */
#pragma once
// An engine stand-in that records what it was asked and can hold a connect
// until the test lets it go.

#include "hang_guard.h"
#include "runtime/channel.h"
#include "runtime/time.h"
#include "vpn/backend.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace qirv::daemon::testing {

class FakeEngine final : public vpn::VpnBackend {
public:
    // While set, connect waits until release() (or HANG_GUARD).
    std::atomic<bool> hold_connect{false};

    void release() { released_ = true; }

    std::vector<std::string> calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }
    vpn::ConnectTimeout last_timeout() {
        std::lock_guard lock(mu_);
        return timeout_;
    }

    // The account of each connect, in order.
    std::vector<vpn::Account> connect_accounts() {
        std::lock_guard lock(mu_);
        return accounts_;
    }

    asio::awaitable<Result<void>> connect(vpn::VpnConfig config, vpn::Account account = {}) override {
        {
            // A refused connect is recorded too: two in a row give two log lines and two accounts,
            // the second answered "Already connected".
            std::lock_guard lock(mu_);
            calls_.push_back("connect " + std::string(vpn::variant_name(config)));
            accounts_.push_back(account);
            if (state_ != vpn::ConnectionState::Disconnected) co_return err("Already connected");
            state_ = vpn::ConnectionState::Connecting;
        }
        // The block above has ended, so mu_ is free during the wait: status() can report
        // Connecting and a second connect is refused at once. A lock kept across co_await might
        // also be unlocked on another thread, which std::mutex forbids.
        co_await held(hold_connect);
        std::lock_guard lock(mu_);
        state_ = vpn::ConnectionState::Connected;
        co_return ok();
    }
    // While set, disconnect waits until release() (or HANG_GUARD).
    std::atomic<bool> hold_disconnect{false};
    // Set on entry and not cleared. The log line comes only after the hold, so this is how a test
    // sees a held disconnect.
    std::atomic<bool> in_disconnect{false};

    asio::awaitable<Result<void>> disconnect() override {
        in_disconnect = true;
        co_await held(hold_disconnect);
        std::lock_guard lock(mu_);
        calls_.push_back("disconnect");
        state_ = vpn::ConnectionState::Disconnected;
        co_return ok();
    }
    asio::awaitable<vpn::VpnStatus> status() override {
        std::lock_guard lock(mu_);
        calls_.push_back("status");
        vpn::VpnStatus s;
        s.state = state_;
        s.kill_switch = kill_switch_;
        co_return s;
    }
    asio::awaitable<Result<void>> set_kill_switch(bool enabled) override {
        std::lock_guard lock(mu_);
        calls_.push_back(enabled ? "set_kill_switch true" : "set_kill_switch false");
        // Stored before the refusal, so a refused enable still shows in status(); switching off is
        // not refused.
        kill_switch_ = enabled;
        if (enabled && refuse_kill_switch) co_return err("firewall says no");
        co_return ok();
    }
    asio::awaitable<Result<void>> set_split_policy(vpn::SplitPolicy policy) override {
        std::lock_guard lock(mu_);
        calls_.push_back("set_split_policy");
        policy_ = std::move(policy);
        co_return ok();
    }
    asio::awaitable<vpn::SplitPolicy> get_split_policy() override {
        std::lock_guard lock(mu_);
        calls_.push_back("get_split_policy");
        co_return policy_;
    }
    asio::awaitable<Result<void>> set_connect_timeout(vpn::ConnectTimeout t) override {
        std::lock_guard lock(mu_);
        calls_.push_back("set_connect_timeout " +
                         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t).count()));
        timeout_ = t;
        co_return ok();
    }
    // Unlike the other requests, leaves nothing in calls().
    asio::awaitable<vpn::ConnectTimeout> get_connect_timeout() override {
        std::lock_guard lock(mu_);
        co_return timeout_;
    }

    bool refuse_kill_switch = false;

private:
    // Polls every 10 ms. Clearing the hold, release() or the time limit ends the wait, and the
    // caller then goes on without an error.
    asio::awaitable<void> held(const std::atomic<bool>& hold) {
        const auto give_up = rt::Clock::now() + qirv::testing::HANG_GUARD;
        while (hold && !released_ && rt::Clock::now() < give_up) co_await rt::sleep(std::chrono::milliseconds(10));
    }

    std::mutex mu_;
    std::vector<std::string> calls_;
    std::vector<vpn::Account> accounts_;
    vpn::ConnectionState state_ = vpn::ConnectionState::Disconnected;
    bool kill_switch_ = false;
    vpn::SplitPolicy policy_;
    vpn::ConnectTimeout timeout_ = vpn::DEFAULT_CONNECT_TIMEOUT;
    std::atomic<bool> released_{false};
};

}  // namespace qirv::daemon::testing
