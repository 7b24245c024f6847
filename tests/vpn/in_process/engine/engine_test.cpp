#include "vpn/in_process/engine/engine.h"

#include "hang_guard.h"
#include "test_contexts.h"
#include "runtime/runtime.h"
#include "runtime/select.h"
#include "runtime/time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qirv::vpn::in_process {
namespace {

using namespace std::chrono_literals;
using qirv::testing::eventually;
using qirv::testing::HANG_GUARD;
using qirv::testing::SteppedContext;
using qirv::testing::ThreadContext;
using Strings = std::vector<std::string>;

// What happened, in order, across the engine, the fake tunnel and the fake firewall.
class Events {
public:
    void add(std::string e) {
        std::lock_guard lock(mu_);
        events_.push_back(std::move(e));
    }
    Strings take() {
        std::lock_guard lock(mu_);
        return std::exchange(events_, {});
    }

private:
    std::mutex mu_;
    Strings events_;
};
using EventsPtr = std::shared_ptr<Events>;

class FakeKillSwitch final : public KillSwitch {
public:
    explicit FakeKillSwitch(EventsPtr ev) : ev_(std::move(ev)) {}

    std::optional<UndoAction> engage(const KillSwitchTarget& target) override {
        std::string servers;
        for (const auto& ip : target.server_ips) servers += (servers.empty() ? "" : ",") + ip.to_string();
        std::string e = "engage " + servers;
        if (target.tunnel_address) e += " from " + target.tunnel_address->to_string();
        if (target.tunnel_interface) e += " dev " + *target.tunnel_interface;
        if (fail) {
            ev_->add(e + " (failed)");
            return std::nullopt;
        }
        ev_->add(e);
        return UndoAction([ev = ev_] { ev->add("lift"); });
    }
    void lift() override { ev_->add("lift without guard"); }
    Result<void> lift_everything() override {
        ev_->add("lift everything");
        return ok();
    }
    std::optional<UndoAction> adopt_kept() override {
        if (!left_in_force) return std::nullopt;
        return UndoAction([ev = ev_] { ev->add("lift of the one left in force"); });
    }

    bool fail = false;
    // A lockdown of ours a crashed run left in force.
    bool left_in_force = false;

private:
    EventsPtr ev_;
};

// Records when a fake tunnel task's frame goes away (end or cancellation).
struct EndMark {
    EventsPtr ev;
    std::string text;
    ~EndMark() { ev->add(text); }
};

// A tunnel that ends when told to stop; given `let_end`, only once that
// fires as well.
asio::awaitable<Result<void>> obedient_tunnel(StopReceiver stop, EventsPtr ev,
                                              std::optional<rt::OneshotReceiver<void>> let_end) {
    EndMark mark{ev, "task ended"};
    (void)co_await stop.recv();
    if (let_end) (void)co_await let_end->recv();
    co_return ok();
}

// A tunnel that never looks at a stop signal: only cancelling ends it.
asio::awaitable<Result<void>> deaf_tunnel(EventsPtr ev) {
    EndMark mark{ev, "task ended"};
    co_await rt::sleep(1h);
    co_return ok();
}

// A tunnel that fails by itself at once.
asio::awaitable<Result<void>> dying_tunnel() { co_return err("socket closed"); }

// A tunnel that ends by itself when `ends` fires (its program exited), or
// when told to stop.
asio::awaitable<Result<void>> ending_tunnel(StopReceiver stop, rt::OneshotReceiver<void> ends, EventsPtr ev) {
    EndMark mark{ev, "task ended"};
    (void)co_await rt::select_biased(stop.recv(), ends.recv());
    co_return ok();
}

asio::awaitable<void> end_after(rt::OneshotSender<void> end, rt::Clock::duration delay) {
    co_await rt::sleep(delay);
    (void)end.send();
}

asio::awaitable<Result<void>> disconnect_after(std::shared_ptr<InProcessBackend> engine, rt::Clock::duration delay) {
    co_await rt::sleep(delay);
    co_return co_await engine->disconnect();
}

// The undo of the tunnel's routes, held half-way (as the system's commands
// take their time) until `go` is set.
UndoAction held_undo(EventsPtr ev, std::shared_future<void> go) {
    return UndoAction([ev, go] {
        ev->add("undo routes begins");
        (void)go.wait_for(HANG_GUARD);
        ev->add("undo routes ends");
    });
}

text::IpAddress ip(std::string_view t) { return text::parse_ip(t).value(); }

class EngineTest : public ::testing::Test {
protected:
    EngineTest() {
        ks = std::make_shared<FakeKillSwitch>(ev);
        // Waits no test outlasts: a stopped or cancelled task ends when it
        // is told to, however slow the machine.
        engine = engine_waiting(HANG_GUARD);
    }

    // An engine that waits up to `stop_wait` for a stopped task to end, and
    // up to `cancel_wait` for a cancelled one.
    std::shared_ptr<InProcessBackend> engine_waiting(rt::Clock::duration stop_wait,
                                                     std::optional<rt::Clock::duration> cancel_wait = std::nullopt) {
        EngineOptions o;
        o.kill_switch = ks;
        o.stop_wait = stop_wait;
        o.cancel_wait = cancel_wait.value_or(stop_wait);
        return std::make_shared<InProcessBackend>(o);
    }

    UndoList undo(std::initializer_list<const char*> names) {
        UndoList l;
        for (auto n : names) l.emplace_back([ev = ev, n = std::string(n)] { ev->add("undo " + n); });
        return l;
    }

