#include "platform/AnsiText.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <iconv.h>
#include <stdexcept>

namespace {

// One converter per direction and thread: iconv_open is far dearer than a conversion, and an
// iconv_t must not be shared between threads.
class TConverter {
public:
    TConverter(const char* To, const char* From) : Handle(iconv_open(To, From)) {
        if (Handle == reinterpret_cast<iconv_t>(-1))
            throw std::runtime_error(std::string("The C library has no converter from ") + From +
                                     " to " + To + "; install the locales package (glibc).");
    }
    ~TConverter() { iconv_close(Handle); }
    TConverter(const TConverter&) = delete;
    TConverter& operator=(const TConverter&) = delete;

    // Converts Input; on an invalid or unconvertible sequence writes '?' and skips the length
    // that SkipLength gives for the bytes at that point.
    template <class TSkip> std::string Convert(std::string_view Input, TSkip SkipLength) {
        std::string Output;
        Output.reserve(Input.size() * 2);
        iconv(Handle, nullptr, nullptr, nullptr, nullptr);
        char* In = const_cast<char*>(Input.data());
        size_t InLeft = Input.size();
        char Buffer[1024];
        while (InLeft > 0) {
            char* Out = Buffer;
            size_t OutLeft = sizeof Buffer;
            size_t Result = iconv(Handle, &In, &InLeft, &Out, &OutLeft);
            Output.append(Buffer, static_cast<size_t>(Out - Buffer));
            if (Result != static_cast<size_t>(-1))
                continue;
            if (errno == E2BIG)
                continue;
            // EILSEQ or EINVAL (truncated sequence at the end): replace and go on.
            Output.push_back('?');
            size_t Skip = SkipLength(std::string_view(In, InLeft));
            In += Skip;
            InLeft -= Skip;
            iconv(Handle, nullptr, nullptr, nullptr, nullptr);
        }
        return Output;
    }

private:
    iconv_t Handle;
};

// Length of the well-formed UTF-8 sequence at the start of Bytes, or 0 when it is not one.
size_t Utf8SequenceLength(std::string_view Bytes) {
    const auto Byte = [&](size_t I) { return static_cast<unsigned char>(Bytes[I]); };
    const unsigned char Lead = Byte(0);
    if (Lead < 0x80)
        return 1;
    size_t Length;
    unsigned char Low = 0x80, High = 0xBF; // allowed range of the second byte
    if (Lead >= 0xC2 && Lead <= 0xDF) {
        Length = 2;
    } else if (Lead >= 0xE0 && Lead <= 0xEF) {
        Length = 3;
        if (Lead == 0xE0)
            Low = 0xA0; // overlong
        else if (Lead == 0xED)
            High = 0x9F; // surrogates
    } else if (Lead >= 0xF0 && Lead <= 0xF4) {
        Length = 4;
        if (Lead == 0xF0)
            Low = 0x90; // overlong
        else if (Lead == 0xF4)
            High = 0x8F; // above U+10FFFF
    } else {
        return 0;
    }
    if (Bytes.size() < Length)
        return 0;
    if (Byte(1) < Low || Byte(1) > High)
        return 0;
    for (size_t I = 2; I < Length; ++I)
        if (Byte(I) < 0x80 || Byte(I) > 0xBF)
            return 0;
    return Length;
}

size_t SkipUtf8(std::string_view Rest) {
    size_t Length = Utf8SequenceLength(Rest);
    return Length == 0 ? 1 : Length;
}

size_t SkipGbk(std::string_view Rest) {
    // A lead byte with a plausible trail forms one unreadable character; anything else is one byte.
    const auto Lead = static_cast<unsigned char>(Rest[0]);
    if (Lead >= 0x81 && Lead <= 0xFE && Rest.size() >= 2) {
        const auto Trail = static_cast<unsigned char>(Rest[1]);
        if (Trail >= 0x40 && Trail <= 0xFE && Trail != 0x7F)
            return 2;
    }
    return 1;
}

} // namespace

namespace AnsiText {

namespace {

// Both encodings spell ASCII as ASCII: such a text needs no converter.
bool IsAscii(std::string_view Text) {
    return std::all_of(Text.begin(), Text.end(),
                       [](char C) { return static_cast<unsigned char>(C) < 0x80; });
}

} // namespace

std::string Utf8ToAnsi(std::string_view Utf8) {
    if (IsAscii(Utf8))
        return std::string(Utf8);
    thread_local TConverter Converter("CP936", "UTF-8");
    return Converter.Convert(Utf8, SkipUtf8);
}

std::string AnsiToUtf8(std::string_view Ansi) {
    if (IsAscii(Ansi))
        return std::string(Ansi);
    thread_local TConverter Converter("UTF-8", "CP936");
    return Converter.Convert(Ansi, SkipGbk);
}

bool IsWellFormedUtf8(std::string_view Bytes) {
    while (!Bytes.empty()) {
        size_t Length = Utf8SequenceLength(Bytes);
        if (Length == 0)
            return false;
        Bytes.remove_prefix(Length);
    }
    return true;
}

std::string ReplaceIllFormedUtf8(std::string_view Bytes) {
    std::string Out;
    Out.reserve(Bytes.size());
    while (!Bytes.empty()) {
        const size_t Length = Utf8SequenceLength(Bytes);
        if (Length == 0) {
            Out += '?';
            Bytes.remove_prefix(1);
        } else {
            Out.append(Bytes.substr(0, Length));
            Bytes.remove_prefix(Length);
        }
    }
    return Out;
}

} // namespace AnsiText

namespace AnsiText {

TCodePage::TCodePage(std::string Name) : CodePage(std::move(Name)) {
    std::string Upper = CodePage;
    std::transform(Upper.begin(), Upper.end(), Upper.begin(),
                   [](unsigned char C) { return static_cast<char>(std::toupper(C)); });
    Utf8 = Upper == "UTF-8" || Upper == "UTF8";
    const iconv_t Probe = iconv_open("UTF-8", CodePage.c_str());
    if (Probe == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error("the code page '" + CodePage +
                                 "' is not known to the C library's iconv (try GBK, GB18030, "
                                 "CP1252 or UTF-8)");
    iconv_close(Probe);
}

std::string TCodePage::ToUtf8(std::string_view Bytes) const {
    if (Utf8)
        return ReplaceIllFormedUtf8(Bytes);
    if (IsAscii(Bytes))
        return std::string(Bytes);
    // A link's records are few: a converter for each is cheap enough, and never shared.
    TConverter Converter("UTF-8", CodePage.c_str());
    return Converter.Convert(Bytes, [](std::string_view) { return size_t{1}; });
}

std::string TCodePage::FromUtf8(std::string_view Text) const {
    if (Utf8 || IsAscii(Text))
        return std::string(Text);
    TConverter Converter(CodePage.c_str(), "UTF-8");
    return Converter.Convert(Text, SkipUtf8);
}

} // namespace AnsiText
