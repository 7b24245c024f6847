// The connect sequence with fake tunnel arms, resolver and firewall.

#include "hang_guard.h"
#include "vpn/in_process/handed_routes.h"
#include "vpn/in_process/log_capture.h"
#include "vpn/in_process/prefixes.h"
#include "vpn/in_process/engine/engine.h"
#include "vpn/in_process/external/openconnect/openconnect.h"
#include "vpn/in_process/external/openvpn/openvpn.h"
#include "vpn/in_process/external/tunnel_network.h"
#include "vpn/in_process/wireguard_loop/tunnel.h"

#include "runtime/runtime.h"
#include "runtime/select.h"
#include "runtime/time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qirv::vpn::in_process {
namespace {

using namespace std::chrono_literals;
using qirv::testing::eventually;
using qirv::testing::HANG_GUARD;
using Strings = std::vector<std::string>;

// The deadline of a connect that is to pass during a given step: long
// enough for a slow wine to have reached the step by then.
constexpr auto STEP_DEADLINE = 2s;

text::IpAddress ip(std::string_view t) { return text::parse_ip(t).value(); }

Strings texts(const std::vector<text::IpAddress>& ips) {
    Strings out;
    for (const auto& a : ips) out.push_back(a.to_string());
    return out;
}

// Each name looked up with what it gave: "host:port address ...".
Strings texts(const FoundServers& found) {
    Strings out;
    for (const auto& n : found.names) {
        std::string line = n.name.host + ":" + std::to_string(n.name.port);
        for (const auto& a : n.addresses) line += " " + a.to_string();
        out.push_back(std::move(line));
    }
    return out;
}

// Everything the fakes saw, in order.
struct Journal {
    std::mutex mu;
    Strings events;
    void add(std::string e) {
        std::lock_guard lock(mu);
        events.push_back(std::move(e));
    }
    Strings take() {
        std::lock_guard lock(mu);
        return std::exchange(events, {});
    }
    bool has(const std::string& e) {
        std::lock_guard lock(mu);
        return std::find(events.begin(), events.end(), e) != events.end();
    }
};

// Answers "host:port" from a table, or fails it as `failing` says (other
// names do not exist); hosts named "hang..." wait until
// released or until the lookup is cancelled (or give up at HANG_GUARD,
// should a test fail before it releases them). A domain rule's lookup (port
// 0) is journalled as "lookup <host>".
class TableResolver final : public HostResolver {
public:
    explicit TableResolver(std::shared_ptr<Journal> journal = nullptr) : journal_(std::move(journal)) {}

    asio::awaitable<LookupResult> resolve(std::string host_port) override {
        {
            std::lock_guard lock(mu_);
            asked.push_back(host_port);
        }
        if (journal_ && host_port.ends_with(":0")) journal_->add("lookup " + host_port.substr(0, host_port.size() - 2));
        if (host_port.starts_with("hang")) {
            auto [wake, woken] = rt::oneshot<void>();
            {
                std::lock_guard lock(mu_);
                hanging_.push_back(std::move(wake));
                // Released already: it goes at once, and with it the wait.
                if (released_) hanging_.clear();
            }
            auto end = co_await rt::timeout(HANG_GUARD, woken.recv());
            if (!end && end.error().is(rt::Failure::DeadlineElapsed)) {
                std::lock_guard lock(mu_);
                ++given_up_;
            }
            co_return lookup_error(LookupFailure::Other, "gave up");
        }
        std::lock_guard lock(mu_);
        if (const auto failure = failing.find(host_port); failure != failing.end())
            co_return lookup_error(failure->second);
        auto it = table.find(host_port);
        if (it == table.end()) co_return lookup_error(LookupFailure::NoSuchName);
        std::vector<text::SocketAddress> out;
        for (const auto& a : it->second) out.push_back({ip(a), 0, 0});
        co_return out;
    }
    // Ends every hanging lookup, and those still to come at once.
    void release() {
        std::vector<rt::OneshotSender<void>> hanging;
        std::lock_guard lock(mu_);
        released_ = true;
        hanging.swap(hanging_);
    }
    Strings asked_hosts() {
        std::lock_guard lock(mu_);
        return asked;
    }
    // Hanging lookups that gave up unreleased: none has while a test runs.
    int given_up() {
        std::lock_guard lock(mu_);
        return given_up_;
    }

    std::map<std::string, Strings> table;
    std::map<std::string, LookupFailure> failing;
    Strings asked;

private:
    std::shared_ptr<Journal> journal_;
    std::mutex mu_;
    // Dropped, each ends the wait of its hanging lookup.
    std::vector<rt::OneshotSender<void>> hanging_;
    bool released_ = false;
    int given_up_ = 0;
};

// Notes each lookup, then asks `inner`: the resolver of lookups made while
// a lockdown of ours is in force.
class NotingResolver final : public HostResolver {
public:
    explicit NotingResolver(std::shared_ptr<HostResolver> inner) : inner_(std::move(inner)) {}
    asio::awaitable<LookupResult> resolve(std::string host_port) override {
        {
            std::lock_guard lock(mu_);
            asked_.push_back(host_port);
        }
        co_return co_await inner_->resolve(std::move(host_port));
    }
    Strings take() {
        std::lock_guard lock(mu_);
        return std::exchange(asked_, {});
    }

private:
    std::shared_ptr<HostResolver> inner_;
    std::mutex mu_;
    Strings asked_;
};

class RecordingKillSwitch final : public KillSwitch {
public:
    explicit RecordingKillSwitch(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
    std::optional<UndoAction> engage(const KillSwitchTarget& target) override {
        targets.push_back(target);
        if (fail) {
            j_->add("engage failed");
            return std::nullopt;
        }
        j_->add("engage");
        return UndoAction([j = j_] { j->add("lift"); });
    }
    void lift() override { j_->add("lift without guard"); }
    Result<void> lift_everything() override {
        j_->add("lift everything");
        return ok();
    }
    std::optional<UndoAction> adopt_kept() override {
        if (!kept) return std::nullopt;
        j_->add("adopt");
        return UndoAction([j = j_] { j->add("lift"); });
    }

    std::vector<KillSwitchTarget> targets;
    bool fail = false;
    // A lockdown a crashed run kept in force, for adopt_kept.
    bool kept = false;

private:
    std::shared_ptr<Journal> j_;
};

// A tunnel that runs until stopped or, given `ends`, until that fires (its
// program exited, its server ended the session).
asio::awaitable<Result<void>> tunnel_until_stopped(StopReceiver stop, std::shared_ptr<Journal> j,
                                                   std::optional<rt::OneshotReceiver<void>> ends) {
    if (!ends) {
        (void)co_await stop.recv();
        j->add("tunnel stopped");
        co_return ok();
    }
    auto first = co_await rt::select_biased(stop.recv(), ends->recv());
    j->add(first.index() == 0 ? "tunnel stopped" : "tunnel ended");
    co_return ok();
}

HandedNetwork network_into(const char* route) {
    HandedNetwork n;
    n.device = "qirv-ovpn0";
    n.into_tunnel = {testing::prefix(route)};
    return n;
}

// Runs nothing and answers every command: writes what each batch of the
// handed network's steps does to the routes into the journal, a line each
// (handed_routes.h), and holds the batch that holds `gate_at` until `*go`
// is set, on the thread that runs it.
class JournalRunner final : public platform::ProcessRunner {
public:
    JournalRunner(std::shared_ptr<Journal> j, std::string gate_at, const std::shared_future<void>* go)
        : j_(std::move(j)), gate_at_(std::move(gate_at)), go_(go) {}

