// Strict JSON text reader. Descriptions, positions and number kinds follow
// serde_json 1.x byte for byte, because the texts callers show and log were
// written against it: an error "caused by a byte from next()" stands after that
// byte, one "caused by a peeked byte" includes the peeked byte.

#include "json/value.h"

#include "text/utf8.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

namespace qirv::json {
namespace {

// The end-of-text message depends on what was due next: `[1` ends with kEofList, but `[1,` with
// kEofValue, because a value must follow the comma.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
constexpr std::string_view kTooManyValues = "too many values";

bool is_digit(char c) { return c >= '0' && c <= '9'; }


// Returns -1 for a character that is no hex digit; decode_hex_escape tests for that.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Recursive descent over a single index, `i_`. Each parse method returns false once failure_ is
// set, and its callers pass the false straight up without reading on, so the first failure is the
// one reported. State is not reset between runs, so a Parser serves for one text.
class Parser {
public:
    Parser(std::string_view text, const ParseOptions& options)
        : s_(text), remaining_depth_(options.max_depth), remaining_values_(options.max_values) {}

    ParseResult run() {
        ParseResult result;
        Value v;
        // end() runs only after a complete value and refuses anything but white space behind it.
        // On failure the partly filled `v` is dropped and never reaches the caller.
        if (parse_value(v) && end()) {
            result.value = std::move(v);
        } else {
            result.failure = std::move(failure_);
        }
        return result;
    }

private:
    // A view: the text must outlive the parser.
    std::string_view s_;
    std::size_t i_ = 0;
    // Falls in enter() and rises again in leave(), so it measures nesting at the current point.
    std::size_t remaining_depth_;
    // Only ever falls, so it bounds the values of the whole text, containers included. Object keys
    // do not count.
    std::size_t remaining_values_;
    // Line bookkeeping for value positions; line breaks are only consumed as
    // white space, so this is exact wherever a value begins or ends.
    std::size_t line_ = 1;
    // Offset of the current line's first byte. It must change together with line_, or here() mixes
    // two lines.
    std::size_t line_start_ = 0;
    Failure failure_;

    bool eof() const { return i_ >= s_.size(); }
    char peek() const { return s_[i_]; }

    // The column is the number of bytes already consumed on this line, so a value that opens a
    // line begins at column 0.
    Position here() const { return Position{line_, i_ - line_start_}; }

    // Exact position of any byte offset; only used for failures.
    Position position_of(std::size_t index) const {
        // Rescans the text from its start, which also counts a raw line break inside a string.
        // Such a break is refused as a control character and reported at column 0 of the following
        // line, a case that line_ does not cover.
        Position p;
        std::size_t start_of_line = 0;
        for (std::size_t k = 0; k < index; ++k) {
            if (s_[k] == '\n') {
                ++p.line;
                start_of_line = k + 1;
            }
        }
        p.column = index - start_of_line;
        return p;
    }

    // Failure at the byte last consumed.
    bool error(std::string_view description) {
        // The false returned here lets callers write `return error(...)` in one step.
        failure_ = Failure{std::string(description), position_of(i_)};
        return false;
    }
    // Failure at the byte that was peeked (it counts as read).
    bool peek_error(std::string_view description) {
        // Capped at the text's size, since at the end there is no peeked byte to count: `[1` fails
        // at column 2, `[1 x` at column 4.
        failure_ = Failure{std::string(description), position_of(std::min(s_.size(), i_ + 1))};
        return false;
    }

    void skip_whitespace() {
        while (!eof()) {
            char c = peek();
            if (c == '\n') {
                // The index moves first, so that line_start_ is the byte after the break. A CR is
                // an ordinary blank: CR LF counts as one line break, a lone CR as none.
                ++i_;
                ++line_;
                line_start_ = i_;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                ++i_;
            } else {
                break;
            }
        }
    }

    bool end() {
        skip_whitespace();
        // `1 2` fails here at column 3, the peeked `2` included.
        if (!eof()) return peek_error(kTrailingCharacters);
        return true;
    }

