/*
 * Exercises a tunnel from its key texts to its running packet loop, with fakes in place of the
 * system. StartTest swaps the system hooks for recorders and checks the order of device, routes
 * and DNS, and what is undone when a step fails. LoopTest builds a tunnel through the same start
 * function and hands its parts to run_tunnel_loop, with a UDP peer, a fake device and a scripted
 * session around it. Test and loop run on different threads, so shared script fields are accessed
 * under script->mu once the loop runs, and results are awaited with eventually().
 */
#include "vpn/in_process/wireguard_loop/tunnel.h"

#include "hang_guard.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "text/base64.h"
#include "vpn/in_process/fakes.h"

#include <gtest/gtest.h>

#ifdef __linux__
#include <unistd.h>
#endif

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>

namespace qirv::vpn::in_process {
namespace {

using testing::bytes;
using testing::FakeDevice;
using testing::FakeSession;
using testing::SessionScript;
using testing::text_of;
using Peer = testing::UdpEnd;

// A halt's kind as the engine gives it: it passes through unchanged.
enum class Halt { Late };

// Each key is one letter repeated 32 times, so the first decoded byte is enough to tell which key
// ended up in which field.
const std::string KEY_A = text::base64_encode(std::string(32, 'a'));
const std::string KEY_B = text::base64_encode(std::string(32, 'b'));
const std::string KEY_C = text::base64_encode(std::string(32, 'c'));

// ---- decode_wg_key ----

TEST(DecodeWgKey, Table) {
    struct Row {
        const char* name;
        std::string text;
        std::string outcome;  // "ok" or the start of the error text
    };
    const std::string key = KEY_A;
    // 32 bytes encode to 44 characters, the last of them one "=". The first 43 therefore lack just
    // the padding. The character at index 42 carries four data bits and two spare ones that must
    // be zero; "Z" has the value 25, binary 011001, so its spare bits are 01 and the text is
    // refused. Texts that decode but to a wrong size get the length message instead of the base64
    // one.
    const Row rows[] = {
        {"plain", key, "ok"},
        {"blanks and line breaks at both ends", " \t" + key + "\r\n", "ok"},
        {"31 bytes", text::base64_encode(std::string(31, 'a')), "expected 32-byte key, got 31"},
        {"33 bytes", text::base64_encode(std::string(33, 'a')), "expected 32-byte key, got 33"},
        {"empty", "", "expected 32-byte key, got 0"},
        {"closing = missing", key.substr(0, 43), "base64 key: "},
        {"character outside the alphabet", "*" + key.substr(1), "base64 key: "},
        {"URL-safe alphabet", std::string(42, '_') + "A=", "base64 key: "},
        {"unused low bits set", key.substr(0, 42) + "Z=", "base64 key: "},
        {"blank inside", key.substr(0, 20) + " " + key.substr(20), "base64 key: "},
    };
    for (const auto& row : rows) {
        auto r = decode_wg_key(row.text);
        if (row.outcome == "ok") {
            ASSERT_TRUE(r) << row.name << ": " << r.error().message;
            EXPECT_EQ((*r)[0], 'a') << row.name;
        } else {
            ASSERT_FALSE(r) << row.name;
            // rfind with position 0 can match at the start alone, which makes this a prefix test.
            // What follows "base64 key: " is the decoder's own wording and is left open.
            EXPECT_EQ(r.error().message.rfind(row.outcome, 0), 0u) << row.name << ": " << r.error().message;
        }
    }
}

TEST(TunnelConstants, BufferSizeFollowsTheLargerOfMtuAnd1500) {
    // The size is the larger of the MTU and 1500, plus 64. An MTU of 1280 gives 1500 + 64 = 1564,
    // and 9000 gives 9064, so a small MTU never shrinks the buffer below what a 1500-byte datagram
    // needs.
    EXPECT_EQ(buffer_size(DEFAULT_MTU), 1564u);
    EXPECT_EQ(buffer_size(1280), 1564u);
    EXPECT_EQ(buffer_size(9000), 9064u);
}

// ---- start_wireguard_tunnel ----

struct StartRecord {
    // What the hooks were called with, one entry per call. `undone` collects a name when an undo
    // step runs, so it shows both which steps were taken back and in what order.
    std::vector<platform::TunConfig> devices;
    std::vector<std::string> routes;  // "name endpoint device"
    std::vector<std::vector<text::IpAddress>> dns;
    std::vector<std::string> undone;
};

// Calls start_wireguard_tunnel with a valid minimal profile that each test alters before start().
// To make a step fail, set device_error or routing_error, which the hooks read when they are
// called. The io_context is never run: the start finishes within the call and needs just the
// executor.
class StartTest : public ::testing::Test {
public:
    StartTest() {
        config.private_key = KEY_A;
        config.addresses = {"10.0.0.2/32"};
        config.peer.public_key = KEY_B;
        config.peer.endpoint = *text::parse_socket_address("127.0.0.1:51820");
    }

