// A test authority and a server certificate for 10.77.0.2 (the server side of
// the namespace tests), made with openssl in `dir`: ca.crt, server.crt and
// server.key; openssl's output goes to openssl.log there.
#pragma once

#include "vpn/in_process/netns/tunnel_netns.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace qirv::testing {

// `readable_by_all`: for servers that read their files after dropping to
// another account (ocserv).
inline bool make_test_certificates(const std::filesystem::path& dir, bool readable_by_all = false) {
    std::ofstream(dir / "ext.cnf") << "[server]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,"
                                      "keyAgreement\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:10.77.0.2\n";
    std::filesystem::permissions(dir / "ext.cnf", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::string script =
        "set -e; cd \"$0\"; "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout ca.key "
        "-out ca.crt -subj /CN=qirv-test-ca -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign; "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
        "-subj /CN=10.77.0.2; "
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -out server.crt "
        "-extfile ext.cnf -extensions server";
    if (readable_by_all) script += "; chmod 644 server.key server.crt ca.crt";
    return netns::run({"/bin/sh", "-c", script, dir.string()}, (dir / "openssl.log").string()) == 0;
}

}  // namespace qirv::testing
