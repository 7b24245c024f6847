/*
 * Writes levelled records to standard error or a rotating file, and paces the lines that requests
 * cause. Target::log asks told_at for the level, then enabled, then write, so pacing can lower a
 * level before the filter judges it; write itself applies no filter. One State behind a shared
 * mutex holds the filter, the sink and a logger per target. RequestLines draws once on a LinePace
 * shared by its account, and RequestScope ties it to the current thread.
 */
#include "core/log.h"

#include "core/token_bucket.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace qirv::log {
namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// An unknown word returns false and leaves out alone; Filter::parse uses that to tell a level from
// a bare target.
bool parse_level(std::string_view word, Level& out) {
    static const std::pair<const char*, Level> names[] = {
        {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
        {"warn", Level::warn},   {"warning", Level::warn}, {"error", Level::error},
        {"off", Level::off},
    };
    const auto w = lower(word);
    for (const auto& [name, level] : names)
        if (w == name) {
            out = level;
            return true;
        }
    return false;
}

spdlog::level::level_enum to_spdlog(Level l) {
    switch (l) {
        case Level::trace: return spdlog::level::trace;
        case Level::debug: return spdlog::level::debug;
        case Level::info: return spdlog::level::info;
        case Level::warn: return spdlog::level::warn;
        case Level::error: return spdlog::level::err;
        case Level::off: break;
    }
    return spdlog::level::off;
}

// Upper-case level names of one width, so targets line up.
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view text = "?????";
        switch (msg.level) {
            case spdlog::level::trace: text = "TRACE"; break;
            case spdlog::level::debug: text = "DEBUG"; break;
            case spdlog::level::info: text = "INFO "; break;
            case spdlog::level::warn: text = "WARN "; break;
            case spdlog::level::err: text = "ERROR"; break;
            default: break;
        }
        dest.append(text.data(), text.data() + text.size());
    }
    // spdlog calls this when it copies a pattern formatter that holds the flag.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// One record's layout; the colour marks (%^ %$) write nothing where there is no colour.
std::unique_ptr<spdlog::formatter> record_layout() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // The flag is added before set_pattern, which compiles the pattern and must already know '*'.
    // The literal Z is true because the formatter was made for UTC.
    formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %^%*%$ %n: %v");
    return formatter;
}

struct State {
    std::shared_mutex mutex;
    Filter filter;
    std::shared_ptr<spdlog::sinks::sink> sink;
    // A file is written through at each record: what a crash or a reader finds is whole.
    bool write_through = false;
    // std::less<> lets write look up a string_view without building a string.
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

    // Callers hold the mutex, except state() while it builds the object.
    void use(std::shared_ptr<spdlog::sinks::sink> to, bool through) {
        to->set_formatter(record_layout());
        // The sink takes every level, since the filter has already decided.
        to->set_level(spdlog::level::trace);
        sink = std::move(to);
        write_through = through;
        // Existing loggers point at the old sink; write makes new ones on demand. A thread that
        // has already fetched one finishes its record on the old sink.
        loggers.clear();
    }

    void set_style(Style style) {
        auto mode = spdlog::color_mode::automatic;
        if (style == Style::always) mode = spdlog::color_mode::always;
        if (style == Style::never) mode = spdlog::color_mode::never;
        use(std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(mode), false);
    }
};

// The first call builds the state, so logging works before init, at info and with automatic
// colour.
State& state() {
    static State* s = [] {
        auto* st = new State;  // outlives static destructors of callers that still log
        st->set_style(Style::automatic);
        return st;
    }();
    return *s;
}

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace

// Items are read left to right and a later default level replaces an earlier one: "warn,debug"
// ends at debug.
Filter Filter::parse(std::string_view spec) {
    Filter f;
    while (!spec.empty()) {
        const auto comma = spec.find(',');
        const auto item = trim(spec.substr(0, comma));
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        if (item.empty()) continue;
        const auto eq = item.find('=');
        Level level{};
        if (eq == std::string_view::npos) {
            if (parse_level(item, level))
                f.default_level = level;
            else
                f.targets.emplace_back(std::string(item), Level::trace);  // a bare target means everything from it
            continue;
        }
        const auto target = trim(item.substr(0, eq));
        // An item with an empty target or an unknown level is dropped whole.
        if (!target.empty() && parse_level(trim(item.substr(eq + 1)), level))
            f.targets.emplace_back(std::string(target), level);
    }
    return f;
}

