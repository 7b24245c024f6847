#pragma once
// Reads a child's output stream to its end, for the child tests of both systems.

#include "platform/child.h"

#include <asio/awaitable.hpp>

#include <memory>
#include <span>
#include <string>

namespace qirv::platform::testing {

inline asio::awaitable<std::string> read_all(std::unique_ptr<ChildOutput> out) {
    std::string all;
    char buf[64];
    for (;;) {
        auto n = co_await out->read_some(std::span<char>(buf));
        if (!n || *n == 0) co_return all;
        all.append(buf, *n);
    }
}

}  // namespace qirv::platform::testing
