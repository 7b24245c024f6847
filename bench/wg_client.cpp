// Runs our WireGuard tunnel from a profile until SIGINT or SIGTERM: the
// client side of bench/wireguard-throughput. Routes are the caller's business
// (the device is named in the log); no DNS is changed.
//
//     qirv_wg_client PROFILE.conf

#include "core/log.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "vpn/in_process/tunnel.h"
#include "vpn/parser.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

using namespace qirv;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PROFILE.conf\n", argv[0]);
        return 2;
    }
    log::init();
    std::ifstream in(argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    auto config = vpn::parse_wireguard_ini(text.str());
    if (!config) {
        std::fprintf(stderr, "profile: %s\n", config.error().message.c_str());
        return 1;
    }

    // Block the stop signals before any thread starts, then wait for one here.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    rt::Runtime rt;
    rt.start();
    auto tunnel = vpn::in_process::start_wireguard_tunnel(*config, {}, rt.executor(),
                                                          vpn::in_process::system_tunnel_steps(nullptr, nullptr));
    if (!tunnel) {
        std::fprintf(stderr, "start: %s\n", tunnel.error().message.c_str());
        return 1;
    }
    auto rx = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto tx = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto [stop_tx, stop_rx] = rt::oneshot<void>();
    auto task = rt::spawn(rt.executor(),
                          vpn::in_process::run_tunnel_loop(std::move(tunnel->device), tunnel->endpoint, tunnel->wg,
                                                           tunnel->socket, tunnel->mtu, rx, tx, std::move(stop_rx)));
    int signal = 0;
    sigwait(&stop_signals, &signal);
    (void)stop_tx.send();
    (void)task.wait_for(std::chrono::seconds(8));
    std::fprintf(stderr, "rx_bytes=%llu tx_bytes=%llu\n", static_cast<unsigned long long>(rx->load()),
                 static_cast<unsigned long long>(tx->load()));
    return 0;
}