    Result<platform::ProcessOutput> run(const platform::ProcessCommand& command) override {
        if (!command.stdin_text) return platform::ProcessOutput{};
        if (command.stdin_text->find(gate_at_) != std::string::npos &&
            go_->wait_for(HANG_GUARD) != std::future_status::ready)
            return err("the gate was never opened");
        for (auto line : text::split_lines(*command.stdin_text))
            if (!line.empty()) j_->add(testing::route_event(line));
        return platform::ProcessOutput{};
    }

private:
    const std::shared_ptr<Journal> j_;
    const std::string gate_at_;
    const std::shared_future<void>* const go_;
};

// An external program's supervisor as far as its hand-overs go: after the
// up, the network `restart` brings, handed to `network` (noted as posted:
// it waits for the engine's turn) and raced against the stop as the
// supervisor races it.
asio::awaitable<Result<void>> handing_over(StopReceiver stop, rt::OneshotReceiver<HandedNetwork> restart,
                                           std::shared_ptr<TunnelNetwork> network, std::shared_ptr<Journal> j) {
    auto next = co_await rt::select_biased(stop.recv(), restart.recv());
    if (next.index() == 1 && std::get<1>(next)) {
        Result<HandedNetwork> handed = std::move(*std::get<1>(next));
        j->add("posted");
        auto placing = network->take(std::move(handed));
        auto placed = co_await rt::select_biased(stop.recv(), std::move(placing));
        if (placed.index() == 1 && !std::get<1>(placed)) {
            j->add("not in place");
            co_return ok();
        }
        (void)co_await stop.recv();
    }
    j->add("tunnel stopped");
    co_return ok();
}

// What a fake Shadowsocks service does when run.
enum class SsBehaviour { Run, RunNeverReady, FailAtOnce, EndAtOnce, Throw, ThrowNoText };

class FakeSsService final : public SsLocalService {
public:
    struct Config final : Loaded {
        std::size_t server_count() const override { return 1; }
        std::size_t local_count() const override { return 1; }
    };
    Result<std::shared_ptr<Loaded>> load(std::string_view json, const text::IpAddress& server_ip) override {
        document = std::string(json);
        loaded_ip = server_ip;
        return std::shared_ptr<Loaded>(std::make_shared<Config>());
    }
    asio::awaitable<Result<void>> run(std::shared_ptr<Loaded>, rt::OneshotSender<void> ready) override {
        switch (behaviour) {
            case SsBehaviour::FailAtOnce:
                co_return err("bind: address in use");
            case SsBehaviour::EndAtOnce:
                co_return ok();
            case SsBehaviour::Throw:
                throw std::runtime_error("stack smashed");
            case SsBehaviour::ThrowNoText:
                throw 7;
            case SsBehaviour::Run:
                (void)ready.send();
                if (ends) {
                    auto end = std::move(*ends);
                    ends.reset();
                    (void)co_await end.recv();
                    co_return ok();
                }
                break;
            case SsBehaviour::RunNeverReady:
                break;
        }
        co_await rt::sleep(1h);
        co_return ok();
    }
    SsBehaviour behaviour = SsBehaviour::Run;
    // When set, the next service that runs ends once it fires.
    std::optional<rt::OneshotReceiver<void>> ends;
    std::string document;
    std::optional<text::IpAddress> loaded_ip;
};

WgConfig wg_config() {
    WgConfig c;
    c.private_key = "k";
    c.addresses = {"fd00::2/128", "10.66.0.2/32"};
    c.peer.endpoint = text::parse_socket_address("198.51.100.7:51820").value();
    return c;
}

class ConnectTest : public ::testing::Test {
protected:
    explicit ConnectTest(rt::Clock::duration ss_wait = 50ms) {
        ks = std::make_shared<RecordingKillSwitch>(journal);
        resolver->table = {{"ss.example:8388", {"203.0.113.9", "2001:db8::9"}},
                           {"a.example:1195", {"203.0.113.1"}},
                           {"b.example:1194", {"203.0.113.2", "203.0.113.2"}},
                           {"oc.example:443", {"203.0.113.3"}},
                           {"proxy.example:3128", {"203.0.113.7", "2001:db8::7"}},
                           {"site.example:0", {"192.0.2.80"}}};
        EngineOptions o;
        o.kill_switch = ks;
        // Waits no test outlasts: every fake tunnel ends when it is stopped
        // or cancelled, and a tear-down waits for that.
        o.stop_wait = HANG_GUARD;
        o.cancel_wait = HANG_GUARD;
        o.resolver = resolver;
        o.lockdown_resolver = under_lockdown;
        o.lockdown_pace.pace = std::make_shared<LookupPace>(pace_clock);
        o.lockdown_pace.held = std::make_shared<HeldAnswers>(pace_clock);
        o.install_routing = [this](const RoutingRequest& r) {
            journal->add("routes " + r.tun_name + " " + r.endpoint.to_string() + " " + r.tun_ip.to_string());
            RoutingOutcome out;
            out.undo = UndoAction([j = journal] { j->add("undo routes"); });
            return out;
        };
        o.apply_dns = [this](const DnsSettings& dns) -> std::optional<UndoAction> {
            journal->add("dns " + texts(dns.servers).front());
            return UndoAction([j = journal] { j->add("undo dns"); });
        };
        o.wireguard = [this](const WgConfig& c, const BringUpContext& ctx) -> Result<EngineHandle> {
            journal->add("wireguard up");
            plans.push_back(ctx.plan);
            wireguard_deadline = ctx.deadline;
            if (during_wireguard) during_wireguard();
            if (wireguard_fails) return *wireguard_fails;
            auto stop = rt::oneshot<void>();
            EngineHandle h;
            h.stop.emplace(std::move(stop.first));
            h.task = rt::spawn(ctx.executor, tunnel_until_stopped(std::move(stop.second), journal,
                                                                  std::exchange(next_end, std::nullopt)));
            h.cleanup.emplace_back([j = journal] { j->add("undo wireguard"); });
            h.tunnel_address = wireguard_device_address(c.addresses);
            h.tunnel_interface = "wgtest";
            return h;
        };
        // The handed network's own steps, the swap of a restart held before
        // the new set goes in until `swap_may_end`.
        o.handed_network = testing::handed_network_over(std::make_shared<JournalRunner>(
            journal, "route add unreachable 198.51.100.2/32 metric " + std::string(TUNNEL_FALLBACK_METRIC),
            &swap_may_end));
        o.shadowsocks = ss;
        o.ss_startup_wait = ss_wait;
        o.external = [this](VpnConfig, BringUpContext ctx) -> asio::awaitable<Result<EngineHandle>> {
            journal->add("external up");
            external_found.push_back(ctx.found);
            if (restart) co_return co_await handing_over_bring_up(std::move(ctx));
            if (external_gate) (void)co_await external_gate->recv();
            auto stop = rt::oneshot<void>();
            EngineHandle h;
            h.stop.emplace(std::move(stop.first));
            auto ends = std::exchange(next_end, std::nullopt);
            h.task = rt::spawn(ctx.executor, tunnel_until_stopped(std::move(stop.second), journal, std::move(ends)));
            h.cleanup.emplace_back([j = journal] { j->add("undo external"); });
            co_return h;
        };
        engine = std::make_shared<InProcessBackend>(std::move(o));
    }
    ~ConnectTest() override { resolver->release(); }

    Result<void> connect(VpnConfig c, Account account = {}) {
        return rt.block_on(engine->connect(std::move(c), account));
    }
    VpnStatus status() { return rt.block_on(engine->status()); }
    void disconnect() { ASSERT_TRUE(rt.block_on(engine->disconnect())); }
    void set_timeout(ConnectTimeout t) { ASSERT_TRUE(rt.block_on(engine->set_connect_timeout(t))); }
    void kill_switch_on() { ASSERT_TRUE(rt.block_on(engine->set_kill_switch(true))); }

    // The external tunnel's bring-up when it hands its network over: the
    // first network is set up through the engine's steps, the tunnel runs
    // and may be restarted, and only then does the bring-up wait for its
    // gate, if any.
    asio::awaitable<Result<EngineHandle>> handing_over_bring_up(BringUpContext ctx) {
        auto network = std::make_shared<TunnelNetwork>("ovpn", "openvpn", ctx.network_steps);
        Result<HandedNetwork> first = network_into("198.51.100.1/32");
        auto kept = network->take(std::move(first));
        (void)co_await std::move(kept);
        (void)network->set_up_first(nullptr);
        auto stop = rt::oneshot<void>();
        EngineHandle h;
        h.stop.emplace(std::move(stop.first));
        h.task = rt::spawn(ctx.executor, handing_over(std::move(stop.second), std::move(*restart), network, journal));
        restart.reset();
        h.cleanup.push_back(network->undo());
        h.tunnel_interface = "qirv-ovpn0";
        if (external_gate) (void)co_await external_gate->recv();
        co_return h;
    }

