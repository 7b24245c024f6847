/*
 * Builds one-line texts by plain appending. RecordText lays out the fields of a record, list_text
 * and option_text shape containers and optional values, and the overloads for larger records call
 * those for the smaller ones they hold.
 */
#include "vpn/debug_text.h"

#include "json/describe.h"

#include <optional>

namespace qirv::vpn {
namespace {

// Fields written as "name: value", separated by ", ", inside "Name { .. }".
class RecordText {
public:
    explicit RecordText(std::string_view name) { out_.append(name).append(" {"); }

    // first_ chooses the separator: name X with fields a and b gives "X { a: 1, b: 2 }". The
    // returned reference allows chaining.
    RecordText& field(std::string_view name, std::string_view text) {
        out_.append(first_ ? " " : ", ").append(name).append(": ").append(text);
        first_ = false;
        return *this;
    }

    std::string done() {
        // The constructor leaves no space after the brace, so a record without fields reads "X
        // {}".
        out_.append(first_ ? "}" : " }");
        // Moves the buffer out, so done() has to be the last call on the object.
        return std::move(out_);
    }

private:
    std::string out_;
    bool first_ = true;
};

// Joins the items as "[a, b]"; an empty list gives "[]".
template <class T, class F>
std::string list_text(const std::vector<T>& items, F&& text) {
    std::string s = "[";
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (k) s += ", ";
        s += text(items[k]);
    }
    return s + "]";
}

// The callback runs only when a value is present.
template <class T, class F>
std::string option_text(const std::optional<T>& v, F&& text) {
    return v ? "Some(" + text(*v) + ")" : std::string("None");
}

}  // namespace

// Any value other than Bypass reads as "Tunnel".
std::string_view debug_text(SplitAction action) { return action == SplitAction::Bypass ? "Bypass" : "Tunnel"; }

std::string_view debug_text(ConnectionState state) {
    switch (state) {
    case ConnectionState::Disconnected: return "Disconnected";
    case ConnectionState::Connecting: return "Connecting";
    case ConnectionState::Connected: return "Connected";
    case ConnectionState::Disconnecting: return "Disconnecting";
    case ConnectionState::Error: return "Error";
    }
    // Reached only by a value outside the enumerators. Without a default case, compilers can warn
    // when a new enumerator is not handled.
    return "Error";
}

std::string debug_text(const SplitRule& rule) {
    return RecordText("SplitRule")
        .field("value", json::debug_quoted(rule.value))
        .field("action", debug_text(rule.action))
        .done();
}

std::string debug_text(const SplitApp& app) {
    return RecordText("SplitApp").field("id", json::debug_quoted(app.id)).field("action", debug_text(app.action)).done();
}

std::string debug_text(const SplitPolicy& policy) {
    // The lambdas pick one overload; the bare name debug_text is ambiguous as a template argument.
    auto rule = [](const SplitRule& r) { return debug_text(r); };
    auto app = [](const SplitApp& a) { return debug_text(a); };
    return RecordText("SplitPolicy")
        .field("default_action", debug_text(policy.default_action))
        .field("nets", list_text(policy.nets, rule))
        .field("apps", list_text(policy.apps, app))
        .done();
}

std::string debug_text(const VpnStatus& status) {
    auto number = [](std::uint64_t n) { return std::to_string(n); };
    auto text = [](const std::string& s) { return json::debug_quoted(s); };
    return RecordText("VpnStatus")
        .field("state", debug_text(status.state))
        .field("bytes_rx", std::to_string(status.bytes_rx))
        .field("bytes_tx", std::to_string(status.bytes_tx))
        .field("connected_since_ms", option_text(status.connected_since_ms, number))
        .field("error", option_text(status.error, text))
        .field("kill_switch", status.kill_switch ? "true" : "false")
        .done();
}

}  // namespace qirv::vpn
