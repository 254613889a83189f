#pragma once

#include <string>
#include <string_view>

// Inside the program every text is UTF-8; GBK (code page 936) exists only in Option.ini and the
// log file. These convert at those borders.
namespace AnsiText {

// UTF-8 to GBK. A character GBK cannot hold, or a byte that is not valid UTF-8, becomes '?'.
std::string Utf8ToAnsi(std::string_view Utf8);

// GBK to UTF-8. A byte sequence that is not valid GBK becomes '?'.
std::string AnsiToUtf8(std::string_view Ansi);

// True when the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequence.
bool IsWellFormedUtf8(std::string_view Bytes);

// Bytes are UTF-8 with every ill-formed sequence replaced by '?'.
std::string ReplaceIllFormedUtf8(std::string_view Bytes);

// Text in a code page as iconv names it ("GBK", "CP1252", "UTF-8"), to and from UTF-8; what
// cannot be converted becomes '?'.
class TCodePage {
public:
    // Throws std::runtime_error, naming it, for a code page iconv does not know.
    explicit TCodePage(std::string Name);
    const std::string& Name() const { return CodePage; }
    bool IsUtf8() const { return Utf8; }
    std::string ToUtf8(std::string_view Bytes) const;
    std::string FromUtf8(std::string_view Text) const;

private:
    std::string CodePage;
    bool Utf8;
};

} // namespace AnsiText