    EngineHandle obedient(UndoList cleanup, std::optional<rt::OneshotReceiver<void>> let_end = std::nullopt) {
        auto [tx, rx] = rt::oneshot<void>();
        EngineHandle h;
        h.stop.emplace(std::move(tx));
        h.task = rt::spawn(rt.executor(), obedient_tunnel(std::move(rx), ev, std::move(let_end)));
        h.cleanup = std::move(cleanup);
        return h;
    }
    // A tunnel that ends by itself once `end` is sent.
    EngineHandle ending(UndoList cleanup, rt::OneshotReceiver<void> end) {
        auto [tx, rx] = rt::oneshot<void>();
        EngineHandle h;
        h.stop.emplace(std::move(tx));
        h.task = rt::spawn(rt.executor(), ending_tunnel(std::move(rx), std::move(end), ev));
        h.cleanup = std::move(cleanup);
        return h;
    }
    EngineHandle deaf(UndoList cleanup, bool with_stop) {
        EngineHandle h;
        if (with_stop) {
            auto [tx, rx] = rt::oneshot<void>();
            h.stop.emplace(std::move(tx));
            stray_receivers.push_back(std::move(rx));
        }
        h.task = rt::spawn(rt.executor(), deaf_tunnel(ev));
        h.cleanup = std::move(cleanup);
        return h;
    }

    // Brings the engine to connected with `h` as its tunnel.
    void connect_with(EngineHandle h, std::vector<text::IpAddress> servers = {ip("198.51.100.7")}) {
        auto claim = engine->claim_connect();
        ASSERT_TRUE(claim);
        auto r = rt.block_on(engine->finish_connect(claim->generation, std::move(h), std::move(servers)));
        ASSERT_TRUE(r) << r.error().message;
    }

    VpnStatus status() { return rt.block_on(engine->status()); }

    // The events until `last` is among them; no status is asked meanwhile.
    Strings events_until(const std::string& last) {
        Strings seen;
        (void)eventually([&] {
            for (auto& e : ev->take()) seen.push_back(std::move(e));
            return std::find(seen.begin(), seen.end(), last) != seen.end();
        });
        return seen;
    }

    void wait_for_state(ConnectionState s) {
        (void)eventually([&] { return status().state == s; });
        ASSERT_EQ(status().state, s);
    }