Level Filter::level_for(std::string_view target) const {
    Level level = default_level;
    std::size_t best = 0;
    bool matched = false;
    for (const auto& [prefix, l] : targets) {
        // Matches the target itself or one that goes on with "::": "qirv" covers "qirv::api" but
        // not "qirvvpnd".
        const bool hit = target == prefix ||
                         (target.size() > prefix.size() + 1 && target.substr(0, prefix.size()) == prefix &&
                          target.substr(prefix.size(), 2) == "::");
        // The >= lets the later of two equal prefixes win: "a=info,a=debug" gives debug.
        if (hit && (!matched || prefix.size() >= best)) {
            level = l;
            best = prefix.size();
            matched = true;
        }
    }
    return level;
}

Style parse_style(std::string_view text) {
    const auto t = lower(trim(text));
    if (t == "always") return Style::always;
    if (t == "never") return Style::never;
    return Style::automatic;
}

void init() {
    const char* spec = std::getenv("QIRV_LOG");
    init(Filter::parse(spec ? spec : "info"), parse_style(env("QIRV_LOG_STYLE")));
}

void init(Filter filter, Style style) {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    // Filter and sink change under one lock. A call after to_file sends records back to standard
    // error.
    s.filter = std::move(filter);
    s.set_style(style);
}

Result<void> to_file(const LogFile& file) {
    if (file.max_bytes == 0) return err("a log file needs room for a record");
    std::shared_ptr<spdlog::sinks::sink> sink;
    // The file is opened before the lock is taken, so a failure leaves the current sink in place
    // and a slow disk does not hold up other threads that log.
    try {
#ifdef SPDLOG_WCHAR_FILENAMES
        const spdlog::filename_t name = file.path.wstring();
#else
        const spdlog::filename_t name = file.path.string();
#endif
        sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(name, file.max_bytes, file.kept);
    } catch (const std::exception& e) {
        return err(e.what());
    }
    auto& s = state();
    std::unique_lock lock(s.mutex);
    s.use(std::move(sink), true);
    return ok();
}

bool enabled(Level level, std::string_view target) {
    // Level::off ranks above every other level and would pass the comparison below. As a filter
    // level, the same ranking blocks everything.
    if (level == Level::off) return false;
    auto& s = state();
    std::shared_lock lock(s.mutex);
    return level >= s.filter.level_for(target);
}

void write(Level level, std::string_view target, std::string_view message) {
    if (level == Level::off) return;
    auto& s = state();
    std::shared_ptr<spdlog::logger> logger;
    {
        // A target already seen needs only the shared lock, so threads do not wait for each other
        // here.
        std::shared_lock lock(s.mutex);
        if (auto it = s.loggers.find(target); it != s.loggers.end()) logger = it->second;
    }
    if (!logger) {
        std::unique_lock lock(s.mutex);
        // Another thread may have made the logger between the two locks, so the slot is tested
        // again.
        auto& slot = s.loggers[std::string(target)];
        if (!slot) {
            // Not registered with spdlog's global registry: targets are ours alone.
            slot = std::make_shared<spdlog::logger>(std::string(target), s.sink);
            slot->set_level(spdlog::level::trace);
            if (s.write_through) slot->flush_on(spdlog::level::trace);
        }
        logger = slot;
    }
    // Logged outside the lock; the sink has a mutex of its own. The "{}" keeps braces in the
    // message from being read as a format.
    logger->log(to_spdlog(level), "{}", message);
}

LinePace::LinePace(Clock::duration every, std::size_t burst, std::size_t max_owners, Now now)
    : every_(every), burst_(burst), max_owners_(max_owners), now_(std::move(now)) {}

