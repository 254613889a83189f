/*
 * Turns date-times into their stored text and back. Parse checks the length first, then the
 * separators, then the digits, and leaves it to TryEncode whether the parts make a date; a failure
 * at each of these steps throws the same error, quoting the text.
 */
#include "store/StoredTime.h"

#include "store/RecordStore.h"

#include <cctype>

namespace StoredTime {

std::string Format(TDateTime Value) {
    return DateTime::Format("yyyy-mm-dd hh:nn:ss.zzz", Value);
}

TDateTime Parse(std::string_view Text) {
    // Pattern: D digit, anything else literal.
    constexpr std::string_view Shape = "DDDD-DD-DD DD:DD:DD";
    const auto Unreadable = [&] {
        std::string Message(1, '\'');
        Message.append(Text).append("' is not a stored date and time");
        return EUnreadableTime(Message);
    };
    // That is 19 characters, or 23 with ".sss". Settling the length here keeps every later index
    // into Text in range, up to Digits(20, 3).
    const bool Millis = Text.size() == Shape.size() + 4;
    if (Text.size() != Shape.size() && !Millis)
        throw Unreadable();
    const auto Digits = [&](size_t At, size_t Count) {
        int Value = 0;
        for (size_t I = At; I < At + Count; ++I) {
            // std::isdigit is undefined for negative values, which a plain char above 127 can
            // have.
            if (!std::isdigit(static_cast<unsigned char>(Text[I])))
                throw Unreadable();
            Value = Value * 10 + (Text[I] - '0');
        }
        return Value;
    };
    for (size_t I = 0; I < Shape.size(); ++I)
        if (Shape[I] != 'D' && Text[I] != Shape[I])
            throw Unreadable();
    if (Millis && Text[Shape.size()] != '.')
        throw Unreadable();
    TDateTimeParts Parts;
    Parts.Year = Digits(0, 4);
    Parts.Month = Digits(5, 2);
    Parts.Day = Digits(8, 2);
    Parts.Hour = Digits(11, 2);
    Parts.Minute = Digits(14, 2);
    Parts.Second = Digits(17, 2);
    Parts.Millisecond = Millis ? Digits(20, 3) : 0;
    const auto Value = DateTime::TryEncode(Parts);
    if (!Value)
        throw Unreadable();
    return *Value;
}

} // namespace StoredTime