    // An OpenConnect connect whose bring-up waits for `gate`, once it waits.
    TunnelTask connect_held_in_bring_up(rt::OneshotReceiver<void> gate) {
        external_gate.emplace(std::move(gate));
        VpnConfig config = OpenConnectConfig{"oc.example", "443", "u", "p"};
        rt.start();
        auto task = rt::spawn(rt.executor(), engine->connect(std::move(config)));
        EXPECT_TRUE(eventually([&] { return !journal->take().empty(); })) << "the bring-up never began";
        return task;
    }

    rt::Runtime rt;
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<RecordingKillSwitch> ks;
    std::shared_ptr<TableResolver> resolver = std::make_shared<TableResolver>(journal);
    std::shared_ptr<NotingResolver> under_lockdown = std::make_shared<NotingResolver>(resolver);
    // The clock of the pace of those lookups, moved by the tests alone.
    rt::Clock::time_point pace_now = rt::Clock::now();
    std::function<rt::Clock::time_point()> pace_clock = [this] { return pace_now; };
    std::shared_ptr<FakeSsService> ss = std::make_shared<FakeSsService>();
    std::vector<SplitPlan> plans;
    // What each external bring-up was handed of the connect's lookups.
    std::vector<FoundServers> external_found;
    std::function<void()> during_wireguard;
    // The deadline the last WireGuard bring-up was given.
    rt::Clock::time_point wireguard_deadline;
    // When set, the WireGuard bring-up fails with it.
    std::optional<Error> wireguard_fails;
    std::optional<rt::OneshotReceiver<void>> external_gate;
    // When set, the next external tunnel hands its network over as openvpn
    // does: one at its up, and the one this brings at its restart, whose
    // replacement of the first puts the new set in once `swap_may_end` is
    // set.
    std::optional<rt::OneshotReceiver<HandedNetwork>> restart;
    std::promise<void> swap_ends;
    std::shared_future<void> swap_may_end = swap_ends.get_future().share();
    // The end of the next WireGuard or external tunnel, when set.
    std::optional<rt::OneshotReceiver<void>> next_end;
    std::shared_ptr<InProcessBackend> engine;
};

TEST_F(ConnectTest, WireGuardComesUpWithTheKillSwitchAroundItAndGoesDownInReverse) {
    kill_switch_on();
    const auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(connect(wg_config()));
    const auto after = std::chrono::system_clock::now();

    auto s = status();
    EXPECT_EQ(s.state, ConnectionState::Connected);
    EXPECT_TRUE(s.kill_switch);
    ASSERT_TRUE(s.connected_since_ms);
    auto ms = [](auto t) {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
    };
    EXPECT_GE(*s.connected_since_ms, ms(before));
    EXPECT_LE(*s.connected_since_ms, ms(after));
    // The lockdown goes in before the tunnel (its address known from the
    // profile), then is replaced by one that lets the device through too.
    ASSERT_EQ(ks->targets.size(), 2u);
    EXPECT_EQ(texts(ks->targets[0].server_ips), Strings{"198.51.100.7"});
    EXPECT_EQ(ks->targets[0].tunnel_address, ip("10.66.0.2"));
    EXPECT_EQ(ks->targets[0].tunnel_interface, std::nullopt);
    // The endpoint without a lookup; the tunnel's own address and device pass too.
    EXPECT_EQ(texts(ks->targets[1].server_ips), Strings{"198.51.100.7"});
    EXPECT_EQ(ks->targets[1].tunnel_address, ip("10.66.0.2"));
    EXPECT_EQ(ks->targets[1].tunnel_interface, "wgtest");
    EXPECT_TRUE(resolver->asked_hosts().empty());

    disconnect();
    EXPECT_EQ(journal->take(),
              (Strings{"engage", "wireguard up", "engage", "tunnel stopped", "undo wireguard", "lift"}));
    EXPECT_EQ(status().state, ConnectionState::Disconnected);
}

TEST_F(ConnectTest, KillSwitchThatCannotEngageFailsTheConnect) {
    kill_switch_on();
    ks->fail = true;
    testing::LogCapture logs;
    auto r = connect(wg_config());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "kill switch: could not engage firewall (need privileges)");
    auto messages = logs.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "WARN  VPN(ks): kill switch enabled but firewall lockdown could not be engaged (need "
                        "privileges / known server IP) \xe2\x80\x94 taking the tunnel down"),
              messages.end());
    auto s = status();
    EXPECT_EQ(s.state, ConnectionState::Error);
    EXPECT_TRUE(s.kill_switch);
    // The tunnel came down at once; nothing was engaged, so nothing is lifted.
    EXPECT_EQ(journal->take(),
              (Strings{"engage failed", "wireguard up", "engage failed", "tunnel stopped", "undo wireguard"}));
    disconnect();
    EXPECT_TRUE(journal->take().empty());
}

TEST_F(ConnectTest, ServerAddressesOfEveryKindReachTheKillSwitchAndTheBringUp) {
    struct Case {
        const char* name;
        VpnConfig config;
        Strings servers;
        Strings asked;
        // What the bring-up is handed: each name with its addresses.
        Strings found;
    };
    std::vector<Case> cases;
    cases.push_back({"shadowsocks name", SsConfig{"ss.example", 8388, "aes-256-gcm", "pw", {}},
                     {"203.0.113.9", "2001:db8::9"}, {"ss.example:8388"}, {}});
    cases.push_back(
        {"shadowsocks literal", SsConfig{"2001:db8::1", 8388, "aes-256-gcm", "pw", {}}, {"2001:db8::1"}, {}, {}});
    cases.push_back({"openvpn",
                     OpenVpnConfig{"client\r\nremote a.example 1195 udp\nremote b.example\n#remote c.example\n"
                                   "remote-random\n   remote    192.0.2.5    443\n<connection>\nremote d.example\n</connection>\n",
                                   "u", "p"},
                     {"203.0.113.1", "203.0.113.2", "203.0.113.2", "192.0.2.5"},
                     {"a.example:1195", "b.example:1194", "d.example:1194"},
                     {"a.example:1195 203.0.113.1", "b.example:1194 203.0.113.2 203.0.113.2", "d.example:1194"}});
    cases.push_back({"openvpn without remote", OpenVpnConfig{"client\n", "u", "p"}, {}, {}, {}});
    // openvpn connects to the proxy, which the kill switch lets through; a
    // route's network is found beside the servers and let through nowhere.
    cases.push_back({"openvpn proxy and route",
                     OpenVpnConfig{"route site.example\nremote a.example 1195\nhttp-proxy proxy.example 3128\n", "u", "p"},
                     {"203.0.113.1", "203.0.113.7", "2001:db8::7"},
                     {"a.example:1195", "proxy.example:3128", "site.example:0"},
                     {"a.example:1195 203.0.113.1", "proxy.example:3128 203.0.113.7 2001:db8::7",
                      "site.example:0 192.0.2.80"}});
    cases.push_back({"openconnect empty port", OpenConnectConfig{"oc.example", "", "u", "p"}, {"203.0.113.3"},
                     {"oc.example:443"}, {"oc.example:443 203.0.113.3"}});
    cases.push_back({"openconnect letters", OpenConnectConfig{"oc.example", "abc", "u", "p"}, {"203.0.113.3"},
                     {"oc.example:443"}, {"oc.example:443 203.0.113.3"}});
    cases.push_back({"openvpn one remote unknown", OpenVpnConfig{"remote nowhere.example\nremote a.example 1195\n", "u", "p"},
                     {"203.0.113.1"}, {"a.example:1195", "nowhere.example:1194"},
                     {"nowhere.example:1194", "a.example:1195 203.0.113.1"}});

    kill_switch_on();
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ks->targets.clear();
        resolver->asked.clear();
        external_found.clear();
        ss->loaded_ip.reset();
        const bool shadowsocks = std::holds_alternative<SsConfig>(c.config);
        ASSERT_TRUE(connect(std::move(c.config)));
        // Early (when there is a server to allow), and again at the end when
        // the tunnel added something to let through.
        ASSERT_FALSE(ks->targets.empty());
        for (const auto& t : ks->targets) EXPECT_EQ(texts(t.server_ips), c.servers);
        // Looked up at once, so in no particular order, and only then: no
        // kind looks a name up again.
        auto asked = resolver->asked_hosts();
        std::sort(asked.begin(), asked.end());
        EXPECT_EQ(asked, c.asked);
        if (shadowsocks) {
            // The service reaches the first address found.
            EXPECT_EQ(ss->loaded_ip, ip(c.servers.front()));
        } else {
            ASSERT_EQ(external_found.size(), 1u);
            EXPECT_EQ(texts(external_found.front()), c.found);
            EXPECT_EQ(texts(external_found.front().addresses), c.servers);
        }
        disconnect();
    }
}

