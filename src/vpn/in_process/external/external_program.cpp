#include "vpn/in_process/external/external_program.h"

#include "core/log.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/state_dir.h"
#include "runtime/select.h"
#include "runtime/task.h"
#include "text/decimal.h"
#include "text/utf8.h"

#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include <system_error>
#include <utility>

namespace qirv::vpn::in_process {
namespace {

// A line longer than this is handed on in pieces: a program that never
// ends its line must not grow the buffer without bound.
constexpr std::size_t MAX_LINE_BYTES = 64 * 1024;

// "<prefix><pid>-<letters and digits>": the pid, or nothing when the name
// is no run folder.
std::optional<std::uint32_t> run_folder_pid(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    const auto dash = name.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 >= name.size() || name.front() == '+')
        return std::nullopt;
    for (char c : name.substr(dash + 1))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return std::nullopt;
    return text::parse_u32_decimal(name.substr(0, dash));
}

const log::Target orphan_log{"qirv_lib::vpn::in_process::orphan"};

}  // namespace

std::filesystem::path find_external_program(const ChildProgram& program, const char* env_name) {
    const log::Target logger{program.tag == OPENVPN_PROGRAM.tag ? "qirv_lib::vpn::in_process::openvpn"
                                                                  : "qirv_lib::vpn::in_process::openconnect"};
    if (auto v = platform::env_unicode(env_name)) {
        const std::filesystem::path p(std::u8string(v->begin(), v->end()));
        if (!p.is_absolute())
            logger.warn("VPN({}): {}={} is not an absolute path; falling back", program.tag, env_name, *v);
        else if (!platform::path_exists(p))
            logger.warn("VPN({}): {}={} does not exist; falling back", program.tag, env_name, *v);
        else
            return p;
    }
    const auto candidates = program_candidates(program);
    for (const auto& c : candidates)
        if (platform::path_exists(c)) return c;
    return candidates.front();
}

Result<std::filesystem::path> make_run_folder(const ChildProgram& program) {
    auto made = [&]() -> Result<std::filesystem::path> {
        QIRV_TRY(auto base, platform::ensure_state_subdir(RUN_FOLDERS_NAME));
        return platform::create_unique_private_dir(
            base, std::string(program.temp_prefix) + std::to_string(platform::own_process_id()) + "-");
    }();
    if (!made) return err("create temp dir: " + made.error().message);
    return made;
}

void remove_run_folder(const std::filesystem::path& dir, const ChildProgram& program, std::string_view target) {
    if (auto gone = platform::remove_tree(dir); !gone)
        log::Target(target).warn("VPN({}): temp cleanup failed: {}", program.tag, gone.error().message);
}

UndoAction run_folder_cleanup(std::filesystem::path dir, const ChildProgram& program, std::string_view target) {
    const ChildProgram* p = &program;
    return UndoAction([dir = std::move(dir), p, target] { remove_run_folder(dir, *p, target); });
}

std::size_t remove_stale_run_folders(const ChildProgram& program, const std::filesystem::path& base) {
    std::size_t removed = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = path_text(it->path().filename());
        const auto pid = run_folder_pid(name, program.temp_prefix);
        if (!pid || *pid == platform::own_process_id() || platform::process_running(*pid)) continue;
        std::error_code kind;
        if (it->symlink_status(kind).type() != std::filesystem::file_type::directory) continue;
        if (auto gone = platform::remove_tree(it->path()); !gone) {
            orphan_log.warn("VPN({}): could not remove run folder {}: {}", program.tag, path_text(it->path()),
                            gone.error().message);
            continue;
        }
        ++removed;
        orphan_log.info("VPN({}): removed run folder {} left by an earlier run", program.tag, path_text(it->path()));
    }
    return removed;
}

