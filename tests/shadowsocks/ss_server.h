/*
 * Runs an ss-server process for as long as an object lives. The constructor picks a port, launches
 * the program and polls it with TCP connects until one succeeds; the destructor stops it and
 * clears up the log. A failed start is not thrown but left for running() to tell, so tests check
 * that before they use port(). The macro at the end comes before any construction, since it leaves
 * the calling function when the program is not installed.
 */
#pragma once
// A real ss-server (shadowsocks-libev) on a loopback port for the duration of
// a test, TCP and UDP relay on. Linux only. Skips when the program is absent
// (fails under CI=true).

#include "hang_guard.h"
#include "vpn/in_process/netns/tunnel_netns.h"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace qirv::testing {

class SsServer {
public:
    // `bind` is the address to listen on ("127.0.0.1", "::1").
    SsServer(const std::string& method, const std::string& password, const std::string& bind = "127.0.0.1")
        : log_(std::filesystem::temp_directory_path() / ("qirv-ss-server-" + std::to_string(::getpid()) + "-" +
                                                         method + ".log")) {
        // The port is not reserved between free_port() and the server's own bind, so another
        // process can take it; every attempt picks a new one.
        for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
            port_ = free_port(bind);
            std::filesystem::remove(log_);
            pid_ = netns::start({"ss-server", "-s", bind, "-p", std::to_string(port_), "-k", password, "-m", method,
                                 "-u", "-v", "-t", "30", "--mtu", "16384"},
                                log_.string());
            // A process that started but does not accept is stopped, and -1 makes the loop go on,
            // or running() report false after the fifth attempt.
            if (pid_ > 0 && !wait_listening(bind)) {
                netns::stop(pid_);
                pid_ = -1;
            }
        }
    }
    ~SsServer() {
        netns::stop(pid_);
        // The log stays for a failed test only.
        if (!::testing::Test::HasFailure()) std::filesystem::remove(log_);
    }

    bool running() const { return pid_ > 0; }
    std::uint16_t port() const { return port_; }
    const std::filesystem::path& log() const { return log_; }

    static bool available() { return !netns::find_program("ss-server").empty(); }

private:
    static std::uint16_t free_port(const std::string& bind) {
        asio::io_context io;
        // Port 0 lets the kernel choose. The acceptor closes on return, which frees the port for
        // the server.
        asio::ip::tcp::acceptor a(io, {asio::ip::make_address(bind), 0});
        return a.local_endpoint().port();
    }
    bool wait_listening(const std::string& bind) const {
        return qirv::testing::eventually(
            [&] {
                asio::io_context io;
                asio::ip::tcp::socket s(io);
                std::error_code ec;
                s.connect({asio::ip::make_address(bind), port_}, ec);
                return !ec;
            },
            std::chrono::milliseconds(10));
    }

    std::filesystem::path log_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// FAIL and GTEST_SKIP return from the enclosing function, so this belongs directly in a test body
// or SetUp, not in a helper.
#define QIRV_REQUIRE_SS_SERVER()                                                  \
    do {                                                                          \
        if (!::qirv::testing::SsServer::available()) {                            \
            if (::qirv::testing::netns::under_ci()) FAIL() << "needs ss-server";  \
            GTEST_SKIP() << "needs ss-server (shadowsocks-libev)";                \
        }                                                                         \
    } while (0)

}  // namespace qirv::testing
