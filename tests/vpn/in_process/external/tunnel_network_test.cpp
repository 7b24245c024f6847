// The network in place for an external program's tunnel: the first one set
// up at the up, a later one in its place under a hold on the engine's turn,
// one that cannot be in place losing the tunnel, and the undo of whatever
// is in place.

#include "vpn/in_process/external/tunnel_network.h"

#include "runtime/runtime.h"
#include "vpn/in_process/external/written_network_steps.h"
#include "vpn/in_process/log_capture.h"
#include "vpn/in_process/prefixes.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qirv::vpn::in_process {
namespace {

using Lines = std::vector<std::string>;

HandedNetwork network_into(const char* route) {
    HandedNetwork n;
    n.device = "qirv-ovpn0";
    n.into_tunnel = {testing::prefix(route)};
    return n;
}

// What the supervisor hears from the sink.
bool hand_over(rt::Runtime& rt, const HandOverSink& sink, Result<HandedNetwork> network) {
    return rt.block_on(sink(std::move(network)));
}

TEST(TunnelNetwork, TheLastBeforeTheUpIsSetUpAtItALaterOneReplacesItUnderAHold) {
    rt::Runtime rt(2);
    testing::WrittenNetworkSteps written;
    auto network = std::make_shared<TunnelNetwork>("ovpn", "openvpn", written.steps());
    auto sink = network->sink();
    // A restart before the up: the last hand-over is the one set up.
    EXPECT_TRUE(hand_over(rt, sink, network_into("10.1.0.0/16")));
    EXPECT_TRUE(hand_over(rt, sink, network_into("10.2.0.0/16")));
    EXPECT_TRUE(written.done().empty());
    EXPECT_EQ(network->set_up_first(nullptr), std::nullopt);
    // After the up: the old set comes off under the hold of its destinations.
    EXPECT_TRUE(hand_over(rt, sink, network_into("10.3.0.0/16")));
    auto undo = network->undo();
    undo.run();
    undo.run();
    EXPECT_EQ(written.done(), (Lines{"set up 10.2.0.0/16", "hold 10.2.0.0/16", "undo 10.2.0.0/16",
                                     "set up 10.3.0.0/16", "hold off", "undo 10.3.0.0/16"}));

    // Nothing handed over (Windows): nothing to set up or undo.
    testing::WrittenNetworkSteps none;
    auto nothing = std::make_shared<TunnelNetwork>("occ", "openconnect", none.steps());
    EXPECT_EQ(nothing->set_up_first(nullptr), std::nullopt);
    nothing->undo().run();
    EXPECT_TRUE(none.done().empty());
}

TEST(TunnelNetwork, WhatIsNotInPlaceAfterTheUpLosesTheTunnelAndIsUndoneAtItsEnd) {
    const struct {
        const char* what;
        Result<HandedNetwork> before, after;
        const char* failing;
        std::optional<std::string> first;  // set_up_first's answer
        bool in_place;                     // the sink's answer after the up
        Lines done;                        // once the tunnel's undo has run
        std::string logged;
    } cases[] = {
        {"a refusal before the up", err("openvpn handed over no server address"), network_into("10.3.0.0/16"), "",
         "openvpn handed over no server address", true,
         {"hold", "set up 10.3.0.0/16", "hold off", "undo 10.3.0.0/16"},
         "INFO  VPN(ovpn): openvpn set its tunnel up again \xe2\x80\x94 setting its network up anew"},
        {"a set-up that fails before the up", network_into("10.1.0.0/16"), network_into("10.3.0.0/16"), "10.1.0.0/16",
         std::string(TUNNEL_ROUTES_FAILED), true,
         {"set up 10.1.0.0/16", "hold 10.1.0.0/16", "undo 10.1.0.0/16", "set up 10.3.0.0/16", "hold off",
          "undo 10.3.0.0/16"},
         "INFO  VPN(ovpn): openvpn set its tunnel up again \xe2\x80\x94 setting its network up anew"},
        {"a refusal after the up", network_into("10.1.0.0/16"), err("openvpn handed over no server address"), "",
         std::nullopt, false, {"set up 10.1.0.0/16", "undo 10.1.0.0/16"},
         "ERROR VPN(ovpn): openvpn set its tunnel up again, and its network is refused: openvpn handed over no server "
         "address"},
        {"a set-up that fails after the up", network_into("10.1.0.0/16"), network_into("10.3.0.0/16"), "10.3.0.0/16",
         std::nullopt, false,
         {"set up 10.1.0.0/16", "hold 10.1.0.0/16", "undo 10.1.0.0/16", "set up 10.3.0.0/16", "hold off",
          "undo 10.3.0.0/16"},
         "ERROR VPN(ovpn): the network openvpn handed over again is not in place \xe2\x80\x94 " +
             std::string(TUNNEL_ROUTES_FAILED)},
    };
    rt::Runtime rt(2);
    for (const auto& c : cases) {
        testing::LogCapture log;
        testing::WrittenNetworkSteps written(c.failing);
        auto network = std::make_shared<TunnelNetwork>("ovpn", "openvpn", written.steps());
        auto sink = network->sink();
        EXPECT_TRUE(hand_over(rt, sink, c.before)) << c.what;
        EXPECT_EQ(network->set_up_first(nullptr), c.first) << c.what;
        EXPECT_EQ(hand_over(rt, sink, c.after), c.in_place) << c.what;
        network->undo().run();
        EXPECT_EQ(written.done(), c.done) << c.what;
        const auto messages = log.messages();
        EXPECT_NE(std::find(messages.begin(), messages.end(), c.logged), messages.end()) << c.what;
    }
}

// A later network goes in through the poster, on the engine's turn; once
// the tunnel is no longer the engine's it never goes in, and the tunnel is
// lost with the one in place.
TEST(TunnelNetwork, ALaterNetworkGoesInOnTheEnginesTurnOnly) {
    rt::Runtime rt(2);
    for (const bool the_engines : {true, false}) {
        testing::WrittenNetworkSteps written;
        int posted = 0;
        ChangePoster post = [&posted, the_engines](SystemChange change) -> asio::awaitable<bool> {
            ++posted;
            if (!the_engines) co_return false;
            change();
            co_return true;
        };
        auto network = std::make_shared<TunnelNetwork>("ovpn", "openvpn", written.steps(), post);
        auto sink = network->sink();
        EXPECT_TRUE(hand_over(rt, sink, network_into("10.1.0.0/16")));
        EXPECT_EQ(network->set_up_first(nullptr), std::nullopt);
        EXPECT_EQ(posted, 0) << "the first network is the bring-up's";
        EXPECT_EQ(hand_over(rt, sink, network_into("10.2.0.0/16")), the_engines);
        EXPECT_EQ(posted, 1);
        network->undo().run();
        const Lines done = the_engines ? Lines{"set up 10.1.0.0/16", "hold 10.1.0.0/16", "undo 10.1.0.0/16",
                                               "set up 10.2.0.0/16", "hold off", "undo 10.2.0.0/16"}
                                       : Lines{"set up 10.1.0.0/16", "undo 10.1.0.0/16"};
        EXPECT_EQ(written.done(), done) << the_engines;
    }
}

}  // namespace
}  // namespace qirv::vpn::in_process
