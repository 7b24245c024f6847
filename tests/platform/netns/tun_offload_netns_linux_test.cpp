// The kernel and the offloads agree: a TCP connection to a socket listening
// in a network namespace the test makes, its handshake played by hand
// through an offloading TUN device; data sent to the socket as joined
// writes, and the socket's reply read as super-packets and cut.

#include "platform/process.h"
#include "platform/tun.h"
#include "platform/tun_offload.h"
#include "platform/tun_offload_packets.h"
#include "netns_required.h"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace qirv::platform::tun_offload {
namespace {

using namespace test_packets;
using Clock = std::chrono::steady_clock;

// The port of the listening socket, and also the mark by which the packets of this connection are
// told from others.
constexpr std::uint16_t PORT = 5001;
// The SYN takes up one sequence number, so the client's first data byte is number 1001.
constexpr std::uint32_t CLIENT_ISN = 1000;

// Gives the exit code of the ip tool, or -1 if it could not be run, so a caller needs to compare
// with 0 alone.
int ip(std::vector<std::string> args) {
    ProcessCommand cmd;
    cmd.program = "/usr/sbin/ip";
    cmd.args = std::move(args);
    auto r = system_process_runner()->run(cmd);
    return r ? static_cast<int>(r->exit_code) : -1;
}

// Parameters: IPv6, and whether the device writes on a thread of its own.
class TunOffloadNetns : public ::testing::TestWithParam<std::tuple<bool, bool>> {
protected:
    const std::string id = std::to_string(::getpid());
    const std::string ns = "qirv-to-" + id;
    // Linux allows 15 characters in a device name; the three letters and a process id of up to
    // seven digits stay below that.
    const std::string device = "qto" + id;
    // Set once the namespace exists. TearDown runs even after a SetUp that gave up, and must not
    // delete a namespace that was not added here.
    bool made = false;

