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
#include "ask_as.h"
#include "e2e/console_daemon.h"
#include "e2e/test_certificates.h"
#include "e2e/wireguard_peer.h"
#include "netns_required.h"
#include "runtime/runtime.h"
#include "vpn/daemon.h"
#include "vpn/in_process/external/openvpn/openvpn.h"
#include "vpn/ipc.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qirv::daemon {
namespace {

namespace fs = std::filesystem;
namespace e2e = qirv::testing::e2e;
namespace nn = qirv::testing::netns;
using namespace std::chrono_literals;
using qirv::testing::as_account;
using qirv::testing::ask_as;
using qirv::testing::NOBODY;

constexpr const char* THROUGH_TUNNEL = "198.51.100.1";  // pushed as a route; answers tunnel traffic only
constexpr const char* USER = "alice";
constexpr const char* PASSWORD = "s3cret";
constexpr const char* VICTIM = "VICTIM-LINE";

void write_text(const fs::path& p, const std::string& text, fs::perms perms) {
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, perms);
}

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

class OpenVpnProfiles : public ::testing::Test {
protected:
    void SetUp() override {
        QIRV_REQUIRE_TUN_NETNS();
        for (const char* tool : {"openvpn", "openssl", "cc", "ping"})
            QIRV_REQUIRE_NETNS(!nn::find_program(tool).empty(), std::string("needs ") + tool);

        fs::remove_all(dir_);
        fs::create_directories(dir_ / "tmp");
        // Other accounts pass through; the temporary folder is as /tmp.
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::permissions(dir_ / "tmp", fs::perms::all | fs::perms::sticky_bit);
        socket_ = (dir_ / "qirvvpnd.sock").string();
        resolv_ = dir_ / "resolv.conf";
        std::ofstream(resolv_) << "nameserver 10.77.0.2\n";

        // Root's victims, and what the attacker may read and run.
        const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec;
        fs::create_directories(vault_);
        fs::permissions(vault_, fs::perms::owner_all);
        for (const char* name : {"secret", "status", "log", "pid", "key"})
            write_text(vault_ / name, std::string(VICTIM) + "-1 " + name + "\n" + VICTIM + "-2\n",
                       fs::perms::owner_read | fs::perms::owner_write);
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

        ASSERT_TRUE(client_.ok() && server_.ok());
        ASSERT_TRUE(nn::link_pair(client_, server_));
        ASSERT_EQ(client_.ip({"route", "add", "default", "via", "10.77.0.2"}), 0);
        ASSERT_EQ(server_.ip({"addr", "add", std::string(THROUGH_TUNNEL) + "/32", "dev", "lo"}), 0);
        write_text(dir_ / "server.nft",
                   "table inet qirv_ovpn_server {\n chain input {\n  type filter hook input priority 0; policy accept;\n"
                   "  iifname \"vb" + std::to_string(::getpid()) + "\" ip daddr " + THROUGH_TUNNEL + " drop\n }\n}\n",
                   fs::perms::owner_read | fs::perms::owner_write);
        ASSERT_EQ(nn::run(server_.exec({"nft", "-f", (dir_ / "server.nft").string()})), 0);
        ASSERT_TRUE(qirv::testing::make_test_certificates(dir_)) << e2e::read_text(dir_ / "openssl.log");
        start_openvpn_server();
        if (HasFatalFailure()) return;
        before_ = contents(vault_);
    }

