#pragma once
// The handed network's real steps (set_up_handed_network,
// replace_handed_network) over a fake runner, the engine's own steps over
// them, and what they did to the tunnel's routes, in short and in order:
// what the tests of a tunnel's network, its program's restarts and the
// engine's turn compare.

#include "hang_guard.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "vpn/in_process/engine/engine.h"
#include "vpn/in_process/fake_runner.h"
#include "vpn/in_process/system/handed_network.h"
#include "vpn/in_process/tunnel_network_steps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace qirv::vpn::in_process::testing {

// One line of an `ip -batch` input in short: "+P" and "-P" for a route to P
// straight onto a device (the tunnel's, here), "+fallback P" and
// "-fallback P" for the unreachable route kept under it, "+hold P" and
// "-hold P" for the one that holds P while a network replaces another; any
// other line as it is.
inline std::string route_event(std::string_view line) {
    std::istringstream in{std::string(line)};
    std::vector<std::string> w;
    for (std::string word; in >> word;) w.push_back(word);
    if (w.size() < 2 || w[0] != "route" || (w[1] != "add" && w[1] != "del")) return std::string(line);
    const std::string sign = w[1] == "add" ? "+" : "-";
    if (w.size() == 8 && w[2] == "unreachable" && w[4] == "metric") {
        if (w[5] == TUNNEL_HOLD_METRIC) return sign + "hold " + w[3];
        if (w[5] == TUNNEL_FALLBACK_METRIC) return sign + "fallback " + w[3];
    }
    if (w.size() == 7 && w[3] == "dev") return sign + w[2];
    return std::string(line);
}

// The events of a fake runner's trace: the lines its batches read.
inline std::vector<std::string> route_events(const std::vector<std::string>& trace) {
    std::vector<std::string> out;
    for (const auto& line : trace)
        if (line.starts_with("< ")) out.push_back(route_event(std::string_view(line).substr(2)));
    return out;
}

// The handed network's system over `runner`: programs in /usr/sbin, no DNS
// and no address of the machine's.
inline HandedNetworkSystem handed_network_over(std::shared_ptr<platform::ProcessRunner> runner) {
    SystemAccess access{std::move(runner),
                      [](std::string_view name) -> Result<std::filesystem::path> {
                          return std::filesystem::path("/usr/sbin") / name;
                      },
                      [](std::chrono::milliseconds) {}};
    return {std::move(access), nullptr, nullptr};
}

// The engine's own steps of a handed network (InProcessBackend's) over a
// fake runner: those it hands the bring-up of an openvpn connect whose
// tunnel runs until stopped. Through them a replacement waits for the
// engine's turn while that bring-up is held, runs once it is connected, and
// never runs once the tunnel is no longer the engine's.
class EngineSteps {
public:
    // Connected, or `held` in its bring-up until connected().
    explicit EngineSteps(rt::Runtime& rt, bool held = false) : rt_(rt) {
        if (held) {
            auto [go, hold] = rt::oneshot<void>();
            go_.emplace(std::move(go));
            hold_.emplace(std::move(hold));
        }
        EngineOptions o;
        o.stop_wait = qirv::testing::HANG_GUARD;
        o.cancel_wait = qirv::testing::HANG_GUARD;
        o.handed_network = handed_network_over(runner);
        o.external = [this](VpnConfig, BringUpContext ctx) -> asio::awaitable<Result<EngineHandle>> {
            handed_out_.set_value(ctx.network_steps);
            if (hold_) {
                auto hold = std::move(*hold_);
                hold_.reset();
                (void)co_await hold.recv();
            }
            auto [stop, stopped] = rt::oneshot<void>();
            EngineHandle h;
            h.stop.emplace(std::move(stop));
            h.task = rt::spawn(ctx.executor, until_stopped(std::move(stopped)));
            co_return h;
        };
        engine_ = std::make_shared<InProcessBackend>(std::move(o));
        rt_.start();
        VpnConfig config = OpenVpnConfig{"client\nremote 192.0.2.5 443\n", "u", "p"};
        connecting_.emplace(rt::spawn(rt_.executor(), engine_->connect(std::move(config))));
        auto handed_out = handed_out_.get_future();
        if (handed_out.wait_for(qirv::testing::HANG_GUARD) == std::future_status::ready) steps_ = handed_out.get();
        if (!held) connected();
    }
    ~EngineSteps() {
        connected();
        (void)rt_.block_on(engine_->disconnect());
    }
    EngineSteps(const EngineSteps&) = delete;
    EngineSteps& operator=(const EngineSteps&) = delete;

    // The connect's steps; null when its bring-up never began.
    const std::shared_ptr<TunnelNetworkSteps>& steps() const { return steps_; }
    // The held bring-up ends, and the tunnel is the engine's, connected.
    void connected() {
        if (go_) (void)go_->send();
        go_.reset();
        if (!connecting_) return;
        auto connect = connecting_->wait_for(qirv::testing::HANG_GUARD);
        EXPECT_TRUE(connect) << "the engine did not connect: " << connect.error().message;
        connecting_.reset();
    }
    void disconnect() { (void)rt_.block_on(engine_->disconnect()); }

    // What the set-ups, replacements and undos did since the last call, in
    // short (route_events), or as the lines their batches read.
    std::vector<std::string> done() { return route_events(runner->take()); }
    std::vector<std::string> batches() {
        std::vector<std::string> out;
        for (const auto& line : runner->take())
            if (line.starts_with("< ")) out.push_back(line.substr(2));
        return out;
    }
    // The routes into `prefix` are refused: a set-up with no other route
    // into the tunnel fails after its changes.
    void refuse(const std::string& prefix) {
        runner->answer_input("route add " + prefix + " dev", output("", 2, "Command failed -:1\n"));
    }

    const std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();

private:
    static asio::awaitable<Result<void>> until_stopped(StopReceiver stop) {
        (void)co_await stop.recv();
        co_return ok();
    }

    rt::Runtime& rt_;
    std::shared_ptr<InProcessBackend> engine_;
    std::optional<rt::OneshotSender<void>> go_;
    std::optional<rt::OneshotReceiver<void>> hold_;
    std::promise<std::shared_ptr<TunnelNetworkSteps>> handed_out_;
    std::shared_ptr<TunnelNetworkSteps> steps_;
    std::optional<TunnelTask> connecting_;
};

}  // namespace qirv::vpn::in_process::testing
