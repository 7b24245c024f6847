#pragma once
// The daemon pipe: length-prefixed JSON frames carrying one Request (client to
// daemon) or one Response (daemon to client). Both programs encode and decode
// the messages here; nothing else passes between them.

#include "core/result.h"
#include "vpn/config.h"
#include "vpn/split_policy.h"
#include "vpn/status.h"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace qirv::vpn {

inline constexpr std::string_view DEFAULT_PIPE_NAME = "\\\\.\\pipe\\qirvvpnd";
inline constexpr std::string_view DEFAULT_SOCKET_PATH = "/run/qirvvpnd.sock";
inline constexpr const char* PIPE_NAME_ENV = "QIRVVPN_PIPE_NAME";

// The largest body a frame may carry, in bytes.
inline constexpr std::size_t MAX_FRAME_LEN = 1048576;
// The most JSON values one message may hold. A tree node costs about 150
// bytes, so a body of small values ("[0,0,...]") would cost some 80 times its
// size; this bounds a message's tree to some 10 MB (a split policy of 20,000
// rules still fits).
inline constexpr std::size_t MAX_FRAME_VALUES = 65536;
// A frame's body is read in steps of at least the first, at most the
// second size, growing with what has arrived.
inline constexpr std::size_t FRAME_FIRST_READ = 4096;
inline constexpr std::size_t FRAME_READ_CHUNK = 65536;

// QIRVVPN_PIPE_NAME when it is set and valid Unicode (taken unchanged, an empty
// value included), else the platform's default: the named pipe
// "\\.\pipe\qirvvpnd" on Windows, the socket /run/qirvvpnd.sock on Linux.
std::string daemon_pipe_name();

// ---- messages

namespace request {
struct Connect {
    VpnConfig config;
    friend bool operator==(const Connect&, const Connect&) = default;
};
struct Disconnect {
    friend bool operator==(const Disconnect&, const Disconnect&) = default;
};
struct Status {
    friend bool operator==(const Status&, const Status&) = default;
};
struct Ping {
    friend bool operator==(const Ping&, const Ping&) = default;
};
struct SetKillSwitch {
    bool enabled = false;
    friend bool operator==(const SetKillSwitch&, const SetKillSwitch&) = default;
};
struct SetSplitPolicy {
    SplitPolicy policy;
    friend bool operator==(const SetSplitPolicy&, const SetSplitPolicy&) = default;
};
struct GetSplitPolicy {
    friend bool operator==(const GetSplitPolicy&, const GetSplitPolicy&) = default;
};
struct SetConnectTimeout {
    std::uint64_t secs = 0;  // whole seconds, unclamped
    friend bool operator==(const SetConnectTimeout&, const SetConnectTimeout&) = default;
};
}  // namespace request

// Kinds in wire order: "connect", "disconnect", "status", "ping",
// "set_kill_switch", "set_split_policy", "get_split_policy", "set_connect_timeout".
using Request = std::variant<request::Connect, request::Disconnect, request::Status, request::Ping,
                             request::SetKillSwitch, request::SetSplitPolicy, request::GetSplitPolicy,
                             request::SetConnectTimeout>;

namespace response {
struct Ok {
    friend bool operator==(const Ok&, const Ok&) = default;
};
struct Err {
    std::string message;
    friend bool operator==(const Err&, const Err&) = default;
};
struct Status {
    VpnStatus status;
    friend bool operator==(const Status&, const Status&) = default;
};
struct Pong {
    friend bool operator==(const Pong&, const Pong&) = default;
};
struct SplitPolicy {
    vpn::SplitPolicy policy;
    friend bool operator==(const SplitPolicy&, const SplitPolicy&) = default;
};
}  // namespace response

// Kinds in wire order: "ok", "err", "status", "pong", "split_policy".
using Response = std::variant<response::Ok, response::Err, response::Status, response::Pong, response::SplitPolicy>;

std::string_view kind_text(const Request& r);
std::string_view kind_text(const Response& r);

// Compact JSON: {"kind":..} with the variant's field, if any, second and last.
std::string encode(const Request& r);
std::string encode(const Response& r);

// Reads one message body. The failure text is the reader's description;
// envelope and syntax failures end with " at line L column C".
Result<Request> decode_request(std::string_view body);
Result<Response> decode_response(std::string_view body);

// Text form for logs and errors: "Ok", "Err { message: \"Already connected\" }",
// "Status { status: VpnStatus { .. } }", "Pong", "SplitPolicy { policy: .. }".
std::string debug_text(const Response& r);

// ---- byte streams and frames

// How an I/O step failed: the end of the stream inside a frame (the other end
// left), or anything else.
enum class IoErrorKind { UnexpectedEof, Other };

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::string message;  // "early eof", "frame too large", "write zero", a reader's or the OS's text
};

template <class T>
class [[nodiscard]] IoResult {
public:
    IoResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    IoResult(IoError e) : v_(std::in_place_index<1>, std::move(e)) {}
    explicit operator bool() const { return v_.index() == 0; }
    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const IoError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, IoError> v_;
};

struct Unit {};

// A connected byte stream: one end of a pipe instance or a local socket. Both
// calls may complete partially; read_some yields 0 at the end of the stream.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    virtual asio::awaitable<IoResult<std::size_t>> read_some(std::span<char> buffer) = 0;
    virtual asio::awaitable<IoResult<std::size_t>> write_some(std::span<const char> bytes) = 0;
    // Ends the connection; later calls fail. Safe to call more than once.
    virtual void close() = 0;
};

// Writes the body as one frame, each part completed across partial writes.
// A body longer than MAX_FRAME_LEN is refused ("frame too large") before
// anything is sent.
asio::awaitable<IoResult<Unit>> write_frame_body(ByteStream& stream, std::string body);
// Reads one frame's body: "early eof" when the stream ends inside the frame,
// "frame too large" for a length above MAX_FRAME_LEN (nothing more is read).
// The buffer holds what has arrived, not the announced length.
asio::awaitable<IoResult<std::string>> read_frame_body(ByteStream& stream);
// The two halves of read_frame_body: the length (refused above MAX_FRAME_LEN),
// then that many bytes.
asio::awaitable<IoResult<std::uint32_t>> read_frame_length(ByteStream& stream);
asio::awaitable<IoResult<std::string>> read_frame_rest(ByteStream& stream, std::uint32_t length);

// The client's side of a frame and the daemon's side.
asio::awaitable<IoResult<Unit>> write_request(ByteStream& stream, Request request);
asio::awaitable<IoResult<Response>> read_response(ByteStream& stream);
asio::awaitable<IoResult<Request>> read_request(ByteStream& stream);
asio::awaitable<IoResult<Unit>> write_response(ByteStream& stream, Response response);

// Control characters of text that came from a client, escaped for a log line
// (as the text form of a quoted text, without the quotes).
std::string escape_for_log(std::string_view text);

}  // namespace qirv::vpn
