/*
 * Pins down the pipe protocol at two levels. The message cases turn requests and responses into
 * JSON text and back through plain string functions, comparing exact output and error wording,
 * columns included. The frame cases run the reading and writing coroutines over a ScriptedStream,
 * which supplies prepared chunks and collects what is written; there a body travels behind a
 * four-byte length. Every case builds its own streams and runtimes, so none depends on the order
 * of the tests.
 */
#include "vpn/ipc.h"

#include "scripted_stream.h"

#include <gtest/gtest.h>

namespace qirv::vpn {
namespace {

using testing::frame;
using testing::header;
using testing::ScriptedStream;

// Blocks until the coroutine is done, on a runtime made for this one call. Streams and temporary
// strings in the caller's expression therefore outlive the coroutine that refers to them.
template <class T>
T run(asio::awaitable<T> a) {
    rt::Runtime rt(1);
    return rt.block_on(std::move(a));
}

// Folds success and failure into one string so that a table row can state either. Encoding the
// decoded request again shows what was really kept: ignored fields vanish and `kind` moves to the
// front.
std::string request_outcome(std::string_view body) {
    auto r = decode_request(body);
    return r ? "ok " + encode(*r) : r.error().message;
}

// Uses the debug text instead of the JSON, so the rows show the value each field ended up with,
// such as None for an absent one.
std::string response_outcome(std::string_view body) {
    auto r = decode_response(body);
    return r ? "ok " + debug_text(*r) : r.error().message;
}

TEST(PipeMessages, EncodesCompactBodiesKindFirst) {
    EXPECT_EQ(encode(Request{request::Disconnect{}}), R"({"kind":"disconnect"})");
    // The 21 bytes are two braces, six for the quoted key, one colon and twelve for the quoted
    // value: no space anywhere.
    EXPECT_EQ(encode(Request{request::Disconnect{}}).size(), 21u);
    EXPECT_EQ(encode(Request{request::SetKillSwitch{true}}), R"({"kind":"set_kill_switch","enabled":true})");
    EXPECT_EQ(encode(Request{request::SetConnectTimeout{60}}), R"({"kind":"set_connect_timeout","secs":60})");
    EXPECT_EQ(encode(Request{request::SetSplitPolicy{}}),
              R"({"kind":"set_split_policy","policy":{"defaultAction":"tunnel","nets":[],"apps":[]}})");
    EXPECT_EQ(encode(Response{response::Err{"Already connected"}}), R"({"kind":"err","message":"Already connected"})");
    EXPECT_EQ(encode(Response{response::Pong{}}), R"({"kind":"pong"})");
    // A default status still writes every field, with null for the absent optional ones.
    EXPECT_EQ(encode(Response{response::Status{}}),
              R"({"kind":"status","status":{"state":"disconnected","bytesRx":0,"bytesTx":0,)"
              R"("connectedSinceMs":null,"error":null,"killSwitch":false}})");
}

TEST(PipeMessages, EveryKindRoundTrips) {
    // The quote, the backslash and the newline each need escaping in JSON, so a slip in either
    // direction breaks the comparison.
    OpenConnectConfig occ{"vpn.example", "443", "u\"ser", "p\\w\n"};
    SplitPolicy policy{SplitAction::Bypass, {{"10.0.0.0/8", SplitAction::Tunnel}}, {{"C:\\a.exe", SplitAction::Bypass}}};
    // The last timeout is the largest 64-bit value; passing it through a double on the way would
    // change it.
    const Request requests[] = {request::Connect{occ},          request::Disconnect{},    request::Status{},
                                request::Ping{},                request::SetKillSwitch{false},
                                request::SetSplitPolicy{policy}, request::GetSplitPolicy{},
                                request::SetConnectTimeout{18446744073709551615ull}};
    for (const Request& r : requests) {
        auto back = decode_request(encode(r));
        ASSERT_TRUE(back) << encode(r) << ": " << back.error().message;
        EXPECT_EQ(*back, r) << encode(r);
    }
    // The numbers differ from one another so that two swapped fields cannot compare equal, and the
    // error text carries a control character.
    VpnStatus st{ConnectionState::Connected, 1, 2, 3, std::string("e\x01"), true};
    const Response responses[] = {response::Ok{}, response::Err{""}, response::Status{st}, response::Pong{},
                                  response::SplitPolicy{policy}};
    for (const Response& r : responses) {
        auto back = decode_response(encode(r));
        ASSERT_TRUE(back) << encode(r) << ": " << back.error().message;
        EXPECT_EQ(*back, r) << encode(r);
    }
}

// Failures met while reading the JSON or finding the kind name a position; those in the fields of
// a known kind do not. In {"kind":"Status"} the closing quote of the value is character 16, hence
// column 16.
TEST(PipeMessages, RequestReadingRules) {
    struct Row {
        std::string body;
        std::string outcome;
    };
    const std::string kinds =
        "expected one of `connect`, `disconnect`, `status`, `ping`, `set_kill_switch`, `set_split_policy`, "
        "`get_split_policy`, `set_connect_timeout`";
    // Fields the chosen kind does not know are skipped, even when repeated, but a repeated known
    // field or `kind` is an error. The timeout has no range check here: 0 and 5000 both decode. In
    // the positional form the first element is the kind and the reported length leaves it out, so
    // ["set_connect_timeout",1,2] has length 2; surplus elements are refused there, unlike surplus
    // object fields.
    const Row rows[] = {
        {R"({"enabled":true,"kind":"set_kill_switch"})", R"(ok {"kind":"set_kill_switch","enabled":true})"},
        {R"({"kind":"status","extra":[1,2]})", R"(ok {"kind":"status"})"},
        {R"({"kind":"disconnect","enabled":"x","enabled":1})", R"(ok {"kind":"disconnect"})"},
        {" \t\r\n{\"kind\":\"ping\"} \n", R"(ok {"kind":"ping"})"},
        {R"({"kind":"Status"})", "unknown variant `Status`, " + kinds + " at line 1 column 16"},
        {R"({"kind":"set_kill_switch"})", "missing field `enabled`"},
        {R"({"kind":"set_kill_switch","enabled":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"kind":"set_kill_switch","enabled":"true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"kind":"set_kill_switch","enabled":true,"enabled":false})", "duplicate field `enabled`"},
        {R"({"kind":"set_connect_timeout","secs":0})", R"(ok {"kind":"set_connect_timeout","secs":0})"},
        {R"({"kind":"set_connect_timeout","secs":5000})", R"(ok {"kind":"set_connect_timeout","secs":5000})"},
        {R"({"kind":"set_connect_timeout","secs":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"kind":"set_connect_timeout","secs":60.0})", "invalid type: floating point `60.0`, expected u64"},
        {R"({"kind":"connect"})", "missing field `config`"},
        {R"({"kind":"set_split_policy","policy":{"nets":5}})", "invalid type: integer `5`, expected a sequence"},
        {R"({"kind":"ping"} {"kind":"ping"})", "trailing characters at line 1 column 17"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"kind":"ping","kind":"ping"})", "duplicate field `kind` at line 1 column 21"},
        {R"({"secs":1})", "missing field `kind` at line 1 column 9"},
        {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        {"5", "invalid type: integer `5`, expected internally tagged enum Request at line 1 column 1"},
        {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum Request at line 1 column 6"},
        // The positional form.
        {R"(["set_kill_switch",true])", R"(ok {"kind":"set_kill_switch","enabled":true})"},
        {R"(["ping"])", R"(ok {"kind":"ping"})"},
        {"[]", "missing field `kind` at line 1 column 1"},
        {R"(["set_kill_switch"])", "invalid length 0, expected struct variant Request::SetKillSwitch with 1 element"},
        {R"(["set_connect_timeout",1,2])",
         "invalid length 2, expected struct variant Request::SetConnectTimeout with 1 element"},
        {R"(["ping",1])", "invalid length 1, expected struct variant Request::Ping with 0 elements"},
    };
    for (const Row& row : rows) EXPECT_EQ(request_outcome(row.body), row.outcome) << row.body;
}

TEST(PipeMessages, NestingStopsAtTheMessagesOwnLimit) {
    // The arrays sit inside the message object, which is itself one level, so 127 arrays make 128
    // levels.
    auto nested = [](int arrays) {
        return R"({"kind":"ping","x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
    };
    EXPECT_EQ(request_outcome(nested(126)), R"(ok {"kind":"ping"})");  // 127 levels with the message
    auto deep = request_outcome(nested(127));
    // rfind with position 0 can match only at the start, which makes this a prefix test and leaves
    // the reported column open.
    EXPECT_EQ(deep.rfind("recursion limit exceeded", 0), 0u) << deep;
}

TEST(PipeMessages, ValueCountStopsAtTheMessagesOwnLimit) {
    // Small values cost far more in the tree than in the text: a body of
    // them is bounded by count, whatever its size.
    auto zeros = [](std::size_t n) {
        std::string body = R"({"kind":"ping","x":[)";
        for (std::size_t i = 0; i < n; ++i) body += i ? ",0" : "0";
        return body + "]}";
    };
    // The message object, "kind" and "x" with its array: four values besides the zeros.
    EXPECT_EQ(request_outcome(zeros(MAX_FRAME_VALUES - 3)), R"(ok {"kind":"ping"})");
    // One zero more than the body just accepted crosses the limit.
    auto many = request_outcome(zeros(MAX_FRAME_VALUES - 2));
    EXPECT_EQ(many.rfind("too many values at line 1 column", 0), 0u) << many.substr(0, 80);
    // A full-size body of zeros is refused the same way.
    auto full = request_outcome(zeros((MAX_FRAME_LEN - 30) / 2));
    EXPECT_EQ(full.rfind("too many values", 0), 0u) << full.substr(0, 80);
}

TEST(PipeMessages, ResponseReadingRules) {
    struct Row {
        std::string body;
        std::string outcome;
    };
    // In a status only `connectedSinceMs` and `error` may be missing and then read as None; a
    // missing `bytesRx` is an error. An empty policy object, by contrast, is filled with defaults.
    // Request kinds are not accepted here: `ping` is unknown where `pong` is valid.
    const Row rows[] = {
        {R"({"kind":"err"})", "missing field `message`"},
        {R"({"kind":"ok","message":"x"})", "ok Ok"},
        {R"({"kind":"err","message":""})", R"(ok Err { message: "" })"},
        {R"({"message":"Already connected","kind":"err"})", R"(ok Err { message: "Already connected" })"},
        {R"({"kind":"status","status":{"state":"connected","bytesRx":1,"bytesTx":2,"killSwitch":true}})",
         "ok Status { status: VpnStatus { state: Connected, bytes_rx: 1, bytes_tx: 2, connected_since_ms: None, "
         "error: None, kill_switch: true } }"},
        {R"({"kind":"status","status":{"state":"connected"}})", "missing field `bytesRx`"},
        {R"({"kind":"split_policy","policy":{}})",
         "ok SplitPolicy { policy: SplitPolicy { default_action: Tunnel, nets: [], apps: [] } }"},
        {R"({"kind":"ping"})",
         "unknown variant `ping`, expected one of `ok`, `err`, `status`, `pong`, `split_policy` at line 1 column 14"},
        {R"(["err"])", "invalid length 0, expected struct variant Response::Err with 1 element"},
        {"null", "invalid type: unit value, expected internally tagged enum Response at line 1 column 4"},
    };
    for (const Row& row : rows) EXPECT_EQ(response_outcome(row.body), row.outcome) << row.body;
}

TEST(PipeMessages, TextFormQuotesTheMessage) {
    EXPECT_EQ(debug_text(Response{response::Err{"Already connected"}}), "Err { message: \"Already connected\" }");
    // The explicit length 11 keeps the text whole, since a plain literal would end at the embedded
    // NUL.
    EXPECT_EQ(debug_text(Response{response::Err{std::string("a\"b\\c\t\r\n\0d\x7f", 11)}}),
              "Err { message: \"a\\\"b\\\\c\\t\\r\\n\\0d\\u{7f}\" }");
    EXPECT_EQ(debug_text(Response{response::Pong{}}), "Pong");
    // No quotes are added around the result, and the escape character and newline become visible
    // text, so the entry stays on one line.
    EXPECT_EQ(escape_for_log("bad\x1b[31m\nkind"), "bad\\u{1b}[31m\\nkind");
}

TEST(PipeFrames, LargestBodyIsWrittenAndRead) {
    std::string body(MAX_FRAME_LEN, 'x');
    ScriptedStream out;
    out.write_chunk = 65536;
    ASSERT_TRUE(run(write_frame_body(out, body)));
    ASSERT_EQ(out.written.size(), MAX_FRAME_LEN + 4);
    // The prefix counts the body alone, not its own four bytes. Read with the most significant
    // byte first, 00 10 00 00 is 1,048,576.
    EXPECT_EQ(out.written.substr(0, 4), std::string("\x00\x10\x00\x00", 4));
    ScriptedStream in({out.written});
    auto back = run(read_frame_body(in));
    ASSERT_TRUE(back);
    EXPECT_EQ(back.value(), body);
}

TEST(PipeFrames, OversizedFramesAreRefusedBeforeAnyBodyByte) {
    ScriptedStream out;
    auto w = run(write_frame_body(out, std::string(MAX_FRAME_LEN + 1, 'x')));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message, "frame too large");
    EXPECT_EQ(w.error().kind, IoErrorKind::Other);
    // The length is checked before the prefix goes out, so the peer is never left waiting for a
    // body that will not follow.
    EXPECT_TRUE(out.written.empty());

