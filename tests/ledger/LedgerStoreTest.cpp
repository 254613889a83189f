// The record store's contract on both backends: the same return values and the same log lines
// for the same situations, whichever the door-lock handler talks to.
#include "LedgerSupport.h"

#include "card/CardInquiry.h"
#include "config/LogFileUnit.h"
#include "config/SysOptionUnit.h"
#include "store/DoorlockRecordManagerUnit.h"
#include "store/local/ClientDatabase.h"

#include <gtest/gtest.h>
#include <thread>

namespace {

using TLookup = TDoorlockRecordManager::TLookup;

// Client.mdb in a temporary directory.
struct TLocalFile {
    TTempDir Dir;
    // CreateClientDatabase returns an empty string on success and the error text otherwise. EXPECT
    // is not fatal, so a test goes on after a failure here and its own checks fail too.
    TLocalFile() { EXPECT_EQ(CreateClientDatabase(Dir.File("Client.mdb")), ""); }
    std::unique_ptr<TDoorlockRecordManager> Store(TLogFile& Log) {
        return std::make_unique<TDoorlockRecordManager>(Log, Dir.File("Client.mdb"));
    }
    // Nothing creates the directory "absent" inside the temporary one, so there is no file at this
    // path to open.
    std::unique_ptr<TDoorlockRecordManager> Unreachable(TLogFile& Log) {
        return std::make_unique<TDoorlockRecordManager>(Log, Dir.File("absent/Client.mdb"));
    }
    TRows Query(const std::string& Sql) { return QueryRows(Dir.File("Client.mdb"), Sql); }
    // The file's columns already read back as the text the tests expect, for example "2024-03-01
    // 13:30:00.250" and "1", so Time and Flag return the column name unchanged. They exist so that
    // one query text serves both backends.
    static std::string Time(const std::string& Column) { return Column; }
    static std::string Flag(const std::string& Column) { return Column; }
};

// A database of its own on the test run's PostgreSQL.
struct TSharedLedger {
    TLedgerDatabase Db;
    std::unique_ptr<TDoorlockRecordManager> Store(TLogFile& Log) {
        // The file path stays empty and the settings choose the server. The name "desk-1" comes
        // back in the sentences checked by the card test.
        return std::make_unique<TDoorlockRecordManager>(Log, "",
                                                        TLedgerSettings{Db.ConnInfo(), "desk-1"});
    }
    std::unique_ptr<TDoorlockRecordManager> Unreachable(TLogFile& Log) {
        // Port 1 on the loopback address stands for a server that does not answer.
        return std::make_unique<TDoorlockRecordManager>(
            Log, "", TLedgerSettings{"host=127.0.0.1 port=1 user=ledger dbname=none"});
    }
    TRows Query(const std::string& Sql) { return Db.Query(Sql); }
    // Gives a timestamp the same layout as the local file's text, milliseconds included, so both
    // backends share one set of expected rows.
    static std::string Time(const std::string& Column) {
        return "to_char(" + Column + ", 'YYYY-MM-DD HH24:MI:SS.MS')";
    }
    // PostgreSQL returns a boolean as "t" or "f"; the cast to int makes it "1" or "0", as in the
    // local file.
    static std::string Flag(const std::string& Column) { return "(" + Column + ")::int"; }
};

// Builds one backend and one store per test. The member order matters: Log needs LogDir and
// Options, and Made needs Backend and Log. Destruction runs the other way, so the store is gone
// before its database or directory is removed and before the log it writes to.
template <class TBackend> class LedgerStoreTest : public testing::Test {
protected:
    TTempDir LogDir;
    TSysOption Options;
    TLogFile Log{LogDir.File("test.LOG"), Options};
    TBackend Backend;
    std::unique_ptr<TDoorlockRecordManager> Made = Backend.Store(Log);
    TDoorlockRecordManager& Store = *Made;
    // The 250 milliseconds are there so that a backend that rounds or cuts a time to whole seconds
    // fails the comparison.
    const TDateTime T1 = DateTime::Encode(2024, 3, 1, 13, 30, 0, 250);
    const TDateTime T2 = DateTime::Encode(2024, 3, 2, 8);

    // Reads the table past the store, so a test sees what was written and not what the store
    // reports. The order by keeps the rows comparable when a test adds several rooms.
    TRows Rooms() {
        return Backend.Query("select RoomNo, " + TBackend::Time("LastCheckInTime") +
                             " from T_Room order by RoomNo");
    }
    // A log file that does not exist counts as no entries, so a test can check that nothing was
    // logged.
    std::vector<std::string> Logged() {
        return std::filesystem::exists(Log.FileName()) ? LogEntries(Log.FileName())
                                                       : std::vector<std::string>{};
    }
    // Uses the layout of Rooms(), so times are compared as text to the millisecond and not as raw
    // TDateTime values.
    static std::string Shown(TDateTime Time) {
        return DateTime::Format("yyyy-mm-dd hh:nn:ss.zzz", Time);
    }
};

using Backends = testing::Types<TLocalFile, TSharedLedger>;
// Every TYPED_TEST below runs once for each backend against the same expectations, so a failure
// under one type alone means the two stores have drifted apart.
TYPED_TEST_SUITE(LedgerStoreTest, Backends);

} // namespace

