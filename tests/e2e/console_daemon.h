#pragma once
// qirvvpnd --console as the namespace tests run it: behind a namespace's
// command prefix, in a mount namespace of its own with the test's file bound
// over /etc/resolv.conf, so that the daemon's DNS changes never reach the
// host's file. The bind must hold before the daemon starts.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qirv::testing::e2e {

// A sanitizer build on a busy machine can take seconds to start serving.
inline constexpr std::chrono::seconds DAEMON_START_LIMIT{30};

// `prefix` (a namespace to run in, or empty), then the daemon at `daemon`;
// `first` is a shell command run before it (such as "ulimit -n 1024").
inline std::vector<std::string> console_daemon_argv(std::vector<std::string> prefix,
                                                    const std::filesystem::path& resolv, const std::string& daemon,
                                                    std::string_view first = {}) {
    std::string script = "mount --bind \"$0\" /etc/resolv.conf && exec \"$1\" --console";
    if (!first.empty()) script = std::string(first) + " && " + script;
    for (const char* a : {"unshare", "--mount", "--propagation", "private", "sh", "-c"}) prefix.push_back(a);
    prefix.push_back(std::move(script));
    prefix.push_back(resolv.string());
    prefix.push_back(daemon);
    return prefix;
}

// Asks `serving` every 10 ms until it says yes or DAEMON_START_LIMIT passes.
template <class Serving>
bool wait_until_serving(Serving serving) {
    const auto give_up = std::chrono::steady_clock::now() + DAEMON_START_LIMIT;
    while (std::chrono::steady_clock::now() < give_up) {
        if (serving()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace qirv::testing::e2e
