// UTF-8 validation against a second, independent decoder, and the GBK round trip on the way.
#include "platform/AnsiText.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

// Decodes by code point arithmetic: shortest form, no surrogates, nothing above U+10FFFF.
bool Reference(const std::uint8_t* P, std::size_t N) {
    std::size_t I = 0;
    while (I < N) {
        const std::uint8_t B = P[I];
        std::size_t Length;
        std::uint32_t Cp;
        if (B < 0x80) {
            ++I;
            continue;
        } else if ((B & 0xE0) == 0xC0) {
            Length = 2;
            Cp = B & 0x1F;
        } else if ((B & 0xF0) == 0xE0) {
            Length = 3;
            Cp = B & 0x0F;
        } else if ((B & 0xF8) == 0xF0) {
            Length = 4;
            Cp = B & 0x07;
        } else {
            return false;
        }
        if (I + Length > N)
            return false;
        for (std::size_t K = 1; K < Length; ++K) {
            if ((P[I + K] & 0xC0) != 0x80)
                return false;
            Cp = (Cp << 6) | (P[I + K] & 0x3F);
        }
        const std::uint32_t Min[] = {0, 0, 0x80, 0x800, 0x10000};
        if (Cp < Min[Length] || Cp > 0x10FFFF || (Cp >= 0xD800 && Cp <= 0xDFFF))
            return false;
        I += Length;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
    if (AnsiText::IsWellFormedUtf8(Text) != Reference(Data, Size))
        __builtin_trap();
    const std::string Gbk = AnsiText::Utf8ToAnsi(Text);
    const std::string Back = AnsiText::AnsiToUtf8(Gbk);
    if (!AnsiText::IsWellFormedUtf8(Back))
        __builtin_trap(); // whatever went in, UTF-8 comes out
    return 0;
}
