#include "vpn/in_process/external/hand_over.h"

#include <fmt/format.h>

#include <cstdint>
#include <random>

namespace qirv::vpn::in_process {
namespace {

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_name(std::string_view s) {
    if (s.empty() || s.size() > 64) return false;
    for (char c : s)
        if (!name_char(c)) return false;
    return true;
}

}  // namespace

std::string hand_over_mark() {
    std::random_device source;
    std::string out = "qirvvpn ";
    for (int i = 0; i < 4; ++i) out += fmt::format("{:08x}", static_cast<std::uint32_t>(source()));
    return out;
}

bool HandOver::owns(std::string_view line) const {
    return line.size() > mark_.size() && line.starts_with(mark_) && line[mark_.size()] == ' ';
}

HandOver::Line HandOver::take(std::string_view line) {
    if (!owns(line)) return Line::Other;
    std::string_view said = line.substr(mark_.size() + 1);
    if (said == "end") {
        ended_ = true;
        return Line::End;
    }
    if (ended_) return Line::Value;  // after the end nothing counts until a restart
    const auto blank = said.find(' ');
    const std::string_view head = said.substr(0, blank);
    const std::string_view rest = blank == std::string_view::npos ? std::string_view{} : said.substr(blank + 1);
    if (head == "refused") {
        if (!fault_) fault_ = fmt::format("the value of {} holds a line break", is_name(rest) ? rest : "a variable");
        return Line::Value;
    }
    if (!is_name(head) || blank == std::string_view::npos) {
        if (!fault_) fault_ = "a hand-over line of an unknown form";
        return Line::Value;
    }
    bytes_ += said.size();
    if (values_.size() >= HAND_OVER_MAX_VALUES || bytes_ > HAND_OVER_MAX_BYTES) {
        if (!fault_) fault_ = "too many values handed over";
        return Line::Value;
    }
    values_.insert_or_assign(std::string(head), std::string(rest));
    return Line::Value;
}

void HandOver::restart() {
    values_.clear();
    bytes_ = 0;
    ended_ = false;
    fault_.reset();
}

std::optional<std::string_view> HandOver::value(std::string_view name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return std::string_view(it->second);
}

std::string shell_quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string hand_over_shell_functions(std::string_view mark) {
    // A value is printed by printf's %s only: quotes, $(...) and backquotes
    // in it stay text. A line break would start a line of the value's
    // choosing, so such a value is refused instead.
    return "mark=" + shell_quoted(mark) + "\n" +
           "nl='\n'\n"
           "cr=$(printf '\\r')\n"
           "give() {\n"
           "    eval \"[ -n \\\"\\${$1+set}\\\" ]\" || return 0\n"
           "    eval \"value=\\${$1}\"\n"
           "    case \"$value\" in\n"
           "    *\"$nl\"* | *\"$cr\"*) printf '%s refused %s\\n' \"$mark\" \"$1\" ;;\n"
           "    *) printf '%s %s %s\\n' \"$mark\" \"$1\" \"$value\" ;;\n"
           "    esac\n"
           "}\n"
           "give_end() {\n"
           "    printf '%s end\\n' \"$mark\"\n"
           "}\n";
}

}  // namespace qirv::vpn::in_process