    // The hooks capture the fixture and read its members at call time, so a value set after
    // wg_system() still counts. The returned object, and undo actions made through it, must not
    // outlive the fixture.
    WireGuardSystem wg_system() {
        WireGuardSystem s;
        s.create_device = [this](const asio::any_io_executor&,
                                 const platform::TunConfig& c) -> Result<std::shared_ptr<platform::TunDevice>> {
            rec.devices.push_back(c);
            if (device_error) return err(*device_error);
            return std::shared_ptr<platform::TunDevice>(device);
        };
        // The session shares `script` with the fixture, which is how a test can still read the
        // decoded keys after the session's ownership has gone to the tunnel.
        s.create_wireguard = [this](const wireguard::TunnelConfig& c) {
            script->config = c;
            return std::make_unique<FakeSession>(script);
        };
        s.install_routes = [this](const RoutingRequest& r) {
            rec.routes.push_back(r.tun_name + " " + r.endpoint.to_string() + " " + r.tun_ip.to_string());
            RoutingOutcome out;
            // The undo is filled in even when an error is returned with it, like an installation
            // that failed halfway. The caller has to run it in that case, or the routes already
            // set would stay.
            out.undo = UndoAction([this] { rec.undone.push_back("routes"); });
            out.error = routing_error;
            return out;
        };
        s.apply_dns = [this](const DnsSettings& dns) -> std::optional<UndoAction> {
            rec.dns.push_back(dns.servers);
            return UndoAction([this] { rec.undone.push_back("dns"); });
        };
        return s;
    }

    Result<WgTunnel> start() { return start_wireguard_tunnel(config, plan, io.get_executor(), wg_system()); }

