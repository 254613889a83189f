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

// At most Max bytes of a UTF-8 text, never half a character; "…" marks a cut.
inline std::string Clipped(std::string_view Value, size_t Max) {
    if (Value.size() <= Max)
        return std::string(Value);
    size_t Cut = Max;
    while (Cut > 0 && (static_cast<unsigned char>(Value[Cut]) & 0xC0) == 0x80)
        --Cut;
    return std::string(Value.substr(0, Cut)) + "…";
}

// At most Max characters of a UTF-8 text; "…" marks a cut.
inline std::string ClippedCharacters(std::string_view Value, size_t Max) {
    size_t Count = 0;
    for (size_t At = 0; At < Value.size(); ++At) {
        if ((static_cast<unsigned char>(Value[At]) & 0xC0) == 0x80)
            continue;
        if (Count++ == Max)
            return std::string(Value.substr(0, At)) + "…";
    }
    return std::string(Value);
}

// The characters (not bytes) of a UTF-8 text.
inline size_t CharacterCount(std::string_view Value) {
    size_t Count = 0;
    for (const char C : Value)
        Count += (static_cast<unsigned char>(C) & 0xC0) != 0x80;
    return Count;
}

} // namespace Text
