// The netstack on a real TUN device inside a network namespace of the
// test's own, whose default route leads into the device: TCP connections and
// UDP datagrams to arbitrary addresses reach the handlers with their
// original destinations; associations end when idle; stop() resets what is
// open and frees the stack for the next one.

#include "netstack/netstack.h"
#include "hang_guard.h"
#include "vpn/in_process/netns/tunnel_netns.h"

#include "runtime/task.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace qirv::netstack {
namespace {

namespace nn = qirv::testing::netns;
using namespace std::chrono_literals;
using qirv::testing::eventually;
using qirv::testing::HANG_GUARD;

// HANG_GUARD as a socket option's time-out.
const timeval GUARD_TIMEVAL{std::chrono::seconds(HANG_GUARD).count(), 0};

const text::IpAddress PEER = text::IpAddress::v4(10, 255, 0, 1);

// Echoes a connection back and notes where it was going.
asio::awaitable<void> echo_tcp(std::shared_ptr<TcpFlow> flow) {
    std::vector<std::uint8_t> buf(16384);
    for (;;) {
        auto n = co_await flow->read(buf);
        if (!n) co_return;
        if (*n == 0) break;
        auto w = co_await flow->write(std::span<const std::uint8_t>(buf.data(), *n));
        if (!w) co_return;
    }
    flow->shutdown_send();
    flow->close();
}

// Answers each datagram from its destination with the payload reversed.
asio::awaitable<void> echo_udp(std::shared_ptr<UdpFlow> flow, std::shared_ptr<std::atomic<int>> ended) {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        auto d = co_await flow->receive(buf);
        if (!d) break;
        std::reverse(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(d->size));
        (void)flow->send(d->destination, std::span<const std::uint8_t>(buf.data(), d->size));
    }
    ++*ended;
}

class StackInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        QIRV_REQUIRE_TUN_NETNS();
        ASSERT_TRUE(ns_.ok());
        ASSERT_TRUE(ns_.enter());
        platform::TunConfig config;
        config.address = {text::IpAddress::v4(10, 255, 0, 2), 24};
        config.mtu = stack_mtu();
        config.name = device_name_;
        auto device = platform::create_tun_device(ctx_.get_executor(), config);
        ASSERT_TRUE(device) << device.error().message;
        device_ = *device;
        ASSERT_EQ(ns_.ip({"route", "add", "default", "dev", device_name_}), 0);
    }

    void TearDown() override {
        if (stack_) stop();
        device_.reset();
        ns_.leave();
    }

    void start(Limits limits = {}) {
        Handlers h;
        h.tcp = [this](std::shared_ptr<TcpFlow> flow) {
            {
                std::lock_guard lock(mu_);
                destinations_.insert(flow->destination().to_string());
            }
            (void)rt::spawn(ctx_.get_executor(), echo_tcp(std::move(flow)));
        };
        h.udp = [this](std::shared_ptr<UdpFlow> flow) {
            (void)rt::spawn(ctx_.get_executor(), echo_udp(std::move(flow), udp_ended_));
        };
        auto stack = NetStack::start(ctx_.get_executor(), device_, PEER, std::move(h), limits);
        ASSERT_TRUE(stack) << stack.error().message;
        stack_ = *stack;
        run_ = rt::spawn(ctx_.get_executor(), stack_->run());
        thread_ = std::thread([this] { ctx_.run(); });
    }

    // Runs `fn` on the stack's thread and waits for it.
    template <class F>
    auto on_stack(F fn) {
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto done = task.get_future();
        asio::post(ctx_, [&task] { task(); });
        return done.get();
    }

    // The stack counts a connection once its handler has it, a moment after
    // the client's connect returns: asks until `fn` gives `want` or HANG_GUARD passes.
    template <class F>
    auto on_stack_until(F fn, decltype(fn()) want) {
        auto got = on_stack(fn);
        (void)eventually(
            [&] {
                got = on_stack(fn);
                return got == want;
            },
            10ms);
        return got;
    }

    void stop() {
        on_stack([this] {
            stack_->stop();
            return 0;
        });
        EXPECT_TRUE(run_.wait_for(HANG_GUARD)) << "the run loop did not end";
        stack_.reset();
        // Everything ended: the context runs out of work.
        if (thread_.joinable()) thread_.join();
        ctx_.restart();
    }

    std::set<std::string> destinations() {
        std::lock_guard lock(mu_);
        return destinations_;
    }

    nn::Namespace ns_{"nsk"};
    const std::string device_name_ = "qst" + std::to_string(::getpid());
    asio::io_context ctx_;
    std::shared_ptr<platform::TunDevice> device_;
    std::shared_ptr<NetStack> stack_;
    rt::JoinHandle<Result<void>> run_;
    std::thread thread_;
    std::mutex mu_;
    std::set<std::string> destinations_;
    std::shared_ptr<std::atomic<int>> udp_ended_ = std::make_shared<std::atomic<int>>(0);
};