    asio::io_context io;
    WgConfig config;
    SplitPlan plan;
    StartRecord rec;
    std::shared_ptr<SessionScript> script = std::make_shared<SessionScript>();
    std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
    std::optional<std::string> device_error;
    std::optional<Error> routing_error;
};

TEST_F(StartTest, BuildsTheTunnelWithDefaultsAndInstallsRoutesThenDns) {
    // An address with a length beyond its family's is no address either.
    config.addresses = {"fd00::2/64", "not an address", "10.0.0.9/33", "10.0.0.2/24", "10.0.0.3"};
    config.dns = {*text::parse_ip("10.0.0.53")};
    config.peer.allowed_ips = {"0.0.0.0/0"};
    config.peer.persistent_keepalive = 25;
    auto t = start();
    ASSERT_TRUE(t) << t.error().message;

    ASSERT_EQ(rec.devices.size(), 1u);
    // A single host, whatever length the profile gives.
    EXPECT_EQ(rec.devices[0].address.to_string(), "10.0.0.2/32");
    EXPECT_EQ(t->address, rec.devices[0].address.address);
    EXPECT_EQ(rec.devices[0].mtu, 1420);
    EXPECT_TRUE(rec.devices[0].up);
    EXPECT_TRUE(rec.devices[0].name.empty());
    EXPECT_EQ(t->mtu, 1420);
    EXPECT_EQ(t->endpoint.to_string(), "127.0.0.1:51820");

    EXPECT_EQ(script->config.private_key[0], 'a');
    EXPECT_EQ(script->config.peer_public_key[0], 'b');
    EXPECT_FALSE(script->config.preshared_key);
    EXPECT_EQ(script->config.persistent_keepalive, std::optional<std::uint16_t>(25));

    // The device was requested without a name, so "wintun" must have been read back from the
    // device after its creation. The endpoint goes to routing as an address without its port.
    EXPECT_EQ(rec.routes, std::vector<std::string>{"wintun 127.0.0.1 10.0.0.2"});
    ASSERT_EQ(rec.dns.size(), 1u);
    ASSERT_EQ(t->cleanup.size(), 2u);
    // Registration order: routing first, DNS second (the engine undoes last-first).
    t->cleanup[0].run();
    // The two steps are run by hand in list order, so the trace shows which undo sits at which
    // index. It says nothing about the order the engine uses.
    t->cleanup[1].run();
    EXPECT_EQ(rec.undone, (std::vector<std::string>{"routes", "dns"}));

    // The socket is already bound when the start returns: to the unspecified address of the
    // endpoint's family, with a port picked by the system, hence not 0.
    auto local = t->socket->local_endpoint();
    EXPECT_TRUE(local.address().is_v4());
    EXPECT_TRUE(local.address().is_unspecified());
    EXPECT_NE(local.port(), 0);
}

TEST_F(StartTest, MtuPresharedKeyAndAnIpv6Endpoint) {
    config.mtu = 1280;
    config.peer.preshared_key = KEY_C;
    config.peer.endpoint = *text::parse_socket_address("[::1]:51820");
    auto t = start();
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(rec.devices.at(0).mtu, 1280);
    EXPECT_EQ(t->mtu, 1280);
    ASSERT_TRUE(script->config.preshared_key);
    EXPECT_EQ((*script->config.preshared_key)[0], 'c');
    // The socket's family follows the endpoint and not the tunnel's address, which is still the
    // IPv4 one here. An IPv4 socket could not send to ::1.
    auto local = t->socket->local_endpoint();
    EXPECT_TRUE(local.address().is_v6());
    EXPECT_TRUE(local.address().is_unspecified());
    EXPECT_EQ(rec.routes, std::vector<std::string>{"wintun ::1 10.0.0.2"});
}

TEST_F(StartTest, NoDnsStepForAnEmptyListAndAnEmptyPresharedKeyIsNone) {
    // decode_wg_key would refuse an empty text with "got 0", as its table shows. The start must
    // therefore treat an empty preshared key as absent before it decodes anything.
    config.peer.preshared_key = "";
    auto t = start();
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_TRUE(rec.dns.empty());
    EXPECT_EQ(t->cleanup.size(), 1u);
    EXPECT_FALSE(script->config.preshared_key);
}

TEST_F(StartTest, StepsThatChangeNothingRegisterNoUndo) {
    config.dns = {*text::parse_ip("fd00::53")};
    auto s = wg_system();
    s.install_routes = [](const RoutingRequest&) { return RoutingOutcome{}; };
    // The DNS hook is called, which the record below proves, but reports with an empty optional
    // that it changed nothing. Together with the empty undo of a default RoutingOutcome this must
    // leave no cleanup entries at all.
    s.apply_dns = [this](const DnsSettings& dns) {
        rec.dns.push_back(dns.servers);
        return std::optional<UndoAction>();
    };
    auto t = start_wireguard_tunnel(config, plan, io.get_executor(), s);
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(rec.dns.size(), 1u);
    EXPECT_TRUE(t->cleanup.empty());
}

TEST_F(StartTest, ARoutingFailureOrAHaltUndoesWhatWasDoneAndFails) {
    config.dns = {*text::parse_ip("10.0.0.53")};
    // A halt keeps its kind, which the engine acts on, whichever step it
    // stopped.
    const Error halt = err(Halt::Late, "connection timed out");
    for (const auto& failure :
         {err("could not install the tunnel's routes: every route into the tunnel was refused"), halt}) {
        SCOPED_TRACE(failure.message);
        routing_error = failure;
        rec.undone.clear();
        auto t = start();
        ASSERT_FALSE(t);
        // The whole Error is compared, not just its message: one wrapped in new text or given
        // another kind on the way out would fail here.
        EXPECT_EQ(t.error(), failure);
        EXPECT_TRUE(rec.dns.empty());
        // The undo has to run inside the failing call. A failed result carries no tunnel, so the
        // caller gets no cleanup list to run later.
        EXPECT_EQ(rec.undone, (std::vector<std::string>{"routes"}));
    }

    // Halted after routing: no DNS change, the routes come off.
    routing_error.reset();
    rec.undone.clear();
    // This check reports a halt whenever it is asked, yet "routes" still appears among the undone
    // steps. The start thus asks after the routes are in and before DNS is touched.
    HaltCheck halted = [&halt] { return std::optional<Error>(halt); };
    auto t = start_wireguard_tunnel(config, plan, io.get_executor(), wg_system(), halted);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), halt);
    EXPECT_TRUE(rec.dns.empty());
    EXPECT_EQ(rec.undone, (std::vector<std::string>{"routes"}));
}

