// The key link's record reader: any bytes, cut anywhere, never crash it, and what it reports is
// the same however the bytes arrive; a record it reads is encoded back to its own frame.
#include "link/KeyRecord.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

std::string Summary(const std::vector<KeyRecord::TEvent>& Events) {
    std::string Out;
    for (const auto& Event : Events) {
        // Stray bytes are told as the reads pause, so how many reports they make depends on the
        // reads; everything else must not.
        if (Event.Kind == KeyRecord::TEvent::TKind::Stray)
            continue;
        Out += static_cast<char>('0' + static_cast<int>(Event.Kind));
        if (Event.Kind == KeyRecord::TEvent::TKind::Record)
            Out += KeyRecord::Encode(Event.Record) + Event.Record.Unreadable;
        else
            Out += Event.Raw;
    }
    return Out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    if (Size == 0)
        return 0;
    const std::string_view Bytes(reinterpret_cast<const char*>(Data) + 1, Size - 1);
    KeyRecord::TReader Whole, Pieces;
    const auto AtOnce = Whole.Feed(Bytes);
    std::vector<KeyRecord::TEvent> Cut;
    const std::size_t Step = 1 + Data[0] % 7;
    for (std::size_t At = 0; At < Bytes.size(); At += Step)
        for (auto& Event : Pieces.Feed(Bytes.substr(At, Step)))
            Cut.push_back(std::move(Event));
    if (Summary(AtOnce) != Summary(Cut))
        __builtin_trap();
    for (const auto& Event : AtOnce) {
        if (Event.Raw.size() > KeyRecord::MaxFrame + 1)
            __builtin_trap();
        if (Event.Kind == KeyRecord::TEvent::TKind::Record && Event.Record.Unreadable.empty() &&
            KeyRecord::Encode(Event.Record) != Event.Raw)
            __builtin_trap();
    }
    return 0;
}
