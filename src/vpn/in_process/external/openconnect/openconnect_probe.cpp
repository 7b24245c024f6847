#include "vpn/in_process/external/openconnect/openconnect_probe.h"

#include "runtime/select.h"
#include "runtime/task.h"
#include "text/ascii.h"
#include "text/utf8.h"
#include "vpn/in_process/external/external_program.h"

#include <asio/this_coro.hpp>

#include <chrono>

namespace qirv::vpn::in_process {
namespace {

constexpr auto PROBE_LIMIT = std::chrono::seconds(20);

asio::awaitable<Result<std::string>> read_all(std::unique_ptr<platform::ChildOutput> output) {
    std::string all;
    if (!output) co_return all;
    std::vector<char> buffer(8192);
    for (;;) {
        auto n = co_await output->read_some(std::span<char>(buffer));
        if (!n) co_return std::move(n).error();
        if (*n == 0) co_return all;
        all.append(buffer.data(), *n);
    }
}

// Both streams to their end, then the exit: standard output first.
asio::awaitable<Result<std::string>> collect_probe(platform::Child* child) {
    auto ex = co_await asio::this_coro::executor;
    auto errors = rt::spawn(ex, read_all(child->take_stderr()));
    auto out = co_await read_all(child->take_stdout());
    auto err_text = co_await errors.join();
    (void)co_await child->wait();
    if (!out) co_return std::move(out).error();
    if (!err_text) co_return std::move(err_text).error();
    co_return *out + *err_text;
}

}  // namespace

std::optional<std::string> parse_probe_pin(std::string_view output) {
    constexpr std::string_view prefix = "pin-sha256:";
    for (auto word : text::split_fields(output)) {
        if (!word.starts_with(prefix)) continue;
        auto rest = word.substr(prefix.size());
        while (!rest.empty() && std::string_view("\"'),.").find(rest.back()) != std::string_view::npos)
            rest.remove_suffix(1);
        if (!rest.empty()) return std::string(prefix) + std::string(rest);
    }
    return std::nullopt;
}

platform::ChildCommand probe_command(const std::filesystem::path& program, const std::string& gateway,
                                     const std::optional<std::string>& resolve) {
    platform::ChildCommand c;
    c.program = program;
    c.inherit_env = false;
    c.env = program_environment(std::nullopt);
    c.args = {"--protocol=anyconnect", gateway,           "--servercert", std::string(PLACEHOLDER_PIN),
              "--allow-insecure-crypto", "--non-inter"};
    if (resolve) c.args.push_back("--resolve=" + *resolve);
    return c;
}

asio::awaitable<Result<std::string>> probe_gateway_pin(std::filesystem::path program, std::string gateway,
                                                       std::optional<std::string> resolve,
                                                       rt::Clock::time_point deadline) {
    const auto limit = std::min(rt::deadline_after(PROBE_LIMIT), deadline);
    const std::string timed_out = "cert-pin probe timed out (gateway unreachable?)";
    if (rt::Clock::now() >= limit) co_return err(timed_out);
    auto ex = co_await asio::this_coro::executor;
    auto started = platform::start_child(ex, probe_command(program, gateway, resolve));
    if (!started) co_return err("cert-pin probe failed to launch: " + started.error().message);
    // Dropped at the end of this call: a probe still running is ended with it.
    std::unique_ptr<platform::Child> child = std::move(*started);
    auto text = co_await rt::timeout_at(limit, collect_probe(child.get()));
    if (!text) {
        if (text.error().message == rt::DEADLINE_ELAPSED) co_return err(timed_out);
        co_return err("cert-pin probe failed to launch: " + text.error().message);
    }
    auto pin = parse_probe_pin(text::to_utf8_lossy(*text));
    if (!pin) co_return err("could not determine gateway certificate pin from probe output");
    co_return *pin;
}

}  // namespace qirv::vpn::in_process