TEST_F(StartTest, LocalIndexIsDrawnAtRandom) {
    ASSERT_TRUE(start());
    const auto first = script->config.local_index;
    ASSERT_TRUE(start());
    ASSERT_TRUE(start());
    // Three equal draws of 32 random bits would be a broken generator.
    EXPECT_FALSE(first == script->config.local_index && first == 0);
}

TEST_F(StartTest, FailuresStopBeforeAnySystemChange) {
    struct Row {
        const char* name;
        std::function<void(StartTest&)> change;
        std::string error;  // exact, or a prefix when it ends in ": "
    };
    const Row rows[] = {
        {"bad private key", [](StartTest& t) { t.config.private_key = "no!e"; }, "base64 key: "},
        {"short public key",
         [](StartTest& t) { t.config.peer.public_key = text::base64_encode(std::string(31, 'b')); },
         "expected 32-byte key, got 31"},
        {"bad preshared key", [](StartTest& t) { t.config.peer.preshared_key = "x"; }, "base64 key: "},
        {"IPv6 addresses only", [](StartTest& t) { t.config.addresses = {"fd00::2/64"}; },
         "no IPv4 address in [Interface]"},
        {"no addresses", [](StartTest& t) { t.config.addresses.clear(); }, "no IPv4 address in [Interface]"},
        {"device refused", [](StartTest& t) { t.device_error = "Operation not permitted (os error 1)"; },
         "tun create: Operation not permitted (os error 1)"},
        {"device without a name", [](StartTest& t) { t.device->name_result = err("gone"); }, "tun name: gone"},
    };
    for (const auto& row : rows) {
        // The rows share one fixture, so everything an earlier row may have broken is put back
        // first. A DNS server is set on purpose: without one, the empty DNS record would prove
        // nothing about where the start stopped.
        StartTest& t = *this;
        t.rec = {};
        t.device_error.reset();
        t.device->name_result = std::string("wintun");
        t.config.private_key = KEY_A;
        t.config.peer.public_key = KEY_B;
        t.config.peer.preshared_key.reset();
        t.config.addresses = {"10.0.0.2/32"};
        t.config.dns = {*text::parse_ip("10.0.0.53")};
        row.change(t);
        auto r = start();
        ASSERT_FALSE(r) << row.name;
        if (row.error.ends_with(": "))
            EXPECT_EQ(r.error().message.rfind(row.error, 0), 0u) << row.name << ": " << r.error().message;
        else
            EXPECT_EQ(r.error().message, row.error) << row.name;
        // Keys, addresses, device and device name all come before the first route. In the last row
        // the device itself was created, but without its name no route can be asked for.
        EXPECT_TRUE(rec.routes.empty()) << row.name;
        EXPECT_TRUE(rec.dns.empty()) << row.name;
    }
}

// Two starts that differ in allowed_ips alone must give the same device address and the same route
// request: the profile's list does not decide what goes into the tunnel.
TEST_F(StartTest, AllowedIpsChangeNothing) {
    auto a = start();
    ASSERT_TRUE(a);
    config.peer.allowed_ips = {"10.0.0.0/8", "::/0"};
    auto b = start();
    ASSERT_TRUE(b);
    EXPECT_EQ(rec.devices[0].address, rec.devices[1].address);
    EXPECT_EQ(rec.routes[0], rec.routes[1]);
}

// ---- run_tunnel_loop ----

using qirv::testing::eventually;
using qirv::testing::HANG_GUARD;

#ifdef __linux__
// Whether every other thread of this process is asleep.
bool only_this_thread_runs() {
    // The calling thread is running while it looks, so it has to be left out or the answer would
    // always be no.
    const auto self = std::to_string(::gettid());
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (task.path().filename() == self) continue;
        std::ifstream in(task.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The state letter follows the thread's name, which stands in parentheses and may contain
        // a ")" itself, hence the search from the end. In "12 (a) b) S 1" the last ")" is followed
        // by a blank and then S. A thread that exits before its file is read leaves an empty text
        // and counts as not running.
        const auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'R') return false;
    }
    return true;
}
#endif

