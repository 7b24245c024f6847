#pragma once
// The stream pieces both systems' children share: an output stream over an
// asio stream, and writing standard input whole before closing it.

#include "platform/child.h"
#include "platform/io_error.h"

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <string>
#include <system_error>
#include <utility>

namespace qirv::platform::detail {

// `IsEnd` tells the end of the stream apart from a failure (Windows reports
// a closed pipe as an error).
template <class Stream, bool (*IsEnd)(const std::error_code&)>
class StreamOutput final : public ChildOutput {
public:
    explicit StreamOutput(Stream s) : s_(std::move(s)) {}
    asio::awaitable<Result<std::size_t>> read_some(std::span<char> buffer) override {
        std::error_code ec;
        std::size_t n = co_await s_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                    asio::redirect_error(asio::use_awaitable, ec));
        if (ec && IsEnd(ec)) co_return std::size_t{0};
        if (ec) co_return err(io_error_text(ec));
        co_return n;
    }

private:
    Stream s_;
};

template <class Stream>
asio::awaitable<Result<void>> write_and_close(Stream& in, std::string bytes) {
    if (!in.is_open()) co_return err("standard input is not a pipe");
    std::error_code ec;
    co_await asio::async_write(in, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    std::error_code ignored;
    in.close(ignored);
    if (ec) co_return err(io_error_text(ec));
    co_return ok();
}

}  // namespace qirv::platform::detail
