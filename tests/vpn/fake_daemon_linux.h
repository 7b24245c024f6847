/*
 * The constructor binds and listens, then starts one acceptor thread, which hands each accepted
 * socket to a new worker. The workers and the test's thread share the recorded bodies and the
 * counters under `mu_`. No wait on a socket or a delay blocks for long: each wakes every few
 * milliseconds to look at `stop_`, which is how the destructor can join every thread.
 */
#pragma once
// A daemon stand-in on a Unix socket in a temporary folder: each connection
// reads one request frame, records its body and answers as the test says, on
// a thread of its own so that connections overlap.

#include "hang_guard.h"
#include "scripted_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qirv::vpn::testing {

// The delay runs first, then `after`, and only then is `silent` or `bytes` acted on; `silent` wins
// when both are set.
struct Answer {
    std::chrono::milliseconds delay{0};
    std::string bytes;     // written after the delay (may be empty)
    bool silent = false;   // write nothing and wait for the client to close
    std::function<bool()> after;  // when set, written once it says so (HANG_GUARD at the most)
};

inline Answer reply(std::string_view body, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    return Answer{delay, frame(body), false};
}

class FakeDaemon {
public:
    using Script = std::function<Answer(const std::string& request_body)>;

    explicit FakeDaemon(Script script) : script_(std::move(script)) {
        // The pid keeps test processes running side by side apart, the counter the daemons within
        // one process.
        dir_ = std::filesystem::temp_directory_path() /
               ("qirv-fake-daemon-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "d.sock").string();
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        // Listening here, before the acceptor thread runs, lets a client connect as soon as the
        // constructor returns.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error("fake daemon cannot listen");
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~FakeDaemon() {
        stop_ = true;
        // Only the acceptor adds to `workers_`, so once it has been joined the list can be walked
        // without the lock.
        acceptor_.join();
        for (auto& t : workers_) t.join();
        ::close(fd_);
        std::filesystem::remove_all(dir_);
    }

    const std::string& path() const { return path_; }
    std::vector<std::string> bodies() {
        std::lock_guard lock(mu_);
        return bodies_;
    }
    std::size_t connections() {
        std::lock_guard lock(mu_);
        return connections_;
    }
    // Connections it has finished with: what they sent is in bodies().
    std::size_t served() {
        std::lock_guard lock(mu_);
        return served_;
    }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }

    void accept_loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::lock_guard lock(mu_);
            ++connections_;
            workers_.emplace_back([this, c] { serve(c); });
        }
    }

    // False on end of stream, on an error, or once stopping with nothing left to read. Zero bytes
    // succeed at once, so a frame with an empty body still counts as a request.
    bool read_exact(int c, char* p, std::size_t n) {
        while (n) {
            pollfd f{c, POLLIN, 0};
            if (::poll(&f, 1, 20) <= 0) {
                if (stop_) return false;
                continue;
            }
            ssize_t r = ::read(c, p, n);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }

    void serve(int c) {
        char h[4];
        std::string body;
        if (read_exact(c, h, 4)) {
            // Big-endian length: 00 00 01 02 gives 258. Going through uint8_t keeps a byte above
            // 7f from being sign-extended where char is signed.
            std::uint32_t n = (std::uint32_t(std::uint8_t(h[0])) << 24) | (std::uint32_t(std::uint8_t(h[1])) << 16) |
                              (std::uint32_t(std::uint8_t(h[2])) << 8) | std::uint32_t(std::uint8_t(h[3]));
            body.resize(n);
            if (read_exact(c, body.data(), n)) {
                {
                    // Recorded before the script runs, so a client that has its answer finds its
                    // request in bodies().
                    std::lock_guard lock(mu_);
                    bodies_.push_back(body);
                }
                // Called without the lock, so the script may use bodies() or connections();
                // overlapping connections can be inside it at the same time.
                Answer a = script_(body);
                auto until = std::chrono::steady_clock::now() + a.delay;
                while (!stop_ && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                if (a.after) (void)qirv::testing::eventually([&] { return stop_ || a.after(); });
                if (a.silent) {
                    char b;
                    while (read_exact(c, &b, 1)) {
                    }
                } else if (!a.bytes.empty()) {
                    // A client that has left must not end the test with SIGPIPE.
                    (void)::send(c, a.bytes.data(), a.bytes.size(), MSG_NOSIGNAL);
                }
            }
        }
        ::close(c);
        std::lock_guard lock(mu_);
        // Also counts connections that closed before a whole frame came, so this can exceed the
        // number of bodies.
        ++served_;
    }

    Script script_;
    std::filesystem::path dir_;
    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::thread> workers_;
    std::vector<std::string> bodies_;
    std::size_t connections_ = 0;
    std::size_t served_ = 0;
};

}  // namespace qirv::vpn::testing