// The loop's socket with datagrams put in front of what the system has
// queued: there the moment they are put, where datagrams sent over the
// loopback arrive in the system's own time.
class DatagramsInFront final : public platform::UdpSocket {
public:
    explicit DatagramsInFront(std::shared_ptr<platform::UdpSocket> inner) : inner_(std::move(inner)) {}

    void put(std::string datagram, const asio::ip::udp::endpoint& from) {
        // put() is called by the test's thread while the loop receives on a runtime thread, so the
        // queue is touched under mu_ alone.
        std::lock_guard lock(mu_);
        queued_.emplace_back(std::move(datagram), from);
    }

    asio::ip::udp::endpoint local_endpoint() const override { return inner_->local_endpoint(); }
    Result<std::optional<Received>> try_receive_from(std::span<std::uint8_t> buf,
                                                     asio::ip::udp::endpoint& from) override {
        {
            std::lock_guard lock(mu_);
            if (!queued_.empty()) {
                // The entry is moved out into values of its own before pop_front destroys it; a
                // reference to the front would dangle in the copy below. A datagram longer than
                // the buffer is cut, and the size returned is the cut one.
                const auto [datagram, sender] = std::move(queued_.front());
                queued_.pop_front();
                const std::size_t n = std::min(buf.size(), datagram.size());
                std::memcpy(buf.data(), datagram.data(), n);
                from = sender;
                return std::optional<Received>(Received{.size = n});
            }
        }
        return inner_->try_receive_from(buf, from);
    }
    Result<std::optional<std::size_t>> try_send_to(std::span<const std::uint8_t> data,
                                                   const asio::ip::udp::endpoint& to) override {
        return inner_->try_send_to(data, to);
    }
    // The lock is released before the wait, so no mutex is held while the coroutine is suspended.
    // put() does not wake a wait that is already under way in the inner socket; something else,
    // such as a device packet, has to bring the loop round to the queue.
    asio::awaitable<void> wait_readable() override {
        {
            std::lock_guard lock(mu_);
            if (!queued_.empty()) co_return;
        }
        co_await inner_->wait_readable();
    }
    asio::awaitable<void> wait_writable() override { co_await inner_->wait_writable(); }

private:
    const std::shared_ptr<platform::UdpSocket> inner_;
    std::mutex mu_;
    std::deque<std::pair<std::string, asio::ip::udp::endpoint>> queued_;
};

// Runs the loop on the runtime's threads while the test drives both of its ends. The order is: set
// the script and flags, call run(), usually receive "HS" to know that the loop is up, then
// finish() to end it and read the log. The log is whatever reached stderr, captured from SetUp
// onwards.
class LoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::testing::internal::CaptureStderr();
        rt.start();
    }
    void TearDown() override {
        // Dropping the sender ends a loop that a failed assertion left behind. The wait keeps the
        // fixture's members alive until the loop has stopped using them; after finish() there is
        // no task left to wait for.
        stop_tx.reset();
        if (task) (void)task->wait_for(HANG_GUARD);
        logs += ::testing::internal::GetCapturedStderr();
    }

    // Starts the loop against `endpoint` (the peer by default).
    void run(std::optional<text::SocketAddress> endpoint = std::nullopt) {
        config.private_key = KEY_A;
        config.addresses = {"10.0.0.2/32"};
        config.peer.public_key = KEY_B;
        config.peer.endpoint = endpoint.value_or(peer.address());
        WireGuardSystem s;
        s.create_device = [this](const asio::any_io_executor&, const platform::TunConfig&) {
            return Result<std::shared_ptr<platform::TunDevice>>(std::shared_ptr<platform::TunDevice>(device));
        };
        s.create_wireguard = [this](const wireguard::TunnelConfig&) { return std::make_unique<FakeSession>(script); };
        auto t = start_wireguard_tunnel(config, {}, rt.executor(), s);
        ASSERT_TRUE(t) << t.error().message;
        wg = t->wg;
        // The receiving end goes into the loop and the sending end stays here. The loop ends on a
        // sent signal as well as on the loss of the sender, and finish() relies on the latter.
        auto [tx_end, rx_end] = rt::oneshot<void>();
        stop_tx.emplace(std::move(tx_end));
        std::shared_ptr<platform::UdpSocket> socket = t->socket;
        if (in_front_of_socket) {
            in_front = std::make_shared<DatagramsInFront>(std::move(socket));
            socket = in_front;
        }
        // The device is moved into the loop, so no copy stays behind in the tunnel object. The
        // session is shared instead, which lets a test hold its lock through `wg`.
        task.emplace(rt::spawn(rt.executor(), run_tunnel_loop(std::move(t->device), t->endpoint, t->wg, socket,
                                                                 t->mtu, rx, tx, std::move(rx_end))));
    }

    // Ends the loop by dropping the stop sender and returns the log.
    std::string finish() {
        stop_tx.reset();
        EXPECT_TRUE(task->wait_for(HANG_GUARD));
        task.reset();
        // Reading the capture also ends it. A new one is started at once because TearDown reads
        // the capture again, whether or not finish() was called.
        logs += ::testing::internal::GetCapturedStderr();
        ::testing::internal::CaptureStderr();
        return logs;
    }

    rt::Runtime rt{2};
    WgConfig config;
    Peer peer;
    std::shared_ptr<SessionScript> script = std::make_shared<SessionScript>();
    std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
    ByteCounter rx = std::make_shared<std::atomic<std::uint64_t>>(0);
    ByteCounter tx = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<SharedWireGuard> wg;
    // Set before run(): the loop's socket is `in_front`.
    bool in_front_of_socket = false;
    std::shared_ptr<DatagramsInFront> in_front;
    std::optional<rt::OneshotSender<void>> stop_tx;
    std::optional<rt::JoinHandle<void>> task;
    std::string logs;
};

