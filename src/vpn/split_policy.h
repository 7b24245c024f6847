#pragma once
// The split-tunnelling policy: which traffic goes through the tunnel and which
// around it. The records carry what the user interface gave, unchecked and in
// order; reading them as networks and programs is the engine's business.

#include "core/result.h"
#include "json/read.h"
#include "json/value.h"
#include "json/writer.h"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace qirv::vpn {

enum class SplitAction { Tunnel, Bypass };

// JSON string of an action: "tunnel", "bypass".
std::string_view json_name(SplitAction action);

struct SplitRule {
    std::string value;  // address, CIDR block or host name
    SplitAction action = SplitAction::Tunnel;
    friend bool operator==(const SplitRule&, const SplitRule&) = default;
};

struct SplitApp {
    std::string id;  // full path of a program file
    SplitAction action = SplitAction::Tunnel;
    friend bool operator==(const SplitApp&, const SplitApp&) = default;
};

struct SplitPolicy {
    SplitAction default_action = SplitAction::Tunnel;
    std::vector<SplitRule> nets;
    std::vector<SplitApp> apps;
    friend bool operator==(const SplitPolicy&, const SplitPolicy&) = default;
};

// Compact JSON text, members in field order: {"defaultAction":..,"nets":[..],"apps":[..]}.
void write_json(json::Writer& w, const SplitPolicy& policy);
std::string split_policy_to_json(const SplitPolicy& policy);

// The form kept in the store (an object value; its keys come out sorted).
Result<nlohmann::json> split_policy_to_value(const SplitPolicy& policy);

// Reads a policy from a tree: json::Source::text for pipe messages (repeated
// keys refused, {} accepted as an action's unit value), json::Source::value for
// the stored value and command arguments (see json::from_nlohmann). Yields the
// plain description on failure; a failed read yields nothing of the policy.
json::Read<SplitPolicy> read_split_policy(const json::Value& v, json::Source source);
// The stored value or a command argument, as nlohmann::json gave it.
json::Read<SplitPolicy> split_policy_from_value(const nlohmann::json& value);
json::Read<SplitRule> read_split_rule(const json::Value& v, json::Source source);
json::Read<SplitApp> read_split_app(const json::Value& v, json::Source source);
json::Read<SplitAction> read_split_action(const json::Value& v, json::Source source);

}  // namespace qirv::vpn