    rt::Runtime rt{2};
    EventsPtr ev = std::make_shared<Events>();
    std::shared_ptr<FakeKillSwitch> ks;
    std::shared_ptr<InProcessBackend> engine;
    std::vector<StopReceiver> stray_receivers;
};

TEST_F(EngineTest, FreshEngineReportsDefaultsAndDisconnectChangesNothing) {
    auto s = status();
    EXPECT_EQ(s, VpnStatus{});
    EXPECT_EQ(rt.block_on(engine->get_connect_timeout()), DEFAULT_CONNECT_TIMEOUT);
    EXPECT_EQ(rt.block_on(engine->get_split_policy()), SplitPolicy{});

    EXPECT_TRUE(rt.block_on(engine->disconnect()));
    EXPECT_EQ(engine->generation(), 0u);
    EXPECT_EQ(status(), VpnStatus{});
    EXPECT_TRUE(ev->take().empty());
}

TEST_F(EngineTest, SettersStoreWhatTheyAreGiven) {
    EXPECT_TRUE(rt.block_on(engine->set_connect_timeout(5s)));
    EXPECT_EQ(rt.block_on(engine->get_connect_timeout()), 5s);

    SplitPolicy p;
    p.default_action = SplitAction::Bypass;
    p.nets = {{"example.com", SplitAction::Tunnel}, {"10.0.0.0/8", SplitAction::Bypass}, {"10.0.0.0/8", SplitAction::Tunnel}};
    p.apps = {{"C:\\Apps\\b.exe", SplitAction::Bypass}};
    auto copy = p;
    EXPECT_TRUE(rt.block_on(engine->set_split_policy(std::move(copy))));
    EXPECT_EQ(rt.block_on(engine->get_split_policy()), p);
    EXPECT_EQ(engine->policy_snapshot(), p);
}

TEST_F(EngineTest, DisconnectStopsTheTaskThenUndoesLastFirstThenLifts) {
    // Waits no test outlasts: the tunnel ends when the test lets it.
    engine = engine_waiting(std::chrono::hours(1));
    ASSERT_TRUE(rt.block_on(engine->set_kill_switch(true)));
    auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    auto let_end = rt::oneshot<void>();
    auto h = obedient(undo({"routes", "dns"}), std::move(let_end.second));
    h.tunnel_address = ip("10.66.0.2");
    h.tunnel_interface = "wg0";
    connect_with(std::move(h), {ip("198.51.100.7"), ip("2001:db8::7")});
    auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    EXPECT_EQ(ev->take(), (Strings{"engage 198.51.100.7,2001:db8::7 from 10.66.0.2 dev wg0"}));

    auto s = status();
    EXPECT_EQ(s.state, ConnectionState::Connected);
    ASSERT_TRUE(s.connected_since_ms);
    EXPECT_GE(*s.connected_since_ms, static_cast<std::uint64_t>(before));
    EXPECT_LE(*s.connected_since_ms, static_cast<std::uint64_t>(after));

    SteppedContext stepped;
    auto down = stepped.spawn(engine->disconnect());
    stepped.settle();
    // Stopped, the tunnel still runs: nothing is undone meanwhile.
    EXPECT_FALSE(down.is_finished());
    EXPECT_TRUE(ev->take().empty());
    (void)let_end.first.send();
    ASSERT_TRUE(stepped.finish(down));
    EXPECT_TRUE(down.wait_for(HANG_GUARD));
    EXPECT_EQ(ev->take(), (Strings{"task ended", "undo dns", "undo routes", "lift"}));
    s = status();
    EXPECT_EQ(s.state, ConnectionState::Disconnected);
    EXPECT_FALSE(s.connected_since_ms);
    EXPECT_FALSE(s.error);
    EXPECT_TRUE(s.kill_switch);
    EXPECT_EQ(engine->generation(), 2u);

    // Nothing is left to run a second time.
    EXPECT_TRUE(rt.block_on(engine->disconnect()));
    EXPECT_TRUE(ev->take().empty());
}

TEST_F(EngineTest, TaskThatIgnoresTheStopIsCancelledBeforeAnythingIsUndone) {
    // The stop wait is what is tested; the cancelled task ends when told to.
    engine = engine_waiting(200ms, HANG_GUARD);
    connect_with(deaf(undo({"routes", "dns"}), /*with_stop=*/true));
    auto started = rt::Clock::now();
    EXPECT_TRUE(rt.block_on(engine->disconnect()));
    EXPECT_GE(rt::Clock::now() - started, 200ms);  // the stop wait ran out first
    EXPECT_EQ(ev->take(), (Strings{"task ended", "undo dns", "undo routes"}));
    EXPECT_EQ(status().state, ConnectionState::Disconnected);
}

TEST_F(EngineTest, TaskWithoutStopSenderIsCancelledAndAwaited) {
    // Waits no test outlasts: a disconnect that returns waited for the
    // cancelled task's end, not for a wait to run out.
    engine = engine_waiting(std::chrono::hours(1));
    connect_with(deaf(undo({"routes", "dns"}), /*with_stop=*/false));
    auto down = rt::spawn(rt.executor(), engine->disconnect());
    auto r = down.wait_for(HANG_GUARD);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(ev->take(), (Strings{"task ended", "undo dns", "undo routes"}));
}

TEST_F(EngineTest, StopEngineWithoutTaskRunsOnlyTheUndoActions) {
    rt.block_on(engine->stop_engine(std::nullopt, undo({"first", "second", "third"}), std::nullopt));
    EXPECT_EQ(ev->take(), (Strings{"undo third", "undo second", "undo first"}));
}

TEST_F(EngineTest, NestedUndoListRunsItsMembersLastFirstInItsPlace) {
    UndoList l = undo({"a"});
    l.push_back(UndoAction::list(undo({"route 1", "route 2"})));
    auto tail = undo({"z"});
    l.push_back(std::move(tail[0]));
    rt.block_on(engine->stop_engine(std::nullopt, std::move(l), std::nullopt));
    EXPECT_EQ(ev->take(), (Strings{"undo z", "undo route 2", "undo route 1", "undo a"}));
}

TEST_F(EngineTest, LostTaskIsUndoneOnceWithoutARequestAndKeepsTheLockdown) {
    ASSERT_TRUE(rt.block_on(engine->set_kill_switch(true)));
    EngineHandle h;
    h.task = rt::spawn(rt.executor(), dying_tunnel());
    h.cleanup = undo({"routes", "dns"});
    connect_with(std::move(h));
    engine->counters()->rx = 1234;
    engine->counters()->tx = 567;

    // Undone after the end with no status asked; the lockdown stays.
    EXPECT_EQ(events_until("undo routes"), (Strings{"engage 198.51.100.7", "undo dns", "undo routes"}));
    const VpnStatus lost = status();
    EXPECT_EQ(lost.state, ConnectionState::Error);
    EXPECT_EQ(lost.error, "connection lost");
    EXPECT_FALSE(lost.connected_since_ms);
    EXPECT_EQ(lost.bytes_rx, 1234u);
    EXPECT_EQ(lost.bytes_tx, 567u);
    EXPECT_TRUE(lost.kill_switch);
    EXPECT_TRUE(ev->take().empty());  // no lift

    EXPECT_EQ(status(), lost);
    EXPECT_TRUE(ev->take().empty());

    // Switching the kill switch off lifts the kept lockdown and leaves the error.
    EXPECT_TRUE(rt.block_on(engine->set_kill_switch(false)));
    EXPECT_EQ(ev->take(), (Strings{"lift"}));
    EXPECT_EQ(status().state, ConnectionState::Error);

    EXPECT_TRUE(rt.block_on(engine->disconnect()));
    auto s = status();
    EXPECT_EQ(s.state, ConnectionState::Disconnected);
    EXPECT_FALSE(s.error);
}

TEST_F(EngineTest, DisconnectInErrorLiftsAKeptLockdownAndForgetsTheServer) {
    ASSERT_TRUE(rt.block_on(engine->set_kill_switch(true)));
    EngineHandle h;
    h.task = rt::spawn(rt.executor(), dying_tunnel());
    connect_with(std::move(h));
    wait_for_state(ConnectionState::Error);
    ev->take();
    EXPECT_TRUE(rt.block_on(engine->disconnect()));
    EXPECT_EQ(ev->take(), (Strings{"lift"}));
    auto s = status();
    EXPECT_EQ(s.state, ConnectionState::Disconnected);
    EXPECT_FALSE(s.error);
    EXPECT_TRUE(s.kill_switch);

    // The next tunnel has no server address of its own: the old one is gone.
    ASSERT_TRUE(rt.block_on(engine->set_kill_switch(false)));
    connect_with(obedient({}), {});
    ev->take();
    EXPECT_EQ(rt.block_on(engine->set_kill_switch(true)).error().message,
              "kill switch: no known server endpoint — reconnect to enable");
    EXPECT_TRUE(rt.block_on(engine->disconnect()));
}

TEST_F(EngineTest, ADisconnectDuringALostTunnelsUndoWaitsForItThenLifts) {
    ASSERT_TRUE(rt.block_on(engine->set_kill_switch(true)));
    auto end = rt::oneshot<void>();
    std::promise<void> undo_may_end;
    UndoList cleanup;
    cleanup.push_back(held_undo(ev, undo_may_end.get_future().share()));
    connect_with(ending(std::move(cleanup), std::move(end.second)));
    ASSERT_EQ(ev->take(), (Strings{"engage 198.51.100.7"}));

    (void)end.first.send();
    ASSERT_EQ(events_until("undo routes begins"), (Strings{"task ended", "undo routes begins"}));
    SteppedContext stepped;
    auto disconnecting = stepped.spawn(engine->disconnect());
    stepped.settle();
    // It waits for the lost tunnel's undo, with the lockdown still in force.
    EXPECT_FALSE(disconnecting.is_finished());
    EXPECT_TRUE(ev->take().empty());
    undo_may_end.set_value();
    ASSERT_TRUE(stepped.finish(disconnecting));
    EXPECT_TRUE(disconnecting.wait_for(HANG_GUARD));
    // The lockdown went only once the lost tunnel was undone.
    EXPECT_EQ(ev->take(), (Strings{"undo routes ends", "lift"}));
    auto s = status();
    EXPECT_EQ(s.state, ConnectionState::Disconnected);
    EXPECT_FALSE(s.error);
    EXPECT_TRUE(s.kill_switch);
    EXPECT_TRUE(rt.block_on(engine->disconnect()));
    EXPECT_TRUE(ev->take().empty());
}

TEST_F(EngineTest, AConnectDuringALostTunnelsUndoIsLetInOnlyAfterIt) {
    auto end = rt::oneshot<void>();
    std::promise<void> undo_may_end;
    UndoList cleanup;
    cleanup.push_back(held_undo(ev, undo_may_end.get_future().share()));
    connect_with(ending(std::move(cleanup), std::move(end.second)));

    (void)end.first.send();
    ASSERT_EQ(events_until("undo routes begins"), (Strings{"task ended", "undo routes begins"}));
    EXPECT_EQ(engine->claim_connect().error(), err(EngineFailure::Busy, std::string(ENGINE_BUSY)));
    SteppedContext stepped;
    auto newer = stepped.spawn(engine->admit_connect());
    stepped.settle();
    EXPECT_FALSE(newer.is_finished()) << "let in during the undo";
    undo_may_end.set_value();
    ASSERT_TRUE(stepped.finish(newer));
    auto claim = newer.wait_for(HANG_GUARD);
    ASSERT_TRUE(claim) << claim.error().message;
    EXPECT_EQ(ev->take(), (Strings{"undo routes ends"}));
    auto s = status();
    EXPECT_EQ(s.state, ConnectionState::Connecting);
    EXPECT_FALSE(s.error);

    ASSERT_TRUE(rt.block_on(engine->finish_connect(claim->generation, obedient(undo({"new routes"})), {ip("192.0.2.2")})));
    EXPECT_EQ(status().state, ConnectionState::Connected);
    EXPECT_TRUE(rt.block_on(engine->disconnect()));
    EXPECT_EQ(ev->take(), (Strings{"task ended", "undo new routes"}));
}

// The tunnel's own end and a disconnect, one a moment before the other or
// at once: the tunnel is undone once, every lockdown lifted once, and the
// engine ends disconnected.
TEST_F(EngineTest, AnEndRacingADisconnectIsUndoneOnce) {
    rt::Runtime workers{4};
    workers.start();
    ThreadContext watched;
    ASSERT_TRUE(rt.block_on(engine->set_kill_switch(true)));
    constexpr int ROUNDS = 100;
    std::array<std::atomic<int>, ROUNDS> undone{};
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        auto end = rt::oneshot<void>();
        UndoList cleanup;
        cleanup.emplace_back([&undone, round] { ++undone[static_cast<std::size_t>(round)]; });
        auto claim = engine->claim_connect();
        ASSERT_TRUE(claim);
        ASSERT_TRUE(watched.run(engine->finish_connect(
            claim->generation, ending(std::move(cleanup), std::move(end.second)), {ip("198.51.100.7")})));
        auto ender = rt::spawn(workers.executor(),
                               end_after(std::move(end.first), std::chrono::microseconds(round % 5 * 100)));
        auto down = rt::spawn(workers.executor(), disconnect_after(engine, std::chrono::microseconds(round % 3 * 150)));
        ASSERT_TRUE(ender.wait_for(HANG_GUARD));
        ASSERT_TRUE(down.wait_for(HANG_GUARD));
        // Once the round's watch has ended: a late one has had its say too.
        ASSERT_TRUE(watched.ran_out()) << "a watch outlived its tunnel";
        EXPECT_EQ(undone[static_cast<std::size_t>(round)].load(), 1);
        auto s = status();
        EXPECT_EQ(s.state, ConnectionState::Disconnected);
        EXPECT_FALSE(s.error);
    }
    // No later round undid an earlier one's again.
    for (int i = 0; i < ROUNDS; ++i) EXPECT_EQ(undone[static_cast<std::size_t>(i)].load(), 1) << i;
    auto events = ev->take();
    EXPECT_EQ(std::count(events.begin(), events.end(), "engage 198.51.100.7"), ROUNDS);
    EXPECT_EQ(std::count(events.begin(), events.end(), "lift"), ROUNDS);
}