void remove_stale_run_folders() {
    auto base = platform::ensure_state_subdir(RUN_FOLDERS_NAME);
    if (!base) {
        orphan_log.warn("VPN: run folders not looked at: {}", base.error().message);
        return;
    }
    remove_stale_run_folders(OPENVPN_PROGRAM, *base);
    remove_stale_run_folders(OPENCONNECT_PROGRAM, *base);
}

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
    std::vector<std::string> out;
    for (char c : bytes) {
        if (c == '\n') {
            if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
            out.push_back(text::to_utf8_lossy(partial_));
            partial_.clear();
            continue;
        }
        partial_.push_back(c);
        if (partial_.size() >= MAX_LINE_BYTES) {
            out.push_back(text::to_utf8_lossy(partial_));
            partial_.clear();
        }
    }
    return out;
}

std::optional<std::string> LineSplitter::finish() {
    if (partial_.empty()) return std::nullopt;
    if (partial_.back() == '\r') partial_.pop_back();
    auto line = text::to_utf8_lossy(partial_);
    partial_.clear();
    return line;
}

asio::awaitable<void> forward_output_lines(std::unique_ptr<platform::ChildOutput> output, rt::Sender<OutputLine> lines,
                                           OutputStream stream) {
    LineSplitter splitter;
    std::vector<char> buffer(8192);
    for (;;) {
        auto n = co_await output->read_some(std::span<char>(buffer));
        if (!n || *n == 0) break;
        for (auto& line : splitter.feed(std::string_view(buffer.data(), *n))) {
            OutputLine out{std::move(line), stream};
            auto sent = co_await lines.send(std::move(out));
            if (!sent) co_return;
        }
    }
    if (auto last = splitter.finish()) {
        OutputLine out{std::move(*last), stream};
        (void)co_await lines.send(std::move(out));
    }
}

std::string wait_outcome_text(const Result<std::uint32_t>& waited) {
    if (waited) return fmt::format("Ok(ExitStatus(ExitStatus({})))", *waited);
    return fmt::format("Err({})", waited.error().message);
}

LineJudge::LineJudge(std::optional<std::string> script_mark) {
    if (script_mark) script_.emplace(std::move(*script_mark));
}

bool LineJudge::logged(std::string_view line, OutputStream stream) const {
    return !script_ || stream != OutputStream::Out || !script_->owns(line);
}

bool LineJudge::script_line(std::string_view line, OutputStream stream, std::optional<HandOverEnd>& ended) {
    if (!script_ || stream != OutputStream::Out || !script_->owns(line)) return false;
    ended = script_->take(line);
    return true;
}

namespace {

// The child and its pid file: whatever way the supervisor ends (its task
// cancelled included), the program and what it started are ended first and
// the pid file goes after, so it never names a process that is gone.
struct Supervised {
    Supervised(std::unique_ptr<platform::Child> started, const ChildProgram* of)
        : child(std::move(started)), program(of), pid(child->pid()) {}
    Supervised(Supervised&&) noexcept = default;
    ~Supervised() { release(); }

    void release() {
        if (!child) return;
        child.reset();
        remove_pid_file(*program, pid);
    }

