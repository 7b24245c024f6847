// Reading the reply records from a parsed JSON tree, reporting failures at the
// place where a streaming reader of the text would have stopped, and writing
// the stored form of the account payload.

#include "api/json_text.h"
#include "api/records.h"
#include "json/read.h"

#include <algorithm>
#include <array>
#include <span>

namespace qirv::api {
namespace {

using json::Failure;
using json::Position;
using json::Value;
using Kind = Value::Kind;
using Fault = std::optional<Failure>;

// Line starts of the text, to turn positions into offsets and back.
class Source {
public:
    // Lists the offset at which each line begins: an "a", a line feed and a "b" give 0 and 2. The
    // first entry is there even for an empty text, so the lookups below have at least one line to
    // work with.
    explicit Source(std::string_view text) : text_(text) {
        line_starts_.push_back(0);
        for (std::size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\n') line_starts_.push_back(i + 1);
    }

    // Lines count from 1 and the column is the number of bytes after the line start. An outlying
    // position still gives an offset no larger than the text's length.
    std::size_t offset(Position p) const {
        std::size_t line = std::clamp<std::size_t>(p.line, 1, line_starts_.size());
        return std::min(line_starts_[line - 1] + p.column, text_.size());
    }
    Position position(std::size_t offset) const {
        auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
        auto line = static_cast<std::size_t>(it - line_starts_.begin());
        return Position{line, offset - line_starts_[line - 1]};
    }

    // A failure found inside an object is placed after the white space that
    // follows the value, and after the closing brace when that comes next.
    Position after_map_step(Position p) const {
        // In {"code":true} a value ending at offset 12 meets the brace there, and the result is
        // 13.
        std::size_t i = skip_space(offset(p));
        if (i < text_.size() && text_[i] == '}') ++i;
        return position(i);
    }
    // Inside an array: after the white space, then after "]", or after "," and
    // the white space behind it.
    Position after_seq_step(Position p) const {
        // In [true, 5] the first value ends at offset 5; the comma and the space are passed and
        // the result is 7, where the next item begins.
        std::size_t i = skip_space(offset(p));
        if (i < text_.size() && text_[i] == ']') {
            ++i;
        } else if (i < text_.size() && text_[i] == ',') {
            i = skip_space(i + 1);
        }
        return position(i);
    }
    // Reading stops just after the first byte that it could not take.
    Position after_first_byte(Position p) const { return position(std::min(offset(p) + 1, text_.size())); }

private:
    std::size_t skip_space(std::size_t i) const {
        while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t' || text_[i] == '\n' || text_[i] == '\r')) ++i;
        return i;
    }

    // A view, not a copy: the text must outlive this object.
    std::string_view text_;
    // Ascending and never empty; the binary search in position() depends on both.
    std::vector<std::size_t> line_starts_;
};

// A fault made without a position is completed by record(), which knows where the value ended.
Fault fail(std::string description, std::optional<Position> position = std::nullopt) {
    return Failure{std::move(description), position};
}

class Reader;

// One row of a member table: a key and the function that reads its value into the record. A plain
// function pointer is enough because the lambdas in the tables capture nothing, and it lets the
// tables be constexpr.
template <class R>
struct FieldDef {
    std::string_view key;
    bool absent_when_missing;  // integer and flag members may be left out of the positional form
    Fault (*read)(const Reader&, const Value&, R&);
};

template <class R>
struct RecordDef;

// Applies the member tables to a parsed tree. record() handles both forms of a record and calls a
// table's read functions, which come back to the methods below and, for nested records, to
// record() itself. An empty Fault means success, and the first fault ends the reading.
class Reader {
public:
    explicit Reader(const Source& source) : source_(source) {}