TYPED_TEST(LedgerStoreTest, UpdateAddsTheRoomOnceThenChangesIt) {
    // The fixture is a base class that depends on the type parameter, so its members have to be
    // reached through this->.
    auto& Records = this->Store;
    // An unknown room is no error: the time reads as 0 and the lookup says NoTime, which differs
    // from the Failed of an unreachable store.
    EXPECT_EQ(Records.GetLastCheckInTime("000101"), 0);
    EXPECT_EQ(Records.LookUpRoom("000101").Result, TLookup::NoTime);
    Records.UpdateRoomCheckInTime("000101", this->T1);
    EXPECT_EQ(this->Logged(), std::vector<std::string>{"新建房间000101"});
    EXPECT_EQ(this->Rooms(), (TRows{{"000101", "2024-03-01 13:30:00.250"}}));
    EXPECT_EQ(this->Shown(Records.GetLastCheckInTime("000101")), "2024-03-01 13:30:00.250");
    Records.UpdateRoomCheckInTime("000101", this->T2);
    // Still one entry: only the call that added the room logs a line, and changing its time is
    // silent.
    EXPECT_EQ(this->Logged().size(), 1u);
    EXPECT_EQ(this->Rooms(), (TRows{{"000101", "2024-03-02 08:00:00.000"}}));
    const auto Found = Records.LookUpRoom("000101");
    EXPECT_EQ(Found.Result, TLookup::Found);
    EXPECT_EQ(this->Shown(Found.Time), "2024-03-02 08:00:00.000");
}

TYPED_TEST(LedgerStoreTest, AnEmptyTimeReadsAsNoTime) {
    EXPECT_TRUE(this->Store.InsertRoom("A", 0));
    // A time of 0 is stored as NULL. The two reads below then answer just as they do for a room
    // that has no row.
    EXPECT_EQ(this->Rooms(), (TRows{{"A", "NULL"}}));
    EXPECT_EQ(this->Store.GetLastCheckInTime("A"), 0);
    EXPECT_EQ(this->Store.LookUpRoom("A").Result, TLookup::NoTime);
    EXPECT_EQ(this->Logged(), std::vector<std::string>{"新建房间A"});
}

TYPED_TEST(LedgerStoreTest, KeysAreDataNeverSql) {
    // The keys hold quotes, a statement separator, comment marks, non-ASCII text, a parameter
    // placeholder and a keyword. Each would change or break a statement that was pasted together
    // from text.
    const std::string Keys[] = {"01'02", "1; drop table T_Room; --", "\" or 1=1 --", "房间", "$1",
                                "select"};
    for (const std::string& Key : Keys) {
        // The first call for a key inserts the row and the second changes it, so each key passes
        // through both statements and is read back after each.
        this->Store.UpdateRoomCheckInTime(Key, this->T1);
        EXPECT_EQ(this->Shown(this->Store.GetLastCheckInTime(Key)), this->Shown(this->T1)) << Key;
        this->Store.UpdateRoomCheckInTime(Key, this->T2);
        EXPECT_EQ(this->Shown(this->Store.GetLastCheckInTime(Key)), this->Shown(this->T2)) << Key;
    }
    // One row for each of the six keys: no key was added twice or merged with another, and the
    // table is still there.
    EXPECT_EQ(this->Rooms().size(), std::size(Keys));
}