    std::unique_ptr<platform::Child> child;
    const ChildProgram* program;
    std::uint32_t pid;
};

// The started program and its output, cut into lines by two readers.
struct Started {
    Supervised sup;
    rt::Receiver<OutputLine> lines;
};

// Starts the command, keeps the pid file, writes `stdin_text` (then closes
// standard input) when given, and reads both output streams into lines.
asio::awaitable<Result<Started>> start_program(const SupervisorSpec& spec, platform::ChildCommand command,
                                               std::optional<std::string> stdin_text) {
    auto ex = co_await asio::this_coro::executor;
    command.stdin_pipe = stdin_text.has_value();
    auto child = platform::start_child(ex, command);
    if (!child) co_return err(fmt::format("failed to launch {}: {}", spec.name, child.error().message));
    Supervised sup(std::move(*child), spec.program);
    write_pid_file(*spec.program, sup.pid);

    if (stdin_text) {
        auto written = co_await sup.child->write_stdin_and_close(std::move(*stdin_text));
        if (!written)
            log::Target(spec.target)
                .warn("VPN({}): writing password to stdin failed: {}", spec.program->tag, written.error().message);
    }

    auto [tx, rx] = rt::channel<OutputLine>(128);
    if (auto out = sup.child->take_stdout())
        (void)rt::spawn(ex, forward_output_lines(std::move(out), tx, OutputStream::Out));
    if (auto errs = sup.child->take_stderr())
        (void)rt::spawn(ex, forward_output_lines(std::move(errs), tx, OutputStream::Err));
    { auto dropped = std::move(tx); }
    co_return Started{std::move(sup), std::move(rx)};
}

// How the line loop ends.
enum class LoopEnd {
    OutputEnded,  // both readers have ended: the program is ending by itself
    Stopped,      // the stop came
    Lost,         // after the first up: the tunnel can no longer be what was reported
};

// The lines of one run, up to the loop's end: the judge's verdicts, the
// first report, a restart after it with its time-out, and the networks the
// program hands over.
class LineLoop {
public:
    LineLoop(const SupervisorSpec& spec, std::shared_ptr<LineJudge> judge, TunnelReports reports, ReadySender ready)
        : spec_(spec),
          logger_(spec.target),
          judge_(std::move(judge)),
          reports_(std::move(reports)),
          pending_(std::move(ready)) {}

    asio::awaitable<LoopEnd> run(rt::Receiver<OutputLine>& lines, StopReceiver& stop) {
        for (;;) {
            auto event = co_await next(lines, stop);
            if (event.kind == Event::Stop) co_return LoopEnd::Stopped;
            if (event.kind == Event::RestartLate) {
                logger_.warn("VPN({}): {} did not set its tunnel up again in time \xe2\x80\x94 ending it", tag(),
                             spec_.name);
                co_return LoopEnd::Lost;
            }
            if (!event.line) co_return LoopEnd::OutputEnded;
            auto end = co_await take(std::move(*event.line), stop);
            if (end) co_return *end;
        }
    }

    // The program exited by itself: before the first up, that is the
    // report (the judge's failure if it read one); after it, a warning.
    void exited(const Result<std::uint32_t>& waited) {
        const std::string status = wait_outcome_text(waited);
        if (!pending_) {
            logger_.warn("VPN({}): process exited ({})", tag(), status);
            return;
        }
        Result<TunnelUp> failed =
            err(failure_ ? *failure_ : fmt::format("{} exited before the tunnel came up ({})", spec_.name, status));
        (void)pending_->send(std::move(failed));
        pending_.reset();
    }

private:
    // The stop, the next line (an error once both readers have ended), or
    // the time-out of a restart under way.
    struct Event {
        enum Kind { Stop, Line, RestartLate } kind;
        Result<OutputLine> line = err("no line");
    };

    asio::awaitable<Event> next(rt::Receiver<OutputLine>& lines, StopReceiver& stop) {
        Event out{Event::Stop};
        if (restart_until_) {
            auto event = co_await rt::select_biased(stop.recv(), lines.recv(), rt::sleep_until(*restart_until_));
            if (event.index() == 2) out.kind = Event::RestartLate;
            if (event.index() == 1) {
                out.kind = Event::Line;
                out.line = std::get<1>(std::move(event));
            }
            co_return out;
        }
        auto event = co_await rt::select_biased(stop.recv(), lines.recv());
        if (event.index() == 1) {
            out.kind = Event::Line;
            out.line = std::get<1>(std::move(event));
        }
        co_return out;
    }

    // What one line means; how the loop ends, if it does.
    asio::awaitable<std::optional<LoopEnd>> take(OutputLine line, StopReceiver& stop) {
        if (judge_->logged(line.text, line.stream)) logger_.info("VPN({}): {}", tag(), line.text);
        auto verdict = judge_->judge(line.text, line.stream);
        if (verdict.restarting && !pending_ && !restart_until_) restarting();
        if (verdict.handed && reports_.network) {
            auto end = co_await hand_over(std::move(*verdict.handed), stop);
            if (end) co_return end;
        }
        if (verdict.up)
            up();
        else if (verdict.failure && (!failure_ || verdict.replaces))
            failure_ = std::move(verdict.failure);
        co_return std::nullopt;
    }