TEST_F(LoopTest, SendsTheFirstHandshakeThenCarriesPacketsBothWays) {
    run();
    EXPECT_EQ(peer.receive(), "HS");
    // The counters hold datagram bytes as they travel over UDP, not the inner packets. "HS" makes
    // 2. The wait is needed because the peer can have the datagram before the loop has added its
    // size.
    EXPECT_TRUE(eventually([&] { return *tx == 2; }));

    device->push(bytes("\x45packet-out"));
    EXPECT_EQ(peer.receive(), "E\x45packet-out");
    // The session puts an "E" in front: 1 byte for it, 1 for \x45 and 10 for "packet-out" make 12.
    EXPECT_TRUE(eventually([&] { return *tx == 2 + 12; }));

    peer.reply("D\x45packet-in");
    EXPECT_TRUE(eventually([&] { return device->written().size() == 1; }));
    EXPECT_EQ(text_of(device->written()[0]), "\x45packet-in");
    EXPECT_EQ(*rx, 11u);

    // A reply to the peer, then what the session had queued, each counted.
    peer.reply("R");
    EXPECT_EQ(peer.receive(), "r");
    EXPECT_EQ(peer.receive(), "q1");
    EXPECT_EQ(peer.receive(), "q2");
    // "r" adds 1 byte, "q1" and "q2" add 2 each, so the total sent is 19. On the receiving side
    // "R" adds 1 to the 11 bytes from before.
    EXPECT_TRUE(eventually([&] { return *tx == 2 + 12 + 1 + 2 + 2; }));
    EXPECT_EQ(*rx, 12u);

    const auto log = finish();
    EXPECT_NE(log.find("VPN: WireGuard initial handshake sent to " + peer.address().to_string()), std::string::npos)
        << log;
    EXPECT_NE(log.find("VPN: tunnel loop stopping"), std::string::npos) << log;
}

TEST_F(LoopTest, DatagramsFromOtherSendersCountButAreIgnored) {
    run();
    ASSERT_EQ(peer.receive(), "HS");
    {
        asio::io_context io;
        asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        // The stranger has the peer's IP address but another port, so the sender must be compared
        // as a whole endpoint. The loop's own address is known to the peer from the "HS" it
        // received, which is why that receive comes first.
        s.send_to(asio::buffer(std::string_view("D\x45stranger")), peer.last_sender());
    }
    // 1 + 1 + 8 bytes. Waiting for the count makes sure that the stranger's datagram has been
    // handled before the peer's valid one is sent.
    EXPECT_TRUE(eventually([&] { return *rx == 10; }));
    peer.reply("D\x45ok");
    EXPECT_TRUE(eventually([&] { return device->written().size() == 1; }));
    EXPECT_EQ(text_of(device->written()[0]), "\x45ok");
    std::lock_guard lock(script->mu);
    EXPECT_EQ(script->decapsulations, 1);  // the stranger's datagram never reached the session
}

