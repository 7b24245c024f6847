#pragma once
// The OpenConnect program: the gateway's certificate pin learned by a probe
// run, the split plan as environment variables, the password on standard
// input, and the supervisor that watches the output.

#include "platform/child.h"
#include "runtime/time.h"
#include "vpn/config.h"
#include "vpn/resolver.h"
#include "vpn/in_process/engine_handle.h"
#include "vpn/in_process/external/external_program.h"
#include "vpn/in_process/system/program_changes.h"
#include "vpn/in_process/system/split_plan.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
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

// The split plan as CISCO_SPLIT_* variables (logs the mode).
void openconnect_split_env(platform::ChildCommand& command, const SplitPlan& plan);
// One list's variables: {name}_{i}_ADDR, _MASKLEN, (IPv4) _MASK, then {name}.
void add_split_networks(platform::ChildCommand& command, std::string_view name, const std::vector<std::string>& cidrs,
                        bool v6);

// openconnect's own lines, read by their whole form: the server's banner
// and messages are printed as bare lines too, and may read like them.
// Whether the line reports an established session ("Configured as <addr>,
// with SSL ...", "Connected <dev> as <addr>, ...", ...).
bool is_openconnect_connected(std::string_view line);
// "authentication failed (check credentials)" for a login that did not
// complete, the line itself for a failure to reach the gateway, else nothing.
std::optional<std::string> classify_openconnect_error(std::string_view line);
// The address of "Configured as <addr>, ..." or "Connected <dev> as <addr>, ...".
std::optional<text::IpAddress> openconnect_address(std::string_view line);

// The tunnel device openconnect is told to create: "qirv-occ<n>".
inline constexpr std::string_view OPENCONNECT_DEVICE_PREFIX = "qirv-occ";

// How long a stop lets vpnc-script take down a long route list before the
// program's group is ended (what is left then is removed after it).
inline constexpr auto OPENCONNECT_STOP_GRACE = std::chrono::seconds(6);

// What openconnect's output says. With a `script_mark` (Linux: our script
// in vpnc-script's place prints lines that begin with it, made for the run
// and unknown to the server), "<mark> set up" on standard output alone says
// up, once vpnc-script has set the routes and DNS up, and "<mark> route
// <destination>" names a route vpnc-script is about to add around the
// tunnel. Without one, openconnect's own report of an established session
// on standard output says up (the server's banner and messages come on
// standard error).
class OpenConnectJudge final : public LineJudge {
public:
    explicit OpenConnectJudge(std::optional<std::string> script_mark = std::nullopt,
                              std::optional<std::string> device = std::nullopt,
                              std::shared_ptr<ProgramChanges> changes = nullptr);
    using LineJudge::judge;
    Verdict judge(std::string_view line, OutputStream stream) override;
    TunnelUp tunnel() const override { return tunnel_; }
    void started(std::uint32_t pid) override;

private:
    std::optional<std::string> mark_;
    TunnelUp tunnel_;
    std::shared_ptr<ProgramChanges> changes_;
};

// vpnc-script, which openconnect runs to set the tunnel's routes and DNS up.
inline constexpr std::string_view VPNC_SCRIPT = "/usr/share/vpnc-scripts/vpnc-script";
// Where vpnc-script keeps its notes of a run (its backups, by pid).
inline constexpr std::string_view VPNC_STATE_DIR = "/var/run/vpnc";

// The script openconnect runs in vpnc-script's place (Linux): before a
// connect, "<mark> route <destination>" for the gateway and each excluded
// network vpnc-script will route around the tunnel; then vpnc-script; then
// "<mark> set up" once it has set a connection up.
std::string script_hook_text(std::string_view vpnc_script, std::string_view mark);
// A text in single quotes for sh.
std::string shell_quoted(std::string_view text);

struct ScriptHook {
    std::string script_arg;  // "--script=..."
    std::string mark;
};
// Writes the script and our `ip` into the run folder (Linux); nothing where
// openconnect's own script is used as it is (Windows).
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

// The arguments of the real run: the nine of every run, with `extra` (the
// device's name, our script) before the certificate pin, which stays last.
std::vector<std::string> openconnect_run_args(const std::string& gateway, const std::string& username,
                                              const std::string& pin, const std::vector<std::string>& extra = {});

struct PreparedOpenConnect {
    platform::ChildCommand command;
    std::string password;
    UndoList cleanup;  // the run folder's removal
    std::optional<std::string> device;      // the tunnel device openconnect is told to make
    std::optional<std::string> script_mark;  // what our script's lines begin with
};

// Checks the address, makes the run folder, learns the pin and builds the
// command: the run folder its working and temporary folder, the environment
// program_environment's and the split variables. A cancelled `halt` ends the
// probe and answers CONNECTION_CANCELLED.
asio::awaitable<Result<PreparedOpenConnect>> prepare_openconnect(OpenConnectConfig config, SplitPlan plan,
                                                                 rt::Clock::time_point deadline,
                                                                 std::shared_ptr<BringUpHalt> halt = nullptr);

// The supervisor task of one OpenConnect run (with a plain judge unless given).
asio::awaitable<Result<void>> supervise_openconnect(platform::ChildCommand command, std::string password,
                                                    StopReceiver stop, ReadySender ready,
                                                    std::shared_ptr<OpenConnectJudge> judge = nullptr);

}  // namespace qirv::vpn::in_process
