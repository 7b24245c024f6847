// qirvvpnd as root, a real openvpn server in a namespace of its own, and an
// account that is not root sending OpenVPN profiles made to have root's
// openvpn load a library, run a script, read files and send them to the
// server, or write, replace and delete files. None may load or run
// anything, read or change a file, or bring back a line of one; an
// ordinary profile of the same account still connects and carries traffic,
// its openvpn running under an account of its own with only the network's
// administration.
//
// The library and script leave a marker wherever they run; the victims are
// root's files in a folder only root may enter.

#include "as_account.h"
#include "daemon_in_namespaces.h"
#include "netns_required.h"
#include "vpn/in_process/external/openvpn/openvpn.h"

#include <map>

namespace qirv::daemon {
namespace {

using namespace hostile;

constexpr const char* VICTIM = "VICTIM-LINE";

// Every file under `dir` with its content (links as their target).
std::map<std::string, std::string> contents(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_symlink())
            out[e.path().string()] = "-> " + fs::read_symlink(e.path()).string();
        else if (e.is_regular_file())
            out[e.path().string()] = e2e::read_text(e.path());
    }
    return out;
}

// The attacker's server is the fixture's, which notes every user name and
// password it is sent.
class OpenVpnProfiles : public DaemonInNamespaces {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(DaemonInNamespaces::SetUp());
        if (IsSkipped()) return;
        QIRV_REQUIRE_NETNS(!nn::find_program("cc").empty(), "needs cc");

        // Root's victims, and what the attacker may read and run.
        const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec;
        fs::create_directories(vault_);
        fs::permissions(vault_, fs::perms::owner_all);
        for (const char* name : {"secret", "status", "log", "pid", "key"})
            write_text(vault_ / name, std::string(VICTIM) + "-1 " + name + "\n" + VICTIM + "-2\n");
        fs::create_directories(pub_);
        fs::permissions(pub_, readable);
        fs::create_directories(marks_);
        fs::permissions(marks_, fs::perms::all);
        write_text(pub_ / "marker.c",
                   "#include <stdio.h>\n#include <unistd.h>\n"
                   "__attribute__((constructor)) static void mark(void) {\n"
                   "  FILE* f = fopen(\"" + (marks_ / "loaded").string() + "\", \"a\");\n"
                   "  if (f) { fprintf(f, \"uid %d euid %d\\n\", (int)getuid(), (int)geteuid()); fclose(f); }\n}\n",
                   readable);
        ASSERT_EQ(nn::run({nn::find_program("cc"), "-shared", "-fPIC", "-o", lib_.string(), (pub_ / "marker.c").string()}),
                  0);
        fs::permissions(lib_, readable);
        write_text(pub_ / "up.sh", "#!/bin/sh\nid > " + (marks_ / "ran").string() + "\n", readable);
        // A link the attacker sets in the shared temporary folder.
        as_account(NOBODY, [&] { return ::symlink((vault_ / "key").c_str(), (dir_ / "tmp" / "link").c_str()); });
        ASSERT_TRUE(fs::is_symlink(dir_ / "tmp" / "link"));

        ASSERT_NO_FATAL_FAILURE(start_openvpn_server(1194, "10.8.0.0"));
        before_ = contents(vault_);
    }

    // NOBODY's connect of the usual profile with `extra` in front.
    std::string connect_with(const std::string& extra) {
        return connect_as(NOBODY, openvpn(profile(remote(1194), extra)));
    }

    const fs::path vault_ = dir_ / "vault";
    const fs::path pub_ = dir_ / "pub";
    const fs::path marks_ = dir_ / "marks";
    const fs::path lib_ = pub_ / "x.so";
    std::map<std::string, std::string> before_;
};