int connect_to(const std::string& ip, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &GUARD_TIMEVAL, sizeof GUARD_TIMEVAL);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &GUARD_TIMEVAL, sizeof GUARD_TIMEVAL);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends `size` random bytes and reads the echo; empty on success.
std::string echo_through(int fd, std::size_t size) {
    std::vector<std::uint8_t> out(size), in;
    std::mt19937 rng(static_cast<unsigned>(size));
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    std::thread writer([&] {
        std::size_t sent = 0;
        while (sent < size) {
            const auto n = ::send(fd, out.data() + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
    });
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        const auto n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        in.insert(in.end(), buf.begin(), buf.begin() + n);
    }
    writer.join();
    if (in.size() != size) return "echoed " + std::to_string(in.size()) + " of " + std::to_string(size);
    return in == out ? "" : "echo differs";
}

TEST_F(StackInNamespace, TcpToAnyAddressAndPortReachesTheHandlerWithItsDestination) {
    start();
    const std::vector<std::pair<std::string, std::uint16_t>> targets = {
        {"198.51.100.7", 1234}, {"203.0.113.9", 80}, {"8.8.8.8", 53}, {"203.0.113.9", 1234}, {"10.255.0.77", 443}};
    std::vector<std::thread> clients;
    std::vector<std::string> results(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
        clients.emplace_back([&, i] {
            const int fd = connect_to(targets[i].first, targets[i].second);
            if (fd < 0) {
                results[i] = "connect failed";
                return;
            }
            results[i] = echo_through(fd, i == 0 ? (4u << 20) : 100000);
            ::close(fd);
        });
    }
    for (auto& c : clients) c.join();
    for (std::size_t i = 0; i < targets.size(); ++i) EXPECT_EQ(results[i], "") << targets[i].first;
    std::set<std::string> expected;
    for (auto& [ip, port] : targets) expected.insert(ip + ":" + std::to_string(port));
    EXPECT_EQ(destinations(), expected);
    // Sequential connections on one port keep working (the listener stays).
    for (int i = 0; i < 20; ++i) {
        const int fd = connect_to("198.51.100.7", 1234);
        ASSERT_GE(fd, 0) << "connection " << i;
        EXPECT_EQ(echo_through(fd, 1000), "");
        ::close(fd);
    }
}

// A UDP socket bound in the namespace, receiving within HANG_GUARD.
struct Udp {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    Udp() { ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &GUARD_TIMEVAL, sizeof GUARD_TIMEVAL); }
    ~Udp() { ::close(fd); }
    bool send(const std::string& ip, std::uint16_t port, const std::vector<std::uint8_t>& data) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        return ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
               static_cast<ssize_t>(data.size());
    }
    // The answer and who sent it ("ip:port"); empty when none came.
    std::pair<std::vector<std::uint8_t>, std::string> receive() const {
        std::vector<std::uint8_t> buf(65536);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const auto n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return {};
        buf.resize(static_cast<std::size_t>(n));
        char ip[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        return {buf, std::string(ip) + ":" + std::to_string(ntohs(from.sin_port))};
    }
};