    ScriptedStream in({header(MAX_FRAME_LEN + 1), "body bytes"});
    auto r = run(read_frame_body(in));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "frame too large");
    // All ten bytes of "body bytes" are still there: the header alone decides. A later read on
    // this stream would begin inside the refused body.
    EXPECT_EQ(in.unread(), 10u);
}

TEST(PipeFrames, TheBodyBufferGrowsWithWhatArrives) {
    // A length alone must not cost the length: reads are never asked to
    // fill more than one step beyond what has come.
    ScriptedStream in({header(MAX_FRAME_LEN), std::string(10, 'x')});
    // The header promises the maximum but only ten bytes follow, so the read ends in an error
    // after asking for no more than the first step.
    auto r = run(read_frame_body(in));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "early eof");
    EXPECT_LE(in.largest_read, FRAME_FIRST_READ);

    // Three full chunks and five bytes over make the reader loop and finish on a partial step.
    std::string body(3 * FRAME_READ_CHUNK + 5, 'y');
    ScriptedStream whole({frame(body)});
    auto back = run(read_frame_body(whole));
    ASSERT_TRUE(back);
    EXPECT_EQ(back.value(), body);
    EXPECT_LE(whole.largest_read, FRAME_READ_CHUNK);
}

TEST(PipeFrames, PiecesAreReassembled) {
    std::string f = frame(R"({"kind":"ping"})");
    std::deque<std::string> bytes;
    // With one byte per chunk even the length prefix arrives split, not only the body.
    for (char c : f) bytes.emplace_back(1, c);
    ScriptedStream one_by_one(bytes);
    auto r = run(read_request(one_by_one));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r.value(), Request{request::Ping{}});

    ScriptedStream out;
    out.write_chunk = 3;
    ASSERT_TRUE(run(write_request(out, Request{request::SetKillSwitch{true}})));
    EXPECT_EQ(out.written, frame(R"({"kind":"set_kill_switch","enabled":true})"));
}

