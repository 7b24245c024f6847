#pragma once
// The handed network's real steps (set_up_handed_network,
// replace_handed_network) over a fake runner, and what they did to the
// tunnel's routes, in short and in order: what the tests of a tunnel's
// network, its program's restarts and the engine's turn compare.

#include "vpn/in_process/fake_runner.h"
#include "vpn/in_process/system/handed_network.h"
#include "vpn/in_process/tunnel_network_steps.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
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
    SystemSteps steps{std::move(runner),
                      [](std::string_view name) -> Result<std::filesystem::path> {
                          return std::filesystem::path("/usr/sbin") / name;
                      },
                      [](std::chrono::milliseconds) {}};
    return {std::move(steps), nullptr, nullptr};
}

// A tunnel's network steps as the engine makes them, the real set-up and
// replacement over a fake runner, but on a turn of the test's own.
class RoutedNetworkSteps final : public TunnelNetworkSteps {
public:
    // How a replacement gets its turn: `change` runs there, and the answer
    // is true; or false, and it never runs.
    using Turn = std::function<asio::awaitable<bool>(std::function<void()> change)>;

    static asio::awaitable<bool> at_once(std::function<void()> change) {
        change();
        co_return true;
    }

    explicit RoutedNetworkSteps(Turn turn = at_once) : turn_(std::move(turn)) {}

    HandedOutcome set_up(const HandedNetwork& network, const HaltCheck& halted) override {
        note(network);
        return set_up_handed_network(network, system_, halted);
    }

    asio::awaitable<bool> replace(std::shared_ptr<NetworkInPlace> in_place, HandedNetwork network) override {
        std::function<void()> change = [this, in_place, network = std::move(network)] {
            note(network);
            in_place->replace_with(network, system_);
        };
        co_return co_await turn_(std::move(change));
    }

    // What the set-ups, replacements and undos did since the last call.
    std::vector<std::string> done() { return route_events(runner->take()); }
    // The networks set up, in order.
    std::vector<HandedNetwork> networks() {
        std::lock_guard lock(mu_);
        return networks_;
    }
    // The routes into `prefix` are refused: a set-up with no other route
    // into the tunnel fails after its changes.
    void refuse(const std::string& prefix) {
        runner->answer_input("route add " + prefix + " dev", output("", 2, "Command failed -:1\n"));
    }

    const std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();

private:
    void note(const HandedNetwork& network) {
        std::lock_guard lock(mu_);
        networks_.push_back(network);
    }

    const Turn turn_;
    const HandedNetworkSystem system_ = handed_network_over(runner);
    std::mutex mu_;
    std::vector<HandedNetwork> networks_;
};

}  // namespace qirv::vpn::in_process::testing
