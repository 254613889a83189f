// The AllowedHosts reader: any text splits into ranges and unreadable entries without a crash;
// every range holds its own base address and reads back the same from its text form.
#include "service/ConnectionGate.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
    const TAllowList List = TAllowList::Parse(Text);
    if (List.Ranges.size() + List.Unreadable.size() > Size)
        __builtin_trap();
    for (const auto& Range : List.Ranges) {
        if (!Range.Contains(Range.Base) || Range.Prefix < 0 || Range.Prefix > Range.Base.Bits())
            __builtin_trap();
        const auto Again =
            TIpRange::Parse(Range.Base.ToString() + "/" + std::to_string(Range.Prefix));
        if (!Again || !(Again->Base == Range.Base) || Again->Prefix != Range.Prefix)
            __builtin_trap();
    }
    for (const auto& Entry : List.Unreadable)
        if (Entry.empty() || TIpRange::Parse(Entry))
            __builtin_trap();
    return 0;
}