TEST_F(ConnectTest, SecondConnectWhileConnectingIsRefusedAndChangesNothing) {
    auto gate = rt::oneshot<void>();
    auto task = connect_held_in_bring_up(std::move(gate.second));
    ASSERT_EQ(status().state, ConnectionState::Connecting);
    const auto generation = engine->generation();

    auto r = connect(wg_config());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Already connected");
    EXPECT_EQ(engine->generation(), generation);
    EXPECT_EQ(status().state, ConnectionState::Connecting);

    (void)gate.first.send();
    EXPECT_TRUE(task.wait_for(HANG_GUARD));
    EXPECT_EQ(status().state, ConnectionState::Connected);
    r = connect(wg_config());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Already connected");
    EXPECT_EQ(engine->generation(), generation);
    EXPECT_EQ(journal->take(), Strings{});  // the running tunnel was left alone
    disconnect();
}

TEST_F(ConnectTest, CancelledConnectDoesNotLeaveTheEngineConnecting) {
    auto gate = rt::oneshot<void>();
    auto task = connect_held_in_bring_up(std::move(gate.second));
    ASSERT_EQ(status().state, ConnectionState::Connecting);
    task.cancel();
    EXPECT_FALSE(task.wait_for(HANG_GUARD));
    auto s = status();
    EXPECT_EQ(s.state, ConnectionState::Error);
    EXPECT_EQ(s.error, std::string(CONNECTION_CANCELLED));
    ASSERT_TRUE(connect(wg_config()));
    disconnect();
}

TEST_F(ConnectTest, DisconnectDuringTheBringUpSupersedesItAndItsTunnelIsTornDown) {
    kill_switch_on();
    std::thread other;
    Result<void> disconnected = err("not yet");
    during_wireguard = [&] {
        // Another client's disconnect, on a thread of its own: it waits for
        // this bring-up to end and be undone.
        const auto generation = engine->generation();
        other = std::thread([&] {
            rt::Runtime own;
            disconnected = own.block_on(engine->disconnect());
            journal->add("disconnect returned");
        });
        EXPECT_TRUE(eventually([&] { return engine->generation() != generation; })) << "the disconnect never came";
    };
    auto r = connect(wg_config());
    other.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "connection superseded by a newer request");
    EXPECT_TRUE(disconnected);
    auto s = status();
    EXPECT_EQ(s.state, ConnectionState::Disconnected);
    EXPECT_FALSE(s.error);
    // Torn down completely, never recorded; the lockdown engaged for it is
    // lifted, all before the disconnect returned.
    EXPECT_EQ(journal->take(),
              (Strings{"engage", "wireguard up", "tunnel stopped", "undo wireguard", "lift", "disconnect returned"}));
}

// A tunnel whose task ends by itself (its program exited, its server ended
// the session), of every kind: undone with no request asked, the lockdown
// kept, and the next connect, another account's, let in.
TEST_F(ConnectTest, ATunnelThatEndsIsUndoneAtOnceAndTheNextConnectIsLetIn) {
    struct Case {
        const char* name;
        VpnConfig config;
        Strings undone;
    };
    std::vector<Case> cases;
    cases.push_back({"wireguard", wg_config(), {"tunnel ended", "undo wireguard"}});
    cases.push_back({"shadowsocks", SsConfig{"192.0.2.10", 8388, "aes-128-gcm", "pw", {ip("10.255.0.1")}},
                     {"undo dns", "undo routes"}});
    cases.push_back({"external program", OpenVpnConfig{"client\nremote 192.0.2.5 443\n", "u", "p"},
                     {"tunnel ended", "undo external"}});
    const Account first = 1001, second = 1002;
    kill_switch_on();
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto end = rt::oneshot<void>();
        if (std::holds_alternative<SsConfig>(c.config))
            ss->ends.emplace(std::move(end.second));
        else
            next_end.emplace(std::move(end.second));
        ASSERT_TRUE(connect(c.config, first));
        ASSERT_EQ(status().state, ConnectionState::Connected);
        journal->take();

        (void)end.first.send();
        Strings seen;
        (void)eventually([&] {
            for (auto& e : journal->take()) seen.push_back(std::move(e));
            return seen.size() >= c.undone.size();
        });
        EXPECT_EQ(seen, c.undone) << "not undone after the end";
        auto s = status();
        EXPECT_EQ(s.state, ConnectionState::Error);
        EXPECT_EQ(s.error, std::string(CONNECTION_LOST));
        EXPECT_FALSE(s.connected_since_ms);
        EXPECT_TRUE(s.kill_switch);
        EXPECT_TRUE(journal->take().empty());  // the lockdown stays

        // Replaced by the next connect's, never lifted between.
        ASSERT_TRUE(connect(c.config, second));
        auto next = journal->take();
        EXPECT_EQ(std::count(next.begin(), next.end(), "lift"), 0) << c.name;
        disconnect();
        next = journal->take();
        ASSERT_FALSE(next.empty());
        EXPECT_EQ(next.back(), "lift");
    }
}

TEST_F(ConnectTest, FailedBringUpIsTheEnginesErrorAndANewConnectClearsIt) {
    wireguard_fails = err("tun create: no device");
    auto r = connect(wg_config());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "tun create: no device");
    auto s = status();
    EXPECT_EQ(s.state, ConnectionState::Error);
    EXPECT_EQ(s.error, "tun create: no device");

    wireguard_fails.reset();
    during_wireguard = [this] {
        std::thread([this] {
            rt::Runtime other;
            auto mid = other.block_on(engine->status());
            EXPECT_EQ(mid.state, ConnectionState::Connecting);
            EXPECT_FALSE(mid.error);
        }).join();
    };
    ASSERT_TRUE(connect(wg_config()));
    disconnect();
}

