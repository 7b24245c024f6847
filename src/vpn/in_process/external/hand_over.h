#pragma once
// The values a script of ours hands over on its program's standard output,
// one a line: "<mark> <name> <value>". The mark is made for the run and never
// leaves the daemon and the script, so no line that the server makes the
// program print can pass for one. The script prints only the variables it
// was written to print, with printf (a value is never evaluated); a value
// with a line break or a carriage return as "<mark> refused <name>"; and
// "<mark> end" once it has printed all.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qirv::vpn::in_process {

// A mark nobody can guess: "qirvvpn " and 32 hexadecimal digits from the
// system's random source.
std::string hand_over_mark();

inline constexpr std::size_t HAND_OVER_MAX_VALUES = 100000;
inline constexpr std::size_t HAND_OVER_MAX_BYTES = 16 * 1024 * 1024;

class HandOver {
public:
    explicit HandOver(std::string mark) : mark_(std::move(mark)) {}

    enum class Line {
        Other,  // not the script's: judge it as the program's own
        Value,  // a value (or a refused one) of the script's
        End,    // the script has handed over all
    };
    // Takes one line of the program's standard output.
    Line take(std::string_view line);
    // Whether the line begins with the mark: the script's, not the program's.
    bool owns(std::string_view line) const;

    // A new hand-over begins (the program set the tunnel up again): what came
    // before is forgotten.
    void restart();

    bool ended() const { return ended_; }
    std::optional<std::string_view> value(std::string_view name) const;
    const std::map<std::string, std::string, std::less<>>& values() const { return values_; }
    // Why the values cannot be used: one was refused, or there were too many.
    const std::optional<std::string>& fault() const { return fault_; }

    const std::string& mark() const { return mark_; }

private:
    std::string mark_;
    std::map<std::string, std::string, std::less<>> values_;
    std::size_t bytes_ = 0;
    bool ended_ = false;
    std::optional<std::string> fault_;
};

// sh text for a script that hands values over: sets `mark`, and defines
// `give NAME` (prints the variable NAME when it is set, or refuses it) and
// `give_end`. NAME is always a name of the script's own, never a value.
std::string hand_over_shell_functions(std::string_view mark);

// A text in single quotes for sh.
std::string shell_quoted(std::string_view text);

}  // namespace qirv::vpn::in_process
