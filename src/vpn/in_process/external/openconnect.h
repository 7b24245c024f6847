#pragma once
// The OpenConnect program: the gateway's certificate pin learned by a probe
// run, the password on standard input, and the supervisor that watches the
// output. On Linux our script in vpnc-script's place hands openconnect's
// network over (hand_over.h) and the engine sets it up; on Windows
// openconnect's own vpnc-script-win.js sets it up, with the split plan as
// environment variables.

#include "platform/child.h"
#include "runtime/time.h"
#include "vpn/config.h"
#include "vpn/resolver.h"
#include "vpn/in_process/engine_handle.h"
#include "vpn/in_process/external/external_program.h"
#include "vpn/in_process/external/hand_over.h"
#include "vpn/in_process/system/handed_network.h"
#include "vpn/in_process/system/split_plan.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qirv::vpn::in_process {

class BringUpHalt;

inline constexpr const char* OPENCONNECT_BIN_ENV = "QIRVVPN_OPENCONNECT_BIN";

// A placeholder pin that matches no certificate: the probe run fails on it
// and prints the gateway's real one.
inline constexpr std::string_view PLACEHOLDER_PIN = "pin-sha256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// An OpenConnect port text; empty or unreadable means 443.
std::uint16_t openconnect_port(std::string_view port);
// The gateway's addresses, looked up on a thread of its own counted for
// `account` (look_up_servers, which says when it fails).
asio::awaitable<Result<std::vector<text::IpAddress>>> openconnect_server_addresses(
    const OpenConnectConfig& config, std::shared_ptr<HostResolver> resolver, Account account = {});

// The server must be a host name (letters, digits, dots, hyphens not at the
// start) or an IP address, the port 1..65535 in digits: both go onto the
// program's command line. "invalid OpenConnect server '...'" /
// "invalid OpenConnect port '...'".
Result<void> check_openconnect_address(const OpenConnectConfig& config);

// "server:port" ("[addr]:port" for an IPv6 address).
std::string openconnect_gateway(const OpenConnectConfig& config);

// The split plan as CISCO_SPLIT_* variables for openconnect's own script
// (Windows; logs the mode).
void openconnect_split_env(platform::ChildCommand& command, const SplitPlan& plan);
// One list's variables: {name}_{i}_ADDR, _MASKLEN, (IPv4) _MASK, then {name}.
void add_split_networks(platform::ChildCommand& command, std::string_view name, const std::vector<std::string>& cidrs,
                        bool v6);

// openconnect's own lines, read by their whole form: the server's banner
// and messages are printed as bare lines too, and may read like them.
// Whether the line reports an established session ("Configured as <addr>,
// with SSL ...", "Connected <dev> as <addr>, ...", ...).
bool is_openconnect_connected(std::string_view line);
// What an openconnect line of failure tells the user, in our own texts with
// the gateway `server` the user configured (failure_texts.h): for a
// login that did not complete AUTHENTICATION_FAILED; for a failed lookup
// "could not resolve {server}"; for a failure to reach the gateway
// "could not connect to {server}:{port}[: {reason}]" (the system's reason
// mapped by connect_failure_reason); "unknown VPN protocol"; "could not
// establish the VPN session". Else nothing. The line may be the server's
// banner in openconnect's words: none of its text is ever passed on.
std::optional<std::string> classify_openconnect_error(std::string_view line, const ServerName& server);
// The address of "Configured as <addr>, ..." or "Connected <dev> as <addr>, ...".
std::optional<text::IpAddress> openconnect_address(std::string_view line);

// The tunnel device openconnect is told to create: "qirv-occ<n>".
inline constexpr std::string_view OPENCONNECT_DEVICE_PREFIX = "qirv-occ";

// How long a stop lets openconnect end its session (and, on Windows, its
// script take the routes down) before the program's group is ended.
inline constexpr auto OPENCONNECT_STOP_GRACE = std::chrono::seconds(6);

// The network openconnect hands over (its variables, as our script gave
// them), merged with the user's split plan. The device must be `device`.
// In the plan's exclude mode (tunnel_by_default) all of IPv4 goes into the
// tunnel (and all of IPv6 when the tunnel has an IPv6 address) unless the
// server sent include lists: then its includes and the device's own network
// do; in the include mode the plan's tunnel networks alone do. The server's
// excludes and the plan's bypass networks go around the tunnel. Every value
// is read by its whole form; the error is one of our fixed texts, never
// quoting a value.
using HandedValues = std::map<std::string, std::string, std::less<>>;
Result<HandedNetwork> openconnect_handed_network(const HandedValues& values, std::string_view device,
                                                 const SplitPlan& plan);