// The log tells of the deadline when the WireGuard bring-up stopped for it,
// by the failure's kind: never for another failure of the same text.
TEST_F(ConnectTest, AWireGuardBringUpStoppedByItsDeadlineIsLoggedSo) {
    struct Case {
        const char* name;
        Error failure;
        bool told;
    };
    const Case cases[] = {
        {"late", err(EngineFailure::Late, std::string(CONNECTION_TIMED_OUT)), true},
        {"the same text of another failure", err(std::string(CONNECTION_TIMED_OUT)), false},
        {"cancelled", connection_cancelled(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wireguard_fails = c.failure;
        std::vector<std::string> messages;
        auto r = [&] {
            testing::LogCapture logs;
            auto out = connect(wg_config());
            messages = logs.messages();
            return out;
        }();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.failure);
        const auto told = std::count(messages.begin(), messages.end(),
                                     "WARN  VPN: connect deadline passed while the tunnel came up");
        EXPECT_EQ(told, c.told ? 1 : 0);
    }
}

TEST_F(ConnectTest, AHangingServerLookupEndsAsTimedOutAtTheDeadline) {
    set_timeout(300ms);
    auto r = connect(OpenConnectConfig{"hang.example", "443", "u", "p"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, CONNECTION_TIMED_OUT);
    EXPECT_EQ(resolver->given_up(), 0) << "the connect waited for its lookup, not for its deadline";
    auto s = status();
    EXPECT_EQ(s.state, ConnectionState::Error);
    EXPECT_EQ(s.error, std::string(CONNECTION_TIMED_OUT));
    EXPECT_TRUE(journal->take().empty());  // no bring-up started

    // The engine is free again at once.
    resolver->release();
    set_timeout(HANG_GUARD);
    ASSERT_TRUE(connect(wg_config()));
    disconnect();
}

// An OpenVPN profile of `count` remotes named "<prefix><i>.example".
OpenVpnConfig named_remotes(std::size_t count, const std::string& prefix) {
    std::string profile = "client\n";
    for (std::size_t i = 0; i < count; ++i) profile += "remote " + prefix + std::to_string(i) + ".example\n";
    return OpenVpnConfig{profile, "u", "p"};
}

// Remotes named "hang<tag><i>.example".
OpenVpnConfig hanging_remotes(std::size_t count, const std::string& tag) { return named_remotes(count, "hang" + tag); }

TEST_F(ConnectTest, UnderALockdownEachAccountsNamesArePacedAndANoSuchNameIsHeldForItsAccount) {
    const Account a = 1001, b = 1002;
    const auto burst = ACCOUNT_LOOKUP_RATE.burst;
    // Without a lockdown nothing is paced: every name is asked.
    auto r = connect(named_remotes(MAX_REMOTES, "open"), a);
    EXPECT_EQ(r.error().message, "could not resolve open0.example: no such name");
    EXPECT_EQ(resolver->asked_hosts().size(), MAX_REMOTES);

    ks->kept = true;
    engine->adopt_kept_lockdown();
    journal->take();
    // Names that do not exist: the account's burst is asked, the rest
    // refused at once; its next connect finds no token at all.
    const std::string failed = "could not resolve flood0.example: no such name";
    r = connect(named_remotes(MAX_REMOTES, "flood"), a);
    EXPECT_EQ(r.error().message, failed);
    EXPECT_EQ(under_lockdown->take().size(), burst);
    r = connect(named_remotes(MAX_REMOTES, "again"), a);
    EXPECT_EQ(r.error().message, LOOKUPS_PACED);
    EXPECT_EQ(status().error, std::string(LOOKUPS_PACED));
    EXPECT_EQ(under_lockdown->take(), Strings{});

    // The name server's answer, in any case, is given again to the account
    // that asked, saying so, until its hold ends; another account asks.
    pace_now += 3s;
    r = connect(OpenVpnConfig{"client\nremote FLOOD0.example\n", "u", "p"}, a);
    EXPECT_EQ(r.error().message, "could not resolve FLOOD0.example: no such name (asked 3 s ago)");
    EXPECT_EQ(under_lockdown->take(), Strings{});
    r = connect(OpenVpnConfig{"client\nremote FLOOD0.example\n", "u", "p"}, b);
    EXPECT_EQ(r.error().message, "could not resolve FLOOD0.example: no such name");
    EXPECT_EQ(under_lockdown->take(), Strings{"FLOOD0.example:1194"});
    pace_now += ANSWER_HOLD - 3s;
    r = connect(named_remotes(1, "flood"), a);
    EXPECT_EQ(r.error().message, failed);
    EXPECT_EQ(under_lockdown->take(), Strings{"flood0.example:1194"});

    // A flooding account refuses no other its own names.
    pace_now += 2s;
    EXPECT_FALSE(connect(named_remotes(MAX_REMOTES, "later"), a));
    EXPECT_EQ(under_lockdown->take().size(), burst);
    EXPECT_FALSE(connect(named_remotes(MAX_REMOTES, "later"), a));
    ASSERT_TRUE(connect(OpenConnectConfig{"oc.example", "443", "u", "p"}, b));
    EXPECT_EQ(under_lockdown->take(), Strings{"oc.example:443"});
    disconnect();
}

TEST_F(ConnectTest, StuckLookupsHoldUpNoLaterConnect) {
    // A profile's remotes are looked up at once: all of them are asked
    // before the connect gives up at its deadline.
    set_timeout(STEP_DEADLINE);
    auto r = connect(hanging_remotes(MAX_REMOTES, "a"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, CONNECTION_TIMED_OUT);
    EXPECT_TRUE(eventually([&] { return resolver->asked_hosts().size() == MAX_REMOTES; }))
        << resolver->asked_hosts().size();

    // More gateways than the runtime has blocking threads, each stuck in
    // its lookup, of other accounts; none of them holds up a connect to a
    // literal address.
    set_timeout(100ms);
    for (std::size_t i = 0; i < rt::DEFAULT_BLOCKING_THREADS; ++i) {
        r = connect(OpenConnectConfig{"hang" + std::to_string(i) + ".example", "443", "u", "p"},
                    static_cast<std::uint32_t>(2000 + i));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, CONNECTION_TIMED_OUT);
    }
    set_timeout(HANG_GUARD);
    kill_switch_on();
    ASSERT_TRUE(connect(OpenVpnConfig{"client\nremote 192.0.2.5 443\n", "u", "p"}));
    ASSERT_FALSE(ks->targets.empty());
    EXPECT_EQ(texts(ks->targets.back().server_ips), Strings{"192.0.2.5"});
    disconnect();
}

TEST_F(ConnectTest, ServerNamesWithoutAnAddressFailTheConnectBeforeTheKillSwitch) {
    struct Case {
        const char* name;
        VpnConfig config;
        std::string error;
    };
    std::vector<Case> cases;
    cases.push_back({"openconnect unknown host", OpenConnectConfig{"nowhere.example", "8443", "u", "p"},
                     "could not resolve nowhere.example: no such name"});
    cases.push_back({"openvpn every remote unknown",
                     OpenVpnConfig{"remote first.example\nremote second.example 1195\nremote first.example\n", "u", "p"},
                     "could not resolve first.example: no such name"});
    cases.push_back({"shadowsocks unknown host", SsConfig{"nowhere.example", 8388, "aes-256-gcm", "pw", {}},
                     "could not resolve nowhere.example: no such name"});
    // Not a host name: the text does not repeat it.
    cases.push_back({"shadowsocks odd name", SsConfig{"bad\x1b[2Jname", 8388, "aes-256-gcm", "pw", {}},
                     "could not resolve the server's name: no such name"});

    kill_switch_on();
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = connect(std::move(c.config));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.error);
        auto s = status();
        EXPECT_EQ(s.state, ConnectionState::Error);
        EXPECT_EQ(s.error, c.error);
        // Neither the lockdown nor any part of a tunnel was tried.
        EXPECT_TRUE(ks->targets.empty());
        EXPECT_EQ(journal->take(), Strings{});
    }
}

TEST_F(ConnectTest, LookupsMadeWhileALockdownOfOursIsInForceAskItsResolver) {
    SplitPolicy policy;
    policy.nets = {{"site.example", SplitAction::Bypass}};
    ASSERT_TRUE(rt.block_on(engine->set_split_policy(policy)));
    const SsConfig config{"ss.example", 8388, "aes-256-gcm", "pw", {}};

    // Without the kill switch no lockdown is ever in force.
    ASSERT_TRUE(connect(config));
    disconnect();
    EXPECT_EQ(under_lockdown->take(), Strings{});
    EXPECT_EQ(resolver->asked_hosts(), (Strings{"ss.example:8388", "site.example:0"}));

    // The server's lookup comes before the connect's lockdown; the domain
    // rules' come after it. The Shadowsocks start asks nothing: it uses the
    // address the connect found.
    kill_switch_on();
    ASSERT_TRUE(connect(config));
    disconnect();
    EXPECT_EQ(under_lockdown->take(), Strings{"site.example:0"});

    // A lockdown kept in force (here a crashed run's; a lost tunnel's the
    // same): every lookup of the next connect.
    ks->kept = true;
    engine->adopt_kept_lockdown();
    ASSERT_TRUE(connect(config));
    EXPECT_EQ(under_lockdown->take(), (Strings{"ss.example:8388", "site.example:0"}));
    disconnect();
}

