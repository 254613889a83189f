// Card identifiers: up to 8 hexadecimal characters before a zero byte, else a conversion error.
#include "devices/LevelDoorlockUnit.h"
#include "platform/Errors.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Computes the expected number independently and traps when CardNoFromId disagrees with it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    // The zeroed tail guarantees a terminator even after eight input bytes.
    char Buffer[8 + 64] = {};
    std::memcpy(Buffer, Data, Size < 8 ? Size : 8); // the library fills at most 8 bytes
    std::size_t Length = 0;
    bool Hex = true;
    std::uint64_t Expected = 0;
    for (; Length < 8 && Buffer[Length] != '\0'; ++Length) {
        const int C = static_cast<unsigned char>(Buffer[Length]);
        Hex = Hex && std::isxdigit(C);
        // "1A" gives 1 × 16 + 10 = 26. Other characters add meaningless values, which Hex keeps
        // from being accepted.
        Expected = Expected * 16 + (std::isdigit(C) ? C - '0' : (std::tolower(C) - 'a' + 10));
    }
    try {
        const std::int64_t CardNo = TLevelDoorlock::CardNoFromId(Buffer);
        if (!Hex || Length == 0 || static_cast<std::uint64_t>(CardNo) != Expected || CardNo < 0 ||
            CardNo > 4294967295LL)
            __builtin_trap();
    } catch (const EConvertError&) {
        // The error is right only for an empty or non-hexadecimal identifier.
        if (Hex && Length > 0)
            __builtin_trap();
    }
    return 0;
}
