/*
 * Turns a user's OpenConnect settings into a running, supervised openconnect process. Bring-up is
 * meant to go in order: the server's addresses are looked up, prepare_openconnect checks the
 * settings, learns the certificate pin with a probe and writes the options file, then
 * supervise_openconnect runs the command it built. The lookup result travels from the first step
 * to the second, and the probe's answer fixes both the pin and the address of the real run. The
 * reconnect timeout is given to the last two steps separately and has to be the same value in
 * both. The smaller functions are the checks, texts and variables those steps are made of.
 */
#include "vpn/in_process/external/openconnect/openconnect.h"

#include "core/log.h"
#include "runtime/select.h"
#include "runtime/task.h"
#include "text/decimal.h"
#include "text/host_name.h"
#include "text/utf8.h"
#include "vpn/in_process/bring_up.h"
#include "vpn/in_process/external/failure_texts.h"
#include "vpn/in_process/system/interfaces.h"
#include "vpn/in_process/system/routing.h"
#include "vpn/in_process/system/system_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace qirv::vpn::in_process {
namespace {

constexpr std::string_view TARGET = "qirv_lib::vpn::in_process::openconnect";
const log::Target logger{TARGET};

}  // namespace

std::uint16_t openconnect_port(std::string_view port) { return text::parse_u16_decimal(port).value_or(443); }

asio::awaitable<Result<FoundServers>> openconnect_server_addresses(const OpenConnectConfig& config,
                                                                   std::shared_ptr<HostResolver> resolver,
                                                                   Account account) {
    // The name and port given here are the key under which openconnect_probe_targets later asks
    // for the addresses, so both places must build them in the same way.
    std::vector<ServerName> servers{ServerName{config.server, openconnect_port(config.port)}};
    return look_up_servers(std::move(resolver), std::move(servers), account);
}

Result<std::vector<ProbeTarget>> openconnect_probe_targets(const OpenConnectConfig& config, const FoundServers& found) {
    // A literal address needs no lookup: `found` is not read, and the missing resolve text leaves
    // the resolve option out of the real run.
    if (auto literal = text::parse_ip(config.server)) return std::vector<ProbeTarget>{{*literal, std::nullopt}};
    std::vector<ProbeTarget> targets;
    for (const auto& ip : found.of(config.server, openconnect_port(config.port))) {
        // A repeated address would only make the probe try the same place twice; the first
        // occurrence keeps its position.
        const auto seen = [&](const ProbeTarget& t) { return t.address == ip; };
        if (std::any_of(targets.begin(), targets.end(), seen)) continue;
        // openconnect splits at the first colon: an IPv6 address needs no brackets.
        targets.push_back({ip, config.server + ":" + ip.to_string()});
    }
    if (targets.empty()) return err(could_not_resolve(config.server));
    return targets;
}

// An IPv6 address fails the host name test because of its colons, so the address test has to stand
// beside it.
Result<void> check_openconnect_address(const OpenConnectConfig& config) {
    if (!text::parse_ip(config.server) && !text::is_host_name(config.server))
        return err(fmt::format("invalid OpenConnect server '{}'", config.server));
    const auto port = text::parse_digits(config.port, 5);
    // Five digits can still exceed a port: 65535 passes, 70000 does not.
    if (!port || *port == 0 || *port > 65535) return err(fmt::format("invalid OpenConnect port '{}'", config.port));
    return ok();
}

std::string openconnect_gateway(const OpenConnectConfig& config) {
    auto ip = text::parse_ip(config.server);
    // Without the brackets the port could not be told from the address's last group: 2001:db8::1
    // with port 443 becomes [2001:db8::1]:443. The port's text is used as it stands, without
    // openconnect_port's fallback, so check_openconnect_address has to have passed first.
    if (ip && ip->is_v6()) return "[" + config.server + "]:" + config.port;
    return config.server + ":" + config.port;
}

void add_split_networks(platform::ChildCommand& command, std::string_view name,
                        const std::vector<text::IpPrefix>& networks) {
    std::size_t index = 0;
    for (const auto& net : networks) {
        const std::string key = fmt::format("{}_{}_", name, index++);
        command.env.emplace_back(key + "ADDR", net.network.to_string());
        command.env.emplace_back(key + "MASKLEN", std::to_string(net.length));
        if (net.is_v4()) command.env.emplace_back(key + "MASK", text::ipv4_netmask(net.length).to_string());
    }
    // After the loop the index equals the number of networks, so an empty list gives 0.
    command.env.emplace_back(std::string(name), std::to_string(index));
}

