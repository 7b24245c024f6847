#pragma once
// Text forms shared by the serde-worded descriptions and the records' log
// forms: a quoted text and a floating-point number as Rust's formatting
// writes them.

#include <string>
#include <string_view>

namespace qirv::json {

// Text between double quotes; `"`, `\`, tab, CR, LF and NUL escaped with a
// backslash, every other non-printable character (control, format, separator
// and private-use characters, noncharacters) as \u{hex}; all else as is.
std::string debug_quoted(std::string_view text);

// Shortest text that reads back as the same double, without exponent, with
// ".0" added to a whole number ("1.5", "443.0", "0.0000001", "-0.0").
std::string float_text(double value);

}  // namespace qirv::json
