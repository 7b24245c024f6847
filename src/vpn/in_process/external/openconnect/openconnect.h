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
// (look_up_servers, which says when it fails).
asio::awaitable<Result<FoundServers>> openconnect_server_addresses(const OpenConnectConfig& config,
                                                                   std::shared_ptr<HostResolver> resolver,
                                                                   Account account = {});

// Where the probe tries the gateway, in order: each address found for a
// server named by a host name, once, in the order found, with "HOST:IP" for
// openconnect's resolve option; a server given as an address as it is,
// without. could_not_resolve(the server) when none was found.
Result<std::vector<ProbeTarget>> openconnect_probe_targets(const OpenConnectConfig& config, const FoundServers& found);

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

// ---- a lost session ----
//
// openconnect tries to get a lost session back at once, then again after
// each of its sleeps, one step, two steps, three ... long (each at most its
// longest); it gives up after the try at which they have added up to its
// reconnect-timeout. These are openconnect's RECONNECT_INTERVAL_MIN and
// RECONNECT_INTERVAL_MAX.
inline constexpr std::chrono::seconds OPENCONNECT_RETRY_STEP{10};
inline constexpr std::chrono::seconds OPENCONNECT_LONGEST_SLEEP{100};

// openconnect's reconnect-timeout: the connect time-out in whole seconds,
// at least one step (two tries). The wait the user gives a tunnel to come up
// is the wait it gets to come back; meanwhile nothing passes through it.
std::chrono::seconds openconnect_reconnect_timeout(std::chrono::nanoseconds connect_timeout);

// How long after its first try openconnect gives up: its sleeps until they
// reach `timeout` (the try after them is not counted).
std::chrono::seconds openconnect_reconnect_span(std::chrono::seconds timeout);

// What the last try may take beyond that span (a connect, TLS, the session's
// request) before the supervisor ends openconnect: it gives up by itself
// first, and one stuck in a try (a server that drops what it is sent holds
// a connect for minutes) is ended all the same.
inline constexpr std::chrono::seconds OPENCONNECT_LAST_TRY{10};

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
// or "name=value"): the eight of every run (`reconnect_timeout` among them),
// with `extra` (the device's name, our script, the address the probe
// reached) before the certificate pin,
// which stays last. The user name as check_openconnect_user; "invalid
// OpenConnect option" for another line the file cannot carry.
Result<std::string> openconnect_options_text(const std::string& username, const std::string& pin,
                                             std::chrono::seconds reconnect_timeout,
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
// writes the options file (with `reconnect_timeout`) and builds the
// command: the run folder its working and temporary folder, the environment
// program_environment's and, without our script (Windows), the split
// variables. The probe tries the addresses in `found`
// (openconnect_probe_targets, probe_gateway_pin); the run connects to the
// one that gave the pin. A cancelled `halt` ends the probe and answers
// CONNECTION_CANCELLED.
asio::awaitable<Result<PreparedOpenConnect>> prepare_openconnect(OpenConnectConfig config, SplitPlan plan,
                                                                 FoundServers found, rt::Clock::time_point deadline,
                                                                 std::chrono::seconds reconnect_timeout,
                                                                 std::shared_ptr<BringUpHalt> halt = nullptr);

// The supervisor task of one OpenConnect run; each network openconnect
// hands over, and its reconnects, go to `reports`. A reconnect may take
// openconnect's span for `reconnect_timeout` and OPENCONNECT_LAST_TRY.
asio::awaitable<Result<void>> supervise_openconnect(platform::ChildCommand command, std::string password,
                                                    StopReceiver stop, ReadySender ready,
                                                    std::shared_ptr<OpenConnectJudge> judge,
                                                    std::chrono::seconds reconnect_timeout,
                                                    TunnelReports reports = {});

}  // namespace qirv::vpn::in_process