TEST_F(ConnectTest, AServerNotFoundUnderAKeptLockdownBlamesTheKillSwitchOnlyWhenNoNameServerAnswered) {
    resolver->failing = {{"unheard.example:443", LookupFailure::NoAnswer},
                         {"nosuch.example:443", LookupFailure::NoSuchName}};
    ks->kept = true;
    engine->adopt_kept_lockdown();
    journal->take();
    struct Case {
        const char* host;
        const char* said;
    };
    // The lockdown stays throughout: the user asked for it.
    for (const Case& c : {Case{"unheard.example", "could not resolve unheard.example: the kill switch blocks name lookups"},
                          Case{"nosuch.example", "could not resolve nosuch.example: no such name"}}) {
        auto r = connect(OpenConnectConfig{c.host, "443", "u", "p"});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.said);
        EXPECT_EQ(status().error, c.said);
        EXPECT_EQ(under_lockdown->take(), Strings{std::string(c.host) + ":443"});
        EXPECT_EQ(journal->take(), Strings{});
        EXPECT_TRUE(status().kill_switch);
    }

    // Lifted, no lockdown is to blame.
    ASSERT_TRUE(rt.block_on(engine->set_kill_switch(false)));
    EXPECT_EQ(journal->take(), Strings{"lift"});
    auto r = connect(OpenConnectConfig{"unheard.example", "443", "u", "p"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "could not resolve unheard.example: no name server answered");
    EXPECT_EQ(under_lockdown->take(), Strings{});
}

// A disconnect during the server lookups ends them as cancelled: that is no
// server without an address to tell about.
TEST_F(ConnectTest, ALookupEndedByADisconnectIsNoUnresolvedServer) {
    rt.start();
    testing::LogCapture logs;
    auto task = rt::spawn(rt.executor(), engine->connect(OpenConnectConfig{"hang.example", "443", "u", "p"}));
    ASSERT_TRUE(eventually([&] { return resolver->asked_hosts().size() == 1; }));
    EXPECT_TRUE(rt.block_on(engine->disconnect()));
    auto r = task.wait_for(HANG_GUARD);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, CONNECTION_SUPERSEDED);
    const auto messages = logs.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "WARN  VPN: " + std::string(CONNECTION_CANCELLED)), 0);
}

TEST_F(ConnectTest, AGivenUpConnectsLookupsLeaveItsAccountsCountAtOnce) {
    const Account a = 1001;
    kill_switch_on();
    SplitPolicy policy;
    policy.nets = {{"site.example", SplitAction::Bypass}};
    ASSERT_TRUE(rt.block_on(engine->set_split_policy(policy)));
    rt.start();
    // A whole share of names never answered, given up at the deadline and at
    // a disconnect: the lookups have ended by the time the connect has, and
    // the account's next connects look their server and domain rule up.
    for (const bool at_disconnect : {false, true}) {
        SCOPED_TRACE(at_disconnect ? "given up at a disconnect" : "given up at the deadline");
        set_timeout(at_disconnect ? ConnectTimeout(HANG_GUARD) : ConnectTimeout(100ms));
        const auto asked_before = resolver->asked_hosts().size();
        auto task = rt::spawn(rt.executor(), engine->connect(hanging_remotes(MAX_LOOKUPS_PER_ACCOUNT, "a"), a));
        if (at_disconnect) {
            ASSERT_TRUE(eventually(
                [&] { return resolver->asked_hosts().size() == asked_before + MAX_LOOKUPS_PER_ACCOUNT; }));
            EXPECT_TRUE(rt.block_on(engine->disconnect()));
        }
        auto r = task.wait_for(HANG_GUARD);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, at_disconnect ? CONNECTION_SUPERSEDED : CONNECTION_TIMED_OUT);
        EXPECT_EQ(lookup_limit().in_flight(account_key(a)), 0u);

        set_timeout(HANG_GUARD);
        ks->targets.clear();
        ASSERT_TRUE(connect(OpenConnectConfig{"oc.example", "443", "u", "p"}, a));
        EXPECT_EQ(texts(ks->targets.back().server_ips), Strings{"203.0.113.3"});
        disconnect();
        plans.clear();
        ASSERT_TRUE(connect(wg_config(), a));
        ASSERT_EQ(plans.size(), 1u);
        EXPECT_EQ(plans[0].bypass_v4, testing::prefixes({"192.0.2.80/32"}));
        disconnect();
    }
}

TEST_F(ConnectTest, DestroyingTheRuntimeDoesNotWaitForStuckLookups) {
    // As the daemon ends: a disconnect halts the bring-up stuck in its
    // lookups, then the runtime goes.
    auto own = std::make_unique<rt::Runtime>(2);
    own->start();
    auto task = rt::spawn(own->executor(), engine->connect(hanging_remotes(4, "")));
    ASSERT_TRUE(eventually([&] { return resolver->asked_hosts().size() == 4; }));
    EXPECT_TRUE(own->block_on(engine->disconnect()));
    auto ended = task.wait_for(HANG_GUARD);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message, CONNECTION_SUPERSEDED);

    // Its end comes while the lookups still hang unreleased.
    own.reset();
    EXPECT_EQ(resolver->given_up(), 0) << "the runtime's end waited for the lookups";
    resolver->release();
    // Their late answers reach nothing.
    EXPECT_TRUE(eventually([] { return lookup_limit().in_flight() == 0; }));
}

TEST_F(ConnectTest, AHangingDomainRuleLookupEndsAsTimedOut) {
    SplitPolicy policy;
    policy.nets = {{"hang.example", SplitAction::Bypass}};
    ASSERT_TRUE(rt.block_on(engine->set_split_policy(policy)));
    set_timeout(STEP_DEADLINE);
    auto r = connect(wg_config());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, CONNECTION_TIMED_OUT);
    EXPECT_EQ(journal->take(), Strings{"lookup hang.example"});
    EXPECT_EQ(status().state, ConnectionState::Error);
}

TEST_F(ConnectTest, DomainRulesBecomeAddressRulesOfThePlan) {
    SplitPolicy policy;
    policy.default_action = SplitAction::Tunnel;
    policy.nets = {{"https://site.example/x", SplitAction::Bypass}, {"gone.example", SplitAction::Bypass}};
    ASSERT_TRUE(rt.block_on(engine->set_split_policy(policy)));
    ASSERT_TRUE(connect(wg_config()));
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0].bypass_v4, testing::prefixes({"192.0.2.80/32"}));
    EXPECT_TRUE(plans[0].tunnel_by_default);
    disconnect();
}

TEST_F(ConnectTest, BringUpThatFinishesAfterTheDeadlineIsUndoneAndTimedOut) {
    set_timeout(STEP_DEADLINE);
    // The bring-up returns only once its deadline has passed.
    during_wireguard = [this] { std::this_thread::sleep_until(wireguard_deadline + 1ms); };
    kill_switch_on();
    auto r = connect(wg_config());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, CONNECTION_TIMED_OUT);
    // The lockdown this connect engaged goes with it.
    EXPECT_EQ(journal->take(), (Strings{"engage", "wireguard up", "tunnel stopped", "undo wireguard", "lift"}));
    EXPECT_EQ(status().state, ConnectionState::Error);
}

