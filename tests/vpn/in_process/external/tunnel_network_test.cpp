// The network in place for an external program's tunnel: the first one set
// up at the up, a later one in its place under the hold on the engine's
// turn, one that cannot be in place losing the tunnel, and the undo of
// whatever is in place. The engine's own steps run over a fake runner: what
// they did to the routes is what is compared.

#include "vpn/in_process/external/tunnel_network.h"

#include "runtime/runtime.h"
#include "vpn/in_process/handed_routes.h"
#include "vpn/in_process/log_capture.h"
#include "vpn/in_process/prefixes.h"
#include "vpn/in_process/system/routing.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qirv::vpn::in_process {
namespace {

using Lines = std::vector<std::string>;
using testing::EngineSteps;

HandedNetwork network_into(const char* route) {
    HandedNetwork n;
    n.device = "qirv-ovpn0";
    n.into_tunnel = {testing::prefix(route)};
    return n;
}

// What the supervisor hears when it hands a network over.
bool hand_over(rt::Runtime& rt, TunnelNetwork& network, Result<HandedNetwork> handed) {
    return rt.block_on(network.take(std::move(handed)));
}

std::shared_ptr<TunnelNetwork> ovpn_network(const EngineSteps& engine) {
    return std::make_shared<TunnelNetwork>("ovpn", "openvpn", engine.steps());
}

const std::string REFUSED = std::string(TUNNEL_ROUTES_FAILED) + ": every route into the tunnel was refused";

TEST(TunnelNetwork, TheLastBeforeTheUpIsSetUpAtItALaterOneReplacesItUnderAHold) {
    rt::Runtime rt(2);
    EngineSteps engine(rt);
    auto network = ovpn_network(engine);
    // A restart before the up: the last hand-over is the one set up.
    EXPECT_TRUE(hand_over(rt, *network, network_into("10.1.0.0/16")));
    EXPECT_TRUE(hand_over(rt, *network, network_into("10.2.0.0/16")));
    EXPECT_EQ(engine.done(), Lines{});
    EXPECT_EQ(network->set_up_first(nullptr), std::nullopt);
    EXPECT_EQ(engine.done(), (Lines{"+fallback 10.2.0.0/16", "+10.2.0.0/16"}));
    // After the up: the destinations of both are held unreachable while the
    // old set comes off and the new one goes in, and only then let go.
    EXPECT_TRUE(hand_over(rt, *network, network_into("10.3.0.0/16")));
    EXPECT_EQ(engine.done(), (Lines{"+hold 10.2.0.0/16", "+hold 10.3.0.0/16", "-10.2.0.0/16", "-fallback 10.2.0.0/16",
                                    "+fallback 10.3.0.0/16", "+10.3.0.0/16", "-hold 10.2.0.0/16",
                                    "-hold 10.3.0.0/16"}));
    auto undo = network->undo();
    undo.run();
    undo.run();
    EXPECT_EQ(engine.done(), (Lines{"-10.3.0.0/16", "-fallback 10.3.0.0/16"}));

    // Nothing handed over before the up: nothing to set up or undo.
    EngineSteps none(rt);
    auto nothing = std::make_shared<TunnelNetwork>("occ", "openconnect", none.steps());
    EXPECT_EQ(nothing->set_up_first(nullptr), std::nullopt);
    nothing->undo().run();
    EXPECT_EQ(none.done(), Lines{});
}

TEST(TunnelNetwork, WhatIsNotInPlaceAfterTheUpLosesTheTunnelAndIsUndoneAtItsEnd) {
    const Lines set_up_1 = {"+fallback 10.1.0.0/16", "+10.1.0.0/16"};
    const Lines replaced_1_by_3 = {"+hold 10.1.0.0/16",     "+hold 10.3.0.0/16", "-10.1.0.0/16",
                                   "-fallback 10.1.0.0/16", "+fallback 10.3.0.0/16", "+10.3.0.0/16",
                                   "-hold 10.1.0.0/16",     "-hold 10.3.0.0/16"};
    const Lines undone_3 = {"-10.3.0.0/16", "-fallback 10.3.0.0/16"};
    auto joined = [](std::initializer_list<Lines> parts) {
        Lines out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const std::string anew = "INFO  VPN(ovpn): openvpn set its tunnel up again \xe2\x80\x94 setting its network up anew";
    const struct {
        const char* what;
        Result<HandedNetwork> before, after;
        const char* refused;               // the routes into this prefix are refused
        std::optional<std::string> first;  // set_up_first's answer
        bool in_place;                     // the take's answer after the up
        Lines done;                        // once the tunnel's undo has run
        std::string logged;
    } cases[] = {
        {"a refusal before the up", err("openvpn handed over no server address"), network_into("10.3.0.0/16"), "",
         "openvpn handed over no server address", true,
         joined({{"+hold 10.3.0.0/16", "+fallback 10.3.0.0/16", "+10.3.0.0/16", "-hold 10.3.0.0/16"}, undone_3}),
         anew},
        {"a set-up that fails before the up", network_into("10.1.0.0/16"), network_into("10.3.0.0/16"), "10.1.0.0/16",
         REFUSED, true, joined({set_up_1, replaced_1_by_3, undone_3}), anew},
        {"a refusal after the up", network_into("10.1.0.0/16"), err("openvpn handed over no server address"), "",
         std::nullopt, false, joined({set_up_1, {"-10.1.0.0/16", "-fallback 10.1.0.0/16"}}),
         "ERROR VPN(ovpn): openvpn set its tunnel up again, and its network is refused: openvpn handed over no server "
         "address"},
        {"a set-up that fails after the up", network_into("10.1.0.0/16"), network_into("10.3.0.0/16"), "10.3.0.0/16",
         std::nullopt, false, joined({set_up_1, replaced_1_by_3, undone_3}),
         "ERROR VPN(ovpn): the network openvpn handed over again is not in place \xe2\x80\x94 " + REFUSED},
    };
    rt::Runtime rt(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::LogCapture log;
        EngineSteps engine(rt);
        if (*c.refused) engine.refuse(c.refused);
        auto network = ovpn_network(engine);
        EXPECT_TRUE(hand_over(rt, *network, c.before));
        EXPECT_EQ(network->set_up_first(nullptr), c.first);
        EXPECT_EQ(hand_over(rt, *network, c.after), c.in_place);
        network->undo().run();
        EXPECT_EQ(engine.done(), c.done);
        const auto messages = log.messages();
        EXPECT_NE(std::find(messages.begin(), messages.end(), c.logged), messages.end());
    }
}

// The first network is the bring-up's: it goes in while the engine's turn
// still waits for that bring-up. A later one goes in on the engine's turn;
// once the tunnel is no longer the engine's it never goes in, and the
// tunnel is lost with the one in place.
TEST(TunnelNetwork, ALaterNetworkGoesInOnTheEnginesTurnOnly) {
    rt::Runtime rt(2);
    for (const bool the_engines : {true, false}) {
        SCOPED_TRACE(the_engines ? "the engine's" : "no longer the engine's");
        testing::LogCapture log;
        EngineSteps engine(rt, /*held=*/true);
        auto network = ovpn_network(engine);
        EXPECT_TRUE(hand_over(rt, *network, network_into("10.1.0.0/16")));
        EXPECT_EQ(network->set_up_first(nullptr), std::nullopt);
        EXPECT_EQ(engine.done(), (Lines{"+fallback 10.1.0.0/16", "+10.1.0.0/16"}));
        engine.connected();
        if (!the_engines) engine.disconnect();
        EXPECT_EQ(hand_over(rt, *network, network_into("10.2.0.0/16")), the_engines);
        network->undo().run();
        const Lines done = the_engines ? Lines{"+hold 10.1.0.0/16", "+hold 10.2.0.0/16", "-10.1.0.0/16",
                                               "-fallback 10.1.0.0/16", "+fallback 10.2.0.0/16", "+10.2.0.0/16",
                                               "-hold 10.1.0.0/16", "-hold 10.2.0.0/16", "-10.2.0.0/16",
                                               "-fallback 10.2.0.0/16"}
                                       : Lines{"-10.1.0.0/16", "-fallback 10.1.0.0/16"};
        EXPECT_EQ(engine.done(), done);
        const auto messages = log.messages();
        EXPECT_EQ(std::count(messages.begin(), messages.end(),
                             "INFO  VPN(ovpn): the tunnel is no longer the engine's \xe2\x80\x94 the network openvpn "
                             "handed over again is not set up"),
                  the_engines ? 0 : 1);
    }
}

}  // namespace
}  // namespace qirv::vpn::in_process
