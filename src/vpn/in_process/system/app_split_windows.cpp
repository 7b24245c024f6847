/*
 * Carries out the WfpApi calls with the Windows filtering platform and IP Helper, and plugs them
 * into apply_app_split_policy_with. One object holds one session: engine_open fills the engine
 * handle that the sublayer and filter calls use, and app_id_from_file_name fills the identifier
 * that filter_add matches on. The calls therefore have to come in that order, with the sublayer
 * added before the filters that name its key.
 */
#include "platform/utf16.h"
#include "vpn/in_process/system/app_split.h"
#include "vpn/in_process/system/wfp_compat.h"

// clang-format off
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <cstring>
#include <memory>
#include <string>

namespace qirv::vpn::in_process {
namespace {

class SystemWfpApi final : public WfpApi {
public:
    ~SystemWfpApi() override {
        // Both calls null what they release and do nothing when it is already null, so running
        // them after the undo does not release anything twice.
        app_id_free();
        // The undo normally closed the session; a dropped one closes here.
        engine_close();
    }

    std::uint32_t best_interface_index(const text::IpAddress& ipv4_gateway, std::uint32_t& index) override {
        // The code below builds an IPv4 socket address from four bytes, so an IPv6 gateway is
        // refused first.
        if (!ipv4_gateway.is_v4()) return ERROR_INVALID_PARAMETER;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = 0;
        std::memcpy(&addr.sin_addr, ipv4_gateway.bytes.data(), 4);
        DWORD found = 0;
        const DWORD rc = ::GetBestInterfaceEx(reinterpret_cast<sockaddr*>(&addr), &found);
        // Written on failure as well, so the caller has to check the result code before using the
        // index.
        index = found;
        return rc;
    }

    std::uint32_t interface_index_to_luid(std::uint32_t index, std::uint64_t& luid) override {
        NET_LUID l{};
        const DWORD rc = ::ConvertInterfaceIndexToLuid(index, &l);
        keep_luid(l);
        luid = l.Value;
        return rc;
    }

    std::uint32_t interface_alias_to_luid(const std::string& alias, std::uint64_t& luid) override {
        NET_LUID l{};
        const std::wstring wide = platform::to_utf16(alias);
        const DWORD rc = ::ConvertInterfaceAliasToLuid(wide.c_str(), &l);
        keep_luid(l);
        luid = l.Value;
        return rc;
    }

    std::uint32_t engine_open() override {
        FWPM_SESSION0 session{};
        // The dynamic flag ties the sublayer and filters to this session, which is why the undo
        // needs no list of them; they also go if the process dies.
        session.flags = wfp::SESSION_FLAG_DYNAMIC;
        return ::FwpmEngineOpen0(nullptr, wfp::AUTHN_WINNT, nullptr, &session, &engine_);
    }

    std::uint32_t sublayer_add() override {
        // displayData.name takes a non-const pointer, hence a local string whose buffer lives
        // until the call returns.
        std::wstring name = L"QirvVPN split";
        FWPM_SUBLAYER0 sublayer{};
        sublayer.subLayerKey = wfp::QIRV_SUBLAYER_KEY;
        sublayer.displayData.name = name.data();
        sublayer.weight = wfp::QIRV_SUBLAYER_WEIGHT;
        return ::FwpmSubLayerAdd0(engine_, &sublayer, nullptr);
    }

    std::uint32_t app_id_from_file_name(const std::string& path, bool& found) override {
        // Frees the identifier of the previous program, whose pointer the call below would
        // overwrite.
        app_id_free();
        const std::wstring wide = platform::to_utf16(path);
        const DWORD rc = ::FwpmGetAppIdFromFileName0(wide.c_str(), &app_id_);
        found = rc == ERROR_SUCCESS && app_id_ != nullptr;
        return rc;
    }

    std::uint32_t filter_add(WfpLayer layer) override {
        std::wstring name = L"QirvVPN per-app redirect";
        FWPM_FILTER_CONDITION0 condition{};
        condition.fieldKey = wfp::CONDITION_ALE_APP_ID;
        condition.matchType = FWP_MATCH_EQUAL;
        condition.conditionValue.type = FWP_BYTE_BLOB_TYPE;
        // The condition borrows the blob, so app_id_free may run only after FwpmFilterAdd0 has
        // returned.
        condition.conditionValue.byteBlob = app_id_;

        FWPM_FILTER0 filter{};
        filter.displayData.name = name.data();
        filter.layerKey = layer == WfpLayer::ConnectRedirectV4 ? wfp::LAYER_ALE_CONNECT_REDIRECT_V4
                                                               : wfp::LAYER_ALE_CONNECT_REDIRECT_V6;
        filter.subLayerKey = wfp::QIRV_SUBLAYER_KEY;
        // An empty weight lets the filtering platform assign one itself.
        filter.weight.type = FWP_EMPTY;
        filter.numFilterConditions = 1;
        filter.filterCondition = &condition;
        // The filter decides nothing itself: a matching connection is handed to the callout
        // registered under calloutKey.
        filter.action.type = FWP_ACTION_CALLOUT_TERMINATING;
        filter.action.calloutKey = wfp::QIRV_CALLOUT_KEY;
        return ::FwpmFilterAdd0(engine_, &filter, nullptr, nullptr);
    }

    void app_id_free() override {
        if (app_id_) ::FwpmFreeMemory0(reinterpret_cast<void**>(&app_id_));
        app_id_ = nullptr;
    }

    void engine_close() override {
        if (engine_) ::FwpmEngineClose0(engine_);
        // Cleared so that a later close, such as the one in the destructor, skips the handle.
        engine_ = nullptr;
        luid_.reset();
    }

private:
    // The interface stays with the session for the filters' lifetime.
    void keep_luid(const NET_LUID& l) { luid_ = std::make_unique<NET_LUID>(l); }

    HANDLE engine_ = nullptr;
    // Allocated by the filtering platform, so it must be released with FwpmFreeMemory0, not
    // delete.
    FWP_BYTE_BLOB* app_id_ = nullptr;
    std::unique_ptr<NET_LUID> luid_;
};

}  // namespace

std::optional<UndoAction> apply_app_split_policy(const AppSplitInput& input) {
    return apply_app_split_policy_with(input, std::make_shared<SystemWfpApi>());
}

}  // namespace qirv::vpn::in_process
