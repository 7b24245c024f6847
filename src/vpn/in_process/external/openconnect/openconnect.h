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
#include "vpn/in_process/external/openconnect/openconnect_hand_over.h"
#include "vpn/in_process/external/openconnect/openconnect_output.h"
#include "vpn/in_process/external/openconnect/openconnect_probe.h"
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

// An OpenConnect port text; empty or unreadable means 443.
std::uint16_t openconnect_port(std::string_view port);
// The gateway's addresses, looked up counted for `account`
// (look_up_servers, which says when it fails, `locked_down` or not).
asio::awaitable<Result<FoundServers>> openconnect_server_addresses(const OpenConnectConfig& config,
                                                                   std::shared_ptr<HostResolver> resolver,
                                                                   Account account = {}, bool locked_down = false);

// "HOST:IP", for openconnect's resolve option: the first address found for
// a server named by a host name, which openconnect then connects to without
// a lookup of its own (the name still serves TLS); nothing for a server
// given as an address. could_not_resolve(the server) when none was found.
Result<std::optional<std::string>> openconnect_resolve(const OpenConnectConfig& config, const FoundServers& found);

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
void add_split_networks(platform::ChildCommand& command, std::string_view name,
                        const std::vector<text::IpPrefix>& networks);

// The tunnel device openconnect is told to create: "qirv-occ<n>".
inline constexpr std::string_view OPENCONNECT_DEVICE_PREFIX = "qirv-occ";

// How long a stop lets openconnect end its session (and, on Windows, its
// script take the routes down) before the program's group is ended.
inline constexpr auto OPENCONNECT_STOP_GRACE = std::chrono::seconds(6);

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
// without our script (Windows), the split variables. The probe and the
// run connect to the address in `found` (openconnect_resolve). A cancelled
// `halt` ends the probe and answers CONNECTION_CANCELLED.
asio::awaitable<Result<PreparedOpenConnect>> prepare_openconnect(OpenConnectConfig config, SplitPlan plan,
                                                                 FoundServers found, rt::Clock::time_point deadline,
                                                                 std::shared_ptr<BringUpHalt> halt = nullptr);

// The supervisor task of one OpenConnect run; each network openconnect
// hands over goes to `reports`.
asio::awaitable<Result<void>> supervise_openconnect(platform::ChildCommand command, std::string password,
                                                    StopReceiver stop, ReadySender ready,
                                                    std::shared_ptr<OpenConnectJudge> judge,
                                                    TunnelReports reports = {});

}  // namespace qirv::vpn::in_process
