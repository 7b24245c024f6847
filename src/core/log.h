#pragma once
// Log records on standard error, each with a level and a target naming its
// origin ("qirv_lib::api", "qirvvpnd"). QIRV_LOG sets the filter
// ("info,qirv_lib::api=debug": a target setting applies to that target and the
// targets below it); QIRV_LOG_STYLE sets colour (auto, always, never).
// A program without standard error (a service, a window program on Windows)
// sends them to a file of its own instead (to_file).

#include "core/result.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qirv::log {

enum class Level { trace, debug, info, warn, error, off };

struct Filter {
    Level default_level = Level::info;
    // Target prefixes with their levels, as given; the longest match wins.
    std::vector<std::pair<std::string, Level>> targets;

    // Unknown words are ignored, so a typo never silences every record.
    static Filter parse(std::string_view spec);
    Level level_for(std::string_view target) const;
};

enum class Style { automatic, always, never };
Style parse_style(std::string_view text);

// Reads QIRV_LOG and QIRV_LOG_STYLE; safe to call more than once. Records
// go to standard error.
void init();
void init(Filter filter, Style style);

// A log file that cannot grow without bound: once a record would take it
// past `max_bytes`, it becomes <stem>.1<ext>, older ones move up one, and
// only `kept` of them are kept.
struct LogFile {
    std::filesystem::path path;
    std::size_t max_bytes = 4 * 1024 * 1024;
    std::size_t kept = 3;
};

// From now on records go to `file` (created when missing, appended to
// otherwise), in the layout of standard error without colour, each written
// through at once; the filter stays. An error when it cannot be opened:
// records then keep going where they went.
Result<void> to_file(const LogFile& file);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// The level a line of `level` for `target` goes out at on this thread now:
// lower for a line of a request that is not told (RequestLines below).
Level told_at(Level level, std::string_view target);

// A log target: `static const log::Target log{"qirv_lib::api"};` then `log.info(...)`.
class Target {
public:
    explicit constexpr Target(std::string_view name) : name_(name) {}
    std::string_view name() const { return name_; }

    bool enabled(Level level) const { return log::enabled(level, name_); }

    template <class... A>
    void log(Level level, fmt::format_string<A...> f, A&&... args) const {
        const Level at = told_at(level, name_);
        if (enabled(at)) write(at, name_, fmt::format(f, std::forward<A>(args)...));
    }
    template <class... A>
    void error(fmt::format_string<A...> f, A&&... a) const { log(Level::error, f, std::forward<A>(a)...); }
    template <class... A>
    void warn(fmt::format_string<A...> f, A&&... a) const { log(Level::warn, f, std::forward<A>(a)...); }
    template <class... A>
    void info(fmt::format_string<A...> f, A&&... a) const { log(Level::info, f, std::forward<A>(a)...); }
    template <class... A>
    void debug(fmt::format_string<A...> f, A&&... a) const { log(Level::debug, f, std::forward<A>(a)...); }
    template <class... A>
    void trace(fmt::format_string<A...> f, A&&... a) const { log(Level::trace, f, std::forward<A>(a)...); }

private:
    std::string_view name_;
};

// The pace of lines that someone else causes at will (another account's
// requests, malformed frames): per owner, `burst` lines at once, then one
// every `every`; the lines held back in between are counted, and the next
// line that goes out tells how many. Owners are whatever the caller counts
// by (an account); the memory is bounded (`max_owners`; beyond it owners
// whose pace is full again are forgotten, with their count).
class LinePace {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    static constexpr std::size_t MAX_OWNERS = 4096;

    explicit LinePace(Clock::duration every = std::chrono::seconds(1), std::size_t burst = 1,
                      std::size_t max_owners = MAX_OWNERS, Now now = [] { return Clock::now(); });

    // Whether `owner`'s line goes out now: with how many of its lines were
    // held back since its last one. None: this one is held back (counted).
    std::optional<std::size_t> take(std::uint64_t owner);

private:
    // An owner's pace as the time it is full again (as a token bucket).
    struct Owner {
        Clock::time_point full_at;
        std::size_t held = 0;
    };
    const Clock::duration every_;
    const std::size_t burst_;
    const std::size_t max_owners_;
    const Now now_;
    std::mutex mu_;
    std::map<std::uint64_t, Owner> owners_;
};

// What a line that went out after `held` were held back adds at its end:
// " (N more since the last such line)", or nothing.
std::string held_back(std::size_t held);

// The lines one request causes, whatever its kind and wherever they are
// written: at its first line of info or above that the filter lets through
// the request draws on its account's pace (AccountLines) once, and is told
// (every line at its own level) or not (every line at debug) to its end, the
// tasks it started included. A told request that follows untold ones first
// says how many, at the lowest level from info up that the filter lets
// through (never above the line it comes with).
// Lines are tied to a request on the threads that run its steps
// (RequestScope; rt::with_lines runs every step of a coroutine so).
class RequestLines : public std::enable_shared_from_this<RequestLines> {
public:
    RequestLines(std::shared_ptr<LinePace> pace, std::uint64_t owner, std::string who, std::string_view target);

    // The level a line of `level` for `target` of this request goes out at.
    Level at(Level level, std::string_view target);
    // Whether the request has drawn and is not told: its lines went at debug.
    bool untold() const;

private:
    std::shared_ptr<LinePace> pace_;
    const std::uint64_t owner_;
    const std::string who_;
    const std::string_view target_;
    mutable std::mutex mu_;
    std::optional<bool> told_;
};

// Each account's pace of told requests: `burst` at once, then one every
// `every` (LinePace), with the untold ones counted.
class AccountLines {
public:
    explicit AccountLines(std::string_view target, std::size_t burst,
                          std::chrono::steady_clock::duration every = std::chrono::seconds(1),
                          LinePace::Now now = [] { return LinePace::Clock::now(); });

    // The lines of a new request of `owner`, named `who` in the log.
    std::shared_ptr<RequestLines> request(std::uint64_t owner, std::string who) const;

private:
    const std::string_view target_;
    std::shared_ptr<LinePace> pace_;
};

// While alive, lines written on this thread are `lines`' (none: nobody's);
// the request in scope before comes back at its end.
class RequestScope {
public:
    explicit RequestScope(RequestLines* lines);
    ~RequestScope();
    RequestScope(const RequestScope&) = delete;
    RequestScope& operator=(const RequestScope&) = delete;

private:
    RequestLines* before_;
};

// The request whose step runs on this thread, if any.
RequestLines* current_request();

}  // namespace qirv::log