TEST_F(LoopTest, WhenBothSidesAreReadyNeitherWaitsForTheOther) {
    in_front_of_socket = true;
    run();
    ASSERT_EQ(peer.receive(), "HS");
    {
        // Hold the session while both queues fill, so that the loop finds
        // both ready from then on: the device's packets and the peer's
        // datagrams are there as soon as they are put.
        std::unique_lock hold(wg->mu);
        for (int i = 0; i < 100; ++i) device->push(bytes("\x45out"));
        // The sender has to be the peer's endpoint, or the loop would drop these as a stranger's
        // and the session would never see them.
        for (int i = 0; i < 100; ++i) in_front->put("Zin", peer.endpoint());  // decapsulated to nothing
    }
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(script->mu);
        // The script's trace gains one letter per session call, E for a packet from the device and
        // D for a datagram, so 100 of each make 200.
        return script->trace.size() == 200;
    }));
    std::lock_guard lock(script->mu);
    // A loop that always looked at the device first would decapsulate nothing
    // before the device ran dry; the random start mixes them from the first.
    const auto head = script->trace.substr(0, 40);
    EXPECT_NE(head.find('D'), std::string::npos) << script->trace;
    EXPECT_NE(head.find('E'), std::string::npos) << script->trace;
}

TEST_F(LoopTest, ADatagramLargerThanTheBufferDoesNotEndTheLoop) {
    run();
    ASSERT_EQ(peer.receive(), "HS");
    // Linux cuts it to the buffer; Windows fails the receive (wine drops it).
    peer.reply(std::string(3000, 'D'));
    // The literal is split because a hex escape takes in every hex digit after it: written in one
    // piece, \x45 would swallow the "af" of "after".
    peer.reply("D\x45" "after");
    // The last write is looked at, not the first, because the cut datagram may have reached the
    // device as well.
    EXPECT_TRUE(eventually([&] {
        auto w = device->written();
        return !w.empty() && text_of(w.back()) == "\x45" "after";
    }));
    EXPECT_FALSE(task->is_finished());
    // The first datagram counts for nothing where its receive fails and for at most a full buffer
    // where it is cut; the second adds 1 + 1 + 5 = 7 bytes.
    EXPECT_LE(*rx, buffer_size(DEFAULT_MTU) + 7);
    const auto log = finish();
    EXPECT_EQ(log.find("UDP recv err"), std::string::npos) << log;
}

TEST_F(LoopTest, ErrorsAreLoggedAndTheLoopGoesOn) {
    {
        std::lock_guard lock(script->mu);
        // The plan is set before run() since the first timer run may come soon after the loop
        // starts. The entry makes that run report an error.
        script->timer_plan = {wireguard::Output::Kind::Err};
    }
    device->write_error = true;
    run();
    ASSERT_EQ(peer.receive(), "HS");
    device->push({});               // zero bytes: nothing happens
    device->push(bytes("x-bad"));   // encapsulation fails
    peer.reply("X");                // decapsulation fails
    peer.reply("D\x45refused");     // the device refuses the write
    // The fake device records a packet even when it refuses the write, so one entry means that the
    // refusal has happened. The packet pushed next then has to get through a loop that has met all
    // the errors.
    EXPECT_TRUE(eventually([&] { return device->written().size() == 1; }));
    device->push(bytes("\x45still"));
    EXPECT_EQ(peer.receive(), "E\x45still");

    const auto log = finish();
    for (const std::string& line : {
             std::string("VPN: update_timers: ") + wireguard::error_name(wireguard::Error::ConnectionExpired),
             std::string("VPN: encap: ") + wireguard::error_name(wireguard::Error::NoCurrentSession),
             std::string("VPN: decap: ") + wireguard::error_name(wireguard::Error::InvalidAeadTag),
             std::string("VPN: TUN write err: write refused"),
         })
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST_F(LoopTest, FailedSendsAreLoggedOnlyForHandshakesAndTimers) {
    {
        std::lock_guard lock(script->mu);
        script->timer_plan = {wireguard::Output::Kind::WriteToNetwork};
    }
    // Port 0 cannot be sent to.
    run(*text::parse_socket_address("127.0.0.1:0"));
    // The plan becomes empty when a timer run has taken its entry, so the timer's datagram is
    // ahead of the packet pushed next.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(script->mu);
        return script->timer_plan.empty();
    }));
    device->push(bytes("\x45lost"));
    // The 2 bytes are the timer's datagram and not the first handshake, which was never sent and
    // so is not counted. The 6 are "E", \x45 and "lost".
    EXPECT_TRUE(eventually([&] { return *tx == 2 + 6; }));
    const auto log = finish();
    EXPECT_NE(log.find("VPN: initial handshake send to 127.0.0.1:0 failed: "), std::string::npos) << log;
    EXPECT_NE(log.find("VPN: handshake/keepalive send to 127.0.0.1:0 failed: "), std::string::npos) << log;
    // The first handshake counts only when sent; the timer's datagram always;
    // the encapsulated packet after its send, sent or not.
    EXPECT_EQ(*tx, 2u + 6u);
}

