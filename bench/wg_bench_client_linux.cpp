// Our WireGuard tunnel alone, for bench/wireguard-throughput: the tunnel's
// start and packet loop on the runtime, without routes or DNS (the caller
// routes through the device), until SIGINT or SIGTERM.
//
//     qirv_wg_bench_client [--device NAME] [--workers N] PROFILE.conf
//     qirv_wg_bench_client [--device NAME] [--workers N] --private-key KEY
//         --peer-public-key KEY --endpoint IP:PORT --address IP [--mtu N]
//         [--keepalive SECONDS]
//
// Prints "ready device=NAME pid=PID" on standard output once the device is
// up, and the byte counters when it stops.

#include "parse_number.h"

#include "core/log.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "vpn/in_process/wireguard_loop/tunnel.h"
#include "vpn/parser.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

using namespace qirv;
namespace inp = qirv::vpn::in_process;

namespace {

using bench::number;

// The tunnel's settings come either from the profile or from config, filled option by option;
// keys_given records that the second way was chosen. An empty device leaves the tunnel's own
// choice of name.
struct Options {
    std::optional<std::string> profile;
    std::string device;
    std::size_t workers = 0;
    vpn::WgConfig config;
    bool keys_given = false;
};

// Returns the exit status, so that main can print the help and leave in one statement.
int usage(const char* self) {
    std::fprintf(stderr,
                 "usage: %s [--device NAME] [--workers N] PROFILE.conf\n"
                 "       %s [--device NAME] [--workers N] --private-key KEY --peer-public-key KEY\n"
                 "          --endpoint IP:PORT --address IP [--mtu N] [--keepalive SECONDS]\n",
                 self, self);
    return 2;
}

// Empty on a bad command line (after saying why).
std::optional<Options> parse_args(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (!a.starts_with("--")) {
            if (o.profile) return std::nullopt;
            o.profile = std::string(a);
            continue;
        }
        if (i + 1 == argc) {
            std::fprintf(stderr, "%s needs a value\n", argv[i]);
            return std::nullopt;
        }
        // Takes the value and steps past it, so from here on argv[i - 1] is the option and argv[i]
        // its value, as the messages below expect. A value may itself begin with "--".
        const std::string_view v = argv[++i];
        bool ok = true;
        if (a == "--device") {
            o.device = v;
        } else if (a == "--workers") {
            // The whole text has to be a number: "4" is accepted, "4x" and "-1" are not.
            auto n = number<std::size_t>(v);
            ok = n.has_value();
            if (ok) o.workers = *n;
        } else if (a == "--private-key") {
            o.config.private_key = v;
            o.keys_given = true;
        } else if (a == "--peer-public-key") {
            o.config.peer.public_key = v;
            o.keys_given = true;
        } else if (a == "--endpoint") {
            auto ep = text::parse_socket_address(v);
            ok = ep.has_value();
            if (ok) o.config.peer.endpoint = *ep;
        } else if (a == "--address") {
            // May be given several times; each one adds an address.
            o.config.addresses.emplace_back(v);
        } else if (a == "--mtu") {
            // Anything above 65535 doesn't fit the type and counts as a bad value.
            auto n = number<std::uint16_t>(v);
            ok = n.has_value();
            o.config.mtu = n;
        } else if (a == "--keepalive") {
            auto n = number<std::uint16_t>(v);
            ok = n.has_value();
            o.config.peer.persistent_keepalive = n;
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i - 1]);
            return std::nullopt;
        }
        if (!ok) {
            std::fprintf(stderr, "bad value for %s: %s\n", argv[i - 1], argv[i]);
            return std::nullopt;
        }
    }
    // Equal means both or neither: a profile together with a key is refused, and so is a command
    // line with no profile and no key. Only the two key options count here, not --endpoint or
    // --address.
    if (o.profile.has_value() == o.keys_given) {
        std::fprintf(stderr, "give either a profile or the keys\n");
        return std::nullopt;
    }
    return o;
}

// Failure to open the file and failure to parse it come back through the same Result, so main
// reports both with one "profile:" message.
Result<vpn::WgConfig> read_profile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return err("cannot read " + path);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return vpn::parse_wireguard_ini(text);
}

}  // namespace

// Exits with 2 for a bad command line, 1 when the profile or the tunnel's start fails, and 0 after
// a stop signal. Standard output carries just the ready line and the final counters; errors go to
// standard error.
int main(int argc, char** argv) {
    auto options = parse_args(argc, argv);
    if (!options) return usage(argv[0]);
    log::init();

    vpn::WgConfig config = options->config;
    if (options->profile) {
        auto read = read_profile(*options->profile);
        if (!read) {
            std::fprintf(stderr, "profile: %s\n", read.error().message.c_str());
            return 1;
        }
        // The profile replaces the whole config, including values set by options such as --mtu.
        // The device name and worker count live outside it and still apply.
        config = std::move(*read);
    }

    // The stop signals are blocked before any thread starts, so that only
    // sigwait below takes them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // A thread inherits the signal mask of the one that creates it, so this has to stay ahead of
    // runtime.start().
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // Routes and DNS are the caller's: no steps for them.
    auto system = inp::system_wireguard(nullptr, nullptr);
    if (!options->device.empty()) {
        // Wraps the system's own factory to change just the name. The capture takes the old
        // function before the assignment replaces it; calling system.create_device from inside the
        // lambda would call the wrapper again.
        system.create_device = [create = system.create_device, name = options->device](
                                  const asio::any_io_executor& ex, platform::TunConfig tun) {
            tun.name = name;
            return create(ex, tun);
        };
    }

    rt::Runtime runtime(options->workers);
    runtime.start();
    auto tunnel = inp::start_wireguard_tunnel(config, {}, runtime.executor(), system);
    if (!tunnel) {
        std::fprintf(stderr, "start: %s\n", tunnel.error().message.c_str());
        return 1;
    }
    // Asked for now, because the device is moved into the packet loop below.
    auto name = tunnel->device->name();
    std::printf("ready device=%s pid=%d\n", name ? name->c_str() : "?", static_cast<int>(getpid()));
    // Standard output is fully buffered when it is a pipe, so without the flush a script waiting
    // for the ready line would not see it until exit.
    std::fflush(stdout);

    // The loop gets these counters on the runtime's threads while main reads them at the end.
    // Shared ownership keeps them valid even if the loop outlasts the wait below.
    auto rx = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto tx = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto [stop_tx, stop_rx] = rt::oneshot<void>();
    auto loop = rt::spawn(runtime.executor(),
                          inp::run_tunnel_loop(std::move(tunnel->device), tunnel->endpoint, tunnel->wg, tunnel->socket,
                                               tunnel->mtu, rx, tx, std::move(stop_rx)));

    int signal = 0;
    // Blocks main until SIGINT or SIGTERM is pending; the runtime's threads carry the traffic
    // meanwhile.
    sigwait(&stop_signals, &signal);
    (void)stop_tx.send();
    // A loop that overruns the ten seconds gets a message only; the counters are still printed, as
    // they stand at that moment.
    if (!loop.wait_for(std::chrono::seconds(10))) std::fprintf(stderr, "the loop did not stop in time\n");
    std::printf("rx_bytes=%llu tx_bytes=%llu\n", static_cast<unsigned long long>(rx->load()),
                static_cast<unsigned long long>(tx->load()));
    return 0;
}