TEST_F(StackInNamespace, UdpToAnyDestinationIsAnsweredFromThatDestination) {
    start();
    Udp socket;
    // Sizes from empty to fragmented both ways.
    for (const std::size_t size : {0u, 1u, 1473u, 8972u, 8973u, 30000u}) {
        for (const auto& [ip, port] : std::vector<std::pair<std::string, std::uint16_t>>{{"192.0.2.1", 5353},
                                                                                     {"198.51.100.20", 53}}) {
            std::vector<std::uint8_t> data(size);
            for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + size);
            ASSERT_TRUE(socket.send(ip, port, data));
            auto [answer, from] = socket.receive();
            std::reverse(data.begin(), data.end());
            EXPECT_EQ(from, ip + ":" + std::to_string(port)) << "size " << size;
            EXPECT_TRUE(answer == data) << "size " << size << ": " << answer.size() << " bytes back";
        }
    }
    // One association per application endpoint, whatever the destinations.
    EXPECT_EQ(on_stack([this] { return stack_->udp_flows(); }), 1u);
}

// A test of the idle limit: it and the pace of the talk that outlasts it keep their lengths.
TEST_F(StackInNamespace, IdleAssociationsEndAndTheTableStaysWithinItsLimit) {
    Limits limits;
    limits.udp_idle = 300ms;
    limits.max_udp_flows = 4;
    start(limits);
    std::vector<std::unique_ptr<Udp>> sockets;
    for (int i = 0; i < 6; ++i) {
        sockets.push_back(std::make_unique<Udp>());
        ASSERT_TRUE(sockets.back()->send("192.0.2.9", 9, {1, 2, 3}));
        EXPECT_EQ(sockets.back()->receive().first.size(), 3u) << "socket " << i;
    }
    // The two oldest were evicted to make room.
    EXPECT_EQ(on_stack([this] { return stack_->udp_flows(); }), 4u);
    EXPECT_EQ(udp_ended_->load(), 2);
    // A socket that keeps talking keeps its association.
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(sockets.back()->send("192.0.2.9", 9, {4}));
        EXPECT_EQ(sockets.back()->receive().first.size(), 1u);
    }
    EXPECT_EQ(on_stack([this] { return stack_->udp_flows(); }), 1u);
    // Quiet from now on, the last one ends too.
    EXPECT_EQ(on_stack_until([this] { return stack_->udp_flows(); }, 0u), 0u);
    EXPECT_EQ(udp_ended_->load(), 6);
}

TEST_F(StackInNamespace, StopResetsOpenConnectionsAndFreesTheStackForTheNext) {
    start();
    const int fd = connect_to("203.0.113.5", 8080);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(on_stack_until([this] { return stack_->tcp_flows(); }, 1u), 1u);
    Udp socket;
    ASSERT_TRUE(socket.send("192.0.2.1", 7, {9}));
    EXPECT_EQ(socket.receive().first.size(), 1u);
    EXPECT_EQ(on_stack([this] {
                  // A second stack cannot start beside a running one.
                  return NetStack::start(ctx_.get_executor(), nullptr, PEER, {}).has_value();
              }),
              false);

    stop();
    EXPECT_EQ(udp_ended_->load(), 1);
    char c;
    const auto n = ::recv(fd, &c, 1, 0);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "recv gave " << n << " errno " << errno;
    ::close(fd);

    start();
    const int again = connect_to("203.0.113.5", 8080);
    ASSERT_GE(again, 0);
    EXPECT_EQ(echo_through(again, 5000), "");
    ::close(again);
}

}  // namespace
}  // namespace qirv::netstack