    // Reads an object by key or an array by position. Members with no key in the object keep what
    // `out` held, so callers pass a fresh record. On a fault `out` may be partly filled and must
    // be dropped.
    template <class R>
    Fault record(const Value& v, R& out) const {
        using Def = RecordDef<R>;
        constexpr auto& members = Def::members;
        constexpr std::size_t n = std::size(members);

        if (v.kind == Kind::object) {
            // Marks known keys already met, also those whose value was null. A second one is a
            // fault before its value is read; unknown keys are not tracked.
            std::array<bool, n> seen{};
            for (const auto& m : v.members) {
                auto it = std::find_if(std::begin(members), std::end(members),
                                       [&](const auto& field) { return field.key == m.key; });
                if (it == std::end(members)) continue;  // unknown keys are skipped
                auto index = static_cast<std::size_t>(it - std::begin(members));
                if (seen[index]) return fail(json::duplicate_field(m.key), source_.after_map_step(m.key_end));
                seen[index] = true;
                if (auto f = it->read(*this, m.value, out)) {
                    // A fault from a nested record may have its position already, and that inner
                    // place must win over the end of the whole member.
                    if (!f->position) f->position = source_.after_map_step(m.value.end);
                    return f;
                }
            }
            return std::nullopt;
        }
        if (v.kind == Kind::array) {
            // [200,null,"ok"] reads as a SignUpResponse with code 200, no data and the message
            // "ok". With [200] alone the loop stops at index 1, because data may not be left out.
            for (std::size_t i = 0; i < n; ++i) {
                if (i >= v.items.size()) {
                    if (members[i].absent_when_missing) continue;
                    return fail(json::invalid_length(i, Def::with_length), v.end);
                }
                if (auto f = members[i].read(*this, v.items[i], out)) {
                    if (!f->position) f->position = source_.after_seq_step(v.items[i].end);
                    return f;
                }
            }
            if (v.items.size() > n) return fail("trailing characters", source_.after_first_byte(v.items[n].begin));
            return std::nullopt;
        }
        return fail(json::invalid_type(v, Def::name), json::type_failure_position(v));
    }

    // Reads into a local record first, so `out` changes only on null or on full success.
    template <class R>
    Fault optional_record(const Value& v, std::optional<R>& out) const {
        if (v.is_null()) {
            out.reset();
            return std::nullopt;
        }
        R r;
        if (auto f = record(v, r)) return f;
        out = std::move(r);
        return std::nullopt;
    }

    // Strict, unlike the number and flag readers: a number where text belongs is a fault and is
    // not converted.
    Fault text(const Value& v, std::optional<std::string>& out) const {
        if (v.is_null()) {
            out.reset();
            return std::nullopt;
        }
        if (v.kind != Kind::string) return fail(json::invalid_type(v, "a string"), json::type_failure_position(v));
        out = v.string;
        return std::nullopt;
    }

    // Defined after the member tables: it reads ServerInformation records.
    Fault servers(const Value& v, std::optional<std::vector<ServerInformation>>& out) const;

    static Fault any(const Value& v, std::optional<nlohmann::json>& out) {
        if (v.is_null())
            out.reset();
        else
            out = to_plain_json(v);
        return std::nullopt;
    }