void openconnect_split_env(platform::ChildCommand& command, const SplitPlan& plan) {
    // The modes exclude each other: when everything is tunnelled by default, just the bypass lists
    // are written, and with both empty no variable is set at all.
    if (plan.tunnel_by_default) {
        if (!plan.bypass_v4.empty()) add_split_networks(command, "CISCO_SPLIT_EXC", plan.bypass_v4);
        if (!plan.bypass_v6.empty()) add_split_networks(command, "CISCO_IPV6_SPLIT_EXC", plan.bypass_v6);
        if (!plan.bypass_v4.empty() || !plan.bypass_v6.empty())
            logger.info("VPN(occ): split exclude mode \xe2\x80\x94 {} v4 / {} v6 bypass net(s)", plan.bypass_v4.size(),
                        plan.bypass_v6.size());
        return;
    }
    // Written even for an empty list, as a count of 0, unlike the other three lists, which are
    // left out when empty.
    add_split_networks(command, "CISCO_SPLIT_INC", plan.tunnel_v4);
    if (!plan.tunnel_v6.empty()) add_split_networks(command, "CISCO_IPV6_SPLIT_INC", plan.tunnel_v6);
    logger.info("VPN(occ): split include mode \xe2\x80\x94 {} v4 / {} v6 tunnel net(s)",
                plan.tunnel_v4.size(), plan.tunnel_v6.size());
}