    // Chooses the reader by the first byte. Literals, strings and the minus sign have that byte
    // consumed here; brackets and digits are left for the method called. enter() needs the bracket
    // unread, as its failure counts the peeked byte.
    bool parse_value(Value& out) {
        skip_whitespace();
        if (eof()) return peek_error(kEofValue);
        // Tested before the value is read, so a limit of 0 refuses every value. With a limit of 2,
        // `[1,2]` fails at the `2`: the array and the `1` have used it up.
        if (remaining_values_ == 0) return peek_error(kTooManyValues);
        --remaining_values_;
        out.begin = here();
        bool ok = false;
        switch (peek()) {
        case 'n':
            ++i_;
            ok = parse_ident("ull");
            out.kind = Value::Kind::null;
            break;
        case 't':
            ++i_;
            ok = parse_ident("rue");
            out.kind = Value::Kind::boolean;
            out.boolean = true;
            break;
        case 'f':
            ++i_;
            ok = parse_ident("alse");
            out.kind = Value::Kind::boolean;
            out.boolean = false;
            break;
        case '-':
            ++i_;
            ok = parse_number(false, out);
            break;
        case '"':
            ++i_;
            out.kind = Value::Kind::string;
            ok = parse_string(out.string);
            break;
        case '[':
            // leave() is skipped after a failure; the depth then stays lowered, which no longer
            // matters because parsing stops.
            ok = enter() && parse_array(out) && leave();
            break;
        case '{':
            ok = enter() && parse_object(out) && leave();
            break;
        default:
            if (is_digit(peek())) {
                ok = parse_number(true, out);
            } else {
                return peek_error(kExpectedValue);
            }
        }
        if (!ok) return false;
        // Taken right after the value's last byte, before any white space that follows.
        out.end = here();
        return true;
    }

    // serde_json counts down from its limit before each array or object and
    // refuses when it reaches zero: a limit of 128 admits 127 nested levels.
    bool enter() {
        // The comparison also covers a limit of 0, which would otherwise wrap around when
        // decremented. Limits 0 and 1 both admit scalars only.
        if (remaining_depth_ <= 1) return peek_error(kRecursionLimit);
        --remaining_depth_;
        return true;
    }
    bool leave() {
        ++remaining_depth_;
        return true;
    }

    bool parse_ident(std::string_view rest) {
        for (char expected : rest) {
            // Running out of text differs from a wrong byte: `nul` is an unfinished value, `nux`
            // an unexpected identifier. What follows the word is not looked at, so in `nulls` the
            // `s` is refused by the caller.
            if (eof()) return error(kEofValue);
            char c = s_[i_++];
            if (c != expected) return error(kExpectedIdent);
        }
        return true;
    }

    bool parse_array(Value& out) {
        out.kind = Value::Kind::array;
        ++i_;  // '['
        // While this is true a comma is no separator: `[,` passes it on to parse_value, which
        // answers with `expected value`.
        bool first = true;
        for (;;) {
            skip_whitespace();
            if (eof()) return peek_error(kEofList);
            char c = peek();
            if (c == ']') break;
            if (c == ',' && !first) {
                ++i_;
                skip_whitespace();
                if (eof()) return peek_error(kEofValue);
                // Caught here because parse_value would report the bracket as a missing value.
                // `[1,]` fails at column 4.
                if (peek() == ']') return peek_error(kTrailingComma);
            } else if (!first) {
                return peek_error(kExpectedListCommaOrEnd);
            }
            first = false;
            // The element is read directly into its slot in the vector. The reference stays valid
            // because the nested call grows only the element's own containers, not this one.
            out.items.emplace_back();
            if (!parse_value(out.items.back())) return false;
        }
        ++i_;  // ']'
        return true;
    }

    bool parse_object(Value& out) {
        out.kind = Value::Kind::object;
        ++i_;  // '{'
        bool first = true;
        for (;;) {
            skip_whitespace();
            if (eof()) return peek_error(kEofObject);
            char c = peek();
            if (c == '}') break;
            if (c == ',' && !first) {
                ++i_;
                skip_whitespace();
                // After a comma the text ends as a missing value, whereas the end of text before a
                // comma or closing brace is an unfinished object.
                if (eof()) return peek_error(kEofValue);
            } else if (!first) {
                return peek_error(kExpectedObjectCommaOrEnd);
            }
            first = false;
            c = peek();
            // Only reachable after a comma, since an empty object has already left the loop above.
            if (c == '}') return peek_error(kTrailingComma);
            if (c != '"') return peek_error(kKeyMustBeString);
            ++i_;
            // Built aside and appended once its value is complete. Keys are not compared with
            // earlier ones, so a repeated key yields two members in the order of the text.
            Member member;
            if (!parse_string(member.key)) return false;
            // Taken before white space is skipped, so it stands directly behind the closing quote.
            member.key_end = here();
            skip_whitespace();
            if (eof()) return peek_error(kEofObject);
            if (peek() != ':') return peek_error(kExpectedColon);
            ++i_;
            if (!parse_value(member.value)) return false;
            out.members.push_back(std::move(member));
        }
        ++i_;  // '}'
        return true;
    }

