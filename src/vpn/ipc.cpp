/*
 * Turns requests and responses into compact JSON and back, and moves them over a byte stream as
 * frames of a four-byte big-endian length and a body. Sending encodes a message and hands the text
 * to write_frame_body. Receiving reads the length, then the body, parses it into a value tree,
 * lets read_envelope find the kind and the field, and builds the variant from them. The kind
 * lists, the shape tables, the variants' alternatives and the decoders' case numbers share one
 * index, so they must change together.
 */
#include "vpn/ipc.h"

#include "json/describe.h"
#include "json/read.h"
#include "json/value.h"
#include "json/writer.h"
#include "vpn/debug_text.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace qirv::vpn {
namespace {

using Kind = json::Value::Kind;
using json::Position;
using json::Value;

// The order is that of Request's alternatives: kind_text looks a name up by index(), and
// decode_request switches on the position found here. "status" is at 2 in the list, the variant
// and the switch.
const std::vector<std::string_view> kRequestKinds{"connect",         "disconnect",       "status",
                                                  "ping",            "set_kill_switch",  "set_split_policy",
                                                  "get_split_policy", "set_connect_timeout"};
const std::vector<std::string_view> kResponseKinds{"ok", "err", "status", "pong", "split_policy"};

// Per kind: the field's name and the variant's name for the positional form,
// or no field.
struct KindShape {
    std::string_view field;    // empty: the kind has no field
    std::string_view variant;  // "SetKillSwitch"
};

// Entry k belongs to kRequestKinds[k]. read_envelope indexes this table with a position found in
// that list, so it must not be the shorter of the two.
constexpr std::array<KindShape, 8> kRequestShapes{{{"config", "Connect"},
                                                   {"", "Disconnect"},
                                                   {"", "Status"},
                                                   {"", "Ping"},
                                                   {"enabled", "SetKillSwitch"},
                                                   {"policy", "SetSplitPolicy"},
                                                   {"", "GetSplitPolicy"},
                                                   {"secs", "SetConnectTimeout"}}};
constexpr std::array<KindShape, 5> kResponseShapes{
    {{"", "Ok"}, {"message", "Err"}, {"status", "Status"}, {"", "Pong"}, {"policy", "SplitPolicy"}}};

// Where the reader stood when it found the end of an object or array: on its
// closing bracket, not yet past it.
Position at_close(const Value& v) {
    // The end lies just past the bracket, so one column back is the bracket itself; a column of 0
    // stays 0.
    Position p = v.end;
    if (p.column > 0) --p.column;
    return p;
}

Error at(std::string description, Position p) { return json::Failure{std::move(description), p}.to_error(); }

// The kind's tag and the field's value as found in the object or array.
struct Envelope {
    std::size_t kind = 0;
    // Points into the tree given to read_envelope, so that tree must outlive the envelope.
    const Value* field = nullptr;  // null when absent
    bool positional = false;
};

// Steps 1 to 3 of reading (value, tag, kind) and the lookup of the field.
template <std::size_t N>
Result<Envelope> read_envelope(const Value& v, std::string_view body, std::string_view type_name,
                               const std::vector<std::string_view>& kinds, const std::array<KindShape, N>& shapes) {
    // The tag's position in the kind list. A tag that is not a string and a string that names no
    // kind fail with different texts and places.
    auto kind_of = [&](const Value& tag) -> Result<std::size_t> {
        if (tag.kind != Kind::string)
            return at(json::invalid_type(tag, "variant identifier"), json::type_failure_position(tag));
        for (std::size_t k = 0; k < kinds.size(); ++k)
            if (kinds[k] == tag.string) return k;
        return at(json::unknown_variant(tag.string, kinds), tag.end);
    };

    Envelope env;
    // Two passes, because the tag may follow the field: in
    // {"enabled":true,"kind":"set_kill_switch"} the first pass finds kind 4, and only then is
    // "enabled" known to be the name to look for.
    if (v.kind == Kind::object) {
        const Value* tag = nullptr;
        for (const json::Member& m : v.members) {
            if (m.key != "kind") continue;
            // Tested before the second tag is read, so a repeated "kind" is reported as a
            // duplicate even when its value names no kind.
            if (tag) return at(json::duplicate_field("kind"), json::skip_white_space(body, m.key_end));
            tag = &m.value;
            // The tag is read as soon as it is met.
            QIRV_TRY_VOID(kind_of(*tag));
        }
        if (!tag) return at(json::missing_field("kind"), at_close(v));
        // Cannot fail, since the loop has already read this tag; it only keeps the index.
        QIRV_TRY(env.kind, kind_of(*tag));
        const std::string_view field = shapes[env.kind].field;
        // Other members are passed over, here and in the loop below: {"kind":"ping","x":1} is a
        // ping.
        if (field.empty()) return env;
        for (const json::Member& m : v.members) {
            if (m.key != field) continue;
            // The loop runs on after a match so that a second one is an error and not silently
            // dropped.
            if (env.field) return Error{json::duplicate_field(field)};
            env.field = &m.value;
        }
        // Together with the count check of the positional form, this lets the decoders dereference
        // the field of a kind that has one.
        if (!env.field) return Error{json::missing_field(field)};
        return env;
    }
    // The positional form: the tag, then the field's value without its name, as in
    // ["set_kill_switch",true].
    if (v.kind == Kind::array) {
        env.positional = true;
        if (v.items.empty()) return at(json::missing_field("kind"), at_close(v));
        QIRV_TRY(env.kind, kind_of(v.items[0]));
        const KindShape& shape = shapes[env.kind];
        const std::size_t fields = shape.field.empty() ? 0 : 1;
        const std::string expected = "struct variant " + std::string(type_name) + "::" + std::string(shape.variant) +
                                     " with " + std::to_string(fields) + (fields == 1 ? " element" : " elements");
        // The array is not empty here, so the subtraction cannot wrap. Unlike the object form,
        // this one refuses extras: ["ping",1] has 1 item after the tag where "struct variant
        // Request::Ping with 0 elements" is expected.
        if (v.items.size() - 1 < fields) return Error{json::invalid_length(v.items.size() - 1, expected)};
        if (v.items.size() - 1 > fields) return Error{json::invalid_length(v.items.size() - 1, expected)};
        if (fields) env.field = &v.items[1];
        return env;
    }
    return at(json::invalid_type(v, "internally tagged enum " + std::string(type_name)),
              json::type_failure_position(v));
}

Result<Value> parse_body(std::string_view body) {
    // 127 nested levels at most, the message's own object counted.
    json::ParseOptions options;
    options.max_depth = 128;
    options.max_values = MAX_FRAME_VALUES;
    auto parsed = json::parse(body, options);
    if (!parsed) return parsed.failure.to_error();
    return std::move(*parsed.value);
}

}  // namespace