TEST_F(EngineTest, KillSwitchWhileDisconnectedIsOnlyStored) {
    EXPECT_TRUE(rt.block_on(engine->set_kill_switch(true)));
    EXPECT_TRUE(status().kill_switch);
    EXPECT_TRUE(ev->take().empty());
}

TEST_F(EngineTest, ATunnelSetUpAnewSaysConnectingUntilItIsUpAgain) {
    auto h = obedient(undo({"routes"}));
    auto again = std::make_shared<std::atomic<bool>>(false);
    h.restarting = again;
    connect_with(std::move(h));
    const auto since = status().connected_since_ms;
    EXPECT_EQ(status().state, ConnectionState::Connected);
    again->store(true);
    EXPECT_EQ(status().state, ConnectionState::Connecting);
    // Still the same connection: another connect is refused, and a
    // disconnect takes it down.
    EXPECT_EQ(engine->claim_connect().error().message, "Already connected");
    EXPECT_EQ(status().connected_since_ms, since);
    again->store(false);
    EXPECT_EQ(status().state, ConnectionState::Connected);
    again->store(true);
    EXPECT_TRUE(rt.block_on(engine->disconnect()));
    EXPECT_EQ(status().state, ConnectionState::Disconnected);
    EXPECT_EQ(ev->take(), (Strings{"task ended", "undo routes"}));
}

