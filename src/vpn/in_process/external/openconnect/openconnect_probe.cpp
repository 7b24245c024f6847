/*
 * Finds a gateway's certificate pin by running openconnect against its addresses and reading what
 * it prints. probe_gateway_pin tries the targets in order, one process at a time, and stops at the
 * first pin. For each, probe_target starts the program, has collect_probe gather both streams
 * under a time limit, and gives the text to parse_probe_pin or, when that finds nothing, to
 * probe_failure. If no target gives a pin, the last failure is the answer.
 */
#include "vpn/in_process/external/openconnect/openconnect_probe.h"

#include "core/log.h"
#include "runtime/select.h"
#include "runtime/task.h"
#include "text/ascii.h"
#include "text/utf8.h"
#include "vpn/in_process/external/external_program.h"
#include "vpn/in_process/external/failure_texts.h"
#include "vpn/in_process/external/openconnect/openconnect_output.h"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <chrono>

namespace qirv::vpn::in_process {
namespace {

const log::Target logger{"qirv_lib::vpn::in_process::openconnect"};

// One stream to its end, each line logged as it comes: what a target said
// is in the log even when its time runs out.
asio::awaitable<Result<std::string>> read_all(std::unique_ptr<platform::ChildOutput> output, std::string address) {
    std::string all;
    // A stream that is not there counts as an empty one.
    if (!output) co_return all;
    LineSplitter lines;
    std::vector<char> buffer(8192);
    for (;;) {
        auto n = co_await output->read_some(std::span<char>(buffer));
        if (!n) co_return std::move(n).error();
        if (*n == 0) break;
        const std::string_view bytes(buffer.data(), *n);
        all.append(bytes);
        // A read may end in the middle of a line, so the splitter keeps the rest for the next one;
        // `all` takes the bytes as they came.
        for (const auto& line : lines.feed(bytes))
            logger.info("VPN(occ): probe {}: {}", address, line);
    }
    // The last line may have no line end.
    if (auto last = lines.finish()) logger.info("VPN(occ): probe {}: {}", address, *last);
    co_return all;
}

// Both streams to their end, then the exit: standard output first.
asio::awaitable<Result<std::string>> collect_probe(platform::Child* child, std::string address) {
    auto ex = co_await asio::this_coro::executor;
    // Standard error is read in a task of its own while standard output is read here. Read one
    // after the other, the child could block on a full pipe that nobody empties, and the first
    // stream would never end.
    auto errors = rt::spawn(ex, read_all(child->take_stderr(), address));
    auto out = co_await read_all(child->take_stdout(), address);
    auto err_text = co_await errors.join();
    (void)co_await child->wait();
    // Looked at only after both readers are done and the child has exited. The exit status is not
    // kept: the text alone decides.
    if (!out) co_return std::move(out).error();
    if (!err_text) co_return std::move(err_text).error();
    co_return *out + *err_text;
}

// One target's run: its pin, or why it gave none; `next` is false when no
// other target can do better (the program did not run).
struct Attempt {
    Result<std::string> pin;
    bool next = true;
};

asio::awaitable<Attempt> probe_target(const GatewayProbe& probe, const ProbeTarget& target,
                                      rt::Clock::time_point until) {
    const std::string address = target.address.to_string();
    logger.info("VPN(occ): probing {} at {} for its certificate pin", probe.gateway,
                address);
    auto ex = co_await asio::this_coro::executor;
    auto started = platform::start_child(ex, probe_command(probe.program, probe.gateway, target.resolve));
    // The next target would start the same program, so a failed launch ends the whole search.
    if (!started) co_return Attempt{err("cert-pin probe failed to launch: " + started.error().message), false};
    // Dropped at the end of this call: a probe still running is ended with it.
    std::unique_ptr<platform::Child> child = std::move(*started);
    // The collecting task only borrows the child, which must therefore outlive this wait.
    auto text = co_await rt::timeout_at(until, collect_probe(child.get(), address));
    if (!text && text.error().is(rt::Failure::DeadlineElapsed)) {
        logger.info("VPN(occ): probe {}: no answer in time", address);
        // `next` stays true: another address may still answer.
        co_return Attempt{err(could_not_connect(probe.server, "timed out"))};
    }
    if (!text) co_return Attempt{err("cert-pin probe failed to launch: " + text.error().message), false};
    // Bytes that are not UTF-8 must not cost us a pin printed elsewhere in the output.
    const std::string output = text::to_utf8_lossy(*text);
    if (auto pin = parse_probe_pin(output)) co_return Attempt{std::move(*pin)};
    co_return Attempt{err(probe_failure(output, probe.server))};
}

}  // namespace

std::optional<std::string> parse_probe_pin(std::string_view output) {
    constexpr std::string_view prefix = "pin-sha256:";
    for (auto word : text::split_fields(output)) {
        if (!word.starts_with(prefix)) continue;
        auto rest = word.substr(prefix.size());
        // Drops the punctuation of the sentence around the pin: pin-sha256:AAAA=', becomes
        // pin-sha256:AAAA=. The "=" is not in the set, as it belongs to the Base64 text.
        while (!rest.empty() && std::string_view("\"'),.").find(rest.back()) != std::string_view::npos)
            rest.remove_suffix(1);
        // A prefix with nothing after it is passed over, and the search goes on.
        if (!rest.empty()) return std::string(prefix) + std::string(rest);
    }
    return std::nullopt;
}

std::string probe_failure(std::string_view output, const ServerName& server) {
    std::optional<std::string> unreached;
    // Later lines overwrite earlier ones, so the last address not reached gives the reason.
    for (auto line : text::split_lines(output))
        if (auto failure = openconnect_connect_failure(line, server)) unreached = std::move(failure);
    return unreached.value_or(std::string(NO_PIN_IN_PROBE));
}

platform::ChildCommand probe_command(const std::filesystem::path& program, const std::string& gateway,
                                     const std::optional<std::string>& resolve) {
    platform::ChildCommand c;
    c.program = program;
    // The child sees only the environment set on the next line, not the daemon's own.
    c.inherit_env = false;
    c.env = program_environment(std::nullopt);
    c.args = {"--protocol=anyconnect", gateway,           "--servercert", std::string(PLACEHOLDER_PIN),
              "--allow-insecure-crypto", "--non-inter"};
    if (resolve) c.args.push_back("--resolve=" + *resolve);
    return c;
}

asio::awaitable<Result<ProbedGateway>> probe_gateway_pin(GatewayProbe probe, rt::Clock::time_point deadline,
                                                         rt::Clock::duration per_address) {
    // Whichever comes first, our own limit or the caller's deadline, bounds all targets together.
    const auto limit = std::min(rt::deadline_after(PROBE_LIMIT), deadline);
    // The answer when the loop never runs, with no targets or no time left.
    Result<std::string> last = err(could_not_connect(probe.server, "timed out"));
    for (std::size_t i = 0; i < probe.targets.size() && rt::Clock::now() < limit; ++i) {
        const ProbeTarget& target = probe.targets[i];
        const bool more = i + 1 < probe.targets.size();
        // Each target but the last gets at most per_address, so a silent one leaves time for the
        // next. With 12 seconds in all and 5 for each of three targets, two silent ones leave the
        // last about 2.
        const auto until = more ? std::min(limit, rt::deadline_after(per_address)) : limit;
        auto attempt = co_await probe_target(probe, target, until);
        // The target goes back with the pin, so the caller knows which address showed it.
        if (attempt.pin) co_return ProbedGateway{std::move(*attempt.pin), target};
        last = std::move(attempt.pin);
        if (!attempt.next) break;
    }
    co_return std::move(last).error();
}

}  // namespace qirv::vpn::in_process
