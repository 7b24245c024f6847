#pragma once
// A name server for the resolver's tests: UDP and TCP on one port of
// 127.0.0.1 (or of the address given, in the network namespace of the
// thread that makes it; any free port, or the one given: 53 for one that
// resolv.conf names), answering A and AAAA queries from a table on a thread
// of its own. A name may be silent (read, never answered), too large for
// UDP (answered truncated there, and over TCP as the rest of its entry
// says), or answered with a server failure or a refusal; other names do not
// exist.

#include "text/ip.h"

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace qirv::testing {

// The answer's code for a name the table fails: none, SERVFAIL, REFUSED.
enum class DnsFailure : char { None = 0, ServerFailure = 2, Refused = 5 };

struct DnsName {
    std::vector<std::string> v4;
    std::vector<std::string> v6;
    bool silent = false;
    bool truncated_over_udp = false;
    DnsFailure failure = DnsFailure::None;
};

using DnsTable = std::map<std::string, DnsName>;

// The question of a query: its name in lower case and its type; none for
// anything but one question.
struct DnsQuestion {
    std::string name;
    unsigned type = 0;
    std::size_t end = 0;  // where the question ends in the message
};

inline bool read_question(std::string_view q, DnsQuestion& out) {
    if (q.size() < 12 || (static_cast<unsigned char>(q[2]) & 0x80) != 0 || q[4] != 0 || q[5] != 1) return false;
    std::size_t at = 12;
    out.name.clear();
    while (at < q.size() && q[at] != 0) {
        const std::size_t label = static_cast<unsigned char>(q[at]);
        if (label > 63 || at + 1 + label >= q.size()) return false;
        if (!out.name.empty()) out.name += '.';
        for (std::size_t i = 0; i < label; ++i)
            out.name += static_cast<char>(std::tolower(static_cast<unsigned char>(q[at + 1 + i])));
        at += 1 + label;
    }
    if (at + 5 > q.size()) return false;
    out.type = (static_cast<unsigned char>(q[at + 1]) << 8) | static_cast<unsigned char>(q[at + 2]);
    out.end = at + 5;
    return true;
}

// A query for `name`, type A, as any resolver sends it.
inline std::string dns_query(const std::string& name) {
    std::string q{'\x51', '\x49', '\x01', '\x00', '\x00', '\x01', '\x00', '\x00', '\x00', '\x00', '\x00', '\x00'};
    std::size_t from = 0;
    while (from <= name.size()) {
        const std::size_t dot = std::min(name.find('.', from), name.size());
        q += static_cast<char>(dot - from);
        q += name.substr(from, dot - from);
        from = dot + 1;
    }
    q += std::string{'\x00', '\x00', '\x01', '\x00', '\x01'};
    return q;
}

// The reply to `query` by `table`; empty when it gets none.
inline std::string dns_reply(std::string_view query, const DnsTable& table, bool over_udp) {
    DnsQuestion q;
    if (!read_question(query, q)) return {};
    const auto it = table.find(q.name);
    if (it != table.end() && it->second.silent) return {};
    std::string r(query.substr(0, q.end));                      // header and question
    r[2] = static_cast<char>(0x84 | (query[2] & 0x01));         // a response, authoritative, recursion as asked
    for (int i = 6; i < 12; ++i) r[i] = 0;
    const bool address_query = q.type == 1 || q.type == 28;
    // Recursion available; no error, truncated, whatever it is over TCP.
    if (over_udp && address_query && it != table.end() && it->second.truncated_over_udp) {
        r[2] = static_cast<char>(r[2] | 0x02);
        r[3] = static_cast<char>(0x80);
        return r;
    }
    // Recursion available; the name exists, does not, or the name's failure.
    const char code = it == table.end() ? 3 : static_cast<char>(it->second.failure);
    r[3] = static_cast<char>(0x80 | code);
    if (code != 0 || !address_query) return r;
    const auto& texts = q.type == 1 ? it->second.v4 : it->second.v6;
    r[7] = static_cast<char>(texts.size());
    for (const auto& text : texts) {
        const auto ip = text::parse_ip(text).value();
        const char rdlength = ip.is_v4() ? 4 : 16;
        const char rr[] = {'\xc0', '\x0c', 0, static_cast<char>(q.type), 0, 1, 0, 0, 0, 60, 0, rdlength};
        r.append(rr, sizeof rr);
        r.append(reinterpret_cast<const char*>(ip.bytes.data()), static_cast<std::size_t>(rdlength));
    }
    return r;
}

class DnsStandIn {
public:
    explicit DnsStandIn(DnsTable table, const std::string& address = "127.0.0.1", std::uint16_t port = 0)
        : table_(std::move(table)), udp_(io_), tcp_(io_) {
        // A free UDP port may be taken for TCP (a connection's own end): then
        // another one, unless the port was given.
        const auto ip = asio::ip::make_address(address);
        for (int tries = 1;; ++tries) {
            udp_ = asio::ip::udp::socket(io_, asio::ip::udp::endpoint(ip, port));
            const asio::ip::tcp::endpoint at(ip, udp_.local_endpoint().port());
            tcp_ = asio::ip::tcp::acceptor(io_);
            tcp_.open(at.protocol());
            tcp_.set_option(asio::socket_base::reuse_address(true));
            std::error_code ec;
            tcp_.bind(at, ec);
            if (!ec) break;
            if (port != 0 || tries == 20) throw std::system_error(ec, "bind");
        }
        tcp_.listen();
        receive();
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~DnsStandIn() {
        io_.stop();
        thread_.join();
    }
    DnsStandIn(const DnsStandIn&) = delete;
    DnsStandIn& operator=(const DnsStandIn&) = delete;

    // Where it answers (127.0.0.1 unless an address was given).
    text::SocketAddress address() const {
        return text::SocketAddress{text::parse_ip(udp_.local_endpoint().address().to_string()).value(),
                                   udp_.local_endpoint().port(), 0};
    }
    // Queries for `name` so far, over UDP and TCP, of any type.
    int queries(const std::string& name) const {
        std::lock_guard lock(mu_);
        const auto it = asked_.find(name);
        return it == asked_.end() ? 0 : it->second;
    }
    int tcp_queries() const {
        std::lock_guard lock(mu_);
        return tcp_asked_;
    }
    // Queries for `name` that came after the first one for `first` (all of
    // them when none came for `first`).
    int queries_after(const std::string& name, const std::string& first) const {
        std::lock_guard lock(mu_);
        auto at = std::find(order_.begin(), order_.end(), first);
        if (at == order_.end()) at = order_.begin();
        return static_cast<int>(std::count(at, order_.end(), name));
    }
    // From now on `name` is answered as `answer` says.
    void set(const std::string& name, DnsName answer) {
        std::lock_guard lock(mu_);
        table_[name] = std::move(answer);
    }
    // Queries for any name so far.
    int all_queries() const {
        std::lock_guard lock(mu_);
        int all = 0;
        for (const auto& [name, count] : asked_) all += count;
        return all;
    }

private:
    std::string answer(std::string_view query, bool over_udp) {
        DnsQuestion q;
        std::lock_guard lock(mu_);
        if (read_question(query, q)) {
            ++asked_[q.name];
            order_.push_back(q.name);
            if (!over_udp) ++tcp_asked_;
        }
        return dns_reply(query, table_, over_udp);
    }

    void receive() {
        udp_.async_receive_from(asio::buffer(datagram_), from_, [this](std::error_code ec, std::size_t n) {
            if (ec) return;
            auto reply = std::make_shared<std::string>(answer(std::string_view(datagram_.data(), n), true));
            if (!reply->empty()) udp_.async_send_to(asio::buffer(*reply), from_, [reply](std::error_code, std::size_t) {});
            receive();
        });
    }

    void accept() {
        tcp_.async_accept([this](std::error_code ec, asio::ip::tcp::socket s) {
            if (ec) return;
            serve(std::make_shared<asio::ip::tcp::socket>(std::move(s)));
            accept();
        });
    }

    // One length-prefixed query after another on a connection.
    void serve(std::shared_ptr<asio::ip::tcp::socket> s) {
        auto length = std::make_shared<std::array<unsigned char, 2>>();
        asio::async_read(*s, asio::buffer(*length), [this, s, length](std::error_code ec, std::size_t) {
            if (ec) return;
            auto query = std::make_shared<std::string>(((*length)[0] << 8) | (*length)[1], '\0');
            asio::async_read(*s, asio::buffer(*query), [this, s, query](std::error_code ec, std::size_t) {
                if (ec) return;
                const std::string reply = answer(*query, false);
                if (reply.empty()) return;
                auto framed = std::make_shared<std::string>();
                framed->push_back(static_cast<char>(reply.size() >> 8));
                framed->push_back(static_cast<char>(reply.size() & 0xff));
                *framed += reply;
                asio::async_write(*s, asio::buffer(*framed), [this, s, framed](std::error_code ec, std::size_t) {
                    if (!ec) serve(s);
                });
            });
        });
    }

    DnsTable table_;
    asio::io_context io_;
    asio::ip::udp::socket udp_;
    asio::ip::tcp::acceptor tcp_;
    std::array<char, 1500> datagram_{};
    asio::ip::udp::endpoint from_;
    mutable std::mutex mu_;
    std::map<std::string, int> asked_;
    std::vector<std::string> order_;  // every query's name, in the order they came
    int tcp_asked_ = 0;
    std::thread thread_;
};

}  // namespace qirv::testing