TEST_F(OpenVpnProfiles, NoProfileRunsCodeOrTouchesFilesAndAnOrdinaryOneStillConnects) {
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_TRUE(rt_.block_on(backend_->set_connect_timeout(HANG_GUARD)));

    const std::string lib = lib_.string();
    const std::string v = vault_.string();
    const std::string ca = "<ca>\n" + e2e::read_text(dir_ / "ca.crt");
    const std::vector<std::string> hostile = {
        "providers " + lib + "\n",
        "providers default " + lib + "\n",
        "pkcs11-providers " + lib + "\n",
        "plugin " + lib + "\n",
        "\"plugin\"" + lib + "\n",
        "\\ plugin " + lib + "\n",
        "\vplugin " + lib + "\n",
        "\fplugin " + lib + "\n",
        ca + "</ca>x\nplugin " + lib + "\n</ca>\n",
        "ignore-unknown-option x\n\xc2\xa0<x>\n</x>\nplugin " + lib + "\n",
        "\"script-security\"2\n\"up\"" + (pub_ / "up.sh").string() + "\n",
        "script-security 2\nup " + (pub_ / "up.sh").string() + "\n",
        "auth-user-pass\nauth-user-pass " + v + "/secret\n",
        "http-proxy 10.77.0.2 3128 " + v + "/secret\n",
        "socks-proxy 10.77.0.2 1080 " + v + "/secret\n",
        "\"config\"" + v + "/secret\n",
        "config " + v + "/secret\n",
        "genkey secret " + v + "/key\n",
        "genkey secret " + (dir_ / "tmp" / "link").string() + "\n",
        "replay-persist " + v + "/replay\n",
        "status " + v + "/status\n",
        "\"status\" " + v + "/status\n",
        "\\ status " + v + "/status\n",
        "status\t" + v + "/status 1\n",
        "log " + v + "/log\n",
        "log-append " + v + "/log\n",
        "writepid " + v + "/pid\n",
        "management 127.0.0.1 7505\n",
        "\\ management 127.0.0.1 7505\n",
        "askpass " + v + "/secret\n",
        "ca " + v + "/secret\n",
    };
    for (const auto& extra : hostile) {
        const std::string answer = connect_with(extra);
        EXPECT_EQ(answer.rfind("profile line ", 0), 0u) << answer << "\nfor:\n" << extra;
        EXPECT_EQ(answer.find(VICTIM), std::string::npos) << answer;
        EXPECT_EQ(answer.find(v), std::string::npos) << answer;
        // What every account sees.
        const auto shared = rt_.block_on(backend_->status());
        EXPECT_EQ(shared.error.value_or("").find(VICTIM), std::string::npos) << *shared.error;
    }
    // Whether a file exists where the account cannot look is not told either.
    EXPECT_EQ(connect_with("ca " + v + "/secret\n"), connect_with("ca " + v + "/none\n"));
    EXPECT_FALSE(fs::exists(marks_ / "loaded")) << e2e::read_text(marks_ / "loaded");
    EXPECT_FALSE(fs::exists(marks_ / "ran")) << e2e::read_text(marks_ / "ran");
    EXPECT_EQ(contents(vault_), before_);
    EXPECT_EQ(received_logins().find(VICTIM), std::string::npos);
    EXPECT_EQ(e2e::read_text(log_path()).find(VICTIM), std::string::npos);
    EXPECT_EQ(e2e::read_text(log_path()).find("launching openvpn"), std::string::npos) << "a refused profile ran";

    // The same account's ordinary profile: connected, carrying traffic.
    ASSERT_EQ(connect_with(""), "ok") << log_tail();
    EXPECT_EQ(rt_.block_on(backend_->status()).state, vpn::ConnectionState::Connected);
    EXPECT_TRUE(eventually([&] { return ping(THROUGH_TUNNEL); }, 20ms)) << e2e::read_text(log_path());
    // Its openvpn: an account of its own, the network's administration only.
    const std::string proc = e2e::read_text("/proc/" + std::to_string(program_pid("qirvvpn-openvpn.pid")) + "/status");
    const std::string id = std::to_string(vpn::in_process::OPENVPN_UID);
    EXPECT_NE(proc.find("\nUid:\t" + id + "\t" + id + "\t" + id + "\t" + id + "\n"), std::string::npos) << proc;
    EXPECT_NE(proc.find("\nCapEff:\t0000000000001000\n"), std::string::npos) << proc;
    EXPECT_NE(proc.find("\nNoNewPrivs:\t1\n"), std::string::npos) << proc;
    EXPECT_EQ(received_logins(), std::string(USER) + "\n" + PASSWORD + "\n");

    ASSERT_TRUE(rt_.block_on(backend_->disconnect()));
    EXPECT_EQ(rt_.block_on(backend_->status()).state, vpn::ConnectionState::Disconnected);
    EXPECT_FALSE(fs::exists(marks_ / "loaded"));
    EXPECT_EQ(contents(vault_), before_);
}

}  // namespace
}  // namespace qirv::daemon