    // After the opening quote. The bytes must form UTF-8; like serde_json the
    // check runs over the whole decoded text once the closing quote is read.
    bool parse_string(std::string& out) {
        // Each round copies a run of plain bytes in one go, then handles the byte that stopped it:
        // the closing quote, an escape or a control character.
        for (;;) {
            std::size_t start = i_;
            while (!eof()) {
                // The cast matters: where char is signed, bytes from 0x80 up would be negative,
                // pass as below 0x20 and be refused as control characters.
                auto b = static_cast<unsigned char>(peek());
                if (b == '"' || b == '\\' || b < 0x20) break;
                ++i_;
            }
            out.append(s_.substr(start, i_ - start));
            if (eof()) return error(kEofString);
            char c = peek();
            // Consumed before it is judged, so the failures below stand after this byte.
            ++i_;
            if (c == '"') {
                // An ill-formed sequence is therefore reported behind the closing quote, not where
                // it occurs.
                if (!text::is_valid_utf8(out)) return error(kInvalidCodePoint);
                return true;
            }
            if (c != '\\') return error(kControlCharacter);
            if (!parse_escape(out)) return false;
        }
    }

    bool parse_escape(std::string& out) {
        if (eof()) return error(kEofString);
        char c = s_[i_++];
        switch (c) {
        case '"': out.push_back('"'); return true;
        case '\\': out.push_back('\\'); return true;
        case '/': out.push_back('/'); return true;
        case 'b': out.push_back('\b'); return true;
        case 'f': out.push_back('\f'); return true;
        case 'n': out.push_back('\n'); return true;
        case 'r': out.push_back('\r'); return true;
        case 't': out.push_back('\t'); return true;
        case 'u': return parse_unicode_escape(out);
        default: return error(kInvalidEscape);
        }
    }