std::optional<std::size_t> LinePace::take(std::uint64_t owner) {
    const auto now = now_();
    std::lock_guard lock(mu_);
    auto it = owners_.find(owner);
    if (it == owners_.end()) {
        // Owners are swept only when the table is at its limit, so ordinary calls do not walk it.
        if (owners_.size() >= max_owners_)
            std::erase_if(owners_, [&](const auto& o) { return o.second.full_at <= now; });
        // Still full: every owner is within its pace, and this one is new:
        // it goes out uncounted rather than push out a count.
        if (owners_.size() >= max_owners_) return 0;
        // A new owner counts as full from now, so its whole burst is available.
        it = owners_.emplace(owner, Owner{now, 0}).first;
    }
    // No value means there is no room for this line. full_at then stays as it is, so held lines do
    // not push the next one further away.
    const auto next = after_one_more(it->second.full_at, every_, burst_, now);
    if (!next) {
        ++it->second.held;
        return std::nullopt;
    }
    it->second.full_at = *next;
    // Hands over the count and restarts it at zero, so a held line is reported once.
    return std::exchange(it->second.held, 0);
}

namespace {
thread_local RequestLines* current = nullptr;
}  // namespace

// Keeps the outer request and puts it back at the end, so nested scopes must end in reverse order
// on the same thread. The pointer is not owned: lines has to outlive the scope.
RequestScope::RequestScope(RequestLines* lines) : before_(std::exchange(current, lines)) {}
RequestScope::~RequestScope() { current = before_; }

RequestLines* current_request() { return current; }

Level told_at(Level level, std::string_view target) {
    return current ? current->at(level, target) : level;
}

// target_ is only a view, so the text behind it must outlive this object.
RequestLines::RequestLines(std::shared_ptr<LinePace> pace, std::uint64_t owner, std::string who,
                           std::string_view target)
    : pace_(std::move(pace)), owner_(owner), who_(std::move(who)), target_(target) {}

Level RequestLines::at(Level level, std::string_view target) {
    // Lines at debug and below are never told anyway, and a line the filter
    // drops is read by nobody: they draw nothing.
    if (level < Level::info || level == Level::off || !enabled(level, target)) return level;
    std::size_t held = 0;
    {
        // Threads that work on the same request decide under this lock, so it draws on the pace
        // once. The lock is released before the note is written.
        std::lock_guard lock(mu_);
        if (!told_) {
            const auto taken = pace_->take(owner_);
            told_ = taken.has_value();
            // Only the call that draws gets a count, so the note below appears at most once per
            // request.
            held = taken.value_or(0);
        }
        if (!*told_) return Level::debug;
    }
    if (held > 0) {
        // Read where the filter lets info through, else at the lowest level
        // it does, up to the told line's own.
        Level note = Level::info;
        while (note < level && !enabled(note, target_)) note = static_cast<Level>(static_cast<int>(note) + 1);
        // Tested again because the loop can end at the line's level with target_ still filtered
        // out, as it may differ from target. Calling write directly keeps the note from coming
        // back into this method.
        if (enabled(note, target_))
            write(note, target_,
                  fmt::format("{} request(s) of {} since the last one told here were logged at debug level only",
                              held, who_));
    }
    return level;
}

bool RequestLines::untold() const {
    std::lock_guard lock(mu_);
    // An empty optional does not equal false, so a request that has not drawn yet is not reported
    // as untold.
    return told_ == false;
}

AccountLines::AccountLines(std::string_view target, std::size_t burst, std::chrono::steady_clock::duration every,
                           LinePace::Now now)
    : target_(target), pace_(std::make_shared<LinePace>(every, burst, LinePace::MAX_OWNERS, std::move(now))) {}

// All requests made here share one pace, so those of the same owner draw on the same burst.
std::shared_ptr<RequestLines> AccountLines::request(std::uint64_t owner, std::string who) const {
    return std::make_shared<RequestLines>(pace_, owner, std::move(who), target_);
}

std::string held_back(std::size_t held) {
    // The leading space lets callers append the result as it is: 2 gives " (2 more since the last
    // such line)".
    return held == 0 ? std::string() : fmt::format(" ({} more since the last such line)", held);
}

}  // namespace qirv::log
