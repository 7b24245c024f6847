// The profile reader and writer: every way a hostile profile tried to make
// openvpn run code or touch files is refused with the line and directive
// named and nothing of the text repeated; what tunnels need is written back
// in one spelling, and writing that again changes nothing.

#include "vpn/in_process/external/openvpn/openvpn_profile.h"

#include "text/ip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include <string>
#include <vector>

namespace qirv::vpn::in_process {
namespace {

const std::string CERT =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBbjCCAROgAwIBAgIUFfpc2tRqwuJunEoC6isYZM+RMiAwCgYIKoZIzj0EAwIw\n"
    "IQC5/5u0hrhOYhsU64KZV85DHeXGcMXKGyJRRhJMjx7Osw==\n"
    "-----END CERTIFICATE-----\n";
const std::string KEY =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgZnavMEL3SxAN/8Vw\n"
    "-----END PRIVATE KEY-----\n";
const std::string STATIC_KEY =
    "-----BEGIN OpenVPN Static key V1-----\n"
    "b31de4d6a6e123f2b098c9fb2002de64\n"
    "0a1b2c3d4e5f60718293a4b5c6d7e8f9\n"
    "-----END OpenVPN Static key V1-----\n";

std::string refusal(const std::string& profile, ProfileSystem system = ProfileSystem::Linux) {
    auto r = canonical_openvpn_profile(profile, system);
    return r ? std::string("accepted") : r.error().message;
}

std::string written(const CanonicalProfile& p) {
    std::string out;
    for (const auto& l : p.lines) out += l + "\n";
    return out;
}

// Every written profile begins with them.
const std::string FIRST = [] {
    std::string out;
    for (auto line : EXIT_NOTIFY_FILTERS) out += std::string(line) + "\n";
    return out;
}();

// `count` remote lines, the ones from `top` on each in a <connection>
// block of its own, after a first line "client".
std::string remotes(std::size_t count, std::size_t top) {
    std::string out = "client\n";
    for (std::size_t i = 0; i < count; ++i) {
        const std::string line = "remote r" + std::to_string(i) + ".example\n";
        out += i < top ? line : "<connection>\n" + line + "</connection>\n";
    }
    return out;
}

// The hosts the reader found, each with its line as written.
std::vector<std::string> hosts_of(const CanonicalProfile& p) {
    std::vector<std::string> out;
    for (const auto& h : p.hosts) {
        const char* kind = h.kind == ProfileHost::Kind::Remote ? "remote" : h.kind == ProfileHost::Kind::Proxy ? "proxy" : "route";
        const char* family = h.family == AddressFamily::V4 ? "v4" : h.family == AddressFamily::V6 ? "v6" : "any";
        out.push_back("line " + std::to_string(h.profile_line) + " " + kind + " " + h.host + ":" +
                      std::to_string(h.port) + " " + family + ": " + p.lines.at(h.line));
    }
    return out;
}

TEST(OpenVpnProfileReader, RefusesEverySpellingThatReachedRootsOpenvpn) {
    struct Case {
        std::string profile;
        std::string error;
    };
    const std::string ca = "<ca>\n" + CERT + "</ca>\n";
    const std::vector<Case> cases = {
        // Libraries loaded while openvpn reads its options.
        {"client\nproviders /tmp/x.so\n", "profile line 2: 'providers' has an argument that is not allowed"},
        {"providers default /tmp/x.so\n", "profile line 1: 'providers' has an argument that is not allowed"},
        {"pkcs11-providers /tmp/x.so\n", "profile line 1: 'pkcs11-providers' is not allowed"},
        {"plugin /tmp/x.so\n", "profile line 1: 'plugin' is not allowed"},
        {"<plugin>\nx\n</plugin>\n", "profile line 1: block <plugin> is not allowed"},
        // Lines openvpn reads its own way.
        {"\"plugin\"/tmp/x.so\n", "profile line 1: a quote must be followed by a blank"},
        {"\\ plugin /tmp/x.so\n", "profile line 1: holds a character that is not allowed"},
        {"\vplugin /tmp/x.so\n", "profile line 1: holds a control or non-ASCII character"},
        {"\fplugin /tmp/x.so\n", "profile line 1: holds a control or non-ASCII character"},
        {"client\r\rplugin /tmp/x.so\n", "profile line 1: holds a control or non-ASCII character"},
        {"<ca>\n" + CERT + "</ca>x\nplugin /tmp/x.so\n",
         "profile line 6: block <ca> holds a line that is not key or certificate armour"},
        {"ignore-unknown-option x\n", "profile line 1: 'ignore-unknown-option' is not allowed"},
        {"\xc2\xa0<x>\nplugin /tmp/x.so\n</x>\n", "profile line 1: holds a control or non-ASCII character"},
        {"<x>\nplugin /tmp/x.so\n</x>\n", "profile line 1: block <x> is not allowed"},
        {"\"script-security\"2\n\"up\"/tmp/s\n", "profile line 1: a quote must be followed by a blank"},
        {"script-security 2\n", "profile line 1: 'script-security' is not allowed"},
        {"up /tmp/s\n", "profile line 1: 'up' is not allowed"},
        // What would run a program, or have openvpn set routes after all,
        // beside the route-up script and route-noexec the daemon adds.
        {"route-up /tmp/s\n", "profile line 1: 'route-up' is not allowed"},
        {"route-up \"/bin/sh /tmp/s\"\n", "profile line 1: 'route-up' is not allowed"},
        {"route-pre-down /tmp/s\n", "profile line 1: 'route-pre-down' is not allowed"},
        {"down /tmp/s\n", "profile line 1: 'down' is not allowed"},
        {"ipchange /tmp/s\n", "profile line 1: 'ipchange' is not allowed"},
        {"tls-verify /tmp/s\n", "profile line 1: 'tls-verify' is not allowed"},
        {"iproute /tmp/s\n", "profile line 1: 'iproute' is not allowed"},
        {"route-noexec\n", "profile line 1: 'route-noexec' is not allowed"},
        {"ifconfig-noexec\n", "profile line 1: 'ifconfig-noexec' is not allowed"},
        {"route-delay 5\n", "profile line 1: 'route-delay' is not allowed"},
        {"up-restart\n", "profile line 1: 'up-restart' is not allowed"},
        {"'up' /tmp/s\n", "profile line 1: holds a character that is not allowed"},
        {"u\\p /tmp/s\n", "profile line 1: holds a character that is not allowed"},
        {"UP /tmp/s\n", "profile line 1: not a directive we accept"},
        {"--up /tmp/s\n", "profile line 1: not a directive we accept"},
        {"\"up\" /tmp/s\n", "profile line 1: not a directive we accept"},
        // Our lookups' socket mark (1895825408), which the lockdown lets
        // out to any name server: openvpn keeps CAP_NET_ADMIN and would set it.
        {"mark " + std::to_string(LOOKUP_SOCKET_MARK) + "\n", "profile line 1: 'mark' is not allowed"},
        {"<connection>\nremote a.example\nmark " + std::to_string(LOOKUP_SOCKET_MARK) + "\n</connection>\n",
         "profile line 3: 'mark' is not allowed"},
        // Files written or removed.
        {"status /root/victim\n", "profile line 1: 'status' is not allowed"},
        {"status-version 2\n", "profile line 1: 'status-version' is not allowed"},
        {"  \tstatus /root/victim 1\n", "profile line 1: 'status' is not allowed"},
        {"stat\\us /root/victim\n", "profile line 1: holds a character that is not allowed"},
        {"\"status\"/root/victim\n", "profile line 1: a quote must be followed by a blank"},
        {"status\"\" /root/victim\n", "profile line 1: holds a character that is not allowed"},
        {"log /root/victim\n", "profile line 1: 'log' is not allowed"},
        {"log-append /root/victim\n", "profile line 1: 'log-append' is not allowed"},
        {"writepid /root/victim\n", "profile line 1: 'writepid' is not allowed"},
        {"genkey secret /root/victim\n", "profile line 1: 'genkey' is not allowed"},
        {"replay-persist /root/victim\n", "profile line 1: 'replay-persist' is not allowed"},
        {"management 127.0.0.1 7505\n", "profile line 1: 'management' is not allowed"},
        {"\\ management 127.0.0.1 7505\n", "profile line 1: holds a character that is not allowed"},
        {"management-hold\n", "profile line 1: 'management-hold' is not allowed"},
        // Files read and sent on.
        {"auth-user-pass\nauth-user-pass /root/secret\n", "profile line 2: 'auth-user-pass' takes no file: the app gives the credentials"},
        {"http-proxy 10.0.0.1 8080 /root/secret\n", "profile line 1: 'http-proxy' has the wrong number of arguments"},
        {"http-proxy 10.0.0.1 8080 auto\n", "profile line 1: 'http-proxy' has the wrong number of arguments"},
        {"socks-proxy 10.0.0.1 1080 /root/secret\n", "profile line 1: 'socks-proxy' has the wrong number of arguments"},
        {"http-proxy /root/secret 8080\n", "profile line 1: 'http-proxy' has an argument that is not allowed"},
        {"config /root/secret\n", "profile line 1: 'config' is not allowed"},
        {"\"config\"/root/secret\n", "profile line 1: a quote must be followed by a blank"},
        {"askpass /root/secret\n", "profile line 1: 'askpass' is not allowed"},
        {"auth-user-pass-verify /tmp/s via-env\n", "profile line 1: 'auth-user-pass-verify' is not allowed"},
        // Each directive that names a file, and each file block not on the list.
        {"ca /root/ca.crt\n", "profile line 1: 'ca' takes a file: give it as an inline <ca> block"},
        {"cert /root/c\n", "profile line 1: 'cert' takes a file: give it as an inline <cert> block"},
        {"key /root/k\n", "profile line 1: 'key' takes a file: give it as an inline <key> block"},
        {"extra-certs /root/e\n", "profile line 1: 'extra-certs' takes a file: give it as an inline <extra-certs> block"},
        {"tls-auth /root/ta 1\n", "profile line 1: 'tls-auth' takes a file: give it as an inline <tls-auth> block"},
        {"tls-crypt /root/tc\n", "profile line 1: 'tls-crypt' takes a file: give it as an inline <tls-crypt> block"},
        {"tls-crypt-v2 /root/t\n", "profile line 1: 'tls-crypt-v2' takes a file: give it as an inline <tls-crypt-v2> block"},
        {"secret /root/s\n", "profile line 1: 'secret' is not allowed"},
        {"pkcs12 /root/p\n", "profile line 1: 'pkcs12' is not allowed"},
        {"dh /root/dh\n", "profile line 1: 'dh' is not allowed"},
        {"crl-verify /root/crl\n", "profile line 1: 'crl-verify' is not allowed"},
        {"<secret>\n" + STATIC_KEY + "</secret>\n", "profile line 1: block <secret> is not allowed"},
        {"<auth-user-pass>\nu\np\n</auth-user-pass>\n", "profile line 1: block <auth-user-pass> is not allowed"},
        {"<dh>\n" + CERT + "</dh>\n", "profile line 1: block <dh> is not allowed"},
        // Blocks hold armour only, of their own kind, closed by their own tag.
        {"<ca>\nroot:x:0:0\n</ca>\n", "profile line 2: block <ca> holds a line that is not key or certificate armour"},
        {"<ca>\n" + KEY + "</ca>\n", "profile line 2: block <ca> holds a line that is not key or certificate armour"},
        {"<ca>\n-----BEGIN CERTIFICATE-----\nMIIB\n</ca>\n",
         "profile line 4: block <ca> holds a line that is not key or certificate armour"},
        {"<ca>\n" + CERT + "</cert>\n", "profile line 6: a closing tag does not match its block"},
        {"<ca>\n" + CERT, "profile line 1: block <ca> is not closed"},
        {"<ca>\n</ca>\n", "profile line 1: block <ca> holds no key or certificate"},
        {"<tls-auth>\n# c\n" + CERT + "</tls-auth>\n",
         "profile line 3: block <tls-auth> holds a line that is not key or certificate armour"},
        {"<ca>\n# c\n" + CERT + "</ca>\n", "profile line 2: block <ca> holds a line that is not key or certificate armour"},
        {" <ca> x\n", "profile line 1: not a tag we accept"},
        {"</ca>\n", "profile line 1: not a tag we accept"},
        // Connection blocks take connection options only, and no blocks.
        {"<connection>\nremote a.example\nup /tmp/s\n</connection>\n", "profile line 3: 'up' is not allowed"},
        {"<connection>\nremote a.example\nclient\n</connection>\n",
         "profile line 3: 'client' is not allowed in a <connection> block"},
        {"<connection>\n" + ca + "</connection>\n", "profile line 2: a <connection> block holds no other block"},
        {"<connection>\nremote a.example\n", "profile line 1: block <connection> is not closed"},
        // Arguments are checked, not only names.
        {"dev tap\n", "profile line 1: 'dev' has an argument that is not allowed"},
        {"dev tun0\n", "profile line 1: 'dev' has an argument that is not allowed"},
        {"remote a.example 70000\n", "profile line 1: 'remote' has an argument that is not allowed"},
        {"remote a..example\n", "profile line 1: 'remote' has an argument that is not allowed"},
        {"remote -x\n", "profile line 1: 'remote' has an argument that is not allowed"},
        {"remote a.example 1194 icmp\n", "profile line 1: 'remote' has an argument that is not allowed"},
        {"remote\n", "profile line 1: 'remote' has the wrong number of arguments"},
        {"nobind yes\n", "profile line 1: 'nobind' has the wrong number of arguments"},
        {"verb 12\n", "profile line 1: 'verb' has an argument that is not allowed"},
        {"keepalive 10 x\n", "profile line 1: 'keepalive' has an argument that is not allowed"},
        {"ping 99999999999\n", "profile line 1: 'ping' has an argument that is not allowed"},
        {"cipher \"AES 256\"\n", "profile line 1: 'cipher' has an argument that is not allowed"},
        {"redirect-gateway def1 !ipv4\n", "profile line 1: holds a character that is not allowed"},
        {"auth-retry interact\n", "profile line 1: 'auth-retry' has an argument that is not allowed"},
        {"tls-cipher DEFAULT;x\n", "profile line 1: holds a character that is not allowed"},
        {"verify-x509-name \"CN=a\\\"b\" name\n", "profile line 1: a quoted argument holds a character that is not allowed"},
        {"verify-x509-name \"CN=a\n", "profile line 1: a quote is not closed"},
        {"remote " + std::string(300, 'a') + "\n", "profile line 1: is too long"},
        {"pull-filter ignore " + std::string(237, 'a') + "\n", "profile line 1: is too long"},
        {"remote a.example # x\n", "profile line 1: holds a character that is not allowed"},
        // Each remote is looked up at every connect.
        {remotes(33, 20), "profile line 59: more than 32 remotes"},
        {remotes(33, 33), "profile line 34: more than 32 remotes"},
        // openvpn would take the last alone, yet the first would be looked up.
        {"<connection>\nremote a.example\nremote b.example\n</connection>\n",
         "profile line 3: 'remote' is given twice in a <connection> block"},
        // Every host name is looked up at once: no more than an account may.
        {remotes(30, 30) + "http-proxy p.example 8080\nroute n1.example\nroute n2.example\n",
         "profile line 34: more than 32 host names to look up"},
        {remotes(31, 31) + "remote r0.example\nsocks-proxy r1.example 1194\nroute 10.0.0.0\nroute r2.example\n"
                           "route vpn_gateway\nroute r0.example\nroute r3.example\n",
         "profile line 38: more than 32 host names to look up"},
        // A next hop of the profile's choosing takes the machine's traffic
        // past the tunnel to any host.
        {"route 0.0.0.0 128.0.0.0 10.77.0.9\n",
         "profile line 1: 'route' may name only vpn_gateway, net_gateway or remote_host as its next hop"},
        {"client\nroute 10.0.0.0 255.0.0.0 192.168.1.1 5\n",
         "profile line 2: 'route' may name only vpn_gateway, net_gateway or remote_host as its next hop"},
        {"route 0.0.0.0 128.0.0.0 gw.example\n", "profile line 1: 'route' has an argument that is not allowed"},
        {"route-ipv6 ::/0 fd00::1\n", "profile line 1: 'route-ipv6' is not allowed"},
    };
    for (const auto& c : cases) {
        const std::string got = refusal(c.profile);
        EXPECT_EQ(got, c.error) << c.profile;
        // Nothing of the profile's text but a directive's name comes back.
        EXPECT_EQ(got.find('/'), std::string::npos) << got;
        EXPECT_EQ(got.find("victim"), std::string::npos) << got;
    }
}

TEST(OpenVpnProfileReader, WritesATypicalProviderProfileCanonically) {
    // As providers hand them out: CR LF ends, tabs, comments, quoted subject,
    // a commented static key, connection blocks, Windows-only lines.
    const std::string given =
        "# Example VPN, server nl-ams-01\r\n"
        "client\r\n"
        "dev\ttun\r\n"
        "proto udp\r\n"
        "remote nl-ams-01.example.net 1194\r\n"
        "remote 203.0.113.9 443 tcp-client\r\n"
        "remote-random\r\n"
        "resolv-retry infinite\r\n"
        "nobind\r\n"
        "persist-key\r\n"
        "persist-tun\r\n"
        "  ; an old option\r\n"
        "remote-cert-tls server\r\n"
        "verify-x509-name   \"C=NL, O=Example VPN, CN=nl-ams-01\"   subject\r\n"
        "cipher AES-256-GCM\r\n"
        "data-ciphers AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305\r\n"
        "data-ciphers-fallback AES-256-CBC\r\n"
        "auth SHA512\r\n"
        "tls-version-min 1.2 or-highest\r\n"
        "tls-cipher TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384:@SECLEVEL=1\r\n"
        "reneg-sec 0\r\n"
        "keepalive 10 60\r\n"
        "ping 15\r\n"
        "ping-restart 0\r\n"
        "tun-mtu 1500\r\n"
        "mssfix 1450\r\n"
        "fragment 1300\r\n"
        "comp-lzo no\r\n"
        "compress\r\n"
        "allow-compression no\r\n"
        "mute 20\r\n"
        "mute-replay-warnings\r\n"
        "explicit-exit-notify 2\r\n"
        "auth-nocache\r\n"
        "connect-retry 2 30\r\n"
        "connect-retry-max 5\r\n"
        "server-poll-timeout 10\r\n"
        "pull-filter ignore \"route-ipv6\"\r\n"
        "pull-filter ignore \"dhcp-option DNS6\"\r\n"
        "redirect-gateway def1 bypass-dhcp\r\n"
        "dhcp-option DNS 10.8.0.1\r\n"
        "dhcp-option DOMAIN vpn.example.net\r\n"
        "setenv-safe FORWARD_COMPATIBLE 1\r\n"
        "providers legacy default\r\n"
        "block-outside-dns\r\n"
        "register-dns\r\n"
        "auth-user-pass\r\n"
        "verb 3\r\n"
        "key-direction 1\r\n"
        "<connection>\r\n"
        "remote backup.example.net 1194\r\n"
        "\tproto tcp-client\r\n"
        "http-proxy proxy.example.net 3128\r\n"
        "</connection>\r\n"
        "<ca>\r\n" +
        CERT + "</ca>\r\n<cert>\r\n" + CERT + "</cert>\r\n<key>\r\n" + KEY + "</key>\r\n<tls-auth>\r\n#\r\n" +
        "# 2048 bit OpenVPN static key\r\n#\r\n" + STATIC_KEY + "</tls-auth>";
    const std::string common = FIRST +
        "client\ndev tun\nproto udp\nremote nl-ams-01.example.net 1194\nremote 203.0.113.9 443 tcp-client\n"
        "remote-random\nresolv-retry infinite\nnobind\npersist-key\npersist-tun\nremote-cert-tls server\n"
        "verify-x509-name \"C=NL, O=Example VPN, CN=nl-ams-01\" subject\ncipher AES-256-GCM\n"
        "data-ciphers AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305\ndata-ciphers-fallback AES-256-CBC\nauth SHA512\n"
        "tls-version-min 1.2 or-highest\ntls-cipher TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384:@SECLEVEL=1\nreneg-sec 0\n"
        "keepalive 10 60\nping 15\nping-restart 0\ntun-mtu 1500\nmssfix 1450\nfragment 1300\ncomp-lzo no\ncompress\n"
        "allow-compression no\nmute 20\nmute-replay-warnings\nexplicit-exit-notify 1\nauth-nocache\n"
        "connect-retry 2 30\nconnect-retry-max 5\nserver-poll-timeout 10\npull-filter ignore route-ipv6\n"
        "pull-filter ignore \"dhcp-option DNS6\"\nredirect-gateway def1 bypass-dhcp\ndhcp-option DNS 10.8.0.1\n"
        "dhcp-option DOMAIN vpn.example.net\nsetenv-safe FORWARD_COMPATIBLE 1\nproviders legacy default\n";
    const std::string tail = "verb 3\nkey-direction 1\n<connection>\nremote backup.example.net 1194\n"
                             "proto tcp-client\nhttp-proxy proxy.example.net 3128\n</connection>\n<ca>\n" +
                             CERT + "</ca>\n<cert>\n" + CERT + "</cert>\n<key>\n" + KEY + "</key>\n<tls-auth>\n" +
                             STATIC_KEY + "</tls-auth>\n";

    auto linux_profile = canonical_openvpn_profile(given, ProfileSystem::Linux);
    ASSERT_TRUE(linux_profile) << linux_profile.error().message;
    EXPECT_EQ(written(*linux_profile), common + tail);
    const std::string lowered =
        "profile line 33: 'explicit-exit-notify' lowered from 2 to 1, so that openvpn ends within its stop's wait";
    EXPECT_EQ(linux_profile->notes,
              (std::vector<std::string>{lowered,
                                        "profile line 45: 'block-outside-dns' applies to Windows only; left out",
                                        "profile line 46: 'register-dns' applies to Windows only; left out"}));
    EXPECT_EQ(hosts_of(*linux_profile),
              (std::vector<std::string>{
                  "line 5 remote nl-ams-01.example.net:1194 any: remote nl-ams-01.example.net 1194",
                  "line 6 remote 203.0.113.9:443 any: remote 203.0.113.9 443 tcp-client",
                  "line 51 remote backup.example.net:1194 any: remote backup.example.net 1194",
                  "line 53 proxy proxy.example.net:3128 any: http-proxy proxy.example.net 3128"}));

    auto windows_profile = canonical_openvpn_profile(given, ProfileSystem::Windows);
    ASSERT_TRUE(windows_profile) << windows_profile.error().message;
    EXPECT_EQ(written(*windows_profile), common + "block-outside-dns\nregister-dns\n" + tail);
    EXPECT_EQ(windows_profile->notes, std::vector<std::string>{lowered});

    // Written once, the profile reads back as itself.
    for (const auto* p : {&*linux_profile, &*windows_profile}) {
        auto again = canonical_openvpn_profile(written(*p), ProfileSystem::Windows);
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_EQ(written(*again), written(*p));
    }
}

TEST(OpenVpnProfileReader, AcceptsTheShortProfilesInUse) {
    struct Case {
        std::string given, written;
    };
    const std::vector<Case> cases = {
        // The namespace tests' profile against the real server.
        {"client\ndev tun\nproto udp\nremote 10.77.0.2 1194\nnobind\nremote-cert-tls server\nauth-user-pass\nverb 3\n"
         "<ca>\n" + CERT + "</ca>\n",
         FIRST + "client\ndev tun\nproto udp\nremote 10.77.0.2 1194\nnobind\nremote-cert-tls server\nverb 3\n<ca>\n" +
             CERT + "</ca>\n"},
        {"client\n", FIRST + "client\n"},
        {"", FIRST},
        {"remote a.example\nremote 192.0.2.7\nremote 2001:db8::1 1195 udp6\nremote vpn.example. 443\n",
         FIRST + "remote a.example\nremote 192.0.2.7\nremote 2001:db8::1 1195 udp6\nremote vpn.example. 443\n"},
        {remotes(32, 20), FIRST + remotes(32, 20)},
        {remotes(32, 32), FIRST + remotes(32, 32)},
        {"route-nopull\nroute 10.0.0.0 255.0.0.0 net_gateway\nroute remote_host 255.255.255.255 net_gateway 5\n",
         FIRST + "route-nopull\nroute 10.0.0.0 255.0.0.0 net_gateway\nroute remote_host 255.255.255.255 net_gateway 5\n"},
        {"route 10.0.0.0 255.0.0.0 vpn_gateway\nroute 10.1.0.0 255.255.0.0 remote_host 5\nroute 10.2.0.0 255.255.0.0\n"
         "route 10.3.0.0\n",
         FIRST + "route 10.0.0.0 255.0.0.0 vpn_gateway\nroute 10.1.0.0 255.255.0.0 remote_host 5\n"
                 "route 10.2.0.0 255.255.0.0\nroute 10.3.0.0\n"},
        {"<tls-crypt-v2>\n-----BEGIN OpenVPN tls-crypt-v2 client key-----\nAbC+/=\n"
         "-----END OpenVPN tls-crypt-v2 client key-----\n</tls-crypt-v2>\n<tls-crypt>\n" + STATIC_KEY +
             "</tls-crypt>\n<extra-certs>\n" + CERT + CERT + "</extra-certs>\n",
         FIRST + "<tls-crypt-v2>\n-----BEGIN OpenVPN tls-crypt-v2 client key-----\nAbC+/=\n"
         "-----END OpenVPN tls-crypt-v2 client key-----\n</tls-crypt-v2>\n<tls-crypt>\n" + STATIC_KEY +
             "</tls-crypt>\n<extra-certs>\n" + CERT + CERT + "</extra-certs>\n"},
        {"auth-user-pass\n", FIRST},
    };
    for (const auto& c : cases) {
        auto p = canonical_openvpn_profile(c.given, ProfileSystem::Linux);
        ASSERT_TRUE(p) << p.error().message << "\n" << c.given;
        EXPECT_EQ(written(*p), c.written);
    }
}

TEST(OpenVpnProfileReader, ExitNotificationCannotOutlastTheStop) {
    // openvpn waits about a second per count after SIGTERM; the stop grants
    // three. A server's own is filtered by the first line.
    struct Case {
        std::string given, written;
        std::vector<std::string> notes;
    };
    const std::string lowered = "'explicit-exit-notify' lowered from ";
    const std::string wait = " to 1, so that openvpn ends within its stop's wait";
    const std::vector<Case> cases = {
        {"explicit-exit-notify 10\n", FIRST + "explicit-exit-notify 1\n", {"profile line 1: " + lowered + "10" + wait}},
        {"client\n<connection>\nremote a.example\nexplicit-exit-notify 2147483647\n</connection>\n",
         FIRST + "client\n<connection>\nremote a.example\nexplicit-exit-notify 1\n</connection>\n",
         {"profile line 4: " + lowered + "2147483647" + wait}},
        {"explicit-exit-notify\nexplicit-exit-notify 0\nexplicit-exit-notify 1\n",
         FIRST + "explicit-exit-notify\nexplicit-exit-notify 0\nexplicit-exit-notify 1\n", {}},
        // Ours comes before any of the profile's, whose same line is ours.
        {"pull-filter accept explicit\npull-filter ignore \"explicit-exit-notify\"\npull-filter ignore explicit-exit-notify\n",
         FIRST + "pull-filter accept explicit\n", {}},
    };
    for (const auto& c : cases) {
        auto p = canonical_openvpn_profile(c.given, ProfileSystem::Windows);
        ASSERT_TRUE(p) << p.error().message << "\n" << c.given;
        EXPECT_EQ(written(*p), c.written);
        EXPECT_EQ(p->notes, c.notes);
        EXPECT_EQ(p->lines.front(), "pull-filter ignore \"explicit-exit-notify\"");
    }
}

TEST(OpenVpnProfileReader, ServersExitNotificationIsDroppedInEverySpellingOpenvpnReads) {
    // openvpn's pull-filter compares the beginning of a pushed option's text,
    // after white space, before its tokenizer reads quotes and backslashes.
    std::vector<std::string> patterns;
    for (auto line : EXIT_NOTIFY_FILTERS) {
        ASSERT_TRUE(line.starts_with("pull-filter ignore ")) << line;
        const auto quoted = line.substr(19);
        ASSERT_GE(quoted.size(), 2u);
        ASSERT_TRUE(quoted.front() == quoted.back() && (quoted.front() == '"' || quoted.front() == '\''));
        // openvpn reads a backslash in double quotes as an escape of the next character.
        std::string pattern;
        for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
            if (quoted.front() == '"' && quoted[i] == '\\') ++i;
            pattern += quoted[i];
        }
        patterns.push_back(pattern);
    }
    auto dropped = [&](std::string_view pushed) {
        while (!pushed.empty() && std::isspace(static_cast<unsigned char>(pushed.front()))) pushed.remove_prefix(1);
        return std::any_of(patterns.begin(), patterns.end(), [&](const auto& p) { return pushed.starts_with(p); });
    };
    // What openvpn's tokenizer reads as explicit-exit-notify.
    for (const char* pushed : {"explicit-exit-notify 10", "explicit-exit-notify", "explicit-exit-notify\t10",
                               " explicit-exit-notify 10", "\t \fexplicit-exit-notify 10", "\"explicit-exit-notify\" 10",
                               "\"explicit-exit-notify\"10", "'explicit-exit-notify' 10", "\\ explicit-exit-notify 10",
                               " \\\t'explicit-exit-notify' 10", "\\ \\ \"explicit-exit-notify\" 10"})
        EXPECT_TRUE(dropped(pushed)) << pushed;
    // What tunnels are pushed passes.
    for (const char* pushed : {"route 10.0.0.0 255.0.0.0", "dhcp-option DNS 10.8.0.1", "ifconfig 10.8.0.6 255.255.255.0",
                               "redirect-gateway def1", "ping 10", "explicit-exit", "topology subnet"})
        EXPECT_FALSE(dropped(pushed)) << pushed;
}

TEST(OpenVpnProfile, ItsOwnRedirectGatewayAndRouteNopullAreKnown) {
    // What decides, besides openvpn's push, whether all of IPv4 goes into
    // the tunnel: read once, with the profile, never from the written text.
    const struct {
        const char* profile;
        bool redirect_gateway;
        bool route_nopull;
    } cases[] = {
        {"client\n", false, false},
        {"client\nredirect-gateway def1 bypass-dhcp\n", true, false},
        {"client\nredirect-gateway\n", true, false},
        {"client\nroute-nopull\n", false, true},
        {"client\n# redirect-gateway def1\n; route-nopull\n", false, false},
        {"client\nredirect-gateway ipv6\nroute-nopull\n", true, true},
    };
    for (const auto& c : cases) {
        auto canonical = canonical_openvpn_profile(c.profile, ProfileSystem::Linux);
        ASSERT_TRUE(canonical) << c.profile << canonical.error().message;
        EXPECT_EQ(canonical->redirect_gateway, c.redirect_gateway) << c.profile;
        EXPECT_EQ(canonical->route_nopull, c.route_nopull) << c.profile;
    }
}

// What the daemon's lookups found, per "host:port".
FoundServers found_of(const std::vector<std::pair<ServerName, std::vector<std::string>>>& table) {
    FoundServers found;
    for (const auto& [name, addresses] : table) {
        NameAddresses n{name, {}};
        for (const auto& a : addresses) n.addresses.push_back(text::parse_ip(a).value());
        found.names.push_back(std::move(n));
    }
    return found;
}

TEST(OpenVpnProfileAddresses, EveryHostNameOpenvpnWouldLookUpIsWrittenAsAnAddress) {
    struct Case {
        const char* name;
        std::string given;
        std::vector<std::pair<ServerName, std::vector<std::string>>> found;
        std::string written;  // after the first lines; empty when it fails
        std::vector<std::string> notes;
        std::string error;
    };
    const std::string block = "<connection>\nremote vpn.example 1195\nhttp-proxy proxy.example 3128\n</connection>\n";
    std::vector<std::string> twenty;
    for (int i = 1; i <= 20; ++i) twenty.push_back("203.0.113." + std::to_string(i));
    std::string sixteen;
    for (int i = 1; i <= 16; ++i) sixteen += "remote 203.0.113." + std::to_string(i) + "\n";
    const std::vector<Case> cases = {
        {"each_address_in_order_port_and_protocol_kept", "client\nremote vpn.example 1195 udp\nnobind\n",
         {{{"vpn.example", 1195}, {"203.0.113.2", "2001:db8::1", "203.0.113.1"}}},
         "client\nremote 203.0.113.2 1195 udp\nremote 2001:db8::1 1195 udp\nremote 203.0.113.1 1195 udp\nnobind\n"},
        {"default_port_and_literals_stay", "remote vpn.example\nremote 192.0.2.7 443\nremote 2001:db8::9\n",
         {{{"vpn.example", 1194}, {"203.0.113.1"}}, {{"192.0.2.7", 443}, {"203.0.113.3"}}},
         "remote 203.0.113.1\nremote 192.0.2.7 443\nremote 2001:db8::9\n"},
        {"repeats_once", "remote vpn.example\n", {{{"vpn.example", 1194}, {"203.0.113.1", "203.0.113.1", "203.0.113.2"}}},
         "remote 203.0.113.1\nremote 203.0.113.2\n"},
        {"at_most_sixteen", "remote vpn.example\n", {{{"vpn.example", 1194}, twenty}}, sixteen,
         {"profile line 1: vpn.example has more than 16 addresses; the first 16 are written"}},
        // udp4 takes IPv4 only, tcp6 IPv6 only; outside blocks the last proto
        // line counts, wherever it stands.
        {"family_of_its_own_protocol", "remote vpn.example 1194 tcp6\nremote vpn.example 1194 udp4\n",
         {{{"vpn.example", 1194}, {"203.0.113.1", "2001:db8::1"}}},
         "remote 2001:db8::1 1194 tcp6\nremote 203.0.113.1 1194 udp4\n"},
        {"family_of_the_last_proto", "remote vpn.example\nremote vpn.example 1194 udp\nproto tcp4-client\n",
         {{{"vpn.example", 1194}, {"2001:db8::1", "203.0.113.1"}}},
         "remote 203.0.113.1\nremote 203.0.113.1 1194 udp\nproto tcp4-client\n"},
        {"no_address_of_its_family", "remote v6.example 1194 udp4\nremote vpn.example\n",
         {{{"v6.example", 1194}, {"2001:db8::1"}}, {{"vpn.example", 1194}, {"203.0.113.1"}}}, "remote 203.0.113.1\n",
         {"profile line 1: v6.example has no IPv4 address; left out"}},
        {"no_address", "remote gone.example\nremote vpn.example\n",
         {{{"gone.example", 1194}, {}}, {{"vpn.example", 1194}, {"203.0.113.1"}}}, "remote 203.0.113.1\n",
         {"profile line 1: gone.example has no address; left out"}},
        // A block names one remote: it is written once per address, its
        // proxy with its first address in each.
        {"block_once_per_address", "client\n" + block,
         {{{"vpn.example", 1195}, {"203.0.113.1", "2001:db8::1"}}, {{"proxy.example", 3128}, {"192.0.2.8", "192.0.2.9"}}},
         "client\n<connection>\nremote 203.0.113.1 1195\nhttp-proxy 192.0.2.8 3128\n</connection>\n"
         "<connection>\nremote 2001:db8::1 1195\nhttp-proxy 192.0.2.8 3128\n</connection>\n"},
        // A block takes the proto lines above it, then its own.
        {"block_family", "proto udp6\n<connection>\nremote vpn.example\n</connection>\n<connection>\nremote vpn.example\n"
                         "proto tcp4\n</connection>\nproto udp\n",
         {{{"vpn.example", 1194}, {"203.0.113.1", "2001:db8::1"}}},
         "proto udp6\n<connection>\nremote 2001:db8::1\n</connection>\n<connection>\nremote 203.0.113.1\nproto tcp4\n"
         "</connection>\nproto udp\n"},
        {"block_without_address", "<connection>\nremote gone.example\nnobind\n</connection>\n"
                                  "<connection>\nremote 192.0.2.7\n</connection>\n",
         {{{"gone.example", 1194}, {}}}, "<connection>\nremote 192.0.2.7\n</connection>\n",
         {"profile line 2: gone.example has no address; its <connection> block left out"}},
        // openvpn looks a route's network up for IPv4 and routes each address.
        {"route_per_ipv4_address",
         "remote 192.0.2.7\nroute site.example 255.255.255.255 net_gateway\nroute v6.example\nroute 10.0.0.0\n",
         {{{"site.example", 0}, {"2001:db8::5", "198.51.100.5", "198.51.100.6"}}, {{"v6.example", 0}, {"2001:db8::6"}}},
         "remote 192.0.2.7\nroute 198.51.100.5 255.255.255.255 net_gateway\n"
         "route 198.51.100.6 255.255.255.255 net_gateway\nroute 10.0.0.0\n",
         {"profile line 3: v6.example has no IPv4 address; left out"}},
        {"proxies_first_address", "remote 192.0.2.7\nsocks-proxy socks.example\nhttp-proxy 2001:db8::8 8080\n",
         {{{"socks.example", 1080}, {"2001:db8::1", "203.0.113.1"}}},
         "remote 192.0.2.7\nsocks-proxy 2001:db8::1\nhttp-proxy 2001:db8::8 8080\n"},
        {"proxy_without_address", "remote 192.0.2.7\nhttp-proxy proxy.example 3128\n", {{{"proxy.example", 3128}, {}}},
         "", {}, "could not resolve proxy.example"},
        {"no_remote_left", "remote first.example\n<connection>\nremote second.example\n</connection>\n", {}, "", {},
         "could not resolve first.example"},
        {"no_remote_at_all", "client\n", {}, "client\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto canonical = canonical_openvpn_profile(c.given, ProfileSystem::Linux);
        ASSERT_TRUE(canonical) << canonical.error().message;
        auto addressed = with_addresses(*canonical, found_of(c.found));
        if (!c.error.empty()) {
            ASSERT_FALSE(addressed);
            EXPECT_EQ(addressed.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(addressed) << addressed.error().message;
        std::string text;
        for (const auto& line : addressed->lines) text += line + "\n";
        EXPECT_EQ(text, FIRST + c.written);
        EXPECT_EQ(addressed->notes, c.notes);
        // What is written reads back as itself and names no host to look up.
        auto again = canonical_openvpn_profile(text, ProfileSystem::Linux);
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_EQ(written(*again), text);
        for (const auto& h : again->hosts) EXPECT_TRUE(text::parse_ip(h.host)) << h.host;
    }
}

}  // namespace
}  // namespace qirv::vpn::in_process
