/*
 * Converts a VpnConfig to JSON and back, as an object whose single key names the variant and whose
 * value is its record. Writing goes from write_json through std::visit to the write_record
 * overload for the type held. Reading starts at read_vpn_config, which picks a reader by the key;
 * that reader passes detail::read_record a shape and a callback that fills one field per call.
 * Variants and fields are addressed by index, so the order of kVariantNames and of the names in
 * each shape has to agree with the code that uses them.
 */
#include "vpn/config.h"

#include "vpn/record_reader.h"

#include "json/read.h"

namespace qirv::vpn {
namespace {

using json::Source;
using json::Value;
using detail::RecordShape;
using detail::Surplus;

// Must follow the order of the alternatives in VpnConfig, because variant_name indexes it with
// config.index(), and the order of the cases in read_vpn_config. Swapping two names here would
// write one record under the other's name.
const std::vector<std::string_view> kVariantNames{"Wireguard", "Shadowsocks", "OpenVpn", "OpenConnect"};

// The position of a name is the k that the reader's callback receives, here and in the shapes
// below: "mtu" is 3, so case 3 of read_wg fills c.mtu. Moving or inserting a name means
// renumbering the cases as well.
constexpr RecordShape<5> kWgShape{"WgConfig",
                                  {"private_key", "addresses", "dns", "mtu", "peer"},
                                  {true, true, true, false, true},
                                  5,
                                  Surplus::elements_in_sequence};
constexpr RecordShape<5> kPeerShape{"WgPeer",
                                    {"public_key", "preshared_key", "endpoint", "allowed_ips", "persistent_keepalive"},
                                    {true, false, true, true, false},
                                    5,
                                    Surplus::elements_in_sequence};
// "dns" carries a false flag as "mtu" does in kWgShape, but read_ss reads it with read_seq and not
// as an option. If the callback is not called for it, c.dns stays as SsConfig initialises it.
constexpr RecordShape<5> kSsShape{"SsConfig",
                                  {"server", "server_port", "method", "password", "dns"},
                                  {true, true, true, true, false},
                                  4,
                                  Surplus::elements_in_sequence};
constexpr RecordShape<3> kOpenVpnShape{
    "OpenVpnConfig", {"config", "username", "password"}, {true, true, true}, 3, Surplus::elements_in_sequence};
constexpr RecordShape<4> kOpenConnectShape{"OpenConnectConfig",
                                           {"server", "port", "username", "password"},
                                           {true, true, true, true},
                                           4,
                                           Surplus::elements_in_sequence};

// ---- writing

void write_ips(json::Writer& w, const std::vector<text::IpAddress>& ips) {
    w.begin_array();
    for (const auto& ip : ips) w.value(ip.to_string());
    w.end_array();
}

void write_texts(json::Writer& w, const std::vector<std::string>& texts) {
    w.begin_array();
    for (const auto& t : texts) w.value(t);
    w.end_array();
}

// addresses and allowed_ips go out as the strings they are held as, whereas dns and the endpoint
// are formatted from parsed values. A record that is read and written again can thus spell those
// two differently, for example an IPv6 DNS server given in a longer form.
void write_record(json::Writer& w, const WgConfig& c) {
    w.begin_object().member("private_key", c.private_key);
    w.key("addresses");
    write_texts(w, c.addresses);
    w.key("dns");
    write_ips(w, c.dns);
    w.member("mtu", c.mtu);
    w.key("peer").begin_object();
    w.member("public_key", c.peer.public_key)
        .member("preshared_key", c.peer.preshared_key)
        .member("endpoint", c.peer.endpoint.to_string());
    w.key("allowed_ips");
    write_texts(w, c.peer.allowed_ips);
    w.member("persistent_keepalive", c.peer.persistent_keepalive);
    // Closes "peer"; the call after it closes the record itself.
    w.end_object();
    w.end_object();
}

void write_record(json::Writer& w, const SsConfig& c) {
    w.begin_object()
        .member("server", c.server)
        .member("server_port", c.server_port)
        .member("method", c.method)
        .member("password", c.password);
    w.key("dns");
    write_ips(w, c.dns);
    w.end_object();
}

void write_record(json::Writer& w, const OpenVpnConfig& c) {
    w.begin_object()
        .member("config", c.config)
        .member("username", c.username)
        .member("password", c.password)
        .end_object();
}

void write_record(json::Writer& w, const OpenConnectConfig& c) {
    w.begin_object()
        .member("server", c.server)
        .member("port", c.port)
        .member("username", c.username)
        .member("password", c.password)
        .end_object();
}

// ---- reading

json::Read<text::IpAddress> read_ip(const Value& v) {
    // The kind is tested before v.string is used, so a number or an object is reported as a wrong
    // type, while a string that is no address gets the error text of parse_ip.
    if (v.kind != Value::Kind::string) return Error{json::invalid_type(v, "IP address")};
    return text::parse_ip(v.string);
}

json::Read<text::SocketAddress> read_socket_address(const Value& v) {
    if (v.kind != Value::Kind::string) return Error{json::invalid_type(v, "socket address")};
    return text::parse_socket_address(v.string);
}

json::Read<WgPeer> read_peer(const Value& v) {
    WgPeer p;
    // The lambda returns its own Result, so a failed field leaves only the callback; QIRV_TRY_VOID
    // around read_record is what ends read_peer. The peer is built in a local and returned only
    // after the whole record was read, so no half-filled one gets out.
    QIRV_TRY_VOID(detail::read_record(v, kPeerShape, Source::text, [&](std::size_t k, const Value& f) -> Result<void> {
        switch (k) {
        case 0: {
            QIRV_TRY(p.public_key, json::read_string(f));
            break;
        }
        case 1: {
            QIRV_TRY(p.preshared_key, json::read_option(f, json::read_string));
            break;
        }
        case 2: {
            QIRV_TRY(p.endpoint, read_socket_address(f));
            break;
        }
        case 3: {
            QIRV_TRY(p.allowed_ips, json::read_seq(f, json::read_string));
            break;
        }
        // Stands for index 4, the last name in kPeerShape. A name added to the shape needs a case
        // of its own, or its value would land in persistent_keepalive.
        default: {
            QIRV_TRY(p.persistent_keepalive, json::read_option(f, json::read_u16));
            break;
        }
        }
        return ok();
    }));
    return p;
}

json::Read<WgConfig> read_wg(const Value& v) {
    WgConfig c;
    QIRV_TRY_VOID(detail::read_record(v, kWgShape, Source::text, [&](std::size_t k, const Value& f) -> Result<void> {
        switch (k) {
        case 0: {
            QIRV_TRY(c.private_key, json::read_string(f));
            break;
        }
        case 1: {
            QIRV_TRY(c.addresses, json::read_seq(f, json::read_string));
            break;
        }
        case 2: {
            QIRV_TRY(c.dns, json::read_seq(f, read_ip));
            break;
        }
        case 3: {
            QIRV_TRY(c.mtu, json::read_option(f, json::read_u16));
            break;
        }
        default: {
            // The nested record has its own shape and its own callback, so the k inside read_peer
            // is unrelated to this one.
            QIRV_TRY(c.peer, read_peer(f));
            break;
        }
        }
        return ok();
    }));
    return c;
}

json::Read<SsConfig> read_ss(const Value& v) {
    SsConfig c;
    QIRV_TRY_VOID(detail::read_record(v, kSsShape, Source::text, [&](std::size_t k, const Value& f) -> Result<void> {
        switch (k) {
        case 0: {
            QIRV_TRY(c.server, json::read_string(f));
            break;
        }
        case 1: {
            QIRV_TRY(c.server_port, json::read_u16(f));
            break;
        }
        case 2: {
            QIRV_TRY(c.method, json::read_string(f));
            break;
        }
        case 3: {
            QIRV_TRY(c.password, json::read_string(f));
            break;
        }
        default: {
            QIRV_TRY(c.dns, json::read_seq(f, read_ip));
            break;
        }
        }
        return ok();
    }));
    return c;
}

json::Read<OpenVpnConfig> read_openvpn(const Value& v) {
    OpenVpnConfig c;
    // Since the fields are all strings, a table replaces the switch. Its order must be that of
    // kOpenVpnShape, and it needs an entry for each name there, as fields[k] is not
    // bounds-checked. The pointers lead into the local c and are used only before it is returned.
    std::string* fields[] = {&c.config, &c.username, &c.password};
    QIRV_TRY_VOID(
        detail::read_record(v, kOpenVpnShape, Source::text, [&](std::size_t k, const Value& f) -> Result<void> {
            QIRV_TRY(*fields[k], json::read_string(f));
            return ok();
        }));
    return c;
}

json::Read<OpenConnectConfig> read_openconnect(const Value& v) {
    OpenConnectConfig c;
    // Same table as in read_openvpn, in the order of kOpenConnectShape. The port is a string in
    // this record, unlike server_port in SsConfig, so no number range is checked here.
    std::string* fields[] = {&c.server, &c.port, &c.username, &c.password};
    QIRV_TRY_VOID(
        detail::read_record(v, kOpenConnectShape, Source::text, [&](std::size_t k, const Value& f) -> Result<void> {
            QIRV_TRY(*fields[k], json::read_string(f));
            return ok();
        }));
    return c;
}

// An unknown name gives kVariantNames.size(), now 4, which no case in read_vpn_config matches. The
// comparison is exact, so "wireguard" is unknown.
std::size_t variant_index(std::string_view name) {
    std::size_t k = 0;
    while (k < kVariantNames.size() && kVariantNames[k] != name) ++k;
    return k;
}

}  // namespace

// The view points at a string literal and so outlives the config.
std::string_view variant_name(const VpnConfig& config) { return kVariantNames[config.index()]; }

void write_json(json::Writer& w, const VpnConfig& config) {
    w.begin_object().key(variant_name(config));
    // The generic lambda is compiled for every alternative, so a type added to VpnConfig does not
    // build until it has a write_record overload.
    std::visit([&](const auto& record) { write_record(w, record); }, config);
    w.end_object();
}

std::string vpn_config_to_json(const VpnConfig& config) {
    std::string out;
    json::Writer w(out);
    write_json(w, config);
    return out;
}

json::Read<VpnConfig> read_vpn_config(const Value& v) {
    if (v.kind == Value::Kind::string) {
        // A bare string can never succeed; this only chooses the message. "Wireguard" is told that
        // its record is absent, an unknown name that it is no variant.
        if (variant_index(v.string) == kVariantNames.size())
            return Error{json::unknown_variant(v.string, kVariantNames)};
        // Every variant carries a record.
        return Error{"invalid type: unit variant, expected newtype variant"};
    }
    if (v.kind != Value::Kind::object) return Error{json::invalid_type(v, "string or map")};
    // Refuses the empty object as well as one with two keys, which is also what makes front()
    // valid below.
    if (v.members.size() != 1) return Error{json::invalid_value(v, "map with a single key")};
    const json::Member& m = v.members.front();
    switch (variant_index(m.key)) {
    case 0: {
        // The braces around each case keep c local to it; without them a later label would jump
        // past its initialisation, which C++ does not allow.
        QIRV_TRY(auto c, read_wg(m.value));
        return VpnConfig{std::move(c)};
    }
    case 1: {
        QIRV_TRY(auto c, read_ss(m.value));
        return VpnConfig{std::move(c)};
    }
    case 2: {
        QIRV_TRY(auto c, read_openvpn(m.value));
        return VpnConfig{std::move(c)};
    }
    case 3: {
        QIRV_TRY(auto c, read_openconnect(m.value));
        return VpnConfig{std::move(c)};
    }
    default:
        // A variant added to kVariantNames without a case above would end here and be reported as
        // unknown despite being listed.
        return Error{json::unknown_variant(m.key, kVariantNames)};
    }
}

}  // namespace qirv::vpn
