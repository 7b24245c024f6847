#pragma once
// Filtering-platform values that mingw-w64's headers do not define, written
// from the Windows SDK documentation (fwpmu.h, fwpmtypes.h), and our own keys.
// The layout checks catch a header whose structures differ from the SDK's
// on x86-64. Windows only.

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <fwpmu.h>
// clang-format on

#include <cstddef>

namespace qirv::vpn::in_process::wfp {

// FWPM_SESSION_FLAG_DYNAMIC: the session's objects go when its handle closes.
inline constexpr UINT32 SESSION_FLAG_DYNAMIC = 0x00000001;

// FWPM_LAYER_ALE_CONNECT_REDIRECT_V4 {C6E63C8C-B784-4562-AA7D-0A67CFCAF9A3}
inline constexpr GUID LAYER_ALE_CONNECT_REDIRECT_V4 = {
    0xc6e63c8c, 0xb784, 0x4562, {0xaa, 0x7d, 0x0a, 0x67, 0xcf, 0xca, 0xf9, 0xa3}};
// FWPM_LAYER_ALE_CONNECT_REDIRECT_V6 {587E54A7-8046-42BA-A0AA-B716250FC7FD}
inline constexpr GUID LAYER_ALE_CONNECT_REDIRECT_V6 = {
    0x587e54a7, 0x8046, 0x42ba, {0xa0, 0xaa, 0xb7, 0x16, 0x25, 0x0f, 0xc7, 0xfd}};
// FWPM_CONDITION_ALE_APP_ID {D78E1E87-8644-4EA5-9437-D809ECEFC971}
inline constexpr GUID CONDITION_ALE_APP_ID = {
    0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};

// Our sublayer {1F2E3D4C-5B6A-4798-8C9D-0A1B2C3D4E5F}.
inline constexpr GUID QIRV_SUBLAYER_KEY = {
    0x1f2e3d4c, 0x5b6a, 0x4798, {0x8c, 0x9d, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}};
// The callout the split driver registers {E7B3D9A2-5C41-4F8E-9A6D-2B1C0F4E7A33}.
inline constexpr GUID QIRV_CALLOUT_KEY = {
    0xe7b3d9a2, 0x5c41, 0x4f8e, {0x9a, 0x6d, 0x2b, 0x1c, 0x0f, 0x4e, 0x7a, 0x33}};

inline constexpr UINT16 QIRV_SUBLAYER_WEIGHT = 256;

// RPC_C_AUTHN_WINNT
inline constexpr UINT32 AUTHN_WINNT = 10;

static_assert(sizeof(void*) == 8, "layouts below are those of x86-64");
static_assert(sizeof(GUID) == 16);
static_assert(sizeof(FWPM_DISPLAY_DATA0) == 16);
static_assert(sizeof(FWP_BYTE_BLOB) == 16);
static_assert(sizeof(FWP_VALUE0) == 16);
static_assert(sizeof(FWP_CONDITION_VALUE0) == 16);
static_assert(sizeof(FWPM_ACTION0) == 20);
static_assert(sizeof(FWPM_SESSION0) == 72);
static_assert(offsetof(FWPM_SESSION0, flags) == 32);
static_assert(offsetof(FWPM_SESSION0, sid) == 48);
static_assert(sizeof(FWPM_SUBLAYER0) == 72);
static_assert(offsetof(FWPM_SUBLAYER0, providerKey) == 40);
static_assert(offsetof(FWPM_SUBLAYER0, weight) == 64);
static_assert(sizeof(FWPM_FILTER_CONDITION0) == 40);
static_assert(offsetof(FWPM_FILTER_CONDITION0, conditionValue) == 24);
static_assert(sizeof(FWPM_FILTER0) == 200);
static_assert(offsetof(FWPM_FILTER0, layerKey) == 64);
static_assert(offsetof(FWPM_FILTER0, weight) == 96);
static_assert(offsetof(FWPM_FILTER0, filterCondition) == 120);
static_assert(offsetof(FWPM_FILTER0, action) == 128);
static_assert(offsetof(FWPM_FILTER0, filterId) == 176);
static_assert(FWP_ACTION_CALLOUT_TERMINATING == (0x00000003 | 0x00001000 | 0x00004000));
static_assert(FWP_MATCH_EQUAL == 0);
static_assert(FWP_EMPTY == 0);

}  // namespace qirv::vpn::in_process::wfp