TEST(PipeFrames, FailuresOfTheFrameLayer) {
    struct Row {
        std::deque<std::string> chunks;
        IoErrorKind kind;
        std::string message;
    };
    // A stream that ends before any byte, inside the prefix or inside the body gives the same
    // error, so callers cannot tell a close between frames from a cut one. A zero length is a
    // valid frame; its empty body fails later, in the JSON reader, and so has kind Other.
    const Row rows[] = {
        {{}, IoErrorKind::UnexpectedEof, "early eof"},
        {{std::string("\0\0", 2)}, IoErrorKind::UnexpectedEof, "early eof"},
        {{header(10) + "abc"}, IoErrorKind::UnexpectedEof, "early eof"},
        {{header(0)}, IoErrorKind::Other, "EOF while parsing a value at line 1 column 0"},
        {{frame(R"({"kind":"bogus"})")}, IoErrorKind::Other,
         "unknown variant `bogus`, expected one of `connect`, `disconnect`, `status`, `ping`, `set_kill_switch`, "
         "`set_split_policy`, `get_split_policy`, `set_connect_timeout` at line 1 column 15"},
    };
    for (const Row& row : rows) {
        ScriptedStream in(row.chunks);
        auto r = run(read_request(in));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, row.kind) << r.error().message;
        EXPECT_EQ(r.error().message, row.message);
    }

    ScriptedStream failing;
    // An error of the stream itself must come through with its text unchanged, not be turned into
    // "early eof".
    failing.read_error = IoError{IoErrorKind::Other, "Connection reset by peer (os error 104)"};
    auto r = run(read_response(failing));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Connection reset by peer (os error 104)");

    ScriptedStream zero;
    // A write that takes no bytes has to end in an error, because retrying it would loop without
    // progress.
    zero.zero_writes = true;
    auto w = run(write_response(zero, Response{response::Ok{}}));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, IoErrorKind::Other);
    EXPECT_EQ(w.error().message, "write zero");
}

}  // namespace
}  // namespace qirv::vpn
