#pragma once
// A byte stream whose reads come from a script of chunks and whose writes are
// recorded, accepting at most `write_chunk` bytes per call.

#include "runtime/runtime.h"
#include "vpn/ipc.h"

#include <algorithm>
#include <deque>
#include <string>
#include <utility>

namespace qirv::vpn::testing {

class ScriptedStream final : public ByteStream {
public:
    // Each read returns at most one chunk (or its rest); after the last chunk
    // the stream ends, or fails with `read_error` when one is set.
    explicit ScriptedStream(std::deque<std::string> chunks = {}) : chunks_(std::move(chunks)) {}

    std::size_t write_chunk = SIZE_MAX;
    std::optional<IoError> read_error;
    std::optional<IoError> write_error;
    bool zero_writes = false;
    std::string written;
    std::size_t reads = 0;
    std::size_t largest_read = 0;  // the largest buffer a read was given
    bool closed = false;

    asio::awaitable<IoResult<std::size_t>> read_some(std::span<char> buffer) override {
        ++reads;
        largest_read = std::max(largest_read, buffer.size());
        if (chunks_.empty()) {
            if (read_error) co_return *read_error;
            co_return std::size_t{0};
        }
        std::string& c = chunks_.front();
        std::size_t n = std::min(c.size(), buffer.size());
        std::copy_n(c.data(), n, buffer.data());
        c.erase(0, n);
        if (c.empty()) chunks_.pop_front();
        co_return n;
    }
    asio::awaitable<IoResult<std::size_t>> write_some(std::span<const char> bytes) override {
        if (write_error) co_return *write_error;
        if (zero_writes) co_return std::size_t{0};
        std::size_t n = std::min(bytes.size(), write_chunk);
        written.append(bytes.data(), n);
        co_return n;
    }
    void close() override { closed = true; }

    std::size_t unread() const {
        std::size_t n = 0;
        for (auto& c : chunks_) n += c.size();
        return n;
    }

private:
    std::deque<std::string> chunks_;
};

inline std::string frame(std::string_view body) {
    auto n = static_cast<std::uint32_t>(body.size());
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
    out.append(body);
    return out;
}

inline std::string header(std::uint32_t n) {
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
}

}  // namespace qirv::vpn::testing
