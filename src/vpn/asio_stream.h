#pragma once
// A ByteStream over an asio stream: a local socket on Linux, an overlapped
// pipe handle on Windows.

#include "platform/io_error.h"
#include "vpn/ipc.h"

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <system_error>
#include <utility>

namespace qirv::vpn::detail {

using platform::io_error_text;

// The platform's way of saying that the other end has closed, beside eof
// (Windows: a broken pipe). Defined per platform.
bool is_peer_gone(const std::error_code& ec);

inline bool is_end_of_stream(const std::error_code& ec) { return ec == asio::error::eof || is_peer_gone(ec); }

template <class S>
class AsioByteStream final : public ByteStream {
public:
    explicit AsioByteStream(S stream) : s_(std::move(stream)) {}

    asio::awaitable<IoResult<std::size_t>> read_some(std::span<char> buffer) override {
        std::error_code ec;
        std::size_t n = co_await s_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                    asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (is_end_of_stream(ec)) co_return std::size_t{0};
            co_return IoError{IoErrorKind::Other, io_error_text(ec)};
        }
        co_return n;
    }

    asio::awaitable<IoResult<std::size_t>> write_some(std::span<const char> bytes) override {
        std::error_code ec;
        std::size_t n = co_await s_.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                     asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return IoError{IoErrorKind::Other, io_error_text(ec)};
        co_return n;
    }

    void close() override {
        std::error_code ignored;
        s_.close(ignored);
    }

    S& stream() { return s_; }

private:
    S s_;
};

}  // namespace qirv::vpn::detail
