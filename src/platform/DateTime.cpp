/*
 * Converts between calendar fields, a day count held in a double and text, and tells the local
 * time. TryEncode and Decode are the two directions between fields and the double; Format starts
 * from Decode, while reading text and reading the system clock both end in TryEncode, so the range
 * checks stand in one place. The clock and the format settings are process-wide objects with no
 * lock of their own, so a change to either must not overlap with a reader.
 */
#include "platform/DateTime.h"

#include "platform/Errors.h"

#include <chrono>
#include <cmath>
#include <ctime>

namespace {

constexpr long long MsPerDay = 86'400'000;
// Day 0 of the count; 1970-01-01 is day 25569 and 2000-01-01 is day 36526.
constexpr std::chrono::sys_days Epoch = std::chrono::year{1899} / 12 / 30;

// Built on the first call, so static initialisers in other files may already use it. An empty
// function stands for the system clock.
std::function<TDateTime()>& ClockSlot() {
    static std::function<TDateTime()> Clock;
    return Clock;
}

TFormatSettings& SettingsSlot() {
    static TFormatSettings Settings;
    return Settings;
}

TDateTime LocalDateTime(std::chrono::system_clock::time_point Point) {
    using namespace std::chrono;
    // The cast drops what is below a second, and the difference from Point gives it back as
    // milliseconds, because std::tm has no field for them.
    const auto Seconds = time_point_cast<std::chrono::seconds>(Point);
    const int Ms = static_cast<int>(duration_cast<milliseconds>(Point - Seconds).count());
    const std::time_t T = system_clock::to_time_t(Seconds);
    std::tm Local{};
    localtime_r(&T, &Local);
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 4 become the year 2024 and month 5.
    return DateTime::Encode(Local.tm_year + 1900, Local.tm_mon + 1, Local.tm_mday, Local.tm_hour,
                            Local.tm_min, Local.tm_sec, Ms);
}

TDateTime SystemNow() {
    return LocalDateTime(std::chrono::system_clock::now());
}

// Width is a minimum: 7 at width 2 gives "07", while 123 at width 1 keeps its three digits.
void AppendNumber(std::string& Out, int Value, int Width) {
    std::string Digits = std::to_string(Value);
    if (static_cast<int>(Digits.size()) < Width)
        Out.append(static_cast<size_t>(Width) - Digits.size(), '0');
    Out += Digits;
}

// ASCII letters alone, whatever the locale, so the bytes of UTF-8 text in a pattern pass through
// unchanged.
char Lower(char C) {
    return (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C;
}

// A cursor over the text being read as a date-time.
struct TScanner {
    std::string_view Text;
    size_t Pos = 0;

    void SkipBlanks() {
        while (Pos < Text.size() && (Text[Pos] == ' ' || Text[Pos] == '\t'))
            ++Pos;
    }
    bool Take(char C) {
        if (Pos < Text.size() && Text[Pos] == C) {
            ++Pos;
            return true;
        }
        return false;
    }
    // Digits of count MinDigits..MaxDigits.
    std::optional<int> Number(size_t MinDigits, size_t MaxDigits) {
        // On failure Pos stays after the digits already read, so a caller has to give up rather
        // than try another form from there.
        size_t Start = Pos;
        int Value = 0;
        while (Pos < Text.size() && Pos - Start < MaxDigits && Text[Pos] >= '0' && Text[Pos] <= '9')
            Value = Value * 10 + (Text[Pos++] - '0');
        // A digit still waiting after MaxDigits is a failure, not a field boundary: with limits 1
        // and 2, "123" gives nullopt instead of 12.
        if (Pos - Start < MinDigits || (Pos < Text.size() && Text[Pos] >= '0' && Text[Pos] <= '9'))
            return std::nullopt;
        return Value;
    }
    bool AtEnd() const { return Pos == Text.size(); }
};

} // namespace

namespace DateTime {

std::optional<TDateTime> TryEncode(const TDateTimeParts& P) {
    using namespace std::chrono;
    if (P.Year < 1 || P.Year > 9999 || P.Hour < 0 || P.Hour > 23 || P.Minute < 0 || P.Minute > 59 ||
        P.Second < 0 || P.Second > 59 || P.Millisecond < 0 || P.Millisecond > 999)
        return std::nullopt;
    const year_month_day Date{year{P.Year}, month{static_cast<unsigned>(P.Month)},
                              day{static_cast<unsigned>(P.Day)}};
    // The calendar check covers month lengths and leap years: 2024-02-29 passes, 2023-02-29 does
    // not.
    if (!Date.ok())
        return std::nullopt;
    // Whole days and time of day are computed apart and then joined: 2000-01-01 06:00 is 36526 +
    // 0.25. With a negative day the time is subtracted, so 1899-12-29 06:00 is -1 - 0.25 = -1.25.
    const double Days = static_cast<double>((sys_days(Date) - Epoch).count());
    const double Time =
        static_cast<double>(((P.Hour * 60LL + P.Minute) * 60 + P.Second) * 1000 + P.Millisecond) /
        MsPerDay;
    // Before the epoch the fraction still counts forward from midnight.
    return Days < 0 ? Days - Time : Days + Time;
}

TDateTime Encode(int Year, int Month, int Day, int Hour, int Minute, int Second, int Millisecond) {
    if (auto Value = TryEncode({Year, Month, Day, Hour, Minute, Second, Millisecond}))
        return *Value;
    throw EConvertError("Invalid argument to date encode");
}

// Mirrors TryEncode: trunc cuts towards zero and fabs makes the fraction positive, so -1.25 splits
// into day -1 and a quarter of a day, 1899-12-29 06:00.
TDateTimeParts Decode(TDateTime Value) {
    using namespace std::chrono;
    long long Days = static_cast<long long>(std::trunc(Value));
    long long MsOfDay = std::llround(std::fabs(Value - static_cast<double>(Days)) * MsPerDay);
    // A fraction within half a millisecond of a full day rounds up to 86,400,000, which would read
    // as hour 24. For 0.999999999 the day goes from 0 to 1 and the time to 0, giving midnight on
    // 1899-12-31.
    if (MsOfDay >= MsPerDay) {
        Days += Value < 0 ? -1 : 1;
        MsOfDay -= MsPerDay;
    }
    const year_month_day Date{Epoch + days{Days}};
    TDateTimeParts P;
    P.Year = static_cast<int>(Date.year());
    P.Month = static_cast<int>(static_cast<unsigned>(Date.month()));
    P.Day = static_cast<int>(static_cast<unsigned>(Date.day()));
    // For 45,296,789 ms the divisions give hour 12, minute 754 % 60 = 34, second 45,296 % 60 = 56
    // and 789 ms.
    P.Hour = static_cast<int>(MsOfDay / 3'600'000);
    P.Minute = static_cast<int>(MsOfDay / 60'000 % 60);
    P.Second = static_cast<int>(MsOfDay / 1000 % 60);
    P.Millisecond = static_cast<int>(MsOfDay % 1000);
    return P;
}

TDateTime AddMinutes(TDateTime Time, int Minutes) {
    // Works in minutes: 1.5 plus 30 is (2160 + 30) / 1440, about 1.5208, which is 12:30 on the
    // same day.
    return (Time * 1440 + Minutes) / 1440;
}

TDateTime Now() {
    const auto& Clock = ClockSlot();
    return Clock ? Clock() : SystemNow();
}

TDateTime FromSystemClock(std::chrono::system_clock::time_point Point) {
    return Point == std::chrono::system_clock::time_point{} ? 0 : LocalDateTime(Point);
}

void SetClock(std::function<TDateTime()> Clock) {
    ClockSlot() = std::move(Clock);
}

// Walks the pattern in steps, either a quoted literal or a run of one repeated character, whose
// length selects the padding. AfterHour is the one state carried from run to run.
std::string Format(std::string_view Pattern, TDateTime Value) {
    const TDateTimeParts P = Decode(Value);
    const TFormatSettings& S = FormatSettings();
    std::string Out;
    bool AfterHour = false;
    size_t I = 0;
    while (I < Pattern.size()) {
        const char C = Pattern[I];
        if (C == '\'' || C == '"') {
            size_t End = Pattern.find(C, I + 1);
            if (End == std::string_view::npos)
                End = Pattern.size();
            Out.append(Pattern.substr(I + 1, End - I - 1));
            I = End + 1;
            continue;
        }
        const char L = Lower(C);
        size_t Run = 1;
        // Case is ignored here, so "Mm" is one run of two.
        while (I + Run < Pattern.size() && Lower(Pattern[I + Run]) == L)
            ++Run;
        switch (L) {
        case 'y':
            // One or two letters give the last two digits, 2024 as "24"; three or more give
            // "2024".
            if (Run <= 2)
                AppendNumber(Out, P.Year % 100, 2);
            else
                AppendNumber(Out, P.Year, 4);
            break;
        case 'm':
            AppendNumber(Out, AfterHour ? P.Minute : P.Month, Run >= 2 ? 2 : 1);
            break;
        case 'd':
            AppendNumber(Out, P.Day, Run >= 2 ? 2 : 1);
            break;
        case 'h':
            AppendNumber(Out, P.Hour, Run >= 2 ? 2 : 1);
            break;
        case 'n':
            AppendNumber(Out, P.Minute, Run >= 2 ? 2 : 1);
            break;
        case 's':
            AppendNumber(Out, P.Second, Run >= 2 ? 2 : 1);
            break;
        case 'z':
            // Fewer than three letters give the plain number, so 7 ms is "7" under z and "007"
            // under zzz.
            AppendNumber(Out, P.Millisecond, Run >= 3 ? 3 : 1);
            break;
        case '/':
            Out.append(Run, S.DateSeparator);
            break;
        case ':':
            Out.append(Run, S.TimeSeparator);
            break;
        default:
            // Copied from the pattern itself, not from L, so capitals survive. A '-' also lands
            // here and stays a '-' whatever DateSeparator is.
            Out.append(Pattern.substr(I, Run));
            break;
        }
        // Separators, literals, seconds and milliseconds leave the flag alone, so the m in "hh:mm"
        // is minutes. That m then clears it, and in "hh:mm mm" the second one is the month.
        if (L == 'h')
            AfterHour = true;
        else if (L == 'y' || L == 'm' || L == 'd')
            AfterHour = false;
        I += Run;
    }
    return Out;
}

const TFormatSettings& FormatSettings() {
    return SettingsSlot();
}

void SetFormatSettings(const TFormatSettings& Settings) {
    if (!(SettingsSlot() == Settings))
        SettingsSlot() = Settings;
}

std::string DateTimeToStr(TDateTime Value) {
    const TFormatSettings& S = FormatSettings();
    return Format(S.ShortDateFormat, Value) + " " + Format(S.LongTimeFormat, Value);
}

std::optional<TDateTime> TryStrToDateTime(std::string_view Text) {
    const TFormatSettings& S = FormatSettings();
    // The order of year, month and day follows the first letter of each in the short format.
    std::string Order;
    // "dd/MM/yyyy" gives "dmy": repeats of a letter are skipped. A format lacking one of the three
    // letters falls back to "ymd" below.
    for (char C : S.ShortDateFormat) {
        const char L = Lower(C);
        if ((L == 'y' || L == 'm' || L == 'd') && Order.find(L) == std::string::npos)
            Order += L;
    }
    if (Order.size() != 3)
        Order = "ymd";

    TScanner In{Text};
    TDateTimeParts P;
    In.SkipBlanks();
    for (size_t Field = 0; Field < 3; ++Field) {
        if (Field > 0 && !In.Take(S.DateSeparator))
            return std::nullopt;
        const bool IsYear = Order[Field] == 'y';
        // The year needs exactly four digits, so "24-05-01" is refused rather than read as the
        // year 24.
        auto Value = IsYear ? In.Number(4, 4) : In.Number(1, 2);
        if (!Value)
            return std::nullopt;
        (Order[Field] == 'y' ? P.Year : Order[Field] == 'm' ? P.Month : P.Day) = *Value;
    }
    In.SkipBlanks();
    if (!In.AtEnd()) {
        // Text after the date must be set off by a blank; this refuses "2024-05-01T10:00".
        if (In.Pos > 0 && Text[In.Pos - 1] != ' ' && Text[In.Pos - 1] != '\t')
            return std::nullopt;
        auto Hour = In.Number(1, 2);
        if (!Hour || !In.Take(S.TimeSeparator))
            return std::nullopt;
        auto Minute = In.Number(1, 2);
        if (!Minute)
            return std::nullopt;
        P.Hour = *Hour;
        P.Minute = *Minute;
        if (In.Take(S.TimeSeparator)) {
            auto Second = In.Number(1, 2);
            if (!Second)
                return std::nullopt;
            P.Second = *Second;
            if (In.Take('.')) {
                size_t Start = In.Pos;
                auto Ms = In.Number(1, 3);
                if (!Ms)
                    return std::nullopt;
                // The digits are a decimal fraction, so short ones are scaled up: ".5" becomes 500
                // and ".05" becomes 50.
                for (size_t Digits = In.Pos - Start; Digits < 3; ++Digits)
                    *Ms *= 10;
                P.Millisecond = *Ms;
            }
        }
        In.SkipBlanks();
        if (!In.AtEnd())
            return std::nullopt;
    }
    // So far just the digit counts were checked; month 13 or hour 24 is turned down here.
    return TryEncode(P);
}

TDateTime StrToDateTime(std::string_view Text) {
    if (auto Value = TryStrToDateTime(Text))
        return *Value;
    throw EConvertError("'" + std::string(Text) + "' is not a valid date and time");
}

} // namespace DateTime
