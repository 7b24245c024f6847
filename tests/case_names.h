#pragma once
// Names for the cases of parameterised tests, so that a failure names its
// case. gtest_discover_tests lists the names as they are (NO_PRETTY_VALUES):
// a test without a generator shows up as a bare index.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace qirv::test_names {

// The case's own `name` member.
inline constexpr auto by_name = [](const auto& info) { return std::string(info.param.name); };

// `text` as a test name (letters, digits and '_'): runs of letters and
// digits as they are, every other byte by a word or its hex value, the
// first 32 bytes only.
inline std::string spelled(std::string_view text) {
    static constexpr std::pair<char, const char*> WORDS[] = {
        {' ', "space"}, {'\t', "tab"},      {'\n', "newline"},        {'\r', "return"},
        {'"', "quote"}, {'\\', "backslash"}, {'.', "dot"},             {',', "comma"},
        {':', "colon"}, {'+', "plus"},       {'-', "minus"},           {'[', "open_bracket"},
        {']', "close_bracket"}, {'{', "open_brace"}, {'}', "close_brace"}};
    constexpr std::size_t SHOWN = 32;
    auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    std::string name;
    bool after_alnum = false;
    for (char c : text.substr(0, SHOWN)) {
        if (alnum(c)) {
            if (!name.empty() && !after_alnum) name += '_';
            name += c;
            after_alnum = true;
            continue;
        }
        if (!name.empty()) name += '_';
        const char* word = nullptr;
        for (const auto& [byte, w] : WORDS)
            if (byte == c) word = w;
        if (word) {
            name += word;
        } else {
            const auto b = static_cast<unsigned char>(c);
            name += "0x";
            name += "0123456789abcdef"[b >> 4];
            name += "0123456789abcdef"[b & 15];
        }
        after_alnum = false;
    }
    if (name.empty()) return "empty";
    // A bare number would read as an index.
    if (name.find_first_not_of("0123456789") == std::string::npos) name = "digits_" + name;
    if (text.size() > SHOWN) name += "_and_" + std::to_string(text.size() - SHOWN) + "_more";
    return name;
}

}  // namespace qirv::test_names
