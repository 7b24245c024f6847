#pragma once
// Compact JSON writing with members in the order the caller appends them: the
// form of every record and message the system writes. (nlohmann::json sorts
// object keys, so it serves only where sorted keys are wanted.)

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qirv::json {

// Appends `text` as a JSON string: `"` and `\` escaped with a backslash;
// backspace, tab, line feed, form feed and carriage return as \b \t \n \f \r;
// every other byte below 0x20 as \u00 and two lower-case hex digits; all other
// bytes (the solidus, DEL and non-ASCII UTF-8 included) copied unchanged.
void append_string(std::string& out, std::string_view text);

// Writes into a caller's buffer; commas and colons are placed for the caller.
//   Writer w(out);
//   w.begin_object().member("kind", "set_kill_switch").member("enabled", true).end_object();
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();

    // The next value is this member's.
    Writer& key(std::string_view name);

    Writer& value(std::string_view text);
    Writer& value(const char* text) { return value(std::string_view(text)); }
    Writer& value(const std::string& text) { return value(std::string_view(text)); }
    Writer& value(bool flag);
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    Writer& value(T number) {
        if constexpr (std::is_signed_v<T>) {
            return signed_value(static_cast<std::int64_t>(number));
        } else {
            return unsigned_value(static_cast<std::uint64_t>(number));
        }
    }
    template <class T>
    Writer& value(const std::optional<T>& maybe) {
        return maybe ? value(*maybe) : null();
    }
    Writer& null();
    // Text that is already JSON, copied unchanged.
    Writer& raw(std::string_view json);

    template <class T>
    Writer& member(std::string_view name, const T& v) {
        key(name);
        return value(v);
    }

private:
    Writer& signed_value(std::int64_t n);
    Writer& unsigned_value(std::uint64_t n);
    void before_value();

    std::string& out_;
    std::vector<bool> has_items_;  // per open array or object
    bool after_key_ = false;
};

}  // namespace qirv::json