TEST_F(ConnectTest, ShadowsocksComesUpWithRoutesThenDnsAndDnsGoesBackFirst) {
    kill_switch_on();
    testing::LogCapture logs;
    ASSERT_TRUE(connect(SsConfig{"ss.example", 8388, "chacha20-ietf-poly1305", "secret", {ip("10.255.0.1")}}));
    auto messages = logs.messages();
    EXPECT_EQ(journal->take(),
              (Strings{"engage", "routes qirvss 203.0.113.9 10.255.0.2", "dns 10.255.0.1", "engage"}));
    ASSERT_EQ(ks->targets.size(), 2u);
    EXPECT_EQ(ks->targets[1].tunnel_address, ip("10.255.0.2"));
    EXPECT_EQ(ks->targets[1].tunnel_interface, "qirvss");
    EXPECT_EQ(ss->document.find("10.255.0.1\""), std::string::npos);  // no DNS for the service
    for (const char* line : {"INFO  VPN(ss): [1/6] preparing config", "INFO  VPN(ss): resolved ss.example -> 203.0.113.9",
                             "INFO  VPN(ss): [2/6] spawning run_local task",
                             "INFO  VPN(ss): [3/6] waiting 50ms for TUN 'qirvss' to come up",
                             "INFO  VPN(ss): [4/6] TUN service still running, installing routing",
                             "INFO  VPN(ss): [5/6] routing installed (iface=qirvss server_ip=203.0.113.9)",
                             "INFO  VPN(ss): [6/6] DNS installed ([10.255.0.1]); done",
                             "INFO  VPN(ss): startup complete — connected"})
        EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end()) << line;
    for (const auto& m : messages) EXPECT_EQ(m.find("secret"), std::string::npos) << m;

    EXPECT_EQ(status().state, ConnectionState::Connected);
    disconnect();
    // No stop signal: the service is cancelled, then DNS and routes go back.
    EXPECT_EQ(journal->take(), (Strings{"undo dns", "undo routes", "lift"}));
}

TEST_F(ConnectTest, ShadowsocksServiceThatNeverSaysReadyGetsItsRoutesAfterTheWait) {
    ss->behaviour = SsBehaviour::RunNeverReady;
    ASSERT_TRUE(connect(SsConfig{"192.0.2.10", 8388, "aes-128-gcm", "pw", {}}));
    EXPECT_EQ(journal->take(), (Strings{"routes qirvss 192.0.2.10 10.255.0.2"}));
    EXPECT_EQ(status().state, ConnectionState::Connected);
}

// openvpn's restart hands a new network over after the up: its swap for
// the one in place is a change on the engine's turn.
class SwapTest : public ConnectTest {
protected:
    SwapTest() { arm_restart(); }
    ~SwapTest() override { end_swap(); }

    // The next external tunnel may restart, and its swap stops half-way.
    void arm_restart() {
        auto [tx, rx] = rt::oneshot<HandedNetwork>();
        restart_with = std::move(tx);
        restart.emplace(std::move(rx));
        end_swap();
        swap_ends = std::promise<void>();
        swap_may_end = swap_ends.get_future().share();
        swap_ended = false;
    }

    // openvpn's restart with a new network.
    void restart_tunnel() { ASSERT_TRUE(restart_with.send(network_into("198.51.100.2/32"))); }
    void end_swap() {
        if (!swap_ended) swap_ends.set_value();
        swap_ended = true;
    }
    bool journalled(const std::string& e) {
        return eventually([&] { return journal->has(e); });
    }

    rt::OneshotSender<HandedNetwork> restart_with{nullptr};
    bool swap_ended = true;
    const VpnConfig config = OpenVpnConfig{"client\nremote 192.0.2.5 443\n", "u", "p"};
};

// The kill switch turned on or off while a swap runs: the lockdown comes or
// goes after the swap's steps, never between them.
TEST_F(SwapTest, AKillSwitchTurnedDuringASwapComesAfterItsSteps) {
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "turned on" : "turned off");
        if (!on) {
            arm_restart();
            kill_switch_on();
        }
        ASSERT_TRUE(connect(config));
        journal->take();
        restart_tunnel();
        ASSERT_TRUE(journalled("-fallback 198.51.100.1/32")) << "the swap never took the old set off";
        auto turned = rt::spawn(rt.executor(), engine->set_kill_switch(on));
        // The wish is taken at once; the lockdown waits for the swap.
        ASSERT_TRUE(eventually([&] { return status().kill_switch == on; }));
        end_swap();
        EXPECT_TRUE(turned.wait_for(HANG_GUARD));
        EXPECT_EQ(journal->take(), (Strings{"posted", "+hold 198.51.100.1/32", "+hold 198.51.100.2/32", "-198.51.100.1/32",
                                            "-fallback 198.51.100.1/32", "+fallback 198.51.100.2/32",
                                            "+198.51.100.2/32", "-hold 198.51.100.1/32", "-hold 198.51.100.2/32",
                                            on ? "engage" : "lift"}));
        disconnect();
        journal->take();
    }
}

// A disconnect during a swap lets it end, then stops the tunnel and undoes
// the new set.
TEST_F(SwapTest, ADisconnectDuringASwapUndoesTheNewSetOnceTheSwapHasEnded) {
    ASSERT_TRUE(connect(config));
    journal->take();
    restart_tunnel();
    ASSERT_TRUE(journalled("-fallback 198.51.100.1/32")) << "the swap never took the old set off";
    auto down = rt::spawn(rt.executor(), engine->disconnect());
    ASSERT_TRUE(eventually([&] { return status().state == ConnectionState::Disconnecting; }));
    end_swap();
    ASSERT_TRUE(down.wait_for(HANG_GUARD));
    EXPECT_EQ(journal->take(), (Strings{"posted", "+hold 198.51.100.1/32", "+hold 198.51.100.2/32",
                                        "-198.51.100.1/32", "-fallback 198.51.100.1/32", "+fallback 198.51.100.2/32",
                                        "+198.51.100.2/32", "-hold 198.51.100.1/32", "-hold 198.51.100.2/32",
                                        "tunnel stopped", "-198.51.100.2/32", "-fallback 198.51.100.2/32"}));
    EXPECT_EQ(status().state, ConnectionState::Disconnected);
}

// A swap posted while its own bring-up still runs waits for its end (the
// lockdown widened to the tunnel first); a disconnect meanwhile drops it
// unrun and is not held up by it.
TEST_F(SwapTest, ASwapPostedDuringTheBringUpRunsAfterItOrNeverOnceDisconnected) {
    for (const bool disconnected : {false, true}) {
        SCOPED_TRACE(disconnected ? "disconnected" : "left connected");
        arm_restart();
        end_swap();
        kill_switch_on();
        restart_tunnel();
        auto gate = rt::oneshot<void>();
        external_gate.emplace(std::move(gate.second));
        rt.start();
        auto connecting = rt::spawn(rt.executor(), engine->connect(config));
        ASSERT_TRUE(journalled("posted"));
        std::optional<TunnelTask> down;
        if (disconnected) {
            down.emplace(rt::spawn(rt.executor(), engine->disconnect()));
            ASSERT_TRUE(eventually([&] { return status().state == ConnectionState::Disconnecting; }));
        }
        ASSERT_TRUE(gate.first.send());
        auto connected = connecting.wait_for(HANG_GUARD);
        if (!disconnected) {
            ASSERT_TRUE(connected);
            // Once the swap has begun a disconnect lets it end first.
            ASSERT_TRUE(journalled("-198.51.100.1/32")) << "the swap never began";
            disconnect();
            EXPECT_EQ(journal->take(),
                      (Strings{"engage", "external up", "+fallback 198.51.100.1/32", "+198.51.100.1/32", "posted",
                               "engage", "+hold 198.51.100.1/32", "+hold 198.51.100.2/32", "-198.51.100.1/32",
                               "-fallback 198.51.100.1/32", "+fallback 198.51.100.2/32", "+198.51.100.2/32",
                               "-hold 198.51.100.1/32", "-hold 198.51.100.2/32", "tunnel stopped",
                               "-198.51.100.2/32", "-fallback 198.51.100.2/32", "lift"}));
            continue;
        }
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error().message, CONNECTION_SUPERSEDED);
        ASSERT_TRUE(down->wait_for(HANG_GUARD));
        const auto seen = journal->take();
        EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const std::string& e) { return e.starts_with("+hold"); }),
                  0)
            << "the swap ran after the disconnect";
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "-198.51.100.1/32"), 1);
        EXPECT_EQ(status().state, ConnectionState::Disconnected);
    }
}