std::string_view kind_text(const Request& r) { return kRequestKinds[r.index()]; }
std::string_view kind_text(const Response& r) { return kResponseKinds[r.index()]; }

std::string encode(const Request& r) {
    std::string out;
    out.reserve(128);
    json::Writer w(out);
    w.begin_object().member("kind", kind_text(r));
    // The field names must match kRequestShapes, or decode_request misses the field. A kind
    // without a branch is sent as its tag alone, so a new alternative with a field compiles
    // without one but loses its value.
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, request::Connect>) {
                w.key("config");
                write_json(w, m.config);
            } else if constexpr (std::is_same_v<M, request::SetKillSwitch>) {
                w.member("enabled", m.enabled);
            } else if constexpr (std::is_same_v<M, request::SetSplitPolicy>) {
                w.key("policy");
                write_json(w, m.policy);
            } else if constexpr (std::is_same_v<M, request::SetConnectTimeout>) {
                w.member("secs", m.secs);
            }
        },
        r);
    w.end_object();
    return out;
}

std::string encode(const Response& r) {
    std::string out;
    out.reserve(128);
    json::Writer w(out);
    w.begin_object().member("kind", kind_text(r));
    // Ok and Pong have no branch because they carry nothing: the message is just {"kind":"ok"} or
    // {"kind":"pong"}.
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, response::Err>) {
                w.member("message", m.message);
            } else if constexpr (std::is_same_v<M, response::Status>) {
                w.key("status");
                write_json(w, m.status);
            } else if constexpr (std::is_same_v<M, response::SplitPolicy>) {
                w.key("policy");
                write_json(w, m.policy);
            }
        },
        r);
    w.end_object();
    return out;
}

