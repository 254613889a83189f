// What the status page makes of a desk's report, and how long the outbox says its oldest card
// has waited (a real outbox file, opened again as a desk started after an outage opens it).
#include "TestSupport.h"

#include "platform/DateTime.h"
#include "service/StatusPage.h"
#include "store/outbox/LedgerOutbox.h"

#include <gtest/gtest.h>

namespace {

// A desk with nothing wrong: encoder ready, seen 2 s ago. The cases change only its outbox fields,
// so a colour other than green comes from the outbox alone. SeenAgo matters to the numbers too, as
// it is added to the reported age.
TDeskView Ready() {
    TDeskView Desk;
    Desk.Desk = "front1";
    Desk.Encoder = "ready";
    Desk.SeenAgo = 2;
    return Desk;
}

} // namespace

TEST(StatusVerdict, AnOutboxTurnsAmberOnlyOnceItsOldestCardHasWaitedFiveMinutes) {
    const struct {
        const char* Case;
        long Outbox;
        double Age;
        TColour Colour;
        // The age the metrics page must print: reported age plus SeenAgo, so 60 gives 62 and 299
        // gives 301, past the 300 s limit. An empty outbox prints 0, not 2, and an untold age (-1)
        // prints 0 although the desk is amber.
        std::string Metric;
    } Cases[] = {
        {"empty", 0, 0, TColour::Green, "0"},
        {"a card for a minute", 1, 60, TColour::Green, "62"},
        {"cards for six minutes", 3, 360, TColour::Amber, "362"},
        // Five minutes reached counting the report's own age.
        {"just under, seen 2 s ago", 2, 299, TColour::Amber, "301"},
        {"a desk that does not tell the age", 1, -1, TColour::Amber, "0"},
    };
    for (const auto& Case : Cases) {
        TDeskView Desk = Ready();
        Desk.Outbox = Case.Outbox;
        Desk.OutboxAge = Case.Age;
        EXPECT_EQ(Judge(Desk).Colour, Case.Colour) << Case.Case << ": " << Judge(Desk).Why;
        TStatusView View;
        View.Desks = {Desk};
        // The line break after the number makes the match cover the whole value, so an expected 62
        // is not found in 620.
        EXPECT_NE(RenderMetrics(View).find("velahostra_outbox_oldest_seconds{desk=\"front1\"} " +
                                           Case.Metric + "\n"),
                  std::string::npos)
            << Case.Case << "\n"
            << RenderMetrics(View);
    }
}

TEST(StatusVerdict, AReportCarriesTheOutboxAgeAndWhenItsOldestCardWasMade) {
    const TDeskView Desk = DeskViewFrom(
        "front1", "pc1",
        "<DeskReport><StatusResponse><Encoder>ready</Encoder><Outbox>2</Outbox><OutboxSince>"
        "2027-01-01 07:00:00</OutboxSince><OutboxOldestSeconds>900</OutboxOldestSeconds>"
        "</StatusResponse></DeskReport>");
    EXPECT_EQ(Desk.OutboxAge, 900);
    const auto Verdict = Judge(Desk);
    // 900 s is beyond the five minutes, so the verdict is amber.
    EXPECT_EQ(Verdict.Colour, TColour::Amber);
    EXPECT_EQ(Verdict.Why, "待发队列中有 2 条记录（最早的自 2027-01-01 07:00:00）");
}

TEST(OutboxAge, TheOldestWaitingCardIsKeptAcrossAReopenAndGoesWithIt) {
    TTempDir Dir;
    const std::string File = Dir.File("LedgerOutbox.db");
    const auto Epoch = std::chrono::system_clock::time_point{};
    // Builds an entry whose record time is At. Seq is 0 here; the numbers Remove needs are read
    // back later through Oldest.
    const auto Made = [](const char* Room, TDateTime At) {
        TIssueRecord Record;
        Record.RoomNo = Room;
        Record.CardNo = "7";
        Record.OpratingTime = At;
        return TLedgerOutbox::TEntry{0, TLedgerOutbox::TKind::Record, Room, 0, Record};
    };
    {
        // The inner scope destroys this outbox before the same file is opened again below.
        TLedgerOutbox Outbox(File);
        // The epoch is the answer when no card waits.
        EXPECT_EQ(Outbox.OldestWaiting(), Epoch);
        Outbox.Add(Made("000101", DateTime::AddMinutes(DateTime::Now(), -10)));
        Outbox.Add(Made("000102", DateTime::Now()));
        // Made now by this process: waiting since now, whatever the record says.
        EXPECT_LT(std::chrono::system_clock::now() - Outbox.OldestWaiting(),
                  std::chrono::seconds(5));
    }
    TLedgerOutbox Reopened(File);
    ASSERT_EQ(Reopened.Count(), 2);
    const auto Waited = std::chrono::system_clock::now() - Reopened.OldestWaiting();
    // The reopened outbox goes by the record's own time, ten minutes back: about 600 s, with some
    // room either side for rounding and a slow run.
    EXPECT_GT(Waited, std::chrono::seconds(590));
    EXPECT_LT(Waited, std::chrono::seconds(620));
    const auto Entries = Reopened.Oldest(10);
    // With the ten-minute card gone, the wait falls to that of the card made just now; removing
    // that one too brings back the epoch.
    Reopened.Remove(Entries.at(0).Seq);
    EXPECT_LT(std::chrono::system_clock::now() - Reopened.OldestWaiting(), std::chrono::seconds(5));
    Reopened.Remove(Entries.at(1).Seq);
    EXPECT_EQ(Reopened.OldestWaiting(), Epoch);
}