    void TearDown() override {
        if (daemon_ > 0) nn::stop(daemon_);
        if (server_pid_ > 0) nn::stop(server_pid_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // The attacker's server: it notes every user name and password it is sent.
    void start_openvpn_server() {
        const auto d = dir_.string();
        write_text(dir_ / "verify.sh",
                   "#!/bin/sh\ncat \"$1\" >> " + d + "/received\nuser=$(sed -n 1p \"$1\"); pass=$(sed -n 2p \"$1\")\n"
                   "[ \"$user\" = " + USER + " ] && [ \"$pass\" = " + PASSWORD + " ] && exit 0\nexit 1\n",
                   fs::perms::owner_all);
        write_text(dir_ / "server.conf",
                   "dev tun\nproto udp\nlocal 10.77.0.2\nport 1194\ntopology subnet\nserver 10.8.0.0 255.255.255.0\n"
                   "ca " + d + "/ca.crt\ncert " + d + "/server.crt\nkey " + d + "/server.key\ndh none\n"
                   "verify-client-cert none\nusername-as-common-name\nscript-security 2\ntmp-dir " + d +
                       "\nauth-user-pass-verify " + d + "/verify.sh via-file\npush \"route " + THROUGH_TUNNEL +
                       " 255.255.255.255\"\nkeepalive 10 60\nverb 3\n",
                   fs::perms::owner_read | fs::perms::owner_write);
        const auto log = dir_ / "server.log";
        server_pid_ = nn::start(server_.exec({"openvpn", "--config", (dir_ / "server.conf").string()}), log.string());
        ASSERT_GT(server_pid_, 0);
        ASSERT_TRUE(e2e::wait_for(
            [&] { return e2e::read_text(log).find("Initialization Sequence Completed") != std::string::npos; }, 10s))
            << e2e::read_text(log);
    }

    std::vector<std::string> daemon_env() const {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string v(*e);
            if (v.rfind("QIRVVPN_", 0) == 0 || v.rfind("TMPDIR=", 0) == 0) continue;
            env.push_back(v);
        }
        env.push_back("QIRVVPN_PIPE_NAME=" + socket_);
        env.push_back("QIRVVPN_STATE_DIR=" + (dir_ / "state").string());
        env.push_back("TMPDIR=" + (dir_ / "tmp").string());
        env.push_back("QIRV_LOG_STYLE=never");
        return env;
    }

    // qirvvpnd --console in the client's namespace, with the namespace's own
    // resolv.conf.
    void start_daemon() {
        daemon_ = nn::start(e2e::console_daemon_argv(client_.exec({}), resolv_, QIRVVPND_PATH), log_path().string(),
                            daemon_env());
        ASSERT_GT(daemon_, 0);
        backend_ = std::make_shared<vpn::DaemonBackend>(socket_);
        const bool serving = e2e::wait_until_serving([&] {
            return fs::exists(socket_) && rt_.block_on(backend_->status()).state != vpn::ConnectionState::Error;
        });
        if (!serving) FAIL() << "qirvvpnd did not serve:\n" << e2e::read_text(log_path());
    }

    std::string profile(const std::string& extra) const {
        return extra + "client\ndev tun\nproto udp\nremote 10.77.0.2 1194\nnobind\nremote-cert-tls server\n"
                       "auth-user-pass\nverb 3\n<ca>\n" + e2e::read_text(dir_ / "ca.crt") + "</ca>\n";
    }

    std::string connect_as(unsigned uid, const std::string& text) {
        return ask_as(uid, socket_, vpn::Request{vpn::request::Connect{vpn::OpenVpnConfig{text, USER, PASSWORD}}});
    }

    bool ping(const char* address) {
        return nn::run(client_.exec({"ping", "-n", "-q", "-c", "1", "-W", "1", address})) == 0;
    }

    fs::path log_path() const { return dir_ / "qirvvpnd.log"; }

    const fs::path dir_ = fs::path("/tmp") / ("qirv-ovpn-profiles-" + std::to_string(::getpid()));
    const fs::path vault_ = dir_ / "vault";
    const fs::path pub_ = dir_ / "pub";
    const fs::path marks_ = dir_ / "marks";
    const fs::path lib_ = pub_ / "x.so";
    fs::path resolv_;
    std::string socket_;
    std::map<std::string, std::string> before_;
    nn::Namespace client_{"pc"};
    nn::Namespace server_{"ps"};
    pid_t server_pid_ = -1;
    pid_t daemon_ = -1;
    rt::Runtime rt_;
    std::shared_ptr<vpn::DaemonBackend> backend_;
};

TEST_F(OpenVpnProfiles, NoProfileRunsCodeOrTouchesFilesAndAnOrdinaryOneStillConnects) {
    start_daemon();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(rt_.block_on(backend_->set_connect_timeout(30s)));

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
        const std::string answer = connect_as(NOBODY, profile(extra));
        EXPECT_EQ(answer.rfind("profile line ", 0), 0u) << answer << "\nfor:\n" << extra;
        EXPECT_EQ(answer.find(VICTIM), std::string::npos) << answer;
        EXPECT_EQ(answer.find(v), std::string::npos) << answer;
        // What every account sees.
        const auto shared = rt_.block_on(backend_->status());
        EXPECT_EQ(shared.error.value_or("").find(VICTIM), std::string::npos) << *shared.error;
    }
    // Whether a file exists where the account cannot look is not told either.
    EXPECT_EQ(connect_as(NOBODY, profile("ca " + v + "/secret\n")), connect_as(NOBODY, profile("ca " + v + "/none\n")));
    EXPECT_FALSE(fs::exists(marks_ / "loaded")) << e2e::read_text(marks_ / "loaded");
    EXPECT_FALSE(fs::exists(marks_ / "ran")) << e2e::read_text(marks_ / "ran");
    EXPECT_EQ(contents(vault_), before_);
    EXPECT_EQ(e2e::read_text(dir_ / "received").find(VICTIM), std::string::npos);
    EXPECT_EQ(e2e::read_text(log_path()).find(VICTIM), std::string::npos);
    EXPECT_EQ(e2e::read_text(log_path()).find("launching openvpn"), std::string::npos) << "a refused profile ran";

    // The same account's ordinary profile: connected, carrying traffic.
    ASSERT_EQ(connect_as(NOBODY, profile("")), "ok") << e2e::read_text(log_path());
    EXPECT_EQ(rt_.block_on(backend_->status()).state, vpn::ConnectionState::Connected);
    EXPECT_TRUE(e2e::wait_for([&] { return ping(THROUGH_TUNNEL); }, 8s)) << e2e::read_text(log_path());
    // Its openvpn: an account of its own, the network's administration only.
    const auto pid_text = e2e::read_text(dir_ / "state" / "qirvvpn-openvpn.pid");
    const std::string proc = e2e::read_text("/proc/" + std::to_string(std::atoi(pid_text.c_str())) + "/status");
    const std::string id = std::to_string(vpn::in_process::OPENVPN_UID);
    EXPECT_NE(proc.find("\nUid:\t" + id + "\t" + id + "\t" + id + "\t" + id + "\n"), std::string::npos) << proc;
    EXPECT_NE(proc.find("\nCapEff:\t0000000000001000\n"), std::string::npos) << proc;
    EXPECT_NE(proc.find("\nNoNewPrivs:\t1\n"), std::string::npos) << proc;
    EXPECT_EQ(e2e::read_text(dir_ / "received"), std::string(USER) + "\n" + PASSWORD + "\n");

    ASSERT_TRUE(rt_.block_on(backend_->disconnect()));
    EXPECT_EQ(rt_.block_on(backend_->status()).state, vpn::ConnectionState::Disconnected);
    EXPECT_FALSE(fs::exists(marks_ / "loaded"));
    EXPECT_EQ(contents(vault_), before_);
}

}  // namespace
}  // namespace qirv::daemon