    void SetUp() override {
        std::string why;
        if (::geteuid() != 0)
            why = "needs root";
        else if (ip({"netns", "add", ns}) != 0)
            why = "ip netns add failed";
        else
            made = true;
        // Comes after the attempt, so a missing right and a failed command are reported in the
        // same way, with the reason.
        QIRV_REQUIRE_NETNS(why.empty(), why);
    }
    void TearDown() override {
        if (made) (void)ip({"netns", "del", ns});
    }
};

// What one socket call failed with.
std::string failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Waits until the descriptor is ready or the deadline passes. The time left is worked out anew in
// each round, so a signal that interrupts poll does not lengthen the wait. Errors and hang-ups
// also count as ready; the caller's next call on the descriptor then reports them.
bool wait_for(int fd, short events, Clock::time_point end) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// The next TCP packet the device gives from the listening port; other
// traffic (router solicitations and the like) is passed over.
std::optional<Bytes> read_tcp(TunDevice& dev, Clock::time_point end) {
    Bytes buf(65536);
    for (;;) {
        auto n = dev.try_read(buf);
        // An error ends the search, while an empty inner value means that no packet is there yet
        // and it is worth waiting.
        if (!n) return std::nullopt;
        if (!*n) {
            if (!wait_for(dev.poll_descriptor(), POLLIN, end)) return std::nullopt;
            continue;
        }
        Bytes p = slice(buf, 0, **n);
        // Forty bytes are an IPv6 header, or an IPv4 header and a TCP header of 20 bytes each, so
        // the bytes looked at next are there.
        if (p.size() < 40) continue;
        const bool v6 = is_v6(p);
        // IPv4 gives its header length in words of four bytes: 5 means that TCP starts at byte 20.
        const std::size_t at = v6 ? 40 : std::size_t(p[0] & 0x0f) * 4;
        // Protocol number 6 is TCP; IPv4 keeps it in byte 9 and IPv6 in byte 6. The source port is
        // compared, as these packets come from the listener.
        if ((v6 ? p[6] : p[9]) != 6 || p.size() < at + 20 || be16(p, at) != PORT) continue;
        return p;
    }
}

TEST_P(TunOffloadNetns, TcpBothWaysThroughTheOffloads) {
    const bool v6 = std::get<0>(GetParam());
    const bool own_thread = std::get<1>(GetParam());
    std::string problem;
    Bytes received;
    Bytes sent;
    Bytes replied;
    // Only this thread enters the namespace.
    std::thread([&] {
        // The ip tool keeps named namespaces as files in this folder. Entering one through setns
        // moves the calling thread alone, so the rest of the test program stays outside.
        const int nsfd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) {
            problem = failed("setns");
            if (nsfd >= 0) ::close(nsfd);
            return;
        }
        ::close(nsfd);

        asio::io_context io;
        // Has to come after setns, so that the device is made in the test's namespace, as the
        // socket is further down.
        auto made = create_tun_device(io.get_executor(), {.address = {text::IpAddress::v4(10, 0, 0, 1), 24},
                                                          .mtu = 1500,
                                                          .name = device});
        if (!made) {
            problem = "create_tun_device: " + made.error().message;
            return;
        }
        TunDevice& dev = **made;
        if (own_thread) dev.write_on_own_thread();
        // The ip tool is told the namespace by name. With nodad the address skips the check for
        // duplicates and can be bound at once.
        if (v6 && ip({"-n", ns, "addr", "add", "fd00::1/64", "dev", device, "nodad"}) != 0) {
            problem = "ip addr add fd00::1";
            return;
        }

        const int listener = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_storage addr{};
        socklen_t addr_len;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(PORT);
            ::inet_pton(AF_INET6, "fd00::1", &a->sin6_addr);
            addr_len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&addr);
            a->sin_family = AF_INET;
            a->sin_port = htons(PORT);
            ::inet_pton(AF_INET, "10.0.0.1", &a->sin_addr);
            addr_len = sizeof *a;
        }
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0 ||
            ::listen(listener, 1) != 0) {
            problem = failed("listen");
            if (listener >= 0) ::close(listener);
            return;
        }
        // One deadline for the handshake and both transfers, so the waits do not add up.
        const auto end = Clock::now() + std::chrono::seconds(10);
        // Notes the problem and closes the listener, for use as "return fail(...)". An assertion
        // in here would leave just the lambda, so the result is judged after the thread has ended.
        auto fail = [&](std::string what) {
            problem = std::move(what);
            ::close(listener);
        };
        // A packet counts as sent when write took all of its bytes and the flush went through as
        // well.
        auto send = [&](const Bytes& p) {
            auto w = dev.write(p);
            auto f = dev.flush();
            return w && *w == p.size() && f;
        };

        // The client's side of the handshake; its packets go plain.
        const Packet client{.v6 = v6, .destination_port = PORT, .seq = CLIENT_ISN, .ack = 0, .window = 65535};
        Packet syn = client;
        syn.flags = SYN;
        syn.options = {2, 4, 0x05, 0xb4};  // MSS 1460
        // Sent again each second, as TCP does: a new namespace's device may
        // not take the first (IPv6 seen so under load).
        std::optional<Bytes> synack;
        while (!synack && Clock::now() < end) {
            if (!send(syn.build())) return fail("writing the SYN");
            // Waits a second at most, or less near the deadline, before the loop sends the SYN
            // again.
            synack = read_tcp(dev, std::min(end, Clock::now() + std::chrono::seconds(1)));
        }
        if (!synack) return fail("no SYN-ACK");
        const std::size_t at = v6 ? 40 : 20;
        // A checksum the kernel left to finish was finished on the way out.
        if (!transport_checksum_ok(*synack, at, 6)) return fail("SYN-ACK with a bad checksum");
        // Byte 13 of the TCP header holds the flags. The acknowledged number must be 1001, one
        // past the SYN.
        if ((*synack)[at + 13] != (SYN | ACK) || be32(*synack, at + 8) != CLIENT_ISN + 1)
            return fail("not a SYN-ACK to the SYN");
        const std::uint32_t server_isn = be32(*synack, at + 4);
        Packet established = client;
        // Every later packet is a copy of this one. The server's SYN took one number too, so its
        // first data byte is server_isn + 1.
        established.seq = CLIENT_ISN + 1;
        established.ack = server_isn + 1;
        if (!send(established.build())) return fail("writing the ACK");

        // Twenty segments joined by the coalescer into one write, the last short with PSH.
        constexpr std::size_t SEGMENT = 1000;
        // Builds the next segment and adds its payload to sent, whose size gives the sequence
        // number. So the calls must come in order and once per segment: number 0 starts at 1001,
        // number 1 at 2001 and number 19 at 20001. That one carries 333 bytes, so number 20 starts
        // at 20334.
        auto segment = [&](std::size_t k, std::size_t size, bool push) {
            Packet p = established;
            p.seq = static_cast<std::uint32_t>(CLIENT_ISN + 1 + sent.size());
            p.id = static_cast<std::uint16_t>(0x100 + k);
            p.payload = pattern(size, unsigned(k));
            if (push) p.flags = ACK | PSH;
            append(sent, p.payload);
            return p.build();
        };
        Coalescer coalescer(1 << 20);
        for (std::size_t k = 0; k < 20; ++k)
            if (!coalescer.add(segment(k, k == 19 ? 333 : SEGMENT, k == 19))) return fail("coalescer full");
        std::size_t writes = 0;
        std::string write_problem;
        // The first part of a write is the header that tells the kernel how to cut the packet; its
        // type shows whether the segments were joined. Problems are kept in a string, because a
        // return in here would not end the test.
        coalescer.drain([&](const Coalescer::Write& w) {
            ++writes;
            std::array<std::uint8_t, VNET_HEADER_SIZE> raw{};
            std::copy(w.parts[0].begin(), w.parts[0].end(), raw.begin());
            if (read_vnet_header(raw).gso_type != (v6 ? VNET_GSO_TCPV6 : VNET_GSO_TCPV4))
                write_problem = "the segments were not joined";
            std::vector<iovec> iov;
            std::size_t total = 0;
            for (auto part : w.parts) {
                iov.push_back({const_cast<std::uint8_t*>(part.data()), part.size()});
                total += part.size();
            }
            // The parts must go in one call, since a TUN device takes each write as one whole
            // packet.
            const ssize_t n = ::writev(dev.poll_descriptor(), iov.data(), static_cast<int>(iov.size()));
            if (n != static_cast<ssize_t>(total)) write_problem = failed("the kernel refused the joined write");
        });
        if (writes != 1) return fail("the coalescer made " + std::to_string(writes) + " writes, not one");
        if (!write_problem.empty()) return fail(write_problem);

        // Then more through the device's own write and flush.
        for (std::size_t k = 20; k < 40; ++k) {
            // Goes on in the same stream, so these bytes are accepted in order only if the joined
            // write before them arrived whole.
            auto w = dev.write(segment(k, SEGMENT, k == 39));
            if (!w) return fail("device write: " + w.error().message);
        }
        if (auto f = dev.flush(); !f) return fail("device flush: " + f.error().message);

        // A listening socket becomes readable once a connection is ready to be accepted.
        if (!wait_for(listener, POLLIN, end)) return fail("no connection accepted");
        const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (conn < 0) return fail(failed("accept"));
        Bytes buf(65536);
        // Ends early on an error, a close or the deadline; the sizes compared after the thread
        // then show what is missing.
        while (received.size() < sent.size() && wait_for(conn, POLLIN, end)) {
            const ssize_t n = ::recv(conn, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            received.insert(received.end(), buf.begin(), buf.begin() + n);
        }

        // The other way: the kernel hands over its sends as super-packets,
        // which the splitter cuts into segments with checksums that verify.
        const Bytes reply = pattern(50000, 77);
        // Runs on its own thread because send may block until the ACKs from the loop below make
        // room. The socket is switched back to blocking for this, so a full buffer does not end
        // the sending.
        std::thread sender([&] {
            ::fcntl(conn, F_SETFL, ::fcntl(conn, F_GETFL) & ~O_NONBLOCK);
            std::size_t done = 0;
            while (done < reply.size()) {
                const ssize_t n = ::send(conn, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
                if (n <= 0) break;
                done += std::size_t(n);
            }
        });
        // Read directly and not through the device's own read, so that the header of each packet
        // can be seen here.
        const int fd = dev.poll_descriptor();
        std::array<std::uint8_t, VNET_HEADER_SIZE> header{};
        Bytes read_buf(65536), out(65536);
        Splitter splitter;
        std::size_t super_packets = 0;
        std::string read_problem;
        while (replied.size() < reply.size() && read_problem.empty()) {
            // One read fills two buffers: the header lands in the first and the packet in the
            // second, ready for the splitter.
            std::array<iovec, 2> iov = {{{header.data(), header.size()}, {read_buf.data(), read_buf.size()}}};
            const ssize_t n = ::readv(fd, iov.data(), 2);
            if (n < 0 && errno == EAGAIN) {
                if (!wait_for(fd, POLLIN, end)) read_problem = "the reply stopped at " + std::to_string(replied.size());
                continue;
            }
            if (n < static_cast<ssize_t>(header.size())) {
                read_problem = failed("read");
                break;
            }
            const auto h = read_vnet_header(header);
            // The ECN bit can be set beside the type, so it is masked out before asking whether
            // the packet is a joined one.
            if ((h.gso_type & ~VNET_GSO_ECN) != VNET_GSO_NONE) ++super_packets;
            if (!splitter.start(h, {read_buf.data(), std::size_t(n) - header.size()})) {
                read_problem = "a read the splitter refused";
                break;
            }
            // TCP would mend segments numbered wrong by sending again: the
            // segments of one read must follow each other.
            std::optional<std::uint32_t> follows;
            while (!splitter.empty()) {
                const Bytes p = slice(out, 0, splitter.next(out));
                if (p.size() < 40 || (v6 ? p[6] : p[9]) != 6 || be16(p, at) != PORT) continue;
                // The upper half of byte 12 is the TCP header length in words of four bytes; a
                // value of 5 puts the data 20 bytes after the header's start.
                const std::size_t data = at + std::size_t(p[at + 12] >> 4) * 4;
                if ((!v6 && !ipv4_header_checksum_ok(p)) || !transport_checksum_ok(p, at, 6))
                    read_problem = "a segment whose checksum does not verify";
                if (follows && be32(p, at + 4) != *follows) read_problem = "segments of one read out of sequence";
                // The number the next segment of this read must carry: one with 1000 data bytes at
                // number 5001 has to be followed by 6001.
                follows = static_cast<std::uint32_t>(be32(p, at + 4) + (p.size() - data));
                // Takes data only where it continues what is already there. Bytes sent again or
                // ahead of a gap are left out, and the ACK then repeats the old position, so the
                // kernel sends the missing part again.
                if (p.size() > data && be32(p, at + 4) == server_isn + 1 + replied.size())
                    append(replied, slice(p, data, p.size() - data));
            }
            Packet ack = established;
            // Acknowledges once per read. With 3000 reply bytes taken, the number is server_isn +
            // 3001, the next byte wanted.
            ack.seq = static_cast<std::uint32_t>(CLIENT_ISN + 1 + sent.size());
            ack.ack = static_cast<std::uint32_t>(server_isn + 1 + replied.size());
            if (!send(ack.build())) read_problem = "writing an ACK";
        }
        ::shutdown(conn, SHUT_RDWR);
        // The shutdown just before ends a send that is still blocked, so the join returns even if
        // the loop stopped early. The socket is closed after the join because the sender uses it
        // until then.
        sender.join();
        ::close(conn);
        if (!read_problem.empty()) return fail(read_problem);
        if (replied != reply) return fail("the reply came out changed");
        // Without this check a reply in ordinary packets would pass as well, and the cutting would
        // not have been tried.
        if (super_packets == 0) return fail("the kernel sent no super-packet");
        ::close(listener);
    }).join();

    // The thread has been joined, so its strings and buffers can be read here without a lock.
    ASSERT_EQ(problem, "");
    ASSERT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent) << "the bytes came out of order or changed";
}

// Runs the test for the four pairs of address family and writer; the names come out as IPv4,
// IPv4OwnWriter, IPv6 and IPv6OwnWriter.
INSTANTIATE_TEST_SUITE_P(Families, TunOffloadNetns, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "IPv6" : "IPv4") +
                                    (std::get<1>(info.param) ? "OwnWriter" : "");
                         });

}  // namespace
}  // namespace qirv::platform::tun_offload
