#pragma once
// Runs a script of ours under /bin/sh with exactly the given environment,
// as openvpn and openconnect start theirs (no program between that sets the
// variables one by one), for the tests of the hand-over scripts. A script
// still running at HANG_GUARD is ended, and the test fails.

#include "hang_guard.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace qirv::vpn::in_process::testing {

using Env = std::vector<std::pair<std::string, std::string>>;

struct ShOutcome {
    std::uint32_t exit_code = 255;
    std::string out;  // standard output
};

inline ShOutcome run_sh_file(const std::filesystem::path& script, const Env& env) {
    int out[2];
    if (::pipe(out) != 0) return {255, "pipe failed"};
    std::vector<std::string> texts;
    for (const auto& [k, v] : env) texts.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& t : texts) envp.push_back(t.data());
    envp.push_back(nullptr);
    std::string sh = "/bin/sh", path = script.string();
    char* argv[] = {sh.data(), path.data(), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execve("/bin/sh", argv, envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[65536];
    const auto give_up = std::chrono::steady_clock::now() + qirv::testing::HANG_GUARD;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now()).count();
        pollfd p{out[0], POLLIN, 0};
        const int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
        if (ready == 0) {
            ::kill(pid, SIGKILL);
            ADD_FAILURE() << script << " still ran after " << qirv::testing::HANG_GUARD.count() << " s";
            break;
        }
        if (ready < 0) continue;
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status)) : 255u, text};
}

// The script's text run from a file of its own; its standard output.
inline std::string run_sh(const std::string& script, const Env& env) {
    const auto file = std::filesystem::temp_directory_path() / ("qirv-sh-" + std::to_string(::getpid()) + ".sh");
    std::ofstream(file) << script;
    auto outcome = run_sh_file(file, env);
    std::filesystem::remove(file);
    return outcome.out;
}

// The lines of a text, a last one without a line feed included.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

}  // namespace qirv::vpn::in_process::testing
