#pragma once
// ASCII text as system programs print it and profiles spell it: case folding
// that leaves every other byte alone, lines and white-space separated fields.

#include <string>
#include <string_view>
#include <vector>

namespace qirv::text {

// ASCII letters in lower case, every other byte as it is.
std::string ascii_lower(std::string_view text);

// Equal ignoring the case of ASCII letters.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// Lines without their "\n" and a "\r" before it.
std::vector<std::string_view> split_lines(std::string_view text);

// Runs of ASCII white space separate the fields.
std::vector<std::string_view> split_fields(std::string_view line);

}  // namespace qirv::text