// The wait is as long as the connect's deadline here: a connect that returns
// soon did not sleep it.
class ShadowsocksReadiness : public ConnectTest {
protected:
    ShadowsocksReadiness() : ConnectTest(1h) {}
};

TEST_F(ShadowsocksReadiness, ConnectAnswersOnceTheServiceCarriesPackets) {
    testing::LogCapture logs;
    ASSERT_TRUE(connect(SsConfig{"192.0.2.10", 8388, "aes-256-gcm", "pw", {ip("10.255.0.1")}}));
    EXPECT_EQ(journal->take(), (Strings{"routes qirvss 192.0.2.10 10.255.0.2", "dns 10.255.0.1"}));
    const auto messages = logs.messages();
    EXPECT_NE(std::find_if(messages.begin(), messages.end(),
                           [](const std::string& m) { return m.starts_with("INFO  VPN(ss): [3/6] waiting "); }),
              messages.end());
    for (const char* line : {"INFO  VPN(ss): [4/6] TUN service still running, installing routing",
                             "INFO  VPN(ss): startup complete — connected"})
        EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end()) << line;
    EXPECT_EQ(status().state, ConnectionState::Connected);
    disconnect();
    EXPECT_EQ(journal->take(), (Strings{"undo dns", "undo routes"}));
}

TEST_F(ShadowsocksReadiness, ServiceThatEndsBeforeItIsReadyFailsAtOnce) {
    struct Case {
        SsBehaviour behaviour;
        std::string text;
    };
    const std::vector<Case> cases = {
        {SsBehaviour::FailAtOnce, "shadowsocks service failed: bind: address in use"},
        {SsBehaviour::EndAtOnce, "shadowsocks service exited immediately with no error"},
        {SsBehaviour::Throw, "shadowsocks service panicked: stack smashed"},
        {SsBehaviour::ThrowNoText, "shadowsocks service panicked: unknown panic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ss->behaviour = c.behaviour;
        std::vector<std::string> messages;
        auto r = [&] {
            testing::LogCapture logs;
            auto out = connect(SsConfig{"192.0.2.10", 8388, "aes-128-gcm", "pw", {ip("10.255.0.1")}});
            messages = logs.messages();
            return out;
        }();
        // A literal needs no lookup and shows on both sides; only a service
        // that ends without an error ends cleanly.
        const auto has = [&](const std::string& line) {
            return std::find(messages.begin(), messages.end(), line) != messages.end();
        };
        EXPECT_TRUE(has("INFO  VPN(ss): resolved 192.0.2.10 -> 192.0.2.10"));
        EXPECT_EQ(has("INFO  VPN(ss): run_local ended cleanly"), c.behaviour == SsBehaviour::EndAtOnce);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.text);
        EXPECT_EQ(status().error, c.text);
        EXPECT_TRUE(journal->take().empty());  // no routes, no DNS
    }
}

TEST_F(ConnectTest, ShadowsocksWithNoTimeLeftNeverWaits) {
    set_timeout(0s);
    auto r = connect(SsConfig{"192.0.2.10", 8388, "aes-128-gcm", "pw", {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), err(EngineFailure::Late, std::string(SS_TIMED_OUT)));
    EXPECT_EQ(status().error, "connection timed out before the shadowsocks TUN came up");
    EXPECT_TRUE(journal->take().empty());
}

TEST(ConnectDefaults, KindsWithoutABringUpAnswerClearly) {
    auto resolver = std::make_shared<TableResolver>();
    // The name is found, whatever the port (as the system's resolver does).
    resolver->table = {{"vpn.example:443", {"203.0.113.3"}}, {"vpn.example:0", {"203.0.113.3"}}};
    EngineOptions o;
    o.resolver = resolver;
    o.kill_switch = std::make_shared<RecordingKillSwitch>(std::make_shared<Journal>());
    // No adapter may appear on the machine running the tests.
    o.shadowsocks = unavailable_ss_service();
    auto engine = std::make_shared<InProcessBackend>(std::move(o));
    rt::Runtime rt;

    // The default OpenConnect arm checks the gateway before it starts anything.
    auto r = rt.block_on(engine->connect(OpenConnectConfig{"vpn.example", "0", "u", "p"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid OpenConnect port '0'");
    EXPECT_EQ(rt.block_on(engine->status()).state, ConnectionState::Error);

    r = rt.block_on(engine->connect(SsConfig{"192.0.2.10", 8388, "aes-128-gcm", "pw", {}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "shadowsocks config: " + std::string(SS_SERVICE_NOT_AVAILABLE));
    EXPECT_EQ(rt.block_on(engine->status()).state, ConnectionState::Error);
}

TEST(OpenVpnRemotes, OnlyRemoteLinesNameServers) {
    auto remotes = openvpn_remotes("remote a.example 1195 udp\r\nremote b.example\n\t remote   192.0.2.5   443\n"
                                   "remote-random\n# remote c.example\n<connection>\nremote d.example 70\n"
                                   "</connection>\n");
    EXPECT_EQ(remotes, (std::vector<Remote>{{"a.example", 1195}, {"b.example", 1194}, {"192.0.2.5", 443},
                                            {"d.example", 70}}));
    // A profile that would be refused names no server.
    EXPECT_TRUE(openvpn_remotes("remote a.example\nremote d.example 70000\n").empty());
    EXPECT_TRUE(openvpn_remotes("remote a.example\nRemote e 1\n").empty());
    EXPECT_EQ(openconnect_port("+8443"), 8443);
    EXPECT_EQ(openconnect_port(""), 443);
    EXPECT_EQ(openconnect_port("65536"), 443);
}

TEST(ShadowsocksConfig, DocumentHoldsOneServerAndOneTunLocal) {
    SsConfig c{"ss.example", 8388, "aes-256-gcm", "p\"w", {ip("1.1.1.1")}};
    EXPECT_EQ(ss_config_document(c),
              "{\"servers\":[{\"server\":\"ss.example\",\"server_port\":8388,\"method\":\"aes-256-gcm\","
              "\"password\":\"p\\\"w\",\"mode\":\"tcp_and_udp\"}],\"locals\":[{\"protocol\":\"tun\","
              "\"mode\":\"tcp_and_udp\",\"tun_interface_name\":\"qirvss\",\"tun_interface_address\":"
              "\"10.255.0.2/24\",\"tun_interface_destination\":\"10.255.0.1/24\"}]}");
}

TEST(ShadowsocksConfig, ServerAddressFromLiteralOrFirstFound) {
    const std::vector<text::IpAddress> found = {ip("2001:db8::9"), ip("203.0.113.9")};
    const std::vector<text::IpAddress> none;
    FakeSsService service;

    auto p = build_ss_config(SsConfig{"ss.example", 8388, "m", "pw", {}}, service, found);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->server_ip, ip("2001:db8::9"));
    EXPECT_EQ(p->tun_ip, SS_TUN_ADDR);
    EXPECT_EQ(p->iface, "qirvss");
    EXPECT_TRUE(p->dns.empty());
    EXPECT_NE(service.document.find("\"server\":\"ss.example\""), std::string::npos);
    // The service gets the resolved address beside the document, which keeps the name.
    EXPECT_EQ(service.loaded_ip, ip("2001:db8::9"));

    // A literal is the address, whatever was found.
    p = build_ss_config(SsConfig{"192.0.2.10", 8388, "m", "pw", {ip("10.0.0.53")}}, service, none);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->server_ip, ip("192.0.2.10"));
    EXPECT_EQ(texts(p->dns), Strings{"10.0.0.53"});

    service.document.clear();
    p = build_ss_config(SsConfig{"none.example", 8388, "m", "pw", {}}, service, none);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message, "no address for none.example");
    EXPECT_TRUE(service.document.empty());  // nothing loaded
}

}  // namespace
}  // namespace qirv::vpn::in_process