    // The network goes in on the engine's turn, which a stop does not wait
    // for; one not in place after the up loses the tunnel.
    asio::awaitable<std::optional<LoopEnd>> hand_over(Result<HandedNetwork> network, StopReceiver& stop) {
        auto placing = reports_.network->take(std::move(network));
        auto placed = co_await rt::select_biased(stop.recv(), std::move(placing));
        if (placed.index() == 0) co_return LoopEnd::Stopped;
        if (!std::get<1>(placed) && !pending_) co_return LoopEnd::Lost;
        co_return std::nullopt;
    }

    void restarting() {
        logger_.info("VPN({}): {} sets its tunnel up again \xe2\x80\x94 connecting until it is up", tag(), spec_.name);
        restart_until_ = rt::deadline_after(spec_.restart_wait);
        mark_restarting(true);
    }

    void up() {
        if (pending_) {
            Result<TunnelUp> reported = judge_->tunnel();
            (void)pending_->send(std::move(reported));
            pending_.reset();
        } else if (restart_until_) {
            logger_.info("VPN({}): {} is up again \xe2\x80\x94 connected", tag(), spec_.name);
            restart_until_.reset();
            mark_restarting(false);
        }
    }

    void mark_restarting(bool on) {
        if (reports_.restarting) reports_.restarting->store(on);
    }

    std::string_view tag() const { return spec_.program->tag; }

    const SupervisorSpec& spec_;
    const log::Target logger_;
    const std::shared_ptr<LineJudge> judge_;
    const TunnelReports reports_;
    // Until the first report is sent.
    std::optional<ReadySender> pending_;
    // What an exit before the up reports.
    std::optional<std::string> failure_;
    // Until when a restart after the first up may take.
    std::optional<rt::Clock::time_point> restart_until_;
};

// A stopped or lost program is asked to end, with a moment to put back
// what it set up (DNS, routes), then its group is killed. The engine hears
// of the task's end and undoes a lost tunnel.
asio::awaitable<void> end_program(const SupervisorSpec& spec, Supervised& sup, bool stopped) {
    if (stopped)
        log::Target(spec.target).info("VPN({}): stop requested \xe2\x80\x94 terminating {}", spec.program->tag, spec.name);
    sup.child->request_stop();
    auto ended = co_await rt::timeout(spec.stop_grace, sup.child->wait());
    if (!ended) {
        sup.child->kill();
        (void)co_await sup.child->wait();
    }
}

}  // namespace

asio::awaitable<Result<void>> supervise_program(SupervisorSpec spec, platform::ChildCommand command,
                                                std::optional<std::string> stdin_text, std::shared_ptr<LineJudge> judge,
                                                StopReceiver stop, ReadySender ready, TunnelReports reports) {
    auto started = co_await start_program(spec, std::move(command), std::move(stdin_text));
    if (!started) {
        Result<TunnelUp> failed = std::move(started).error();
        (void)ready.send(std::move(failed));
        co_return ok();
    }
    LineLoop loop(spec, std::move(judge), std::move(reports), std::move(ready));
    auto end = co_await loop.run(started->lines, stop);
    if (end == LoopEnd::OutputEnded) {
        // The output has ended; the program is awaited, a stop still heard.
        auto event = co_await rt::select_biased(stop.recv(), started->sup.child->wait());
        if (event.index() == 1) {
            // Gone before the report: the caller cleans up and returns as
            // soon as it hears of the failure, and a start that failed
            // leaves nothing behind.
            started->sup.release();
            loop.exited(std::get<1>(event));
            co_return ok();
        }
        end = LoopEnd::Stopped;
    }
    co_await end_program(spec, started->sup, end == LoopEnd::Stopped);
    co_return ok();
}

}  // namespace qirv::vpn::in_process
