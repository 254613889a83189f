#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Local days since 1899-12-30; the time of day is the fraction (one minute is 1/1440).
using TDateTime = double;

struct TDateTimeParts {
    int Year = 1899, Month = 12, Day = 30;
    int Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
    bool operator==(const TDateTimeParts&) const = default;
};

// The date and time forms the process reads and writes text with when no explicit pattern is
// given. Set once at start; setting the same forms again writes nothing, so the window may fix
// them at creation while the program's threads already read them.
struct TFormatSettings {
    std::string ShortDateFormat = "yyyy-MM-dd";
    std::string LongDateFormat = "yyyy-MM-dd";
    std::string ShortTimeFormat = "hh:mm:ss";
    std::string LongTimeFormat = "hh:mm:ss";
    char DateSeparator = '-';
    char TimeSeparator = ':';
    bool operator==(const TFormatSettings&) const = default;
};

namespace DateTime {

// Throws EConvertError for a date or time that does not exist.
TDateTime Encode(int Year, int Month, int Day, int Hour = 0, int Minute = 0, int Second = 0,
                 int Millisecond = 0);
std::optional<TDateTime> TryEncode(const TDateTimeParts& Parts);
// Rounds to the nearest millisecond.
TDateTimeParts Decode(TDateTime Value);

// (Time x 1440 + Minutes) / 1440.
TDateTime AddMinutes(TDateTime Time, int Minutes);

// The local time, from the system clock unless a test has set its own clock.
TDateTime Now();
// A moment another part measured with the system clock (a thread's own time stamps), as a local
// date-time; 0 for the clock's epoch (no moment).
TDateTime FromSystemClock(std::chrono::system_clock::time_point Point);
// Replaces the clock; an empty function restores the system clock. Not for use while other
// threads read the clock.
void SetClock(std::function<TDateTime()> Clock);

// Delphi-style patterns: yyyy yy m mm d dd h hh n nn s ss z zzz, letters in any case, "mm" right
// after an hour meaning minutes; '/' and ':' stand for the separators; '...' and "..." are literal.
std::string Format(std::string_view Pattern, TDateTime Value);

const TFormatSettings& FormatSettings();
void SetFormatSettings(const TFormatSettings& Settings);

// Short date, a blank and long time of the process-wide settings.
std::string DateTimeToStr(TDateTime Value);

// Reads "date[ time]" under the process-wide settings: the date's fields in the order of the
// short date format, split by the date separator, a four-digit year, one- or two-digit month and
// day; the time as hours, minutes, optional seconds and optional milliseconds (".zzz"); blanks
// before, between and after are allowed. Anything else throws EConvertError.
TDateTime StrToDateTime(std::string_view Text);
std::optional<TDateTime> TryStrToDateTime(std::string_view Text);

} // namespace DateTime
