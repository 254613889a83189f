#pragma once

#include <string>
#include <string_view>

namespace Text {

// Removes blanks and control characters (every byte up to and including the space) from both
// ends.
inline std::string Trim(std::string_view Value) {
    const auto Blank = [](char C) { return static_cast<unsigned char>(C) <= ' '; };
    while (!Value.empty() && Blank(Value.front()))
        Value.remove_prefix(1);
    while (!Value.empty() && Blank(Value.back()))
        Value.remove_suffix(1);
    return std::string(Value);
}

} // namespace Text