namespace {

// What a line of openconnect's options file can carry as it is: it ends at a
// line feed (a carriage return before it dropped) and blanks before a value
// are skipped.
bool fits_an_options_line(std::string_view value) {
    // The test for emptiness comes first because front() must not be called on an empty view.
    if (value.empty() || value.front() == ' ' || !text::is_valid_utf8(value)) return false;
    // The cast matters where char is signed: the bytes of a non-ASCII letter would be negative
    // there, fall below 0x20 and get a valid UTF-8 name refused.
    return std::none_of(value.begin(), value.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

Result<void> check_openconnect_user(const std::string& username) {
    if (!fits_an_options_line(username)) return err(std::string("invalid OpenConnect user name"));
    return ok();
}

std::chrono::seconds openconnect_reconnect_timeout(std::chrono::nanoseconds connect_timeout) {
    // Rounded up so that the user's wait is never cut short: 25.2 s gives 26 s, while 3 s is
    // raised to the 10 s step.
    return std::max(std::chrono::ceil<std::chrono::seconds>(connect_timeout), OPENCONNECT_RETRY_STEP);
}

// Adds up the sleeps until they reach the timeout. For 30 s they are 10 and 20, so the span is 30
// s; for 35 s a third sleep of 30 is needed and the span is 60 s. It can thus be well above the
// timeout, and a timeout of zero gives zero.
std::chrono::seconds openconnect_reconnect_span(std::chrono::seconds timeout) {
    std::chrono::seconds slept{0}, sleep = OPENCONNECT_RETRY_STEP;
    while (slept < timeout) {
        slept += sleep;
        sleep = std::min(sleep + OPENCONNECT_RETRY_STEP, OPENCONNECT_LONGEST_SLEEP);
    }
    return slept;
}

Result<std::string> openconnect_options_text(const std::string& username, const std::string& pin,
                                             std::chrono::seconds reconnect_timeout,
                                             const std::vector<std::string>& extra) {
    // The name is checked by itself because the loop below sees it behind "user=", where an empty
    // name or a leading blank would no longer be noticed.
    QIRV_TRY_VOID(check_openconnect_user(username));
    std::vector<std::string> lines = {"protocol=anyconnect", "user=" + username, "passwd-on-stdin", "non-inter",
                                      "allow-insecure-crypto", "no-dtls",
                                      fmt::format("reconnect-timeout={}", reconnect_timeout.count())};
    lines.insert(lines.end(), extra.begin(), extra.end());
    lines.push_back("servercert=" + pin);
    std::string text;
    for (const auto& line : lines) {
        // A line feed inside a value would end its line early and turn the rest into an option of
        // its own, so one unfit line refuses the whole text.
        if (!fits_an_options_line(line)) return err(std::string("invalid OpenConnect option"));
        text += line + "\n";
    }
    return text;
}

std::vector<std::string> openconnect_run_args(const std::string& gateway) {
    return {"--config=" + std::string(OPENCONNECT_OPTIONS_FILE), gateway};
}

namespace {

// The probe, dropped (its program ended with it) the moment `halt` is
// cancelled.
asio::awaitable<Result<ProbedGateway>> probe_unless_halted(GatewayProbe probe, rt::Clock::time_point deadline,
                                                           std::shared_ptr<BringUpHalt> halt) {
    if (!halt) co_return co_await probe_gateway_pin(std::move(probe), deadline);
    // Index 0 is the cancellation and index 1 the probe, in the order of the arguments; the checks
    // below depend on that order.
    auto raced = co_await rt::select_biased(halt->wait_cancelled(), probe_gateway_pin(std::move(probe), deadline));
    if (raced.index() == 0) co_return connection_cancelled();
    co_return std::get<1>(std::move(raced));
}

}  // namespace

// The parameters are taken by value because this is a coroutine: its own copies stay valid while
// it is suspended in the probe, whatever the caller does with the originals.
asio::awaitable<Result<PreparedOpenConnect>> prepare_openconnect(OpenConnectConfig config, SplitPlan plan,
                                                                 FoundServers found, rt::Clock::time_point deadline,
                                                                 std::chrono::seconds reconnect_timeout,
                                                                 std::shared_ptr<BringUpHalt> halt) {
    // The server and port go onto command lines, the user name into the
    // options file: checked before anything starts.
    if (auto checked = check_openconnect_address(config); !checked) co_return std::move(checked).error();
    if (auto checked = check_openconnect_user(config.username); !checked) co_return std::move(checked).error();
    // Under the kill switch a lookup of openconnect's own would go nowhere.
    auto targets = openconnect_probe_targets(config, found);
    // Up to here nothing has been created, so errors return directly without any cleanup.
    if (!targets) co_return std::move(targets).error();
    const auto program = find_external_program(OPENCONNECT_PROGRAM, OPENCONNECT_BIN_ENV);
    logger.info("VPN(occ): using binary {}", path_text(program));
    auto dir = make_run_folder(OPENCONNECT_PROGRAM);
    if (!dir) co_return std::move(dir).error();
    PreparedOpenConnect prepared;
    // Registered as soon as the folder exists, so that each later failure can remove it. On
    // success the list goes to the caller within the result, and the removal becomes the caller's
    // task.
    prepared.cleanup.push_back(run_folder_cleanup(*dir, OPENCONNECT_PROGRAM, TARGET));
    // Every error exit from here on has to go through this, or the run folder would stay behind.
    auto fail = [&](Error why) -> Result<PreparedOpenConnect> {
        run_last_first(prepared.cleanup);
        return why;
    };

    // The tunnel's device is the one we name, so that nothing the server
    // says can make another pass for it.
    std::vector<std::string> extra;
    prepared.device = free_device_name(OPENCONNECT_DEVICE_PREFIX);
    // A missing name is fatal just when the kill switch needs the device; otherwise the interface
    // option is left out and the run goes on.
    if (kill_switch_needs_device() && !prepared.device) co_return fail(err("no free name for the tunnel device"));
    if (prepared.device) extra.push_back("interface=" + *prepared.device);
    auto hook = install_script_hook(*dir);
    if (!hook) co_return fail(std::move(hook).error());
    // The outer result was checked above; this tests the optional inside it, which is empty where
    // no script of ours is installed.
    if (*hook) {
        extra.push_back((*hook)->script_option);
        prepared.script_mark = (*hook)->mark;
    }

    const std::string gateway = openconnect_gateway(config);
    GatewayProbe probe{program, gateway, ServerName{config.server, openconnect_port(config.port)},
                       std::move(*targets)};
    // The pin has to be known before the options text is built, since it is the file's last line.
    auto probed = co_await probe_unless_halted(std::move(probe), deadline, halt);
    if (!probed) co_return fail(std::move(probed).error());
    logger.info("VPN(occ): trusting gateway cert {} at {}", probed->pin,
                probed->reached.address.to_string());
    // The run goes where the probe got its answer.
    if (probed->reached.resolve) extra.push_back("resolve=" + *probed->reached.resolve);

    // Every option but the gateway goes into a file in the run folder, named
    // relatively: other accounts may read the command line, never the working
    // folder of another account's process.
    auto options = openconnect_options_text(config.username, probed->pin, reconnect_timeout, extra);
    if (!options) co_return fail(std::move(options).error());
    if (auto w = platform::write_private_file(*dir / std::string(OPENCONNECT_OPTIONS_FILE), *options); !w)
        co_return fail(err("write options: " + w.error().message));

    prepared.command.program = program;
    prepared.command.args = openconnect_run_args(gateway);
    prepared.command.working_dir = *dir;
    prepared.command.inherit_env = false;
    // Assigns the whole list, so the split variables, which are appended, must come after it.
    prepared.command.env = program_environment(*dir);
    // With our script the engine merges the plan with the server's lists.
    if (!prepared.script_mark) openconnect_split_env(prepared.command, plan);
    // The password stays out of the options file and the arguments; passwd-on-stdin makes
    // openconnect read it from standard input.
    prepared.password = config.password;
    co_return prepared;
}

asio::awaitable<Result<void>> supervise_openconnect(platform::ChildCommand command, std::string password,
                                                    StopReceiver stop, ReadySender ready,
                                                    std::shared_ptr<OpenConnectJudge> judge,
                                                    std::chrono::seconds reconnect_timeout, TunnelReports reports) {
    SupervisorSpec spec;
    spec.program = &OPENCONNECT_PROGRAM;
    spec.name = "openconnect";
    spec.target = TARGET;
    spec.stop_grace = OPENCONNECT_STOP_GRACE;
    // The wait covers openconnect's sleeps and its last try: a timeout of 35 s gives 60 + 10 = 70
    // s. It fits the program's behaviour as long as `reconnect_timeout` is the value
    // prepare_openconnect wrote into the options file.
    spec.restart_wait = openconnect_reconnect_span(reconnect_timeout) + OPENCONNECT_LAST_TRY;
    return supervise_program(spec, std::move(command), std::move(password), std::move(judge), std::move(stop),
                             std::move(ready), std::move(reports));
}

}  // namespace qirv::vpn::in_process
