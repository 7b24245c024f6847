#pragma once
// What the OpenVPN and OpenConnect supervisors share: choosing the program,
// the per-run folder, reading the program's output as lines, and the
// supervisor loop itself (start, pid file, markers, stop, exit report).

#include "core/result.h"
#include "platform/child.h"
#include "runtime/channel.h"
#include "runtime/time.h"
#include "text/ip.h"
#include "vpn/in_process/external/child_program.h"
#include "vpn/in_process/external/hand_over.h"
#include "vpn/in_process/external/tunnel_network.h"
#include "vpn/in_process/engine_handle.h"
#include "vpn/in_process/system/handed_network.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qirv::vpn::in_process {

// What an up report carries: the tunnel's own address and device as the
// program printed them, for the kill switch.
struct TunnelUp {
    std::optional<text::IpAddress> address;
    std::optional<std::string> device;
    friend bool operator==(const TunnelUp&, const TunnelUp&) = default;
};

// What the supervisor tells besides its first report.
struct TunnelReports {
    // Where it hands each network the program hands over (Linux: each time
    // it sets its tunnel up), awaited on its strand and raced against its
    // stop; null where the program hands none over.
    std::shared_ptr<TunnelNetwork> network;
    // Set from the program's restart after the first up until its tunnel is
    // up again.
    std::shared_ptr<std::atomic<bool>> restarting;
};

// The ready one-shot: the tunnel is up, or why the bring-up failed. Sent at
// most once; a supervisor that ends without a report closes it.
using ReadySender = rt::OneshotSender<Result<TunnelUp>>;
using ReadyReceiver = rt::OneshotReceiver<Result<TunnelUp>>;

// ---- the program ----

// The executable to start: the variable's value when it names an existing
// absolute path (else a warning and on), then this system's usual places
// (`program_candidates`), first that exists; when none does, the first of
// them, so that the start fails with the system's text. Never a bare name.
std::filesystem::path find_external_program(const ChildProgram& program, const char* env_name);

// This system's places for the program, all absolute: Linux /usr/sbin/<image>;
// Windows <image>.exe beside the running program, then under Program Files
// and Program Files (x86).
std::vector<std::filesystem::path> program_candidates(const ChildProgram& program);

// ---- the per-run folder ----

// Where the run folders are: this folder in the daemon's state folder
// (platform/state_dir.h), never a temporary folder every account may write.
inline constexpr std::string_view RUN_FOLDERS_NAME = "runs";

// A new folder "<temp_prefix><own pid>-<random>" in the state folder's
// RUN_FOLDERS_NAME (made when missing), that only this user may enter. Its
// name cannot be guessed, so no one can have put anything in its place; the
// pid tells a later start whether its run is over. "create temp dir: {error}".
Result<std::filesystem::path> make_run_folder(const ChildProgram& program);

// Deletes the folder with everything in it, never following a link inside
// (platform::remove_tree: the program's account may still change what is in
// it); a failure is a warning "VPN({tag}): temp cleanup failed: {error}"
// with `target`.
void remove_run_folder(const std::filesystem::path& dir, const ChildProgram& program, std::string_view target);

// The run folder's removal as an undo action that owns its path.
UndoAction run_folder_cleanup(std::filesystem::path dir, const ChildProgram& program, std::string_view target);

// Daemon start: deletes the program's run folders in `base` whose process is
// no longer running (an earlier run that ended uncleanly), as
// remove_run_folder does. Only real folders are touched, never what a link
// points at. Answers how many went.
std::size_t remove_stale_run_folders(const ChildProgram& program, const std::filesystem::path& base);
// Both programs', in the state folder's RUN_FOLDERS_NAME.
void remove_stale_run_folders();

// ---- the environment ----

// The whole environment of a program we start, nothing of the daemon's:
// Linux PATH "/usr/sbin:/usr/bin:/sbin:/bin"; Windows PATH of the system
// folders and SystemRoot. With `temp`, that is its temporary folder too
// (Linux TMPDIR; Windows TEMP and TMP).
std::vector<std::pair<std::string, std::string>> program_environment(
    const std::optional<std::filesystem::path>& temp);

// ---- output ----

// Cuts a byte stream into lines: at line feeds, a carriage return before one
// dropped; a last line without one counts at finish(). Bytes that are not
// UTF-8 become U+FFFD, so a stray byte never stops the reading.
class LineSplitter {
public:
    std::vector<std::string> feed(std::string_view bytes);
    std::optional<std::string> finish();

private:
    std::string partial_;
};