TYPED_TEST(LedgerStoreTest, IssueRecordsKeepEveryValue) {
    this->Store.AddIssueCardRecord("R1", "0", "000101", 1, this->T1, this->T1, this->T2, true,
                                   "张三 O'Brien", this->T2);
    // The second record holds the empty values. Empty strings must stay empty strings, while the
    // check-in time of 0 must become NULL.
    this->Store.AddIssueCardRecord("", "169552957", "0'1", 1, this->T1, 0, this->T2, false, "",
                                   this->T2);
    const auto T = [](const char* Column) { return TypeParam::Time(Column); };
    EXPECT_EQ(
        this->Backend.Query("select RegisterId, CardNo, RoomNo, CardType, " + T("LastCheckInTime") +
                            ", " + T("CheckInTime") + ", " + T("CheckOutTime") + ", " +
                            TypeParam::Flag("IsCopy") + ", GuestName, " + T("OpratingTime") +
                            " from T_IssueCardRecord order by Id"),
        (TRows{{"R1", "0", "000101", "1", "2024-03-01 13:30:00.250", "2024-03-01 13:30:00.250",
                "2024-03-02 08:00:00.000", "1", "张三 O'Brien", "2024-03-02 08:00:00.000"},
               {"", "169552957", "0'1", "1", "2024-03-01 13:30:00.250", "NULL",
                "2024-03-02 08:00:00.000", "0", "", "2024-03-02 08:00:00.000"}}));
    EXPECT_TRUE(this->Logged().empty());
}

TYPED_TEST(LedgerStoreTest, AStoreThatCannotBeReachedLogsAndReturnsFailureValues) {
    const auto Unreachable = this->Backend.Unreachable(this->Log);
    TDoorlockRecordManager& Away = *Unreachable;
    // Open() is the call that reports by throwing; the calls below swallow the failure, log it and
    // return 0, Failed or false.
    EXPECT_THROW(Away.Open(), std::runtime_error);
    EXPECT_EQ(Away.GetLastCheckInTime("1"), 0);
    EXPECT_EQ(Away.LookUpRoom("1").Result, TLookup::Failed);
    EXPECT_FALSE(Away.InsertRoom("1", this->T1));
    Away.UpdateRoomCheckInTime("1", this->T1); // a failed update tries no insert
    Away.AddIssueCardRecord("", "0", "1", 1, this->T1, this->T1, this->T2, false, "", this->T2);
    const auto Lines = this->Logged();
    // Five entries for the five calls after Open(). ASSERT stops here on a wrong count, since the
    // loop would pass on an empty list.
    ASSERT_EQ(Lines.size(), 5u);
    for (const auto& Line : Lines)
        EXPECT_EQ(Line.find("新建房间"), std::string::npos) << Line;
}

TYPED_TEST(LedgerStoreTest, OperationsFromManyThreads) {
    constexpr int Threads = 4, Each = 50;
    std::vector<std::thread> Workers;
    for (int T = 0; T < Threads; ++T)
        Workers.emplace_back([this, T] {
            for (int I = 0; I < Each; ++I) {
                // The thread number leads the room name, so no two threads touch the same room.
                // Each thread has ten rooms and updates each five times: thread 1 reaches "1-3" at
                // I = 3, 13, 23, 33 and 43.
                const std::string Room = std::to_string(T) + "-" + std::to_string(I % 10);
                this->Store.UpdateRoomCheckInTime(Room, this->T1 + I);
                // The result is dropped; the call is here to mix reads with the writes of the
                // other threads on the one shared store.
                this->Store.GetLastCheckInTime(Room);
                this->Store.AddIssueCardRecord("R", std::to_string(I), Room, 1, this->T1, this->T1,
                                               this->T2, false, "G", this->T2);
            }
        });
    // All workers must have ended before the counts are taken, and a std::thread destroyed while
    // still joinable ends the program.
    for (auto& Worker : Workers)
        Worker.join();
    EXPECT_EQ(this->Backend.Query("select count(*) from T_IssueCardRecord"),
              (TRows{{std::to_string(Threads * Each)}}));
    // 4 threads with 10 rooms each give 40 rows and, below, 40 log entries: the first update of a
    // room logs, the other four do not.
    EXPECT_EQ(this->Rooms().size(), static_cast<size_t>(Threads * 10));
    EXPECT_EQ(this->Logged().size(), static_cast<size_t>(Threads * 10)); // only "新建房间…"
}