TEST_F(EngineTest, KillSwitchWhileConnectedEngagesOnce) {
    connect_with(obedient({}));
    EXPECT_TRUE(rt.block_on(engine->set_kill_switch(true)));
    EXPECT_TRUE(rt.block_on(engine->set_kill_switch(true)));
    EXPECT_EQ(ev->take(), (Strings{"engage 198.51.100.7"}));
    EXPECT_TRUE(rt.block_on(engine->set_kill_switch(false)));
    EXPECT_EQ(ev->take(), (Strings{"lift"}));
    EXPECT_FALSE(status().kill_switch);
    EXPECT_TRUE(rt.block_on(engine->disconnect()));
}

TEST_F(EngineTest, KillSwitchFailuresKeepTheFlag) {
    connect_with(obedient({}), {});
    auto r = rt.block_on(engine->set_kill_switch(true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "kill switch: no known server endpoint — reconnect to enable");
    EXPECT_TRUE(status().kill_switch);
    EXPECT_TRUE(ev->take().empty());
    EXPECT_TRUE(rt.block_on(engine->disconnect()));

    ks->fail = true;
    EXPECT_TRUE(rt.block_on(engine->set_kill_switch(false)));
    ev->take();
    connect_with(obedient({}));
    r = rt.block_on(engine->set_kill_switch(true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "kill switch: could not engage firewall (need privileges)");
    auto s = status();
    EXPECT_TRUE(s.kill_switch);
    EXPECT_EQ(s.state, ConnectionState::Connected);
    EXPECT_TRUE(rt.block_on(engine->disconnect()));
}

TEST_F(EngineTest, ALockdownLeftInForceIsHeldAsOursShownOnAndLiftedByTheSwitch) {
    engine->adopt_kept_lockdown();
    EXPECT_FALSE(status().kill_switch);

    ks->left_in_force = true;
    engine->adopt_kept_lockdown();
    EXPECT_TRUE(status().kill_switch);
    EXPECT_TRUE(ev->take().empty());
    EXPECT_TRUE(rt.block_on(engine->set_kill_switch(false)));
    EXPECT_EQ(ev->take(), (Strings{"lift of the one left in force"}));
    EXPECT_FALSE(status().kill_switch);
}

TEST_F(EngineTest, KillSwitchOffWithoutGuardStillLifts) {
    // A lockdown left by a crashed run: the engine holds no guard for it.
    EXPECT_TRUE(rt.block_on(engine->set_kill_switch(false)));
    EXPECT_EQ(ev->take(), (Strings{"lift without guard"}));
}

TEST_F(EngineTest, FailedEngageAtConnectEndFailsTheConnectAndTakesTheTunnelDown) {
    // Out of descriptors, nft cannot start: the connect must not answer ok
    // with a tunnel that runs without the lockdown the user asked for.
    ks->fail = true;
    ASSERT_TRUE(rt.block_on(engine->set_kill_switch(true)));
    auto claim = engine->claim_connect();
    ASSERT_TRUE(claim);
    auto r = rt.block_on(engine->finish_connect(claim->generation, obedient(undo({"routes", "dns"})),
                                                {ip("198.51.100.7")}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "kill switch: could not engage firewall (need privileges)");
    EXPECT_EQ(ev->take(), (Strings{"engage 198.51.100.7 (failed)", "task ended", "undo dns", "undo routes"}));
    auto s = status();
    EXPECT_EQ(s.state, ConnectionState::Error);
    EXPECT_EQ(s.error, "kill switch: could not engage firewall (need privileges)");
    EXPECT_EQ(s.connected_since_ms, std::nullopt);
    EXPECT_TRUE(s.kill_switch);
    EXPECT_TRUE(rt.block_on(engine->disconnect()));
    EXPECT_TRUE(ev->take().empty());  // nothing left to undo, no lift: nothing was engaged
    EXPECT_EQ(status().state, ConnectionState::Disconnected);
}

TEST_F(EngineTest, ClaimRefusesWhileConnectingOrConnectedAndZeroesCounters) {
    engine->counters()->rx = 9;
    auto first = engine->claim_connect();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->generation, 1u);
    EXPECT_EQ(engine->counters()->rx, 0u);
    EXPECT_EQ(status().state, ConnectionState::Connecting);

    engine->counters()->rx = 9;
    auto second = engine->claim_connect();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "Already connected");
    EXPECT_EQ(engine->generation(), 1u);
    EXPECT_EQ(engine->counters()->rx, 9u);

    ASSERT_TRUE(rt.block_on(engine->finish_connect(first->generation, obedient({}), {})));
    EXPECT_FALSE(engine->claim_connect());
    EXPECT_EQ(engine->generation(), 1u);
    EXPECT_TRUE(rt.block_on(engine->disconnect()));
}

TEST_F(EngineTest, DeadlineFollowsTheConnectTimeout) {
    ASSERT_TRUE(rt.block_on(engine->set_connect_timeout(10s)));
    auto now = rt::Clock::now();
    auto claim = engine->claim_connect();
    ASSERT_TRUE(claim);
    EXPECT_GE(claim->deadline, now + 10s);
    EXPECT_LE(claim->deadline, rt::Clock::now() + 10s);
}

TEST_F(EngineTest, FailedBringUpMarksErrorAndNextClaimClearsIt) {
    auto claim = engine->claim_connect();
    ASSERT_TRUE(claim);
    auto r = rt.block_on(engine->finish_connect(claim->generation, Result<EngineHandle>(err("handshake failed")), {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "handshake failed");
    auto s = status();
    EXPECT_EQ(s.state, ConnectionState::Error);
    EXPECT_EQ(s.error, "handshake failed");

    ASSERT_TRUE(engine->claim_connect());
    s = status();
    EXPECT_EQ(s.state, ConnectionState::Connecting);
    EXPECT_FALSE(s.error);
}

// What stops a bring-up, as the kinds the engine acts on; a cancel comes
// before the deadline.
TEST(BringUpHalt, SaysCancelledOrLateAsKinds) {
    BringUpHalt running(rt::Clock::now() + HANG_GUARD);
    BringUpHalt passed(rt::Clock::now() - 1s);
    EXPECT_EQ(running.check("late"), std::nullopt);
    EXPECT_EQ(passed.check("connection timed out"), err(EngineFailure::Late, "connection timed out"));
    running.cancel();
    passed.cancel();
    EXPECT_EQ(running.check("late"), connection_cancelled());
    EXPECT_EQ(passed.check("late"), connection_cancelled());
}

TEST_F(EngineTest, DisconnectDuringBringUpCancelsItAndReturnsOnlyAfterItsUndo) {
    auto claim = engine->claim_connect();
    ASSERT_TRUE(claim);
    SteppedContext stepped;
    auto disconnecting = stepped.spawn(engine->disconnect());
    stepped.settle();
    EXPECT_EQ(status().state, ConnectionState::Disconnecting);
    EXPECT_TRUE(claim->halt->cancelled());
    EXPECT_EQ(claim->halt->check("late"), connection_cancelled());
    // The bring-up has not ended: the disconnect is still waiting for it.
    EXPECT_FALSE(disconnecting.is_finished());

    // The undo looks whether the disconnect has returned by then: whatever
    // the engine has woken runs when `stepped` settles.
    UndoList routes;
    routes.emplace_back([&] {
        stepped.settle();
        ev->add(disconnecting.is_finished() ? "undo routes after the disconnect returned" : "undo routes");
    });
    auto r = rt.block_on(engine->finish_connect(claim->generation, obedient(std::move(routes)), {ip("198.51.100.7")}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "connection superseded by a newer request");
    ASSERT_TRUE(stepped.finish(disconnecting));
    ASSERT_TRUE(disconnecting.wait_for(HANG_GUARD));
    EXPECT_EQ(ev->take(), (Strings{"task ended", "undo routes"}));
    auto s = status();
    EXPECT_EQ(s.state, ConnectionState::Disconnected);
    EXPECT_FALSE(s.error);

    // A superseded failure is discarded as well.
    auto again = engine->claim_connect();
    ASSERT_TRUE(again);
    disconnecting = stepped.spawn(engine->disconnect());
    stepped.settle();
    EXPECT_EQ(status().state, ConnectionState::Disconnecting);
    r = rt.block_on(engine->finish_connect(again->generation, Result<EngineHandle>(err("late failure")), {}));
    EXPECT_EQ(r.error().message, "connection superseded by a newer request");
    ASSERT_TRUE(stepped.finish(disconnecting));
    ASSERT_TRUE(disconnecting.wait_for(HANG_GUARD));
    EXPECT_FALSE(status().error);
}

TEST_F(EngineTest, ANewerConnectIsAdmittedOnlyOnceTheOlderBringUpIsUndone) {
    auto older = engine->claim_connect();
    ASSERT_TRUE(older);
    EXPECT_EQ(engine->claim_connect().error().message, "Already connected");
    auto disconnecting = rt::spawn(rt.executor(), engine->disconnect());
    wait_for_state(ConnectionState::Disconnecting);
    EXPECT_EQ(engine->claim_connect().error(), err(EngineFailure::Busy, std::string(ENGINE_BUSY)));
    SteppedContext stepped;
    auto newer = stepped.spawn(engine->admit_connect());
    stepped.settle();
    EXPECT_FALSE(newer.is_finished()) << "let in during the older bring-up";

    // The old routes' undo looks whether the newer request has been answered
    // by then: whatever the engine has woken runs when `stepped` settles.
    UndoList old_routes;
    old_routes.emplace_back([&] {
        stepped.settle();
        ev->add(newer.is_finished() ? "undo old routes after the newer was answered" : "undo old routes");
    });
    auto r = rt.block_on(engine->finish_connect(older->generation, obedient(std::move(old_routes)), {ip("192.0.2.1")}));
    EXPECT_EQ(r.error().message, "connection superseded by a newer request");
    ASSERT_TRUE(disconnecting.wait_for(HANG_GUARD));
    EXPECT_EQ(ev->take(), (Strings{"task ended", "undo old routes"}));
    ASSERT_TRUE(stepped.finish(newer));
    auto claim = newer.wait_for(HANG_GUARD);
    ASSERT_TRUE(claim) << claim.error().message;
    EXPECT_EQ(status().state, ConnectionState::Connecting);

    ASSERT_TRUE(rt.block_on(engine->finish_connect(claim->generation, obedient(undo({"new routes"})), {ip("192.0.2.2")})));
    EXPECT_EQ(status().state, ConnectionState::Connected);
    EXPECT_TRUE(rt.block_on(engine->disconnect()));
    EXPECT_EQ(ev->take(), (Strings{"task ended", "undo new routes"}));
}

TEST_F(EngineTest, AWaitingConnectGivesUpAtItsDeadlineOrWhenADisconnectComes) {
    ASSERT_TRUE(rt.block_on(engine->set_connect_timeout(std::chrono::seconds(1))));
    auto older = engine->claim_connect();
    ASSERT_TRUE(older);
    auto disconnecting = rt::spawn(rt.executor(), engine->disconnect());
    wait_for_state(ConnectionState::Disconnecting);

    // The bring-up outlasts the newer request's own deadline.
    auto r = rt.block_on(engine->admit_connect());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, PREVIOUS_STILL_GOING);

    // A disconnect after the request came cancels it as well.
    SteppedContext stepped;
    auto waiting = stepped.spawn(engine->admit_connect());
    stepped.settle();
    EXPECT_FALSE(waiting.is_finished());
    const auto generation = engine->generation();
    auto second = rt::spawn(rt.executor(), engine->disconnect());
    // Settled only once overtaken: whether its deadline has passed by then
    // or not, the request is superseded.
    ASSERT_TRUE(eventually([&] { return engine->generation() != generation; }));
    ASSERT_TRUE(stepped.finish(waiting));
    auto given_up = waiting.wait_for(HANG_GUARD);
    ASSERT_FALSE(given_up);
    EXPECT_EQ(given_up.error().message, "connection superseded by a newer request");

    (void)rt.block_on(engine->finish_connect(older->generation, Result<EngineHandle>(err("cancelled")), {}));
    ASSERT_TRUE(disconnecting.wait_for(HANG_GUARD));
    ASSERT_TRUE(second.wait_for(HANG_GUARD));
    EXPECT_EQ(status().state, ConnectionState::Disconnected);
}

TEST_F(EngineTest, ADisconnectTearingDownKeepsANewerConnectWaiting) {
    // Waits no test outlasts: the old tunnel ends when the test lets it.
    engine = engine_waiting(std::chrono::hours(1));
    ASSERT_TRUE(rt.block_on(engine->set_kill_switch(true)));
    auto let_end = rt::oneshot<void>();
    connect_with(obedient(undo({"old routes"}), std::move(let_end.second)), {ip("192.0.2.1")});
    ASSERT_EQ(ev->take(), (Strings{"engage 192.0.2.1"}));

    auto disconnecting = rt::spawn(rt.executor(), engine->disconnect());
    wait_for_state(ConnectionState::Disconnecting);
    // The old tunnel is still being torn down: no connect gets in meanwhile.
    EXPECT_EQ(engine->claim_connect().error(), err(EngineFailure::Busy, std::string(ENGINE_BUSY)));
    SteppedContext stepped;
    auto newer = stepped.spawn(engine->admit_connect());
    stepped.settle();
    EXPECT_FALSE(newer.is_finished()) << "let in during the tear-down";
    (void)let_end.first.send();
    ASSERT_TRUE(disconnecting.wait_for(HANG_GUARD));
    ASSERT_TRUE(stepped.finish(newer));
    auto claim = newer.wait_for(HANG_GUARD);
    ASSERT_TRUE(claim) << claim.error().message;
    ASSERT_TRUE(rt.block_on(engine->finish_connect(claim->generation, obedient(undo({"new routes"})), {ip("192.0.2.2")})));

    // The old tunnel went and its lockdown was lifted before the new one came.
    EXPECT_EQ(ev->take(), (Strings{"task ended", "undo old routes", "lift", "engage 192.0.2.2"}));
    auto s = status();
    EXPECT_EQ(s.state, ConnectionState::Connected);
    EXPECT_TRUE(s.connected_since_ms);

    EXPECT_TRUE(rt.block_on(engine->disconnect()));
    EXPECT_EQ(ev->take(), (Strings{"task ended", "undo new routes", "lift"}));
}

TEST_F(EngineTest, ALockdownEngagedForTheConnectIsReplacedNotLiftedAndAFailureLiftsIt) {
    ASSERT_TRUE(rt.block_on(engine->set_kill_switch(true)));
    // A lockdown kept from a lost tunnel, for another server.
    connect_with(obedient(undo({"old routes"})), {ip("192.0.2.1")});
    auto claim = engine->claim_connect();
    EXPECT_FALSE(claim);  // connected
    ev->take();
    ASSERT_TRUE(rt.block_on(engine->disconnect()));
    ASSERT_EQ(ev->take(), (Strings{"task ended", "undo old routes", "lift"}));

    // Early engage, before the tunnel: then the tunnel's device joins it.
    claim = engine->claim_connect();
    ASSERT_TRUE(claim);
    KillSwitchTarget early;
    early.server_ips = {ip("192.0.2.2")};
    engine->lockdown_for_connect(claim->generation, early);
    EXPECT_EQ(ev->take(), (Strings{"engage 192.0.2.2"}));
    auto h = obedient(undo({"routes"}));
    h.tunnel_interface = "wg0";
    ASSERT_TRUE(rt.block_on(engine->finish_connect(claim->generation, std::move(h), {ip("192.0.2.2")})));
    // Replaced in place: no lift came between.
    EXPECT_EQ(ev->take(), (Strings{"engage 192.0.2.2 dev wg0"}));
    ASSERT_TRUE(rt.block_on(engine->disconnect()));
    EXPECT_EQ(ev->take(), (Strings{"task ended", "undo routes", "lift"}));

    // A bring-up that fails lifts the lockdown it engaged.
    claim = engine->claim_connect();
    ASSERT_TRUE(claim);
    engine->lockdown_for_connect(claim->generation, early);
    auto r = rt.block_on(engine->finish_connect(claim->generation, Result<EngineHandle>(err("tun create: no device")), {}));
    EXPECT_FALSE(r);
    EXPECT_EQ(ev->take(), (Strings{"engage 192.0.2.2", "lift"}));
    EXPECT_TRUE(status().kill_switch);
}

// Connects and disconnects racing on several threads: whatever wins, every
// tunnel that was brought up is stopped and undone exactly once, and the
// engine ends disconnected with nothing left over.
class EngineRaceTest : public EngineTest {
protected:
    asio::awaitable<void> racing_connect(int id) {
        auto claim = engine->claim_connect();
        for (int attempt = 0; !claim && attempt < 20; ++attempt) {
            co_await rt::sleep(std::chrono::microseconds(200 + id % 3 * 100));
            claim = engine->claim_connect();
        }
        if (!claim) co_return;
        co_await rt::sleep(std::chrono::microseconds(id % 7 * 300));
        auto [tx, rx] = rt::oneshot<void>();
        EngineHandle h;
        h.stop.emplace(std::move(tx));
        if (short_lived)
            h.task = rt::spawn(rt.executor(), short_lived_tunnel(std::move(rx), std::chrono::microseconds(id % 5 * 400)));
        else
            h.task = rt::spawn(rt.executor(), obedient_tunnel(std::move(rx), ev, std::nullopt));
        h.cleanup.emplace_back([this, id] { ++undone[static_cast<std::size_t>(id)]; });
        ++brought_up;
        Result<EngineHandle> result(std::move(h));
        std::vector<text::IpAddress> servers = {ip("192.0.2.1")};
        (void)co_await engine->finish_connect(claim->generation, std::move(result), std::move(servers));
    }
    asio::awaitable<void> racing_disconnect(int id) {
        co_await rt::sleep(std::chrono::microseconds(id % 11 * 500));
        (void)co_await engine->disconnect();
    }

    // A tunnel that ends by itself after `life`, unless stopped before.
    static asio::awaitable<Result<void>> short_lived_tunnel(StopReceiver stop, rt::Clock::duration life) {
        (void)co_await rt::select_biased(stop.recv(), rt::sleep(life));
        co_return ok();
    }

    // Whether the tunnels end by themselves soon after they come up.
    bool short_lived = false;
    static constexpr int N = 200;
    std::array<std::atomic<int>, N> undone{};
    std::atomic<int> brought_up{0};
    void race();
};

void EngineRaceTest::race() {
    rt::Runtime workers{4};
    workers.start();
    ASSERT_TRUE(rt.block_on(engine->set_kill_switch(true)));
    std::vector<rt::JoinHandle<void>> tasks;
    for (int i = 0; i < N; ++i) {
        tasks.push_back(rt::spawn(workers.executor(), racing_connect(i)));
        tasks.push_back(rt::spawn(workers.executor(), racing_disconnect(i)));
    }
    for (auto& t : tasks) ASSERT_TRUE(t.wait_for(HANG_GUARD));
    EXPECT_TRUE(rt.block_on(engine->disconnect()));

    EXPECT_GT(brought_up.load(), 0);
    for (int i = 0; i < N; ++i) EXPECT_LE(undone[static_cast<std::size_t>(i)].load(), 1) << i;
    int total = 0;
    for (auto& u : undone) total += u.load();
    EXPECT_EQ(total, brought_up.load());

    // Every lockdown engaged was lifted once.
    auto events = ev->take();
    auto engaged = std::count_if(events.begin(), events.end(), [](auto& e) { return e.rfind("engage", 0) == 0; });
    auto lifted = std::count(events.begin(), events.end(), "lift");
    EXPECT_EQ(engaged, lifted);
    EXPECT_EQ(status().state, ConnectionState::Disconnected);
}

TEST_F(EngineRaceTest, EveryTunnelIsUndoneExactlyOnce) { race(); }

// Tunnels that end by themselves as well: their end races the others too.
TEST_F(EngineRaceTest, EveryTunnelIsUndoneExactlyOnceAlsoWhenTunnelsEndByThemselves) {
    short_lived = true;
    race();
}

}  // namespace
}  // namespace qirv::vpn::in_process