Result<Request> decode_request(std::string_view body) {
    QIRV_TRY(Value v, parse_body(body));
    QIRV_TRY(Envelope env, read_envelope(v, body, "Request", kRequestKinds, kRequestShapes));
    // Null for the kinds without a field; only the cases whose shape names a field may dereference
    // it. It points into v, which lives until the return.
    const Value* f = env.field;
    switch (env.kind) {
    case 0: {
        QIRV_TRY(auto config, read_vpn_config(*f));
        return Request{request::Connect{std::move(config)}};
    }
    case 1: return Request{request::Disconnect{}};
    case 2: return Request{request::Status{}};
    case 3: return Request{request::Ping{}};
    case 4: {
        QIRV_TRY(bool enabled, json::read_bool(*f));
        return Request{request::SetKillSwitch{enabled}};
    }
    case 5: {
        QIRV_TRY(auto policy, read_split_policy(*f, json::Source::text));
        return Request{request::SetSplitPolicy{std::move(policy)}};
    }
    case 6: return Request{request::GetSplitPolicy{}};
    // Stands for 7, the last position read_envelope can give. A kind added after it needs its own
    // case, or it would be read as a timeout.
    default: {
        QIRV_TRY(std::uint64_t secs, json::read_u64(*f));
        return Request{request::SetConnectTimeout{secs}};
    }
    }
}

Result<Response> decode_response(std::string_view body) {
    QIRV_TRY(Value v, parse_body(body));
    QIRV_TRY(Envelope env, read_envelope(v, body, "Response", kResponseKinds, kResponseShapes));
    const Value* f = env.field;
    switch (env.kind) {
    case 0: return Response{response::Ok{}};
    case 1: {
        QIRV_TRY(std::string message, json::read_string(*f));
        return Response{response::Err{std::move(message)}};
    }
    case 2: {
        QIRV_TRY(auto status, read_vpn_status(*f, json::Source::text));
        return Response{response::Status{std::move(status)}};
    }
    case 3: return Response{response::Pong{}};
    // Stands for 4, the last response kind.
    default: {
        QIRV_TRY(auto policy, read_split_policy(*f, json::Source::text));
        return Response{response::SplitPolicy{std::move(policy)}};
    }
    }
}

std::string debug_text(const Response& r) {
    return std::visit(
        [](const auto& m) -> std::string {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, response::Ok>) {
                return "Ok";
            } else if constexpr (std::is_same_v<M, response::Err>) {
                return "Err { message: " + json::debug_quoted(m.message) + " }";
            } else if constexpr (std::is_same_v<M, response::Status>) {
                return "Status { status: " + vpn::debug_text(m.status) + " }";
            } else if constexpr (std::is_same_v<M, response::Pong>) {
                return "Pong";
            } else {
                // Takes whatever alternative is left, so a new one needs its own branch above.
                return "SplitPolicy { policy: " + vpn::debug_text(m.policy) + " }";
            }
        },
        r);
}

std::string escape_for_log(std::string_view text) {
    std::string q = json::debug_quoted(text);
    // Drops the quote at each end: abc is quoted to 5 characters, of which the 3 from index 1 are
    // kept. Empty text gives two quotes and so an empty result.
    return q.substr(1, q.size() - 2);
}

// ---- frames

namespace {

// All of `part` read or written, however many partial steps it takes; a step
// that moves nothing fails with `on_zero`.
template <class Span>
asio::awaitable<IoResult<Unit>> transfer_all(ByteStream& stream, Span part,
                                             asio::awaitable<IoResult<std::size_t>> (ByteStream::*step)(Span),
                                             IoError on_zero) {
    // An empty part succeeds without touching the stream.
    while (!part.empty()) {
        auto r = co_await (stream.*step)(part);
        if (!r) co_return r.error();
        // Without this the loop would repeat the same step for as long as nothing moved.
        if (r.value() == 0) co_return on_zero;
        // The bound keeps subspan within the part should a step report more than it was given.
        // With 10 bytes left, a step of 4 leaves 6.
        part = part.subspan(std::min(r.value(), part.size()));
    }
    co_return Unit{};
}

// The bytes are not copied: they must stay alive until the awaitable has finished, as the header
// and body in write_frame_body do.
asio::awaitable<IoResult<Unit>> write_all(ByteStream& stream, std::span<const char> part) {
    IoError zero{IoErrorKind::Other, "write zero"};
    return transfer_all(stream, part, &ByteStream::write_some, std::move(zero));
}

asio::awaitable<IoResult<Unit>> read_exact(ByteStream& stream, std::span<char> buffer) {
    // Also the result when the stream ends before a frame's first byte, so a close between frames
    // looks the same as one inside a frame.
    IoError eof{IoErrorKind::UnexpectedEof, "early eof"};
    return transfer_all(stream, buffer, &ByteStream::read_some, std::move(eof));
}

}  // namespace