// Which of the program's streams a line came from: a program may print what
// its server sent on one and its own reports on the other.
enum class OutputStream { Out, Err };

struct OutputLine {
    std::string text;
    OutputStream stream = OutputStream::Out;
};

// Reads `output` through an 8 KiB buffer until its end (or a read error) and
// sends each line, waiting while the channel is full; ends early when the
// receiver is gone. Nothing is logged.
asio::awaitable<void> forward_output_lines(std::unique_ptr<platform::ChildOutput> output, rt::Sender<OutputLine> lines,
                                           OutputStream stream = OutputStream::Out);

// The outcome of waiting for the program, as it appears in texts:
// "Ok(ExitStatus(ExitStatus(3)))", or "Err(<why>)".
std::string wait_outcome_text(const Result<std::uint32_t>& waited);

// ---- the supervisor ----

// What one output line means to a program's supervisor. A program's output
// carries what its server sent (a banner, pushed options): a judge reads
// only the program's own lines, by their whole form, never a phrase found
// somewhere in a line.
//
// With a `script_mark` (Linux) the lines that begin with it on standard
// output are our script's hand-over (hand_over.h), read by the one reader
// here and never judged as the program's.
class LineJudge {
public:
    explicit LineJudge(std::optional<std::string> script_mark = std::nullopt);
    virtual ~LineJudge() = default;
    struct Verdict {
        bool up = false;                   // the tunnel is up (the line is not judged further)
        std::optional<std::string> failure;  // a reason to report if the program exits
        bool replaces = false;             // the failure replaces an earlier one
        // The program has handed its network over (for its tunnel's up):
        // the network, or why it cannot be used.
        std::optional<Result<HandedNetwork>> handed;
        // The program sets its tunnel up anew (openvpn's restart,
        // openconnect's try to get a lost session back); an up follows once
        // it is done.
        bool restarting = false;
    };
    virtual Verdict judge(std::string_view line, OutputStream stream) = 0;
    Verdict judge(std::string_view line) { return judge(line, OutputStream::Out); }
    // Whether the line goes into the log: our script's do not (thousands of
    // values, with the run's mark; the network is summed up once read).
    bool logged(std::string_view line, OutputStream stream) const;
    // What the lines so far told about the tunnel (sent with the up report).
    virtual TunnelUp tunnel() const = 0;

protected:
    // Whether the line is our script's; `ended` then holds what a hand-over
    // that ended with it gave.
    bool script_line(std::string_view line, OutputStream stream, std::optional<HandOverEnd>& ended);

private:
    std::optional<HandOver> script_;
};

struct SupervisorSpec {
    const ChildProgram* program = nullptr;
    std::string_view name;      // "openvpn", in the texts below
    std::string_view target;    // log target
    // How long a stop lets the program undo its own changes before the whole
    // group is ended (Linux; on Windows a stop ends the job at once).
    rt::Clock::duration stop_grace = std::chrono::seconds(3);
    // How long a restart after the first up may take before the program is
    // ended and the tunnel lost: meanwhile nothing passes through the tunnel.
    // openvpn's is the connect time-out's default and its own TLS
    // hand-window: a server silent that long is not coming back soon.
    // openconnect's follows its reconnect-timeout (openconnect.h).
    rt::Clock::duration restart_wait = std::chrono::seconds(60);
};

// Starts the command, keeps the pid file, writes `stdin_text` (then closes
// standard input) when given, forwards the lines into the log and `judge`,
// hands each network the judge reads to `reports`, reports the first up or
// the outcome of an early exit on `ready`, and ends the program when `stop`
// fires or its sender is dropped. After the first up a restart sets
// `reports.restarting` until the next up; one that outlasts
// `restart_wait`, or a network handed over then that is not in place, ends
// the program (the tunnel is lost). Before the up:
//   "failed to launch {name}: {error}"                  the start failed
//   the judge's failure                                 it exited after one
//   "{name} exited before the tunnel came up ({status})" else
// The program's lines are in the log only, never in the report.
asio::awaitable<Result<void>> supervise_program(SupervisorSpec spec, platform::ChildCommand command,
                                                std::optional<std::string> stdin_text, std::shared_ptr<LineJudge> judge,
                                                StopReceiver stop, ReadySender ready, TunnelReports reports = {});

}  // namespace qirv::vpn::in_process