TEST_F(LoopTest, TimerRunsEveryPeriodAndReportsTheHandshakeOnce) {
    run();
    ASSERT_EQ(peer.receive(), "HS");
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(script->mu);
        return script->timer_runs >= 1;
    }));
    {
        std::lock_guard lock(script->mu);
        script->handshake_done = true;
    }
    // Further timer runs after the flag is set give the loop the chance to notice it, and to
    // repeat the line if it kept no memory of having logged it.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(script->mu);
        return script->timer_runs >= 4;
    }));
    const auto log = finish();
    const std::string line = "VPN: WireGuard handshake complete — session established";
    const auto at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    // The search goes on one place past the first hit, so any find here is a second report.
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << log;
}

TEST_F(LoopTest, NoInitiationMeansNothingSent) {
    {
        std::lock_guard lock(script->mu);
        script->initiation.clear();
    }
    run();
    // What the loop sends for a packet comes after anything it sent at its start.
    device->push(bytes("\x45mark"));
    EXPECT_EQ(peer.receive(), "E\x45mark");
    // The wait ends at 6 or more and the exact check follows, so that extra bytes from an unwanted
    // first datagram would show up as a wrong total rather than as a timeout.
    ASSERT_TRUE(eventually([&] { return *tx >= 6; }));
    EXPECT_EQ(*tx, 6u);
    const auto log = finish();
    EXPECT_EQ(log.find("initial handshake"), std::string::npos) << log;
}

TEST_F(LoopTest, AStopSignalEndsTheLoop) {
    run();
    ASSERT_EQ(peer.receive(), "HS");
    // The signal is sent while the sender stays alive in stop_tx. This is the other way to stop
    // the loop; finish() would drop the sender and so could not tell the two apart.
    ASSERT_TRUE(stop_tx->send());
    EXPECT_TRUE(task->wait_for(HANG_GUARD));
    task.reset();
    logs += ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    EXPECT_NE(logs.find("VPN: tunnel loop stopping"), std::string::npos) << logs;
}

TEST_F(LoopTest, CancellingTheTaskEndsTheLoopWhileItWaits) {
    run();
    ASSERT_EQ(peer.receive(), "HS");
#ifdef __linux__
    // Past the spin, no thread but this one runs: the loop is parked in its four-way wait.
    ASSERT_TRUE(eventually(only_this_thread_runs));
#endif
    task->cancel();
    // A cancelled task is reported as an error by the wait, whereas a stopped loop ends with a
    // plain success.
    auto r = task->wait_for(HANG_GUARD);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, rt::TASK_CANCELLED);
    task.reset();
}

TEST_F(LoopTest, ADeviceReadErrorEndsTheLoopWithoutAStop) {
    run();
    ASSERT_EQ(peer.receive(), "HS");
    device->fail_reads();
    // The loop has to end by itself here, while the stop sender is still held. finish() afterwards
    // just collects the log, and the absent "stopping" line separates this end from a requested
    // one.
    EXPECT_TRUE(eventually([&] { return task->is_finished(); }));
    const auto log = finish();
    EXPECT_NE(log.find("VPN: TUN read err: device gone"), std::string::npos) << log;
    EXPECT_EQ(log.find("VPN: tunnel loop stopping"), std::string::npos) << log;
}

TEST_F(LoopTest, TheDeviceIsReleasedWhenTheLoopEnds) {
    std::weak_ptr<FakeDevice> weak = device;
    run();
    // The hooks made in run() are gone by now, so with the fixture's pointer dropped the loop
    // keeps the device alive. finish() waits for the task, and after that no owner may be left.
    device.reset();
    ASSERT_EQ(peer.receive(), "HS");
    EXPECT_FALSE(weak.expired());
    finish();
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace qirv::vpn::in_process