TYPED_TEST(LedgerStoreTest, WhatACardIsJudgedFromTheRecords) {
    auto& Cards = this->Store;
    const auto At = [](int Day, int Hour) { return DateTime::Encode(2024, 3, Day, Hour); };
    const auto Add = [&](const char* CardNo, const char* Room, bool Copy, TDateTime Start,
                         TDateTime Out, TDateTime Issued, const char* Outcome = "") {
        TIssueRecord R;
        R.CardNo = CardNo;
        R.RoomNo = Room;
        R.IsCopy = Copy;
        R.LastCheckInTime = R.CheckInTime = Start;
        R.CheckOutTime = Out;
        R.OpratingTime = Issued;
        R.GuestName = "G";
        R.Outcome = Outcome;
        Cards.AddIssueCardRecord(R);
    };
    Add("111", "000101", false, At(1, 14), At(3, 12), At(1, 14));
    // A copy keeps the start of the first card, here 14:00, and only its issue time is later. That
    // is why it does not replace card 111.
    Add("112", "000101", true, At(1, 14), At(3, 12), At(1, 15));
    Add("0", "000101", false, At(1, 20), At(3, 12), At(1, 20), "no-card"); // failed: no newer card
    Add("221", "000102", false, At(1, 9), At(3, 12), At(1, 9));
    Add("222", "000102", true, At(1, 9), At(3, 12), At(1, 10));
    // Card 223 starts a new stay at 18:00, so the first card 221 and its copy 222, both started at
    // 09:00, are expected as Replaced.
    Add("223", "000102", false, At(1, 18), At(3, 12), At(1, 18));
    Add("224", "000102", true, At(1, 18), At(3, 12), At(1, 19)); // a copy of the newer stay
    Add("331", "000103", false, At(1, 8), At(1, 12), At(1, 8));  // an earlier stay...
    Add("331", "000104", false, At(2, 8), At(5, 12), At(2, 8));  // ...then the card reused
    // The check-out, 2 March 08:00, lies two hours before Now, so this card has simply run out.
    Add("441", "000105", false, At(1, 8), At(2, 8), At(1, 8));
    // The lock keeps minutes: two first cards started in one minute both open the door.
    const auto Second = [&](int S) { return DateTime::Encode(2024, 3, 1, 14, 0, S); };
    Add("551", "000106", false, Second(10), At(3, 12), Second(10));
    Add("552", "000106", false, Second(50), At(3, 12), Second(50));
    // Erased by this program: blank; erased, then written again: the new card counts.
    Add("661", "000107", false, At(1, 9), At(3, 12), At(1, 9));
    // An erasure is one more record for the same card and room, with no start or check-out, told
    // apart by its Outcome.
    Add("661", "000107", false, 0, 0, At(1, 10), ErasedOutcome);
    Add("771", "000108", false, At(1, 8), At(3, 12), At(1, 8));
    Add("771", "000108", false, 0, 0, At(1, 9), ErasedOutcome);
    Add("771", "000108", false, At(1, 10), At(3, 12), At(1, 10));
    // A check-out in the card's own millisecond: the order of the records decides.
    Add("881", "000109", false, At(1, 9), At(3, 12), At(1, 9));
    Add("0", "000109", false, 0, 0, At(1, 9), CheckedOutOutcome);
    // The mirror of room 000109: here the check-out record is added before the card with the same
    // time, so card 882 stays Valid while 881 is Expired.
    Add("0", "000110", false, 0, 0, At(1, 9), CheckedOutOutcome);
    Add("882", "000110", false, At(1, 9), At(3, 12), At(1, 9));
    using TState = TCardInfo::TState;
    // ReplacedAt is the issue time of the first card that took over, and stays empty when no card
    // did.
    const struct {
        std::int64_t CardNo;
        TState State;
        const char* Room;
        const char* ReplacedAt;
    } Cases[] = {
        {111, TState::Valid, "000101", ""},
        {112, TState::Valid, "000101", ""},
        {221, TState::Replaced, "000102", "2024-03-01 18:00:00.000"},
        {222, TState::Replaced, "000102", "2024-03-01 18:00:00.000"},
        {223, TState::Valid, "000102", ""},
        {224, TState::Valid, "000102", ""},
        {331, TState::Valid, "000104", ""},
        {441, TState::Expired, "000105", ""},
        {551, TState::Valid, "000106", ""},
        {552, TState::Valid, "000106", ""},
        {661, TState::Blank, "000107", ""},
        {771, TState::Valid, "000108", ""},
        {881, TState::Expired, "000109", ""},
        {882, TState::Valid, "000110", ""},
        {999, TState::Unknown, "", ""},
        {0, TState::Unknown, "", ""}, // a failed write's number never matches
    };
    const TDateTime Now = At(2, 10);
    for (const auto& Case : Cases) {
        const auto Found = Cards.CardRecords(std::to_string(Case.CardNo));
        // A number without records, such as 999, still gives a result, just with nothing in it. An
        // empty Found would mean no answer, and it must not be dereferenced below.
        ASSERT_TRUE(Found) << Case.CardNo;
        const TCardInfo Info = JudgeCard(Case.CardNo, *Found, Now, true);
        EXPECT_EQ(Info.State, Case.State) << Case.CardNo;
        EXPECT_EQ(Info.Record.RoomNo, Case.Room) << Case.CardNo;
        EXPECT_EQ(Info.Newer.OpratingTime, Case.ReplacedAt) << Case.CardNo;
    }
    // The desk's words name both desks where the store records them.
    const TCardInfo Replaced = JudgeCard(222, *Cards.CardRecords("222"), Now, true);
    // Taken from the record itself: the shared ledger fills in the desk, the local file leaves it
    // empty, and the expected sentences follow suit.
    const bool Desks = !Replaced.Record.Desk.empty();
    // The second half names 18:00, when first card 223 was issued, and not 19:00, when its copy
    // 224 was.
    EXPECT_EQ(Replaced.Sentence(),
              std::string("卡号 222：房间 000102 的复制卡，入住 03-01 09:00 至 03-03 12:00，03-01 "
                          "10:00") +
                  (Desks ? " 于前台 desk-1" : "") + " 发出。该房间 03-01 18:00" +
                  (Desks ? " 于前台 desk-1" : "") +
                  " 发出了新的首卡，门锁已不再接受此卡，请重新发卡。");
    // Cards 551 and 552 start at 14:00:10 and 14:00:50, the same minute, so 551 stays valid but
    // its sentence mentions the other card.
    const TCardInfo Shared = JudgeCard(551, *Cards.CardRecords("551"), Now, true);
    ASSERT_TRUE(Shared.SharesStart);
    EXPECT_EQ(Shared.SharesStart->CardNo, "552");
    EXPECT_NE(Shared.Sentence().find("此卡有效；该房间 03-01 14:00"), std::string::npos)
        << Shared.Sentence();
    // The hint goes one way: the later of the two cards does not point back to the earlier one.
    EXPECT_FALSE(JudgeCard(552, *Cards.CardRecords("552"), Now, true).SharesStart);
    // The time shown is that of the erasure, 10:00, not of the card's issue at 09:00.
    EXPECT_EQ(JudgeCard(661, *Cards.CardRecords("661"), Now, true).Sentence(),
              std::string("卡号 661：已于 03-01 10:00") + (Desks ? " 于前台 desk-1" : "") +
                  " 注销，是空白卡，可重新发卡。");
    // The last argument tells whether records are kept. With false, the answer is marked
    // RecordsOff and its sentence names the option responsible.
    const TCardInfo Off = JudgeCard(999, {}, Now, false);
    EXPECT_TRUE(Off.RecordsOff);
    EXPECT_NE(Off.Sentence().find("SaveDoorlockRecord=0"), std::string::npos);
}