asio::awaitable<IoResult<Unit>> write_frame_body(ByteStream& stream, std::string body) {
    // Checked before the cast, which therefore loses nothing.
    if (body.size() > MAX_FRAME_LEN) co_return IoError{IoErrorKind::Other, "frame too large"};
    const auto n = static_cast<std::uint32_t>(body.size());
    // Highest byte first: a body of 300 bytes is announced as 0, 0, 1, 44.
    const std::array<char, 4> header{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                     static_cast<char>(n >> 8), static_cast<char>(n)};
    auto h = co_await write_all(stream, header);
    if (!h) co_return h.error();
    // Header and body go out in separate writes, so frames on one stream must be written one after
    // another. A failure here leaves a frame cut short on the stream.
    co_return co_await write_all(stream, body);
}

asio::awaitable<IoResult<std::uint32_t>> read_frame_length(ByteStream& stream) {
    std::array<char, 4> header{};
    auto h = co_await read_exact(stream, header);
    if (!h) co_return h.error();
    // Each byte goes through uint8_t because char may be signed: a byte of 200 would otherwise
    // widen to a negative number and set all the higher bits.
    const std::uint32_t n = (std::uint32_t(std::uint8_t(header[0])) << 24) |
                            (std::uint32_t(std::uint8_t(header[1])) << 16) |
                            (std::uint32_t(std::uint8_t(header[2])) << 8) | std::uint32_t(std::uint8_t(header[3]));
    // The announced body stays unread, so the stream no longer stands at the start of a frame.
    if (n > MAX_FRAME_LEN) co_return IoError{IoErrorKind::Other, "frame too large"};
    co_return n;
}

asio::awaitable<IoResult<std::string>> read_frame_rest(ByteStream& stream, std::uint32_t length) {
    // The buffer grows with what arrives, never with what the length only
    // announces: a peer that sends headers alone must not cost their sum.
    // Steps start small and double with what has come.
    std::string body;
    while (body.size() < length) {
        const std::size_t have = body.size();
        // With full reads, a length of 200000 takes steps of 4096, 4096, 8192, 16384, 32768,
        // 65536, 65536 and 3392. The bound by what is left keeps the read out of the next frame.
        const std::size_t step =
            std::min<std::size_t>(length - have, std::clamp<std::size_t>(have, FRAME_FIRST_READ, FRAME_READ_CHUNK));
        body.resize(have + step);
        // The span is taken after the resize, which may move the buffer.
        auto r = co_await stream.read_some(std::span<char>(body.data() + have, step));
        if (!r) co_return r.error();
        if (r.value() == 0) co_return IoError{IoErrorKind::UnexpectedEof, "early eof"};
        // Cuts off the part of the step that was not filled; its zero bytes would otherwise count
        // as body.
        body.resize(have + std::min(r.value(), step));
    }
    co_return body;
}

asio::awaitable<IoResult<std::string>> read_frame_body(ByteStream& stream) {
    auto n = co_await read_frame_length(stream);
    if (!n) co_return n.error();
    co_return co_await read_frame_rest(stream, n.value());
}

namespace {

// The message is taken by value so that the coroutine owns it while it is suspended.
template <class M>
asio::awaitable<IoResult<Unit>> write_message(ByteStream& stream, M message) {
    std::string body = encode(message);
    co_return co_await write_frame_body(stream, std::move(body));
}

// A frame decoded as M; a body that is not an M is invalid data.
template <class M>
asio::awaitable<IoResult<M>> read_message(ByteStream& stream, Result<M> (*decode)(std::string_view)) {
    auto body = co_await read_frame_body(stream);
    if (!body) co_return body.error();
    // The whole frame has been read by now, so after a body that fails to decode the stream stands
    // at the next frame.
    auto r = decode(body.value());
    if (!r) co_return IoError{IoErrorKind::Other, std::move(r).error().message};
    co_return std::move(r).value();
}

}  // namespace

asio::awaitable<IoResult<Unit>> write_request(ByteStream& stream, Request request) {
    return write_message(stream, std::move(request));
}

asio::awaitable<IoResult<Unit>> write_response(ByteStream& stream, Response response) {
    return write_message(stream, std::move(response));
}

// The decoder's result type settles which message is read.
asio::awaitable<IoResult<Response>> read_response(ByteStream& stream) { return read_message(stream, decode_response); }

asio::awaitable<IoResult<Request>> read_request(ByteStream& stream) { return read_message(stream, decode_request); }

}  // namespace qirv::vpn
