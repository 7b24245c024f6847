/*
 * Turns a split policy into JSON and back, each way in two forms: text through json::Writer and
 * trees of nlohmann::json. Reading has one path: read_split_policy goes through the record's
 * fields and hands list items to read_split_rule and read_split_app, which both use
 * read_split_action. split_policy_from_value converts its tree and joins that path. The names
 * written here must stay those in the shapes and in kActionNames, or a written policy will not
 * read back.
 */
#include "vpn/split_policy.h"

#include "vpn/record_reader.h"

#include "json/nlohmann.h"

#include <nlohmann/json.hpp>

namespace qirv::vpn {
namespace {

// read_split_action goes by position: 0 is tunnel, 1 is bypass. The spellings must match
// json_name's.
const std::vector<std::string_view> kActionNames{"tunnel", "bypass"};

// The order of the names gives the index `k` that the reader's callback gets, so reordering them
// means changing read_split_rule too.
constexpr detail::RecordShape<2> kRuleShape{
    "SplitRule", {"value", "action"}, {true, true}, 2, detail::Surplus::fewer_elements_in_array};
constexpr detail::RecordShape<2> kAppShape{
    "SplitApp", {"id", "action"}, {true, true}, 2, detail::Surplus::fewer_elements_in_array};
// Indexes 0, 1 and 2 are the cases of the switch in read_split_policy.
constexpr detail::RecordShape<3> kPolicyShape{
    "SplitPolicy", {"defaultAction", "nets", "apps"}, {false, false, false}, 0,
    detail::Surplus::fewer_elements_in_array};

}  // namespace

// Any value other than Bypass is written as "tunnel".
std::string_view json_name(SplitAction action) { return action == SplitAction::Bypass ? "bypass" : "tunnel"; }

// Writes the members in the order of kPolicyShape. Both lists are written even when empty, as [].
void write_json(json::Writer& w, const SplitPolicy& policy) {
    w.begin_object().member("defaultAction", json_name(policy.default_action));
    w.key("nets").begin_array();
    for (const SplitRule& rule : policy.nets)
        w.begin_object().member("value", rule.value).member("action", json_name(rule.action)).end_object();
    w.end_array();
    w.key("apps").begin_array();
    for (const SplitApp& app : policy.apps)
        w.begin_object().member("id", app.id).member("action", json_name(app.action)).end_object();
    w.end_array();
    w.end_object();
}

std::string split_policy_to_json(const SplitPolicy& policy) {
    std::string out;
    // The writer holds on to `out` and appends to it, so `out` must outlive it.
    json::Writer w(out);
    write_json(w, policy);
    return out;
}

Result<nlohmann::json> split_policy_to_value(const SplitPolicy& policy) {
    // Made an array outright: a default nlohmann::json is null, and an empty list would come out
    // as null instead of [].
    nlohmann::json nets = nlohmann::json::array();
    for (const SplitRule& rule : policy.nets)
        nets.push_back({{"value", rule.value}, {"action", std::string(json_name(rule.action))}});
    nlohmann::json apps = nlohmann::json::array();
    for (const SplitApp& app : policy.apps)
        apps.push_back({{"id", app.id}, {"action", std::string(json_name(app.action))}});
    // nlohmann::json keeps object keys sorted, so dumping this gives apps, defaultAction, nets,
    // not the order write_json uses. The content is the same.
    return nlohmann::json{
        {"defaultAction", std::string(json_name(policy.default_action))},
        {"nets", std::move(nets)},
        {"apps", std::move(apps)},
    };
}

// An index of 1 gives Bypass and the rest Tunnel, so a third name in kActionNames would read as
// Tunnel until it is handled here.
json::Read<SplitAction> read_split_action(const json::Value& v, json::Source source) {
    QIRV_TRY(std::size_t k, json::read_unit_variant(v, kActionNames, source));
    return k == 1 ? SplitAction::Bypass : SplitAction::Tunnel;
}

json::Read<SplitRule> read_split_rule(const json::Value& v, json::Source source) {
    SplitRule rule;
    // Called with a field's index in kRuleShape and its value. An error from either read leaves
    // the callback through QIRV_TRY, and the half-filled rule is not returned. The value is taken
    // as a plain string; whether it names a network is not checked here.
    QIRV_TRY_VOID(detail::read_record(v, kRuleShape, source, [&](std::size_t k, const json::Value& f) -> Result<void> {
        if (k == 0) {
            QIRV_TRY(rule.value, json::read_string(f));
        } else {
            QIRV_TRY(rule.action, read_split_action(f, source));
        }
        return ok();
    }));
    return rule;
}

json::Read<SplitApp> read_split_app(const json::Value& v, json::Source source) {
    SplitApp app;
    // The same scheme as read_split_rule, with `id` in the place of `value`.
    QIRV_TRY_VOID(detail::read_record(v, kAppShape, source, [&](std::size_t k, const json::Value& f) -> Result<void> {
        if (k == 0) {
            QIRV_TRY(app.id, json::read_string(f));
        } else {
            QIRV_TRY(app.action, read_split_action(f, source));
        }
        return ok();
    }));
    return app;
}

json::Read<SplitPolicy> read_split_policy(const json::Value& v, json::Source source) {
    // A field the callback is not called for keeps the value SplitPolicy starts with.
    SplitPolicy policy;
    // These carry `source` down to the list items, so nested records are read by the same rules as
    // the outer one.
    auto rule = [source](const json::Value& item) { return read_split_rule(item, source); };
    auto app = [source](const json::Value& item) { return read_split_app(item, source); };
    QIRV_TRY_VOID(
        detail::read_record(v, kPolicyShape, source, [&](std::size_t k, const json::Value& f) -> Result<void> {
            switch (k) {
            case 0: {
                QIRV_TRY(policy.default_action, read_split_action(f, source));
                break;
            }
            case 1: {
                // One bad item fails the read of the whole policy: its error is passed up and no
                // shorter list is returned.
                QIRV_TRY(policy.nets, json::read_seq(f, rule));
                break;
            }
            default: {
                QIRV_TRY(policy.apps, json::read_seq(f, app));
                break;
            }
            }
            return ok();
        }));
    return policy;
}

json::Read<SplitPolicy> split_policy_from_value(const nlohmann::json& value) {
    // Source::value tells the readers that the input was a tree already, not JSON text.
    return read_split_policy(json::from_nlohmann(value), json::Source::value);
}

}  // namespace qirv::vpn