    bool decode_hex_escape(std::uint32_t& n) {
        if (s_.size() - i_ < 4) {
            i_ = s_.size();
            return error(kEofString);
        }
        n = 0;
        // A bad digit is only noted, so that the failure stands after the fourth character
        // whichever one was wrong.
        bool valid = true;
        for (int k = 0; k < 4; ++k) {
            int h = hex_value(s_[i_ + k]);
            if (h < 0) valid = false;
            n = (n << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
        }
        i_ += 4;
        if (!valid) return error(kInvalidEscape);
        return true;
    }

    bool parse_unicode_escape(std::string& out) {
        std::uint32_t n1 = 0;
        if (!decode_hex_escape(n1)) return false;
        if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error(kLoneLeadingSurrogate);
        if (n1 < 0xD800 || n1 > 0xDBFF) {
            text::append_utf8(out, n1);
            return true;
        }
        // A leading surrogate must be followed by an escaped trailing one.
        if (eof()) return error(kEofString);
        if (s_[i_++] != '\\') return error(kEndOfHexEscape);
        if (eof()) return error(kEofString);
        if (s_[i_++] != 'u') return error(kEndOfHexEscape);
        std::uint32_t n2 = 0;
        if (!decode_hex_escape(n2)) return false;
        if (n2 < 0xDC00 || n2 > 0xDFFF) return error(kLoneLeadingSurrogate);
        // Each half carries ten bits. For D83D and DE00 these are 0x3D and 0x200, which combine to
        // 0xF600; adding 0x10000 gives U+1F600.
        text::append_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
        return true;
    }

    // Numbers: serde_json keeps integers without fraction or exponent that fit
    // u64 (or i64 when negative) as integers and reads everything else as f64.
    bool parse_number(bool positive, Value& out) {
        // parse_value has already consumed a minus sign, so the slices below hold none and
        // `positive` brings the sign back at the end.
        std::size_t digits_begin = i_;
        if (eof()) return error(kEofValue);
        char first = s_[i_++];
        // A leading zero must be the whole integer part: `0.5` passes, `01` fails at the `1`.
        if (first == '0') {
            if (!eof() && is_digit(peek())) return peek_error(kInvalidNumber);
        } else if (first >= '1' && first <= '9') {
            while (!eof() && is_digit(peek())) ++i_;
        } else {
            return error(kInvalidNumber);
        }
        std::string_view int_digits = s_.substr(digits_begin, i_ - digits_begin);
        std::string_view frac_digits;

        bool is_float = false;
        if (!eof() && peek() == '.') {
            is_float = true;
            ++i_;
            std::size_t frac_begin = i_;
            while (!eof() && is_digit(peek())) ++i_;
            // At least one digit must follow the point. `1.` at the end of the text is an
            // unfinished value, `1.x` an invalid number.
            if (i_ == frac_begin) return peek_error(eof() ? kEofValue : kInvalidNumber);
            frac_digits = s_.substr(frac_begin, i_ - frac_begin);
        }
        if (!eof() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            ++i_;
            bool positive_exp = true;
            if (!eof() && (peek() == '+' || peek() == '-')) {
                positive_exp = peek() == '+';
                ++i_;
            }
            if (eof()) return error(kEofValue);
            char d = s_[i_++];
            if (!is_digit(d)) return error(kInvalidNumber);
            // Held in 64 bits while the value stays within i32, so the test `exp * 10 + digit`
            // below cannot overflow.
            std::int64_t exp = d - '0';
            while (!eof() && is_digit(peek())) {
                int digit = peek() - '0';
                ++i_;
                if (exp * 10 + digit > std::numeric_limits<std::int32_t>::max()) {
                    // An exponent past i32: zero for a zero significand or a
                    // negative exponent, out of range otherwise.
                    if (!all_zero(int_digits, frac_digits) && positive_exp) return error(kNumberOutOfRange);
                    while (!eof() && is_digit(peek())) ++i_;
                    // The number is consumed to its last digit before this return, or the rest
                    // would be taken for trailing characters. `1e-9999999999` gives 0.0, and
                    // `-0e9999999999` gives -0.0.
                    out.kind = Value::Kind::floating;
                    out.floating = positive ? 0.0 : -0.0;
                    return true;
                }
                exp = exp * 10 + digit;
            }
        }

        // The whole number without its sign, in the form from_chars reads for a double.
        std::string_view digits_text = s_.substr(digits_begin, i_ - digits_begin);
        if (!is_float) {
            std::uint64_t sig = 0;
            auto [p, ec] = std::from_chars(int_digits.data(), int_digits.data() + int_digits.size(), sig);
            // Fails only above 18446744073709551615, since the slice is known to hold nothing but
            // digits; the number then goes on to to_double.
            if (ec == std::errc{} && p == int_digits.data() + int_digits.size()) {
                if (positive) {
                    out.kind = Value::Kind::unsigned_int;
                    out.unsigned_int = sig;
                } else if (sig != 0 && sig <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
                    out.kind = Value::Kind::signed_int;
                    // Negating in unsigned arithmetic also handles 9223372036854775808, which has
                    // no positive i64 but whose negative is the smallest one.
                    out.signed_int = static_cast<std::int64_t>(0 - sig);
                } else {
                    // Below i64, and "-0" as well, is a float for serde_json.
                    out.kind = Value::Kind::floating;
                    out.floating = -static_cast<double>(sig);
                }
                return true;
            }
            // Too long for u64: serde_json reads it as f64.
        }
        double f = 0;
        if (!to_double(digits_text, int_digits, frac_digits, f)) return error(kNumberOutOfRange);
        out.kind = Value::Kind::floating;
        out.floating = positive ? f : -f;
        return true;
    }

    // Takes the integer and fraction digits apart, so the point between them never has to be
    // skipped.
    static bool all_zero(std::string_view a, std::string_view b) {
        for (char c : a)
            if (c != '0') return false;
        for (char c : b)
            if (c != '0') return false;
        return true;
    }

    // Correctly rounded conversion; false when the magnitude overflows f64.
    static bool to_double(std::string_view text, std::string_view int_digits, std::string_view frac_digits,
                          double& out) {
        // On a range error from_chars leaves `out` unchanged, so it cannot be used as the result
        // in that case.
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out, std::chars_format::general);
        (void)p;
        if (ec == std::errc{}) return true;
        // Out of range: tell overflow from underflow by the decimal exponent of
        // the first significant digit.
        std::int64_t lead = -1;
        std::string digits;
        digits.append(int_digits).append(frac_digits);
        for (std::size_t k = 0; k < digits.size(); ++k) {
            if (digits[k] != '0') {
                lead = static_cast<std::int64_t>(int_digits.size()) - 1 - static_cast<std::int64_t>(k);
                break;
            }
        }
        std::int64_t exp = 0;
        auto e = text.find_first_of("eE");
        if (e != std::string_view::npos) {
            std::string_view es = text.substr(e + 1);
            bool neg = !es.empty() && es[0] == '-';
            if (!es.empty() && (es[0] == '-' || es[0] == '+')) es.remove_prefix(1);
            std::from_chars(es.data(), es.data() + es.size(), exp);
            if (neg) exp = -exp;
        }
        if (lead >= 0 && lead + exp > 0) return false;
        out = 0.0;
        return true;
    }
};

}  // namespace

std::string Failure::text() const {
    if (!position) return description;
    return description + " at line " + std::to_string(position->line) + " column " +
           std::to_string(position->column);
}

// The parser and its view of `text` last only for this call. The strings in the result are copies,
// so the text may be released afterwards.
ParseResult parse(std::string_view text, ParseOptions options) {
    return Parser(text, options).run();
}

}  // namespace qirv::json
