#pragma once
// One request to the daemon on a connection of another account, sent as
// that account's own program would send it, and the daemon's answer as
// text. A client that gives up closes its connection without the answer.

#include "as_account.h"
#include "hang_guard.h"
#include "raw_client.h"
#include "vpn/ipc.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

namespace qirv::testing {

// "ok", the error's message, "no answer" when none came within `within`
// (the connection is then closed), or what went wrong on the way.
inline std::string ask_as(unsigned uid, const std::string& socket, const vpn::Request& request,
                          std::chrono::milliseconds within = HANG_GUARD) {
    return as_account(uid, [&]() -> std::string {
        const int fd = raw_connect(socket);
        if (fd < 0) return "no connection";
        timeval limit{static_cast<time_t>(within.count() / 1000), static_cast<suseconds_t>(within.count() % 1000 * 1000)};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const std::string body = vpn::encode(request);
        const auto n = static_cast<std::uint32_t>(body.size());
        const std::string frame = std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                              static_cast<char>(n >> 8), static_cast<char>(n)} + body;
        if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
            ::close(fd);
            return "send failed";
        }
        auto read_all = [fd](std::size_t len) {
            std::string out(len, '\0');
            std::size_t got = 0;
            while (got < len) {
                const ssize_t r = ::recv(fd, out.data() + got, len - got, 0);
                if (r <= 0) return std::string();
                got += static_cast<std::size_t>(r);
            }
            return out;
        };
        const std::string head = read_all(4);
        std::string answer = "no answer";
        if (head.size() == 4) {
            const std::uint32_t len = (std::uint32_t(std::uint8_t(head[0])) << 24) |
                                      (std::uint32_t(std::uint8_t(head[1])) << 16) |
                                      (std::uint32_t(std::uint8_t(head[2])) << 8) | std::uint8_t(head[3]);
            auto decoded = vpn::decode_response(read_all(len));
            if (!decoded)
                answer = "bad answer";
            else if (auto* e = std::get_if<vpn::response::Err>(&*decoded))
                answer = e->message;
            else if (std::holds_alternative<vpn::response::Ok>(*decoded))
                answer = "ok";
            else
                answer = "other answer";
        }
        ::close(fd);
        return answer;
    });
}

}  // namespace qirv::testing
