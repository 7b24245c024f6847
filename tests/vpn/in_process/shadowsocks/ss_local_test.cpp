// The Shadowsocks service's loader: the engine's document loads with the
// resolved address; broken documents fail with a text naming the fault.

#include "vpn/in_process/shadowsocks/ss_local.h"

#include <gtest/gtest.h>

namespace qirv::vpn::in_process {
namespace {

// The documents below carry host names, so this address can reach a loaded config through the
// argument alone.
const text::IpAddress RESOLVED = text::IpAddress::v4(203, 0, 113, 9);

// Joins both ends: the document written by ss_config_document has to be readable by the service's
// loader, so a change to a field on one side shows up here.
TEST(ShadowsocksLoader, TheEnginesDocumentLoadsWithTheResolvedAddress) {
    auto service = shadowsocks_local_service();
    SsConfig c{"ss.example", 8388, "chacha20-ietf-poly1305", "pw", {}};
    auto loaded = service->load(ss_config_document(c), RESOLVED);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ((*loaded)->server_count(), 1u);
    EXPECT_EQ((*loaded)->local_count(), 1u);
    // The loaded interface is used for the counts; the details need the concrete type. The cast
    // yields null for another type, hence the assertion before the first access.
    auto config = std::dynamic_pointer_cast<SsLocalConfig>(*loaded);
    ASSERT_TRUE(config);
    // The name in the document is never looked up again.
    EXPECT_EQ(config->server.ip, RESOLVED);
    EXPECT_EQ(config->server.port, 8388);
    EXPECT_EQ(config->tun_name, "qirvss");
    // The interface address keeps its prefix length, while the peer is a bare address.
    EXPECT_EQ(config->tun_address.to_string(), "10.255.0.2/24");
    EXPECT_EQ(config->tun_peer.to_string(), "10.255.0.1");
    EXPECT_TRUE(config->tcp && config->udp);
}

TEST(ShadowsocksLoader, BrokenDocumentsFailWithTheirFault) {
    // Two valid entries from which the cases are built. Combining one broken part with an intact
    // one ties the error to a single fault.
    const std::string local =
        R"({"protocol":"tun","mode":"tcp_and_udp","tun_interface_name":"qirvss",)"
        R"("tun_interface_address":"10.255.0.2/24","tun_interface_destination":"10.255.0.1/24"})";
    const std::string server = R"({"server":"s","server_port":8388,"method":"aes-128-gcm","password":"pw"})";
    // Takes both lists as raw JSON including their brackets, so a case can pass none, one or two
    // entries.
    auto doc = [](const std::string& servers, const std::string& locals) {
        return R"({"servers":)" + servers + R"(,"locals":)" + locals + "}";
    };
    struct Case {
        std::string json;
        std::string error;  // a part of the error text
    };
    // Covers syntax, the top-level type, the entry counts, then single fields. Port 70000 exceeds
    // the 16-bit limit of 65535, and /33 exceeds the 32 bits of an IPv4 address; both errors must
    // quote the offending value.
    const std::vector<Case> cases = {
        {"{", "EOF while parsing"},
        {"[]", "no JSON object"},
        {doc("[]", "[" + local + "]"), "exactly one entry in `servers`"},
        {doc("[" + server + "," + server + "]", "[" + local + "]"), "exactly one entry in `servers`"},
        {doc("[" + server + "]", "[]"), "exactly one entry in `locals`"},
        {doc(R"([{"server":"s","method":"aes-128-gcm","password":"pw"}])", "[" + local + "]"),
         "missing field `server_port`"},
        {doc(R"([{"server":"s","server_port":70000,"method":"aes-128-gcm","password":"pw"}])", "[" + local + "]"),
         "70000"},
        {doc(R"([{"server":"s","server_port":1,"method":"rc4-md5","password":"pw"}])", "[" + local + "]"),
         "unsupported Shadowsocks method 'rc4-md5'"},
        {doc(R"([{"server":"s","server_port":1,"method":"aes-128-gcm"}])", "[" + local + "]"),
         "missing field `password`"},
        {doc("[" + server + "]", R"([{"protocol":"socks"}])"), "protocol `socks` is not supported"},
        {doc("[" + server + "]", R"([{"protocol":"tun","tun_interface_name":"q","tun_interface_address":"10.255.0.2/33","tun_interface_destination":"10.255.0.1/24"}])"),
         "10.255.0.2/33"},
        {doc("[" + server + "]", R"([{"protocol":"tun","mode":"all","tun_interface_name":"q","tun_interface_address":"10.255.0.2/24","tun_interface_destination":"10.255.0.1/24"}])"),
         "unknown mode `all`"},
    };
    // Calls the reader directly rather than through the service. An unexpected success stops the
    // test, since there would be no error to read.
    for (const auto& c : cases) {
        auto r = read_ss_local_config(c.json, RESOLVED);
        ASSERT_FALSE(r) << c.json;
        EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.json << "\n" << r.error().message;
    }
    // A mode narrows what is relayed.
    auto udp_only = read_ss_local_config(
        doc("[" + server + "]", R"([{"protocol":"tun","mode":"udp_only","tun_interface_name":"q","tun_interface_address":"10.255.0.2/24","tun_interface_destination":"10.255.0.1/24"}])"),
        RESOLVED);
    // The same tun entry as the valid one but for mode and name, so the cleared tcp flag stems
    // from the mode.
    ASSERT_TRUE(udp_only) << udp_only.error().message;
    EXPECT_FALSE((*udp_only)->tcp);
    EXPECT_TRUE((*udp_only)->udp);
}

}  // namespace
}  // namespace qirv::vpn::in_process
