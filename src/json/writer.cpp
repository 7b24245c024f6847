/*
 * Appends compact JSON to a caller's string. Every value and key first passes through one
 * separator step, driven by a stack with a flag per open container and by a mark that a key was
 * just written. The caller must pair each begin with its matching end and follow each key with one
 * value.
 */
#include "json/writer.h"

namespace qirv::json {

void append_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    // Start of the bytes not yet copied. For a"b the quote flushes a and moves run to 2, and the
    // final append copies b.
    std::size_t run = 0;
    for (std::size_t k = 0; k < text.size(); ++k) {
        // Where char is signed, UTF-8 bytes from 0x80 up would otherwise compare below 0x20 and be
        // escaped.
        auto c = static_cast<unsigned char>(text[k]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.substr(run, k - run));
        run = k + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    out.append(text.substr(run));
    out.push_back('"');
}

void Writer::before_value() {
    // The key has already placed any comma, so its value takes none.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!has_items_.empty()) {
        if (has_items_.back()) out_.push_back(',');
        has_items_.back() = true;
    }
}

Writer& Writer::begin_object() {
    before_value();
    out_.push_back('{');
    has_items_.push_back(false);
    return *this;
}

Writer& Writer::end_object() {
    // The parent's flag was set when this container began, so popping is enough for the next
    // sibling to get its comma.
    out_.push_back('}');
    if (!has_items_.empty()) has_items_.pop_back();
    return *this;
}

Writer& Writer::begin_array() {
    before_value();
    out_.push_back('[');
    has_items_.push_back(false);
    return *this;
}

Writer& Writer::end_array() {
    out_.push_back(']');
    if (!has_items_.empty()) has_items_.pop_back();
    return *this;
}

Writer& Writer::key(std::string_view name) {
    before_value();
    append_string(out_, name);
    out_.push_back(':');
    after_key_ = true;
    return *this;
}

Writer& Writer::value(std::string_view text) {
    before_value();
    append_string(out_, text);
    return *this;
}

Writer& Writer::value(bool flag) {
    before_value();
    out_ += flag ? "true" : "false";
    return *this;
}

Writer& Writer::signed_value(std::int64_t n) {
    before_value();
    out_ += std::to_string(n);
    return *this;
}

Writer& Writer::unsigned_value(std::uint64_t n) {
    before_value();
    out_ += std::to_string(n);
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_ += "null";
    return *this;
}

// Counts as a single item for commas, so the text should hold exactly one value.
Writer& Writer::raw(std::string_view json) {
    before_value();
    out_.append(json);
    return *this;
}

}  // namespace qirv::json
