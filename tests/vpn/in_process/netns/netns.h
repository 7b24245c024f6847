#pragma once
// Network namespaces a test creates and removes: a client namespace with a
// default gateway in a server namespace, far addresses behind it, and a
// second veth pair standing in for the tunnel device. Names carry the pid so
// that parallel runs never meet.

#include "platform/process.h"
#include "vpn/in_process/system/system_command.h"
#include "netns_required.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qirv::vpn::in_process::testing {

// Runs `cmd` and yields its standard output; an error text on failure.
inline Result<std::string> sh_run(std::string program, std::vector<std::string> args, bool check = true) {
    platform::ProcessCommand cmd;
    cmd.program = std::move(program);
    cmd.args = std::move(args);
    auto r = platform::system_process_runner()->run(cmd);
    if (!r) return std::move(r).error();
    if (check && r->exit_code != 0)
        return err("`" + platform::command_line_text(cmd) + "` " + platform::exit_status_text(r->exit_code) + ": " +
                   r->stderr_bytes);
    return r->stdout_bytes;
}

inline Result<std::string> ip(std::vector<std::string> args, bool check = true) {
    return sh_run("/usr/sbin/ip", std::move(args), check);
}

// Starts every program inside a namespace through `ip netns exec`.
class NetnsRunner final : public platform::ProcessRunner {
public:
    explicit NetnsRunner(std::string ns, std::filesystem::path ip = "/usr/sbin/ip")
        : ns_(std::move(ns)), ip_(std::move(ip)) {}
    Result<platform::ProcessOutput> run(const platform::ProcessCommand& command) override {
        platform::ProcessCommand wrapped = command;
        wrapped.program = ip_;
        wrapped.args = {"netns", "exec", ns_, command.program.string()};
        wrapped.args.insert(wrapped.args.end(), command.args.begin(), command.args.end());
        return platform::system_process_runner()->run(wrapped);
    }

private:
    std::string ns_;
    std::filesystem::path ip_;
};

class TwoNamespaces : public ::testing::Test {
protected:
    const std::string id = std::to_string(::getpid());
    const std::string client = "qirv-rc-" + id;
    const std::string server = "qirv-rs-" + id;
    const std::string phys = "qra" + id;    // client side of the physical link
    const std::string phys_peer = "qrb" + id;
    const std::string tun = "qrt" + id;     // the "tunnel device"
    const std::string tun_peer = "qru" + id;
    std::string setup_error;

    void SetUp() override {
        if (::geteuid() != 0) {
            setup_error = "needs root";
        } else if (auto r = build(); !r) {
            setup_error = r.error().message;
        }
        QIRV_REQUIRE_NETNS(setup_error.empty(), setup_error);
    }

    void TearDown() override {
        (void)ip({"netns", "del", client}, false);
        (void)ip({"netns", "del", server}, false);
    }

    Result<void> build() {
        const std::vector<std::vector<std::string>> steps = {
            {"netns", "add", client},
            {"netns", "add", server},
            // Made inside the namespaces: the host's own never sees them.
            {"link", "add", phys, "netns", client, "type", "veth", "peer", "name", phys_peer, "netns", server},
            {"link", "add", tun, "netns", client, "type", "veth", "peer", "name", tun_peer, "netns", server},
            {"-n", client, "link", "set", "lo", "up"},
            {"-n", server, "link", "set", "lo", "up"},
            {"-n", client, "addr", "add", "10.77.0.1/24", "dev", phys},
            {"-n", server, "addr", "add", "10.77.0.2/24", "dev", phys_peer},
            {"-n", client, "addr", "add", "fd77::1/64", "dev", phys, "nodad"},
            {"-n", server, "addr", "add", "fd77::2/64", "dev", phys_peer, "nodad"},
            {"-n", client, "addr", "add", "10.66.0.2/32", "dev", tun},
            {"-n", client, "link", "set", phys, "up"},
            {"-n", server, "link", "set", phys_peer, "up"},
            {"-n", client, "link", "set", tun, "up"},
            {"-n", server, "link", "set", tun_peer, "up"},
            // Far addresses: the tunnel server and two networks behind the gateway.
            {"-n", server, "addr", "add", "10.79.0.1/32", "dev", "lo"},
            {"-n", server, "addr", "add", "10.78.0.1/32", "dev", "lo"},
            {"-n", server, "addr", "add", "2001:db8:78::1/128", "dev", "lo"},
            {"-n", client, "route", "add", "default", "via", "10.77.0.2"},
            {"-n", client, "-6", "route", "add", "default", "via", "fd77::2"},
        };
        for (const auto& s : steps) {
            auto r = ip(s);
            if (!r) return std::move(r).error();
        }
        return ok();
    }

    SystemAccess access_in_client() {
        auto s = system_access();
        s.runner = std::make_shared<NetnsRunner>(client);
        s.sleep = [](std::chrono::milliseconds) {};
        return s;
    }

    // The device (and gateway) the client would send a packet to `addr`
    // through, or "no route".
    std::string route_to(const std::string& addr) {
        auto r = ip({"-n", client, "route", "get", addr}, false);
        if (!r) return "error: " + r.error().message;
        auto text = *r;
        // The kernel refuses to look up an address behind a blackhole route.
        if (text.empty() || text.rfind("blackhole", 0) == 0) return "no route";
        auto at = text.find(" dev ");
        if (at == std::string::npos) return "none: " + text;
        auto rest = text.substr(at + 5);
        std::string dev = rest.substr(0, rest.find(' '));
        auto via = text.find(" via ");
        if (via != std::string::npos && via < at) {
            auto g = text.substr(via + 5);
            return dev + " via " + g.substr(0, g.find(' '));
        }
        return dev;
    }

    // One echo request from the client; true when it was answered.
    bool ping(const std::string& addr) {
        return sh_run("/usr/sbin/ip", {"netns", "exec", client, "/usr/bin/ping", "-n", "-c", "1", "-W", "1", addr})
            .has_value();
    }

    // A fresh link needs a moment (neighbour discovery) before the first
    // answer: up to five tries for what must be reachable.
    bool reachable(const std::string& addr) {
        for (int i = 0; i < 5; ++i)
            if (ping(addr)) return true;
        return false;
    }

    // The client's main routing table of one family ("-4", "-6").
    std::string table(const std::string& family) {
        auto r = ip({"-n", client, family, "route", "show", "table", "main"});
        return r ? *r : "error: " + r.error().message;
    }
};

}  // namespace qirv::vpn::in_process::testing
