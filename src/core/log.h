#pragma once
// Log records on standard error, each with a level and a target naming its
// origin ("qirv_lib::api", "qirvvpnd"). QIRV_LOG sets the filter
// ("info,qirv_lib::api=debug": a target setting applies to that target and the
// targets below it); QIRV_LOG_STYLE sets colour (auto, always, never).

#include <fmt/format.h>

#include <atomic>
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

// Reads QIRV_LOG and QIRV_LOG_STYLE; safe to call more than once.
void init();
void init(Filter filter, Style style);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// A log target: `static const log::Target log{"qirv_lib::api"};` then `log.info(...)`.
class Target {
public:
    explicit constexpr Target(std::string_view name) : name_(name) {}
    std::string_view name() const { return name_; }

    bool enabled(Level level) const { return log::enabled(level, name_); }

    template <class... A>
    void log(Level level, fmt::format_string<A...> f, A&&... args) const {
        if (enabled(level)) write(level, name_, fmt::format(f, std::forward<A>(args)...));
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

}  // namespace qirv::log
