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

namespace {

// The child and its pid file: whatever way the supervisor ends (its task
// cancelled included), the program and what it started are ended first and
// the pid file goes after, so it never names a process that is gone.
struct Supervised {
    std::unique_ptr<platform::Child> child;
    const ChildProgram* program;
    std::uint32_t pid;
    void release() {
        if (!child) return;
        child.reset();
        remove_pid_file(*program, pid);
    }
    ~Supervised() { release(); }
};

std::string exit_text(const SupervisorSpec& spec, const std::string& status) {
    return fmt::format("{} exited before the tunnel came up ({})", spec.name, status);
}

}  // namespace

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

asio::awaitable<Result<void>> supervise_program(SupervisorSpec spec, platform::ChildCommand command,
                                                std::optional<std::string> stdin_text, std::shared_ptr<LineJudge> judge,
                                                StopReceiver stop, ReadySender ready, TunnelReports reports) {
    const log::Target logger{spec.target};
    const std::string_view tag = spec.program->tag;
    auto ex = co_await asio::this_coro::executor;

    command.stdin_pipe = stdin_text.has_value();
    auto started = platform::start_child(ex, command);
    if (!started) {
        Result<TunnelUp> failed = err(fmt::format("failed to launch {}: {}", spec.name, started.error().message));
        (void)ready.send(std::move(failed));
        co_return ok();
    }
    Supervised sup{std::move(*started), spec.program, 0};
    sup.pid = sup.child->pid();
    write_pid_file(*spec.program, sup.pid);

    if (stdin_text) {
        auto written = co_await sup.child->write_stdin_and_close(std::move(*stdin_text));
        if (!written) logger.warn("VPN({}): writing password to stdin failed: {}", tag, written.error().message);
    }

    auto [tx, rx] = rt::channel<OutputLine>(128);
    if (auto out = sup.child->take_stdout())
        (void)rt::spawn(ex, forward_output_lines(std::move(out), tx, OutputStream::Out));
    if (auto errs = sup.child->take_stderr())
        (void)rt::spawn(ex, forward_output_lines(std::move(errs), tx, OutputStream::Err));
    { auto dropped = std::move(tx); }

    std::optional<ReadySender> pending(std::move(ready));
    std::optional<std::string> failure;
    bool stopping = false;
    // After the first up: the tunnel can no longer be what it was reported.
    bool lost = false;
    // Until when a restart after the first up may take.
    std::optional<rt::Clock::time_point> restart_until;
    auto setting_up_again = [&reports](bool on) {
        if (reports.setting_up_again) reports.setting_up_again->store(on);
    };
    for (;;) {
        // The stop, the next line, or (while a restart runs) its time-out.
        std::size_t which = 0;
        Result<OutputLine> received = err("no line");
        if (restart_until) {
            auto event = co_await rt::select_biased(stop.recv(), rx.recv(), rt::sleep_until(*restart_until));
            which = event.index();
            if (which == 1) received = std::move(std::get<1>(event));
        } else {
            auto event = co_await rt::select_biased(stop.recv(), rx.recv());
            which = event.index();
            if (which == 1) received = std::move(std::get<1>(event));
        }
        if (which == 0) {
            stopping = true;
            break;
        }
        if (which == 2) {
            logger.warn("VPN({}): {} did not set its tunnel up again in time \xe2\x80\x94 ending it", tag, spec.name);
            lost = true;
            break;
        }
        if (!received) break;  // both readers have ended
        const std::string& line = received->text;
        if (judge->logged(line, received->stream)) logger.info("VPN({}): {}", tag, line);
        auto verdict = judge->judge(line, received->stream);
        if (verdict.restarting && !pending && !restart_until) {
            logger.info("VPN({}): {} restarts \xe2\x80\x94 connecting until its tunnel is up again", tag, spec.name);
            restart_until = rt::deadline_after(spec.restart_wait);
            setting_up_again(true);
        }
        if (verdict.handed && reports.handed) {
            // Set up on the engine's turn, which a stop does not wait for.
            auto placing = reports.handed(std::move(*verdict.handed));
            auto placed = co_await rt::select_biased(stop.recv(), std::move(placing));
            if (placed.index() == 0) {
                stopping = true;
                break;
            }
            if (!std::get<1>(placed) && !pending) {
                lost = true;
                break;
            }
        }
        if (verdict.up) {
            if (pending) {
                Result<TunnelUp> up = judge->tunnel();
                (void)pending->send(std::move(up));
                pending.reset();
            } else if (restart_until) {
                logger.info("VPN({}): {} is up again \xe2\x80\x94 connected", tag, spec.name);
                restart_until.reset();
                setting_up_again(false);
            }
            continue;
        }
        if (verdict.failure && (!failure || verdict.replaces)) failure = std::move(verdict.failure);
    }

    Result<std::uint32_t> waited = err("not ended");
    if (!stopping && !lost) {
        // The output has ended; the program is awaited, a stop still heard.
        auto event = co_await rt::select_biased(stop.recv(), sup.child->wait());
        if (event.index() == 0)
            stopping = true;
        else
            waited = std::move(std::get<1>(event));
    }
    // A lost tunnel's program is ended as a stop ends it; the engine hears
    // of the task's end and undoes the tunnel as lost.
    if (stopping || lost) {
        if (stopping) logger.info("VPN({}): stop requested \xe2\x80\x94 terminating {}", tag, spec.name);
        // A moment to put back what it set up (DNS, routes), then the group.
        sup.child->request_stop();
        auto ended = co_await rt::timeout(spec.stop_grace, sup.child->wait());
        if (!ended) {
            sup.child->kill();
            (void)co_await sup.child->wait();
        }
        co_return ok();
    }

    const std::string status = wait_outcome_text(waited);
    // Gone before the report: the caller cleans up and returns as soon as it
    // hears of the failure, and a start that failed leaves nothing behind.
    sup.release();
    if (pending) {
        Result<TunnelUp> failed = err(failure ? *failure : exit_text(spec, status));
        (void)pending->send(std::move(failed));
    } else {
        logger.warn("VPN({}): process exited ({})", tag, status);
    }
    co_return ok();
}

}  // namespace qirv::vpn::in_process
