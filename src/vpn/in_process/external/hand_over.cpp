/*
 * Carries values from a shell script to the daemon as marked lines and turns them into parts of a
 * network. The same mark has to reach both the shell functions, which print the lines, and the
 * reader, which gathers them until the end line. usable_values then gives either all the values or
 * the first fault. The remaining helpers check single values by their form and fill the network,
 * whose route counts are checked separately.
 */
#include "vpn/in_process/external/hand_over.h"

#include "core/log.h"
#include "text/decimal.h"
#include "text/host_name.h"

#include <fmt/format.h>

#include <cstdint>
#include <random>

namespace qirv::vpn::in_process {
namespace {

const log::Target logger{"qirv_lib::vpn::in_process::hand_over"};

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A name that passes is also fit to be repeated in a fault's text, since it is short and has no
// blanks or control characters.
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
    // The size is tested first so that the index stays inside the line. The blank is required, so
    // a longer word that merely starts with the mark is not taken, nor is the mark alone.
    return line.size() > mark_.size() && line.starts_with(mark_) && line[mark_.size()] == ' ';
}

std::optional<HandOverEnd> HandOver::take(std::string_view line) {
    if (!owns(line)) return std::nullopt;
    std::string_view said = line.substr(mark_.size() + 1);
    if (said == "end") {
        HandOverEnd end = std::move(taken_);
        // A moved-from value has no promised content, so it is set anew. With the byte count at
        // zero too, the limits hold for each hand-over by itself.
        taken_ = {};
        bytes_ = 0;
        return end;
    }
    auto fault = [this](std::string why) {
        // The first fault stays and reading goes on: the caller learns of it only with the end
        // line, so the rest of a bad hand-over is not mistaken for a new one.
        if (!taken_.fault) taken_.fault = std::move(why);
        return std::nullopt;
    };
    const auto blank = said.find(' ');
    const std::string_view head = said.substr(0, blank);
    const std::string_view rest = blank == std::string_view::npos ? std::string_view{} : said.substr(blank + 1);
    if (head == "refused")
        return fault(fmt::format("the value of {} holds a line break", is_name(rest) ? rest : "a variable"));
    if (!is_name(head) || blank == std::string_view::npos) return fault("a hand-over line of an unknown form");
    // Counts name, blank and value but not the mark. A repeated name adds its bytes again although
    // the map keeps only its last value.
    bytes_ += said.size();
    if (taken_.values.size() >= HAND_OVER_MAX_VALUES || bytes_ > HAND_OVER_MAX_BYTES)
        return fault("too many values handed over");
    taken_.values.insert_or_assign(std::string(head), std::string(rest));
    return std::nullopt;
}

Result<HandedValues> usable_values(HandOverEnd end, std::string_view program) {
    if (end.fault) return err(fmt::format("{}'s hand-over could not be used: {}", program, *end.fault));
    return std::move(end.values);
}

std::optional<std::string_view> handed_value(const HandedValues& values, std::string_view name) {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    // The view points into the map and is valid only while that entry stays unchanged.
    return std::string_view(it->second);
}

std::optional<text::IpAddress> address_of_family(std::string_view text, bool v6) {
    auto ip = text::parse_ip(text);
    if (!ip || ip->is_v6() != v6) return std::nullopt;
    return *ip;
}

std::optional<unsigned> handed_number(std::string_view text, unsigned max) {
    auto n = text::parse_digits(text, HAND_OVER_MAX_DIGITS);
    if (!n || *n > max) return std::nullopt;
    return *n;
}

std::string too_many_routes(std::string_view program) {
    return fmt::format("{} handed over more routes than the daemon takes", program);
}

// Counts what the lists hold at the time of the call, so merge_split_plan has to run before it for
// the user's networks to count.
Result<void> check_route_counts(const HandedNetwork& network, std::string_view program) {
    if (network.into_tunnel.size() > MAX_HANDED_ROUTES || network.around_tunnel.size() > MAX_HANDED_ROUTES)
        return err(too_many_routes(program));
    return ok();
}

void add_search_domain(HandedNetwork& n, std::string_view domain, std::string_view tag) {
    if (!text::is_host_name(domain)) {
        logger.warn("VPN({}): a search domain handed over is not a host name; left out", tag);
        return;
    }
    // Repeats are looked for before the limit, so a domain already in a full list brings no
    // warning.
    for (const auto& d : n.domains)
        if (text::same_host_name(d, domain)) return;
    if (n.domains.size() >= MAX_SEARCH_DOMAINS) {
        logger.warn("VPN({}): more than {} search domains handed over; the rest left out", tag, MAX_SEARCH_DOMAINS);
        return;
    }
    n.domains.emplace_back(domain);
}

void add_into_tunnel(HandedNetwork& n, const text::IpPrefix& p) {
    if (p.length > 0)
        n.into_tunnel.push_back(p);
    else if (p.network.is_v6())
        n.all_v6 = true;
    else
        n.all_v4 = true;
}

void merge_split_plan(HandedNetwork& n, const SplitPlan& plan) {
    if (plan.tunnel_by_default) {
        for (const auto* list : {&plan.bypass_v4, &plan.bypass_v6})
            n.around_tunnel.insert(n.around_tunnel.end(), list->begin(), list->end());
        return;
    }
    for (const auto* list : {&plan.tunnel_v4, &plan.tunnel_v6})
        for (const auto& p : *list) add_into_tunnel(n, p);
}

// A quote cannot stand inside single quotes, so each one closes them, adds an escaped quote and
// opens them again: it's becomes 'it'\''s'.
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

// In give, an unset variable prints nothing, while one set but empty prints its name and a blank,
// which take() stores as an empty value. Its argument goes through eval as code, hence the rule
// that it is a fixed name.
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
