// The key link's records as bytes: frames however they arrive, and what is not a record.
#include "link/KeyRecord.h"

#include <gtest/gtest.h>

using KeyRecord::TEvent;

namespace {

// Turns the events into one string, so a single comparison checks their kinds, number and order.
// Each word ends in a blank, which the expected strings must have too.
std::string Kinds(const std::vector<TEvent>& Events) {
    std::string Out;
    for (const auto& Event : Events)
        Out += Event.Kind == TEvent::TKind::Record    ? "R:" + Event.Record.Type + " "
               : Event.Kind == TEvent::TKind::Stray   ? "stray "
               : Event.Kind == TEvent::TKind::TooLong ? "long "
                                                      : "malformed ";
    return Out;
}

} // namespace

TEST(KeyRecordTest, ReadsFramesCutAnywhereAndSaysWhatIsNoRecord) {
    const std::string Link = "\x02LS|DA261214|TI101500|\x03";
    // Whole, and one byte at a time.
    KeyRecord::TReader Reader;
    auto Events = Reader.Feed(Link);
    ASSERT_EQ(Kinds(Events), "R:LS ");
    EXPECT_EQ(Events[0].Record.Field("DA"), "261214");
    EXPECT_EQ(Events[0].Record.Field("TI"), "101500");
    // A field that was not sent is nullopt, which differs from one sent empty.
    EXPECT_EQ(Events[0].Record.Field("RN"), std::nullopt);
    std::string Seen;
    // The same reader goes on after the whole frame, so it must have kept nothing of it. Only the
    // closing byte yields an event.
    for (const char C : Link)
        Seen += Kinds(Reader.Feed(std::string(1, C)));
    EXPECT_EQ(Seen, "R:LS ");

    struct TCase {
        std::string Bytes, Kinds;
    };
    // Neighbouring stray bytes make one event: "noise" gives a single "stray". A start byte inside
    // an open frame begins a new one and turns the unfinished bytes into a stray. After a frame
    // that is too long, the bytes up to the next start byte give no event, so "tail" is not
    // reported.
    const TCase Cases[] = {
        {"noise\x02LA|\x03", "stray R:LA "},
        {"\x02LA|\x03\x03\x02LE|\x03", "R:LA stray R:LE "},
        {"\x02KR|RN12\x02LA|\x03", "stray R:LA "}, // a frame that never ended
        {"\x02lower|\x03", "malformed "},
        {"\x02KR\x03", "malformed "},
        {"\x02" + std::string(5000, 'x') + "\x03tail\x02LA|\x03", "long R:LA "},
        {"\x02LA|\x03 \x02LA|\x03", "R:LA stray R:LA "},
    };
    for (const auto& Case : Cases) {
        // A new reader for each case keeps an unfinished state from reaching the next one.
        KeyRecord::TReader Fresh;
        EXPECT_EQ(Kinds(Fresh.Feed(Case.Bytes)), Case.Kinds) << Case.Bytes.substr(0, 40);
    }
}

TEST(KeyRecordTest, AFieldThatCannotBeReadLeavesTheTypeKnown) {
    struct TCase {
        std::string Body;
        bool Readable;
    };
    // Parse returns a record even when a field is bad and notes the trouble in Unreadable, so the
    // caller still knows which type of record to answer. A record with no fields at all is
    // readable.
    const TCase Cases[] = {
        {"KR|RN1205|GN张三|", true},
        {"KR|RN1205|GN\xC0\xAF|", false}, // not UTF-8
        {"KR|RN12\x01|", false},          // a control character
        {"KR|RN1205", false},             // no closing '|'
        {"KR|R|", false},                 // no two-character id
        {"KR|", true},
    };
    for (const auto& Case : Cases) {
        const auto Record = KeyRecord::Parse(Case.Body);
        ASSERT_TRUE(Record) << Case.Body;
        EXPECT_EQ(Record->Type, "KR");
        EXPECT_EQ(Record->Unreadable.empty(), Case.Readable) << Case.Body;
    }
    KeyRecord::TRecord Answer{"KA", {}, {}};
    // With returns the record, so calls can be chained, and the fields are sent in the order they
    // were added.
    Answer.With("AS", "OK").With("RN", "1205");
    EXPECT_EQ(KeyRecord::Encode(Answer), "\x02KA|ASOK|RN1205|\x03");
}
