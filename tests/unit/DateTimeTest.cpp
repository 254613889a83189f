/*
 * Checks the date-time type, a count of days with the time of day as its fraction: encoding,
 * decoding, formatting, minute arithmetic, parsing and the replaceable clock. Most results are
 * compared as decoded parts, because fractions of a day are seldom exact in binary.
 */
#include "platform/DateTime.h"

#include "TestSupport.h"
#include "platform/Errors.h"

#include <gtest/gtest.h>

TEST(DateTime, EncodesDaysSince1899) {
    EXPECT_EQ(DateTime::Encode(1899, 12, 30), 0.0);
    EXPECT_EQ(DateTime::Encode(2024, 3, 1), 45352.0);
    // 18 hours are 18/24 = 0.75 of a day.
    EXPECT_DOUBLE_EQ(DateTime::Encode(2024, 3, 1, 18), 45352.75);
    EXPECT_THROW(DateTime::Encode(2023, 2, 29), EConvertError);
    // Hour 24 is an error; it does not carry into the next day.
    EXPECT_THROW(DateTime::Encode(2024, 1, 1, 24), EConvertError);
}

TEST(DateTime, DecodeRoundsToTheMillisecond) {
    const TDateTimeParts Parts{2012, 1, 31, 14, 5, 59, 999};
    // 999 ms has to survive the trip through a fraction; a decode that cut instead of rounding
    // could return 998.
    EXPECT_EQ(DateTime::Decode(*DateTime::TryEncode(Parts)), Parts);
    // Half a millisecond short of midnight rounds into the next day.
    const TDateTime AlmostMidnight = DateTime::Encode(2024, 2, 29) + 1 - 0.4 / 86'400'000;
    // 86'400'000 is the number of milliseconds in a day. The rounding carries through the
    // calendar, so the end of 29 February becomes 1 March 00:00 and not hour 24.
    EXPECT_EQ(DateTime::Decode(AlmostMidnight), (TDateTimeParts{2024, 3, 1}));
}

TEST(DateTime, FormatsThePatternsInUse) {
    const TDateTime T = DateTime::Encode(2012, 1, 31, 14, 5, 59, 999);
    // Characters that are no pattern letters, the trailing space included, are copied as they
    // stand.
    EXPECT_EQ(DateTime::Format("yyyy-mm-dd hh:nn:ss ", T), "2012-01-31 14:05:59 ");
    EXPECT_EQ(DateTime::Format("yyyymmdd", T), "20120131");
    EXPECT_EQ(DateTime::Format("YYYYMMDDHHNN", T), "201201311405"); // seconds dropped, not rounded
    // Case does not matter: MM after the year is the month, just like mm.
    EXPECT_EQ(DateTime::Format("yyyy-MM-dd", T), "2012-01-31");
    EXPECT_EQ(DateTime::Format("hh:mm:ss", T), "14:05:59"); // mm after an hour is minutes
    EXPECT_EQ(DateTime::Format("YYYY-MM-DD HH:NN:SS", DateTime::Encode(2024, 3, 9, 7, 8, 9)),
              "2024-03-09 07:08:09");
    EXPECT_EQ(DateTime::DateTimeToStr(T), "2012-01-31 14:05:59");
}

TEST(DateTime, AddMinutesCrossesMidnightMonthEndAndLeapDay) {
    const auto Parts = [](TDateTime T) { return DateTime::Decode(T); };
    // Ten past midnight less 30 minutes crosses back into 29 February, as 2024 is a leap year.
    EXPECT_EQ(Parts(DateTime::AddMinutes(DateTime::Encode(2024, 3, 1, 0, 10), -30)),
              (TDateTimeParts{2024, 2, 29, 23, 40}));
    EXPECT_EQ(Parts(DateTime::AddMinutes(DateTime::Encode(2023, 12, 31, 23, 30), 60)),
              (TDateTimeParts{2024, 1, 1, 0, 30}));
    EXPECT_EQ(Parts(DateTime::AddMinutes(DateTime::Encode(2024, 3, 1, 14), -30)),
              (TDateTimeParts{2024, 3, 1, 13, 30}));
}

TEST(DateTime, ReadsDateAndTimeUnderTheProcessFormats) {
    struct TCase {
        const char* Text;
        std::optional<TDateTimeParts> Expected;
    };
    // Seconds, or the whole time, may be left out and count as zero, and extra blanks are
    // accepted. A decimal part is a fraction of a second: .25 gives 250 ms.
    const TCase Cases[] = {
        {"2024-03-01 14:00:00", TDateTimeParts{2024, 3, 1, 14}},
        {"2024-3-1 9:05", TDateTimeParts{2024, 3, 1, 9, 5}},
        {"  2024-03-01   14:00:07  ", TDateTimeParts{2024, 3, 1, 14, 0, 7}},
        {"2024-03-01 14:00:07.25", TDateTimeParts{2024, 3, 1, 14, 0, 7, 250}},
        {"2024-02-29", TDateTimeParts{2024, 2, 29}},
        {"01/03/2024 12:00:00", std::nullopt},
        {"2024-02-30 12:00:00", std::nullopt},
        {"2024-03-01 24:00:00", std::nullopt},
        {"2024-03-01 12:60", std::nullopt},
        {"24-03-01 12:00:00", std::nullopt},
        {"2024-03-01T12:00:00", std::nullopt},
        {"2024-03-01 12", std::nullopt},
        {"2024-03-01 12:00:00 x", std::nullopt},
        {"", std::nullopt},
        {"abc", std::nullopt},
    };
    for (const auto& Case : Cases) {
        const auto Value = DateTime::TryStrToDateTime(Case.Text);
        // Stops on a mismatch, since the comparison below dereferences both optionals.
        ASSERT_EQ(Value.has_value(), Case.Expected.has_value()) << Case.Text;
        if (Value) {
            EXPECT_EQ(DateTime::Decode(*Value), *Case.Expected) << Case.Text;
        }
    }
    EXPECT_THROW(DateTime::StrToDateTime("2024/03/01"), EConvertError);
}

TEST(DateTime, NowFollowsTheSettableClock) {
    const TDateTime Before = DateTime::Now();
    {
        TFixedClock Clock(DateTime::Encode(2024, 2, 29, 23, 59, 59));
        EXPECT_EQ(DateTime::Now(), DateTime::Encode(2024, 2, 29, 23, 59, 59));
    }
    // Still running on the fixed time of 2024, Now would fall below Before, so this shows that
    // leaving the block restored the real clock.
    EXPECT_GE(DateTime::Now(), Before);
}
