#pragma once
// Handed-network steps that change nothing and write down what they do, in
// order: "set up <routes>", "undo <routes>", and around a replacement
// "hold <held destinations>" and "hold off".

#include "vpn/in_process/system/handed_network.h"
#include "vpn/in_process/system/routing.h"

#include <mutex>
#include <string>
#include <vector>

namespace qirv::vpn::in_process::testing {

class WrittenNetworkSteps {
public:
    // A set-up of the network with these routes fails after its changes.
    explicit WrittenNetworkSteps(std::string failing = {}) : failing_(std::move(failing)) {}

    HandedNetworkSteps steps() {
        HandedNetworkSteps s;
        s.set_up = [this](const HandedNetwork& n, const HaltCheck&) { return set_up(n); };
        s.replace = [this](HandedOutcome in_place, const HandedNetwork& n) {
            write("hold" + routes_of(in_place.destinations));
            if (in_place.undo) in_place.undo->run();
            auto out = set_up(n);
            write("hold off");
            return out;
        };
        return s;
    }

    std::vector<std::string> done() {
        std::lock_guard lock(mu_);
        return done_;
    }
    // The networks set up, in order.
    std::vector<HandedNetwork> networks() {
        std::lock_guard lock(mu_);
        return networks_;
    }
    void clear() {
        std::lock_guard lock(mu_);
        done_.clear();
        networks_.clear();
    }

private:
    static std::string routes_of(const std::vector<text::IpPrefix>& prefixes) {
        std::string out;
        for (const auto& p : prefixes) out += " " + p.to_string();
        return out;
    }
    void write(std::string line) {
        std::lock_guard lock(mu_);
        done_.push_back(std::move(line));
    }
    HandedOutcome set_up(const HandedNetwork& n) {
        const auto routes = routes_of(n.into_tunnel);
        {
            std::lock_guard lock(mu_);
            done_.push_back("set up" + routes);
            networks_.push_back(n);
        }
        HandedOutcome out;
        out.undo = UndoAction([this, routes] { write("undo" + routes); });
        out.destinations = n.into_tunnel;
        if (!failing_.empty() && routes == " " + failing_) out.error = std::string(TUNNEL_ROUTES_FAILED);
        return out;
    }

    const std::string failing_;
    std::mutex mu_;
    std::vector<std::string> done_;
    std::vector<HandedNetwork> networks_;
};

}  // namespace qirv::vpn::in_process::testing
