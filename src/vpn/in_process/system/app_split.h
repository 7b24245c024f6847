#pragma once
// Per-application split: the programs whose connections go the other way than
// the default. On Windows each such program gets two callout filters in a
// dynamic filtering-platform session, handed to an external callout driver
// (docs/windows-per-app-split.md); elsewhere the rules stay inactive.

#include "text/ip.h"
#include "vpn/in_process/system/undo.h"
#include "vpn/split_policy.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qirv::vpn::in_process {

struct AppSplitInput {
    std::string tun_name;
    std::vector<SplitApp> apps;
    // The default gateway as read from the route table; none when unknown.
    std::optional<text::IpAddress> gateway;
    bool tunnel_by_default = true;
};

using AppSplitStep = std::function<std::optional<UndoAction>(const AppSplitInput&)>;

// The trimmed, non-empty paths of the apps whose action differs from the
// default, sorted by bytes, without duplicates.
std::vector<std::string> select_app_paths(const std::vector<SplitApp>& apps, bool tunnel_by_default);

// 0x80320001: no callout is registered under the callout key.
inline constexpr std::uint32_t FWP_E_CALLOUT_NOT_FOUND_CODE = 0x80320001u;

enum class WfpLayer { ConnectRedirectV4, ConnectRedirectV6 };

// The filtering-platform and IP Helper calls the filters need, one session
// at a time; every call yields the system's result code (0 is success).
class WfpApi {
public:
    virtual ~WfpApi() = default;
    virtual std::uint32_t best_interface_index(const text::IpAddress& ipv4_gateway, std::uint32_t& index) = 0;
    virtual std::uint32_t interface_index_to_luid(std::uint32_t index, std::uint64_t& luid) = 0;
    virtual std::uint32_t interface_alias_to_luid(const std::string& alias, std::uint64_t& luid) = 0;
    // Opens the dynamic session: everything added goes with engine_close.
    virtual std::uint32_t engine_open() = 0;
    virtual std::uint32_t sublayer_add() = 0;
    // Takes the application identifier of a program file; 0 and found=false
    // when the call succeeded without one.
    virtual std::uint32_t app_id_from_file_name(const std::string& path, bool& found) = 0;
    // A filter for the identifier last taken.
    virtual std::uint32_t filter_add(WfpLayer layer) = 0;
    virtual void app_id_free() = 0;
    virtual void engine_close() = 0;
};

// The filters for the selected programs through `api`; nothing when no
// program needs one or the session could not be set up. The undo closes the
// session, which removes the sublayer and every filter.
std::optional<UndoAction> apply_app_split_policy_with(const AppSplitInput& input, std::shared_ptr<WfpApi> api);

// This system's per-application step (Windows: the filtering platform; Linux:
// one warning that the rules stay inactive).
std::optional<UndoAction> apply_app_split_policy(const AppSplitInput& input);

}  // namespace qirv::vpn::in_process
