// Our Shadowsocks local service alone, for bench/shadowsocks-throughput: the
// service in TUN mode with its adapter "qirvss", without routes or DNS (the
// caller routes through the adapter), until SIGINT or SIGTERM. The password
// comes from the environment (QIRV_BENCH_SS_PASSWORD), not the command line.
//
//     qirv_ss_bench_client [--workers N] SERVER_IP PORT METHOD
//
// Prints "ready device=qirvss pid=PID" on standard output once the service
// carries packets.

#include "parse_number.h"

#include "core/log.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "vpn/in_process/shadowsocks/ss.h"
#include "vpn/in_process/shadowsocks/ss_local.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

using namespace qirv;
namespace inp = qirv::vpn::in_process;

namespace {

using bench::number;

asio::awaitable<Result<void>> serve(std::shared_ptr<inp::SsLocalService> service,
                                    std::shared_ptr<inp::SsLocalService::Loaded> config,
                                    rt::OneshotSender<void> ready) {
    co_return co_await service->run(std::move(config), std::move(ready));
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t workers = 0;
    int i = 1;
    if (argc > 2 && std::string_view(argv[1]) == "--workers") {
        workers = number<std::size_t>(argv[2]).value_or(0);
        i = 3;
    }
    const char* password = std::getenv("QIRV_BENCH_SS_PASSWORD");
    if (argc - i != 3 || !password) {
        std::fprintf(stderr, "usage: QIRV_BENCH_SS_PASSWORD=... %s [--workers N] SERVER_IP PORT METHOD\n", argv[0]);
        return 2;
    }
    auto ip = text::parse_ip(argv[i]);
    auto port = number<std::uint16_t>(argv[i + 1]);
    if (!ip || !port) {
        std::fprintf(stderr, "bad server address or port\n");
        return 2;
    }
    log::init();

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    vpn::SsConfig config{argv[i], *port, argv[i + 2], password, {}};
    auto service = inp::shadowsocks_local_service();
    auto loaded = service->load(inp::ss_config_document(config), *ip);
    if (!loaded) {
        std::fprintf(stderr, "config: %s\n", loaded.error().message.c_str());
        return 1;
    }
    rt::Runtime runtime(workers);
    runtime.start();
    auto [ready_tx, ready_rx] = rt::oneshot<void>();
    auto task = rt::spawn(runtime.executor(), serve(service, *loaded, std::move(ready_tx)));
    // Ready once the service says it carries packets; an early end is a failure.
    bool ready = false;
    for (int n = 0; n < 2000 && !ready && !task.is_finished(); ++n) {
        auto got = ready_rx.try_recv();
        ready = got && *got;
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!ready && !task.is_finished()) {
        std::fprintf(stderr, "the service did not get ready\n");
        return 1;
    }
    if (task.is_finished()) {
        auto r = task.wait_for(std::chrono::seconds(1));
        std::fprintf(stderr, "service ended: %s\n", r ? "without error" : r.error().message.c_str());
        return 1;
    }
    std::printf("ready device=qirvss pid=%d\n", static_cast<int>(getpid()));
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stop_signals, &signal);
    task.cancel();
    if (!task.wait_for(std::chrono::seconds(10)) && !task.is_finished())
        std::fprintf(stderr, "the service did not stop in time\n");
    return 0;
}