    // The lenient readers see the value but not its place in the enclosing text, so their faults
    // leave here without a position.
    static Fault int32(const Value& v, std::optional<std::int32_t>& out) {
        auto r = lenient_number_32(v);
        if (!r) return fail(r.error().message);
        out = *r;
        return std::nullopt;
    }
    static Fault int64(const Value& v, std::optional<std::int64_t>& out) {
        auto r = lenient_number(v);
        if (!r) return fail(r.error().message);
        out = *r;
        return std::nullopt;
    }
    static Fault flag(const Value& v, std::optional<bool>& out) {
        auto r = lenient_bool(v);
        if (!r) return fail(r.error().message);
        out = *r;
        return std::nullopt;
    }

private:
    const Source& source_;
};

// Member tables, in record order: the order of the positional form and of the
// stored form.
#define QIRV_TEXT(R, f) FieldDef<R>{#f, false, [](const Reader& r, const Value& v, R& o) { return r.text(v, o.f); }}
// #f makes the member's name the JSON key, so renaming a struct member changes what is read, while
// Writer spells its keys out separately. The `true` lets a short positional form skip the member.
#define QIRV_I32(R, f) FieldDef<R>{#f, true, [](const Reader&, const Value& v, R& o) { return Reader::int32(v, o.f); }}
#define QIRV_I64(R, f) FieldDef<R>{#f, true, [](const Reader&, const Value& v, R& o) { return Reader::int64(v, o.f); }}
#define QIRV_FLAG(R, f) FieldDef<R>{#f, true, [](const Reader&, const Value& v, R& o) { return Reader::flag(v, o.f); }}
// Leads back into record(), so the table of the nested type has to be specialised before a table
// that names it.
#define QIRV_RECORD(R, f) \
    FieldDef<R>{#f, false, [](const Reader& r, const Value& v, R& o) { return r.optional_record(v, o.f); }}

template <>
struct RecordDef<GoogleSignUpConfig> {
    static constexpr std::string_view name = "struct GoogleSignUpConfig";
    // The count in this text is typed by hand and must follow the table. Since the last member
    // here is a flag, ["id"] alone is accepted and leaves is_enabled empty.
    static constexpr std::string_view with_length = "struct GoogleSignUpConfig with 2 elements";
    static constexpr FieldDef<GoogleSignUpConfig> members[] = {
        QIRV_TEXT(GoogleSignUpConfig, client_id),
        QIRV_FLAG(GoogleSignUpConfig, is_enabled),
    };
};

template <>
struct RecordDef<UserData> {
    static constexpr std::string_view name = "struct UserData";
    static constexpr std::string_view with_length = "struct UserData with 7 elements";
    static constexpr FieldDef<UserData> members[] = {
        QIRV_TEXT(UserData, user_name),     QIRV_TEXT(UserData, user_password), QIRV_TEXT(UserData, subscription_end_action),
        QIRV_I32(UserData, expire_in_days), QIRV_TEXT(UserData, validity_date), QIRV_TEXT(UserData, expired_at),
        QIRV_FLAG(UserData, is_user_expired),
    };
};

template <>
struct RecordDef<ServerInformation> {
    using S = ServerInformation;
    static constexpr std::string_view name = "struct ServerInformation";
    static constexpr std::string_view with_length = "struct ServerInformation with 23 elements";
    // The last member is text and may not be left out, so the positional form needs all 23 items.
    static constexpr FieldDef<S> members[] = {
        QIRV_I64(S, vpn_server_id),   QIRV_I64(S, ip_id),          QIRV_TEXT(S, countryName),
        QIRV_TEXT(S, countryShortCode), QIRV_TEXT(S, countryCode), QIRV_TEXT(S, ip),
        QIRV_TEXT(S, server_name),    QIRV_TEXT(S, server_city),   QIRV_I32(S, is_free),
        QIRV_I32(S, is_fast_server),  QIRV_I32(S, is_gaming),      QIRV_I32(S, is_online_stream),
        QIRV_I32(S, is_adblocker),    QIRV_I32(S, type),           QIRV_TEXT(S, typeTxt),
        QIRV_I32(S, priority),        QIRV_TEXT(S, config),        QIRV_TEXT(S, platform),
        QIRV_I32(S, connection_type), QIRV_TEXT(S, group_name),    QIRV_I32(S, network),
        QIRV_TEXT(S, lat),            QIRV_TEXT(S, lng),
    };
};

template <>
struct RecordDef<SignUpResponseData> {
    using D = SignUpResponseData;
    static constexpr std::string_view name = "struct SignUpResponseData";
    static constexpr std::string_view with_length = "struct SignUpResponseData with 11 elements";
    // servers and price_plan have rows of their own because no macro covers a list or free-form
    // JSON.
    static constexpr FieldDef<D> members[] = {
        QIRV_RECORD(D, user_info),
        FieldDef<D>{"servers", false, [](const Reader& r, const Value& v, D& o) { return r.servers(v, o.servers); }},
        QIRV_I32(D, user_type),
        QIRV_I32(D, user_status),
        QIRV_FLAG(D, show_banner),
        FieldDef<D>{"price_plan", false, [](const Reader&, const Value& v, D& o) { return Reader::any(v, o.price_plan); }},
        QIRV_TEXT(D, privacy_policy_url),
        QIRV_TEXT(D, terms_and_condition_url),
        QIRV_RECORD(D, google_signup_config),
        QIRV_TEXT(D, message),
        QIRV_I32(D, response_code),
    };
};

template <>
struct RecordDef<SignUpResponse> {
    static constexpr std::string_view name = "struct SignUpResponse";
    static constexpr std::string_view with_length = "struct SignUpResponse with 3 elements";
    static constexpr FieldDef<SignUpResponse> members[] = {
        QIRV_I32(SignUpResponse, code),
        QIRV_RECORD(SignUpResponse, data),
        QIRV_TEXT(SignUpResponse, message),
    };
};

template <>
struct RecordDef<CommonApiResponse> {
    static constexpr std::string_view name = "struct CommonApiResponse";
    static constexpr std::string_view with_length = "struct CommonApiResponse with 3 elements";
    static constexpr FieldDef<CommonApiResponse> members[] = {
        QIRV_I32(CommonApiResponse, code),
        QIRV_TEXT(CommonApiResponse, data),
        QIRV_TEXT(CommonApiResponse, message),
    };
};

template <>
struct RecordDef<WgConfigResponse> {
    static constexpr std::string_view name = "struct WgConfigResponse";
    static constexpr std::string_view with_length = "struct WgConfigResponse with 3 elements";
    static constexpr FieldDef<WgConfigResponse> members[] = {
        QIRV_I32(WgConfigResponse, code),
        QIRV_TEXT(WgConfigResponse, data),
        QIRV_TEXT(WgConfigResponse, message),
    };
};

#undef QIRV_TEXT
#undef QIRV_I32
#undef QIRV_I64
#undef QIRV_FLAG
#undef QIRV_RECORD

// Builds the list aside and hands it over only when complete, so a fault leaves `out` untouched.
// Null resets it, while an empty array gives an empty list.
Fault Reader::servers(const Value& v, std::optional<std::vector<ServerInformation>>& out) const {
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    if (v.kind != Kind::array) return fail(json::invalid_type(v, "a sequence"), json::type_failure_position(v));
    std::vector<ServerInformation> list;
    list.reserve(v.items.size());
    for (const auto& item : v.items) {  // one bad server spoils the whole reply
        ServerInformation s;
        // A null item is a fault as well, because record() takes only objects and arrays.
        if (auto f = record(item, s)) return f;
        list.push_back(std::move(s));
    }
    out = std::move(list);
    return std::nullopt;
}

// Parses the whole text before a member is looked at, so a syntax error near the end is reported
// ahead of a wrong type near the start. The result holds either the record or the failure.
template <class R>
Parsed<R> read_whole(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return {std::nullopt, parsed.failure};
    Source source(text);
    R record;
    if (auto f = Reader(source).record(*parsed.value, record)) return {std::nullopt, std::move(*f)};
    return {std::move(record), {}};
}

// Writing the stored form.
class Writer {
public:
    std::string take() { return std::move(out_); }

    // first_ tells key() whether a comma is due. Opening an object sets it and closing one clears
    // it, so that the key after a nested object gets its comma: in {"a":{"b":1},"c":2} the inner
    // closing brace prepares the comma before "c".
    void begin_object() { out_.push_back('{'); first_ = true; }
    void end_object() { out_.push_back('}'); first_ = false; }
    void key(std::string_view k) {
        if (!first_) out_.push_back(',');
        first_ = false;
        append_json_string(out_, k);
        out_.push_back(':');
    }

    void value(const std::optional<std::string>& v) { v ? append_json_string(out_, *v) : null(); }
    void value(const std::optional<std::int32_t>& v) { v ? void(out_.append(std::to_string(*v))) : null(); }
    void value(const std::optional<std::int64_t>& v) { v ? void(out_.append(std::to_string(*v))) : null(); }
    void value(const std::optional<bool>& v) { v ? void(out_.append(*v ? "true" : "false")) : null(); }
    void value(const std::optional<nlohmann::json>& v) { v ? append_compact_json(out_, *v) : null(); }

    void value(const std::optional<GoogleSignUpConfig>& v) {
        if (!v) return null();
        begin_object();
        field("client_id", v->client_id);
        field("is_enabled", v->is_enabled);
        end_object();
    }
    void value(const std::optional<UserData>& v) {
        if (!v) return null();
        begin_object();
        field("user_name", v->user_name);
        field("user_password", v->user_password);
        field("subscription_end_action", v->subscription_end_action);
        field("expire_in_days", v->expire_in_days);
        field("validity_date", v->validity_date);
        field("expired_at", v->expired_at);
        field("is_user_expired", v->is_user_expired);
        end_object();
    }
    // Takes a plain record, not an optional, so a written list has no null items, which servers()
    // would refuse.
    void server(const ServerInformation& s) {
        begin_object();
        field("vpn_server_id", s.vpn_server_id);
        field("ip_id", s.ip_id);
        field("countryName", s.countryName);
        field("countryShortCode", s.countryShortCode);
        field("countryCode", s.countryCode);
        field("ip", s.ip);
        field("server_name", s.server_name);
        field("server_city", s.server_city);
        field("is_free", s.is_free);
        field("is_fast_server", s.is_fast_server);
        field("is_gaming", s.is_gaming);
        field("is_online_stream", s.is_online_stream);
        field("is_adblocker", s.is_adblocker);
        field("type", s.type);
        field("typeTxt", s.typeTxt);
        field("priority", s.priority);
        field("config", s.config);
        field("platform", s.platform);
        field("connection_type", s.connection_type);
        field("group_name", s.group_name);
        field("network", s.network);
        field("lat", s.lat);
        field("lng", s.lng);
        end_object();
    }
    void value(const std::optional<std::vector<ServerInformation>>& v) {
        // An absent list becomes null and an empty one [], and servers() keeps the two apart when
        // the text is read back.
        if (!v) return null();
        out_.push_back('[');
        for (std::size_t i = 0; i < v->size(); ++i) {
            if (i > 0) out_.push_back(',');
            server((*v)[i]);
        }
        out_.push_back(']');
        first_ = false;
    }

    // Picks the value() overload from the member's type. Absent members are written as null, not
    // left out, so the stored object has every key.
    template <class T>
    void field(std::string_view k, const T& v) {
        key(k);
        value(v);
        first_ = false;
    }

private:
    void null() { out_.append("null"); }

    std::string out_;
    bool first_ = true;
};

}  // namespace

Parsed<SignUpResponse> read_sign_up_response(std::string_view text) { return read_whole<SignUpResponse>(text); }
Parsed<CommonApiResponse> read_common_api_response(std::string_view text) {
    return read_whole<CommonApiResponse>(text);
}
Parsed<WgConfigResponse> read_wg_config_response(std::string_view text) { return read_whole<WgConfigResponse>(text); }
// Reads back what write_sign_up_response_data wrote; the nulls in that text become empty members
// again.
Parsed<SignUpResponseData> read_sign_up_response_data(std::string_view text) {
    return read_whole<SignUpResponseData>(text);
}

// Keys and order repeat the member table by hand: a member added there must be added here too, or
// it is lost when the payload is stored and read again.
std::string write_sign_up_response_data(const SignUpResponseData& d) {
    Writer w;
    w.begin_object();
    w.field("user_info", d.user_info);
    w.field("servers", d.servers);
    w.field("user_type", d.user_type);
    w.field("user_status", d.user_status);
    w.field("show_banner", d.show_banner);
    w.field("price_plan", d.price_plan);
    w.field("privacy_policy_url", d.privacy_policy_url);
    w.field("terms_and_condition_url", d.terms_and_condition_url);
    w.field("google_signup_config", d.google_signup_config);
    w.field("message", d.message);
    w.field("response_code", d.response_code);
    w.end_object();
    return w.take();
}

}  // namespace qirv::api