// What openconnect's output says. With a `script_mark` (Linux: our script
// in vpnc-script's place prints lines that begin with it, made for the run
// and unknown to the server), the lines of the mark on standard output are
// the hand-over and nothing else; "<mark> end" says up, with the network
// (openconnect_handed_network) or why it is refused. Without one,
// openconnect's own report of an established session on standard output
// says up (the server's banner and messages come on standard error).
// Failures are classify_openconnect_error's for the configured gateway
// `server`; an authentication failure replaces any seen before it, which
// may have been a banner.
class OpenConnectJudge final : public LineJudge {
public:
    explicit OpenConnectJudge(ServerName server, std::optional<std::string> script_mark = std::nullopt,
                              std::optional<std::string> device = std::nullopt, SplitPlan plan = {});
    using LineJudge::judge;
    Verdict judge(std::string_view line, OutputStream stream) override;
    TunnelUp tunnel() const override { return tunnel_; }
    // Not our script's lines: hundreds of values, with the run's mark.
    bool logged(std::string_view line, OutputStream stream) const override;

private:
    void settle();

    ServerName server_;
    std::optional<HandOver> hand_over_;
    SplitPlan plan_;
    TunnelUp tunnel_;
};

// The script openconnect runs in vpnc-script's place (Linux). It sets
// nothing up: on reason=connect it hands over the device, the gateway, the
// addresses, MTU, name servers, domain and split lists, then "<mark> end";
// on every other reason nothing.
std::string script_hook_text(std::string_view mark);

struct ScriptHook {
    // The options file's line: "script=/bin/sh './connect-script'", named
    // relatively to the run folder (openconnect's working folder, and so
    // that of the shell it starts) so that the shell's command line does not
    // show the folder either.
    std::string script_option;
    std::string mark;
};
// Writes the script into the run folder (Linux); nothing where openconnect's
// own script is used as it is (Windows).
Result<std::optional<ScriptHook>> install_script_hook(const std::filesystem::path& dir);

// The first word "pin-sha256:<digest>" of the probe's output, trailing
// quotes, apostrophes, closing parentheses, commas and full stops removed.
std::optional<std::string> parse_probe_pin(std::string_view output);

// The probe run's command; of the environment only program_environment's,
// without a temporary folder.
platform::ChildCommand probe_command(const std::filesystem::path& program, const std::string& gateway);

// Runs the probe (at most 20 s and never past `deadline`) and reads the pin.
asio::awaitable<Result<std::string>> probe_gateway_pin(std::filesystem::path program, std::string gateway,
                                                       rt::Clock::time_point deadline);

// The real run's options file, in the run folder. The command line names it
// relatively (the run folder is the working folder) and holds nothing else
// but the gateway: every account may read another's command line, but not
// its working folder, so neither the user name nor the folder shows.
inline constexpr std::string_view OPENCONNECT_OPTIONS_FILE = "openconnect.conf";

// A line of the options file carries a value as it is unless it is empty,
// begins with a blank, holds a control character or is not UTF-8:
// "invalid OpenConnect user name".
Result<void> check_openconnect_user(const std::string& username);

// The options file's text, one option a line in openconnect's form ("name"
// or "name=value"): the seven of every run, with `extra` (the device's name,
// our script) before the certificate pin, which stays last. The user name
// as check_openconnect_user; "invalid OpenConnect option" for another line
// the file cannot carry.
Result<std::string> openconnect_options_text(const std::string& username, const std::string& pin,
                                             const std::vector<std::string>& extra = {});

// The real run's arguments: "--config=<OPENCONNECT_OPTIONS_FILE>", the gateway.
std::vector<std::string> openconnect_run_args(const std::string& gateway);

struct PreparedOpenConnect {
    platform::ChildCommand command;
    std::string password;
    UndoList cleanup;  // the run folder's removal
    std::optional<std::string> device;      // the tunnel device openconnect is told to make
    std::optional<std::string> script_mark;  // what our script's lines begin with
};

// Checks the address and user name, makes the run folder, learns the pin,
// writes the options file and builds the command: the run folder its
// working and temporary folder, the environment program_environment's and,
// without our script (Windows), the split variables. A cancelled `halt` ends the
// probe and answers CONNECTION_CANCELLED.
asio::awaitable<Result<PreparedOpenConnect>> prepare_openconnect(OpenConnectConfig config, SplitPlan plan,
                                                                 rt::Clock::time_point deadline,
                                                                 std::shared_ptr<BringUpHalt> halt = nullptr);

// The supervisor task of one OpenConnect run.
asio::awaitable<Result<void>> supervise_openconnect(platform::ChildCommand command, std::string password,
                                                    StopReceiver stop, ReadySender ready,
                                                    std::shared_ptr<OpenConnectJudge> judge);

}  // namespace qirv::vpn::in_process
