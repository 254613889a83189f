// What only the shared ledger has: desks racing on one room, a server that goes away and comes
// back, the desk column, and passwords kept out of the log.
#include "DeskSupport.h"
#include "LedgerSupport.h"

#include "config/LogFileUnit.h"
#include "config/SysOptionUnit.h"
#include "store/DoorlockRecordManagerUnit.h"
#include "store/ledger/LedgerConnection.h"
#include "store/ledger/PgConnInfo.h"
#include "store/ledger/PgRecordStore.h"
#include "store/outbox/LedgerOutbox.h"
#include "store/provision/SharedLedger.h"

#include <barrier>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>

namespace {

class SharedLedgerTest : public testing::Test {
protected:
    TTempDir Dir;
    TSysOption Options;
    TLedgerDatabase Db;
    const TDateTime T1 = DateTime::Encode(2024, 3, 1, 13, 30);

    std::unique_ptr<TDoorlockRecordManager> Desk(TLogFile& Log, const std::string& Outbox = "") {
        return std::make_unique<TDoorlockRecordManager>(Log, "",
                                                        TLedgerSettings{Db.ConnInfo(), "", Outbox});
    }
    static size_t Count(const std::vector<std::string>& Lines, const std::string& Line) {
        return static_cast<size_t>(std::count(Lines.begin(), Lines.end(), Line));
    }
};

} // namespace

TEST_F(SharedLedgerTest, DesksRacingOnOneRoomsFirstCardLeaveOneRowWithTheLatestTime) {
    TLogFile LogA(Dir.File("a.LOG"), Options), LogB(Dir.File("b.LOG"), Options);
    auto A = Desk(LogA), B = Desk(LogB);
    constexpr int Rooms = 20, Rounds = 5;
    std::barrier Start(2);
    const auto Run = [&](TDoorlockRecordManager& Store, int Offset) {
        Start.arrive_and_wait();
        for (int Round = 0; Round < Rounds; ++Round)
            for (int Room = 0; Room < Rooms; ++Room)
                Store.UpdateRoomCheckInTime("R" + std::to_string(Room),
                                            T1 + (Round * 2 + Offset) / 1440.0);
    };
    std::thread First([&] { Run(*A, 0); });
    std::thread Second([&] { Run(*B, 1); });
    First.join();
    Second.join();
    EXPECT_EQ(Db.Query("select count(*), count(distinct RoomNo) from T_Room"),
              (TRows{{std::to_string(Rooms), std::to_string(Rooms)}}));
    // Each room was new exactly once, at one desk or the other; nothing failed.
    auto Lines = LogEntries(LogA.FileName());
    if (std::filesystem::exists(LogB.FileName()))
        for (const auto& Line : LogEntries(LogB.FileName()))
            Lines.push_back(Line);
    EXPECT_EQ(Lines.size(), static_cast<size_t>(Rooms));
    for (int Room = 0; Room < Rooms; ++Room)
        EXPECT_EQ(Count(Lines, "新建房间R" + std::to_string(Room)), 1u);
}

TEST_F(SharedLedgerTest, ACopysNewRoomNeverReplacesATimeAnotherDeskStored) {
    TLogFile Log(Dir.File("a.LOG"), Options);
    auto A = Desk(Log), B = Desk(Log);
    A->UpdateRoomCheckInTime("000101", T1);
    EXPECT_FALSE(B->InsertRoom("000101", T1 + 1));
    EXPECT_EQ(DateTime::Format("yyyy-mm-dd hh:nn", B->GetLastCheckInTime("000101")),
              "2024-03-01 13:30");
    EXPECT_EQ(LogEntries(Log.FileName()), std::vector<std::string>{"新建房间000101"});
}

TEST_F(SharedLedgerTest, EachRecordNamesTheDeskThatMadeTheCard) {
    TLogFile Log(Dir.File("a.LOG"), Options);
    TPgRecordStore Front(Db.ConnInfo(), "front-desk-1");
    TIssueRecord Record;
    Record.RoomNo = "000101";
    Record.CardNo = "7";
    Front.AddIssueRecord(Record);
    auto Here = Desk(Log);
    Here->AddIssueCardRecord("R", "8", "000102", 1, T1, T1, T1 + 1, false, "G", T1);
    EXPECT_EQ(Db.Query("select CardNo, Desk from T_IssueCardRecord order by Id"),
              (TRows{{"7", "front-desk-1"}, {"8", TPgRecordStore::ThisDesk()}}));
}

TEST_F(SharedLedgerTest, ALedgerOfAnOlderSetupWithoutRecordKeysStillTakesRecordsAndSaysSo) {
    Db.Execute("drop index UX_IssueCardRecord_RecordKey; alter table T_IssueCardRecord drop "
               "column RecordKey");
    TLogFile Log(Dir.File("a.LOG"), Options);
    auto Here = Desk(Log);
    Here->AddIssueCardRecord("R", "8", "000102", 1, T1, T1, T1 + 1, false, "G", T1);
    Here->AddIssueCardRecord("R", "9", "000102", 1, T1, T1, T1 + 1, true, "G", T1);
    TIssueRecord First{"R", "10", "000103", 1, T1, T1, T1 + 1, false, "G", T1, "", "", "", ""};
    Here->AddFirstCard("000103", T1, First);
    EXPECT_EQ(Db.Query("select CardNo from T_IssueCardRecord order by Id"),
              (TRows{{"8"}, {"9"}, {"10"}}));
    EXPECT_EQ(Db.Query("select RoomNo from T_Room"), (TRows{{"000103"}}));
    const auto Lines = LogEntries(Log.FileName());
    ASSERT_EQ(Lines.size(), 2u);
    EXPECT_NE(Lines[0].find("velahostra-setup --room-store"), std::string::npos) << Lines[0];
    EXPECT_EQ(Lines[1], "新建房间000103");

    // Setup run again brings the key back; the table keeps its rows.
    CreateLedgerSchema(Db.ConnInfo());
    EXPECT_EQ(Db.Query("select count(*), count(RecordKey) from T_IssueCardRecord"),
              (TRows{{"3", "0"}}));
}

// A first card's room time and record travel together but stand alone: the one the server refuses
// waits in the outbox, the other is stored at once, and the outbox brings the rest later.
TEST_F(SharedLedgerTest, AFirstCardsRoomTimeAndRecordAreRefusedOrKeptEachOnItsOwn) {
    // A refusal that may pass later (a serialization failure): the refused write waits.
    Db.Execute("create function refuse() returns trigger language plpgsql as $$ begin if "
               "(TG_TABLE_NAME = 't_room' and new.RoomNo = 'no-room') or (TG_TABLE_NAME = "
               "'t_issuecardrecord' and new.RoomNo = 'no-record') then raise exception 'not "
               "now' using errcode = '40001'; end if; return new; end $$; create trigger refuse "
               "before insert on T_Room for each row execute function refuse(); create trigger "
               "refuse before insert on T_IssueCardRecord for each row execute function refuse()");
    struct TCase {
        std::string Room, Stored, Kept; // the write the ledger takes, the one the outbox keeps
    };
    const TCase Cases[] = {{"no-record", "select RoomNo from T_Room where RoomNo = 'no-record'",
                            "发卡记录已存入本机待发队列"},
                           {"no-room",
                            "select RoomNo from T_IssueCardRecord where RoomNo = 'no-room'",
                            "房间no-room的开始时间已存入本机待发队列"}};
    std::vector<std::unique_ptr<TLogFile>> Logs;
    std::vector<std::unique_ptr<TDoorlockRecordManager>> Desks;
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Room);
        Logs.push_back(std::make_unique<TLogFile>(Dir.File(Case.Room + ".LOG"), Options));
        Desks.push_back(Desk(*Logs.back(), Dir.File(Case.Room + ".db")));
        TIssueRecord Record{"R", "7", Case.Room, 1, T1, T1, T1 + 1, false, "G", T1, "", "", "", ""};
        Desks.back()->AddFirstCard(Case.Room, T1, Record);
        EXPECT_EQ(Db.Query(Case.Stored), (TRows{{Case.Room}}));
        EXPECT_EQ(Desks.back()->Status().Outbox, 1);
        const auto Lines = LogEntries(Logs.back()->FileName());
        EXPECT_TRUE(std::any_of(Lines.begin(), Lines.end(), [&](const std::string& Line) {
            return Line.find("拒绝了语句") != std::string::npos &&
                   Line.find(Case.Kept) != std::string::npos;
        })) << testing::PrintToString(Lines);
    }
    Db.Execute("drop trigger refuse on T_Room; drop trigger refuse on T_IssueCardRecord");
    for (int Waited = 0;
         Waited < 300 && (Desks[0]->Status().Outbox != 0 || Desks[1]->Status().Outbox != 0);
         ++Waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Db.Query("select RoomNo, to_char(LastCheckInTime, 'HH24:MI') from T_Room order by "
                       "RoomNo"),
              (TRows{{"no-record", "13:30"}, {"no-room", "13:30"}}));
    EXPECT_EQ(Db.Query("select RoomNo, count(*) from T_IssueCardRecord group by RoomNo order by "
                       "RoomNo"),
              (TRows{{"no-record", "1"}, {"no-room", "1"}}));
    Desks.clear(); // stops the replays
}

TEST_F(SharedLedgerTest, WhatTheLedgerSendsBackIsBoundedBeforeItIsKeptOrLogged) {
    // A hostile or broken server: a huge guest name (from before the ledger refused them), a huge
    // error text.
    Db.Execute("alter table T_IssueCardRecord drop constraint ck_issuecardrecord_sizes");
    Db.Execute("insert into T_IssueCardRecord(RoomNo, GuestName) values ('000101', "
               "repeat('x', 1000000))");
    Db.Execute("create function loud() returns trigger language plpgsql as $$ begin raise "
               "exception '%', repeat('y', 1000000); end $$; create trigger loud before insert "
               "on T_Room for each row execute function loud()");
    TPgRecordStore Reader(Db.ConnInfo(), "desk-1");
    const auto Rows = Reader.IssueRows({});
    ASSERT_EQ(Rows.size(), 1u);
    EXPECT_EQ(Rows[0].GuestName, std::string(257, 'x')); // the megabyte stayed on the server
    TLogFile Log(Dir.File("a.LOG"), Options);
    auto Here = Desk(Log);
    Here->UpdateRoomCheckInTime("000102", T1);
    const auto Lines = LogEntries(Log.FileName());
    ASSERT_EQ(Lines.size(), 1u);
    EXPECT_LT(Lines[0].size(), 600u);
    // Our words, then the server's in its own language (the test run's server speaks Chinese).
    EXPECT_NE(Lines[0].find("拒绝了语句："), std::string::npos) << Lines[0];
    EXPECT_NE(Lines[0].find(":  yyyy"), std::string::npos) << Lines[0];
    EXPECT_EQ(Here->Status().LedgerReason, "refused");
}

TEST_F(SharedLedgerTest, NoPasswordReachesTheLog) {
    TLogFile Log(Dir.File("a.LOG"), Options);
    TDoorlockRecordManager Store(
        Log, "", {"host=127.0.0.1 port=1 user=ledger password=Sup3rSecret dbname=x"});
    EXPECT_THROW(Store.Open(), std::runtime_error);
    Store.UpdateRoomCheckInTime("1", T1);
    TDoorlockRecordManager Uri(Log, "", {"postgresql://ledger:Sup3rSecret@127.0.0.1:1/x"});
    Uri.AddIssueCardRecord("", "0", "1", 1, T1, T1, T1, false, "", T1);
    const std::string Text = ReadBytes(Log.FileName());
    EXPECT_EQ(Text.find("Sup3rSecret"), std::string::npos) << Text;
    // Refused before any server is asked: a password has no place in a settings file.
    const auto Entries = LogEntries(Log.FileName());
    EXPECT_NE(Entries.at(0).find("RoomStore 不是可用的连接字符串：password="), std::string::npos)
        << Entries.at(0);
    EXPECT_EQ(PgConnInfo::Redacted("postgresql://u:pw@h:5/d?connect_timeout=3").find("pw"),
              std::string::npos);
    EXPECT_TRUE(PgConnInfo::HasPassword("postgresql://u:pw@h/d"));
    EXPECT_FALSE(PgConnInfo::HasPassword("service=velahostra passfile=/etc/password.d/x"));
}

TEST(SharedLedgerOutage, FirstCardsFromManyThreadsWhileTheServerComesAndGoesAreAllKeptOnce) {
    TLedgerCluster Own;
    TLedgerDatabase Db(Own);
    TTempDir Dir;
    TSysOption Options;
    TLogFile Log(Dir.File("a.LOG"), Options);
    auto Store = std::make_unique<TDoorlockRecordManager>(
        Log, "", TLedgerSettings(Db.ConnInfo(), "", Dir.File("LedgerOutbox.db")));
    const TDateTime T1 = DateTime::Encode(2024, 3, 1, 13, 30);
    constexpr int Threads = 4, Cards = 15;
    std::thread Server([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Own.Halt();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        Own.Resume();
    });
    std::vector<std::thread> Desks;
    for (int T = 0; T < Threads; ++T)
        Desks.emplace_back([&, T] {
            for (int I = 0; I < Cards; ++I) {
                const std::string Room = "R" + std::to_string(T) + "-" + std::to_string(I);
                const TDateTime Start = T1 + I / 1440.0;
                if (T % 2 == 0) {
                    Store->UpdateRoomCheckInTime(Room, Start);
                    Store->AddIssueCardRecord("", "1", Room, 1, Start, Start, Start + 1, false, "",
                                              Start);
                } else {
                    Store->AddFirstCard(Room, Start,
                                        {"", "1", Room, 1, Start, Start, Start + 1, false, "",
                                         Start, "", "", "", ""});
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    for (auto& Desk : Desks)
        Desk.join();
    Server.join();
    const std::string All = std::to_string(Threads * Cards);
    ASSERT_TRUE(std::filesystem::exists(Dir.File("LedgerOutbox.db"))); // the outage was met
    for (int Waited = 0; Waited < 300 && Store->Status().Outbox != 0; ++Waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Store->Status().Outbox, 0);
    EXPECT_EQ(Db.Query("select count(*), count(distinct RecordKey) from T_IssueCardRecord"),
              (TRows{{All, All}}));
    EXPECT_EQ(Db.Query("select count(*) from T_Room"), (TRows{{All}}));
    Store.reset(); // stops the replay
}

TEST(SharedLedgerRestart, AServerThatGoesAwayIsReconnectedByTheNextOperation) {
    TLedgerCluster Own;
    TLedgerDatabase Db(Own);
    TTempDir Dir;
    TSysOption Options;
    TLogFile Log(Dir.File("a.LOG"), Options);
    TDoorlockRecordManager Store(Log, "", {Db.ConnInfo()});
    const TDateTime T1 = DateTime::Encode(2024, 3, 1, 13, 30);
    Store.UpdateRoomCheckInTime("1", T1);

    Own.Halt();
    EXPECT_EQ(Store.LookUpRoom("1").Result, TDoorlockRecordManager::TLookup::Failed);
    Store.UpdateRoomCheckInTime("2", T1);
    EXPECT_FALSE(Store.InsertRoom("3", T1));
    const size_t Failures = LogEntries(Log.FileName()).size() - 1;
    EXPECT_EQ(Failures, 3u);

    Own.Resume();
    Store.UpdateRoomCheckInTime("2", T1);
    EXPECT_EQ(Store.LookUpRoom("1").Result, TDoorlockRecordManager::TLookup::Found);
    EXPECT_EQ(Db.Query("select RoomNo from T_Room order by RoomNo"), (TRows{{"1"}, {"2"}}));
}

TEST_F(SharedLedgerTest, AGuestsNameReplayedToTheLedgerLeavesNoCopyInTheOutboxFiles) {
    TLogFile Log(Dir.File("a.LOG"), Options);
    const std::string OutboxFile = Dir.File("LedgerOutbox.db"), Guest = "Guest-Vanishes-7f3";
    {
        TLedgerOutbox Made(OutboxFile);
        Made.Add({0, TLedgerOutbox::TKind::Record, "000305", 0,
                  TIssueRecord{"R", "15", "000305", 1, T1, T1, T1 + 1, false, Guest, T1,
                               NewRecordKey(), "", "", ""}});
    }
    ASSERT_NE(ReadBytes(OutboxFile).find(Guest), std::string::npos);
    auto Store = Desk(Log, OutboxFile);
    ASSERT_TRUE(Eventually(
        [&] { return Db.Query("select GuestName from T_IssueCardRecord") == TRows{{Guest}}; },
        10000));
    // While the desk still runs: neither the file nor its -wal holds the name.
    EXPECT_TRUE(Eventually(
        [&] {
            return ReadBytes(OutboxFile).find(Guest) == std::string::npos &&
                   (!std::filesystem::exists(OutboxFile + "-wal") ||
                    ReadBytes(OutboxFile + "-wal").find(Guest) == std::string::npos);
        },
        5000));
}

TEST_F(SharedLedgerTest, AnEntryTheLedgerRefusesForGoodWaitsAsideAndTheRestGoOn) {
    TLogFile Log(Dir.File("a.LOG"), Options);
    const std::string OutboxFile = Dir.File("LedgerOutbox.db");
    {
        // Written by hand, as a desk user may: a record the server cannot take (bytes that are
        // no UTF-8), then a room time and a record with an id longer than any index row.
        TLedgerOutbox Made(OutboxFile);
        Made.Add({0, TLedgerOutbox::TKind::Record, "000301", 0,
                  TIssueRecord{"R", "11", "000301", 1, T1, T1, T1 + 1, false, "\xff\xfe", T1,
                               NewRecordKey(), "", "", ""}});
        Made.Add({0, TLedgerOutbox::TKind::RoomTime, "000302", T1, {}});
        Made.Add({0, TLedgerOutbox::TKind::Record, "000303", 0,
                  TIssueRecord{"R", "12", "000303", 1, T1, T1, T1 + 1, false, "G", T1,
                               NewRecordKey(), std::string(3500, 'x'), "", ""}});
    }
    auto Store = Desk(Log, OutboxFile);
    EXPECT_TRUE(Eventually(
        [&] { return Db.Query("select count(*) from T_IssueCardRecord") == TRows{{"1"}}; }, 10000));
    EXPECT_EQ(Store->Status().Outbox, 0);
    EXPECT_EQ(Db.Query("select RoomNo from T_Room"), (TRows{{"000302"}}));
    EXPECT_EQ(Db.Query("select CardNo, length(RequestId) from T_IssueCardRecord"),
              (TRows{{"12", "3500"}}));
    EXPECT_EQ(Store->Status().Refused, 1);
    const auto Lines = LogEntries(Log.FileName());
    EXPECT_EQ(std::count_if(Lines.begin(), Lines.end(),
                            [](const std::string& Line) {
                                return Line.find(
                                           "本机待发队列中的发卡记录（房间000301）被共享房间记录"
                                           "库拒绝，已移入拒收记录") != std::string::npos;
                            }),
              1);
    Store.reset();

    // Setup lists it, and drops it.
    const std::string Setup = std::string("'") + VELAHOSTRA_BIN_DIR + "/velahostra-setup' '" +
                              Dir.Path().string() + "' --dead-letters";
    const auto Run = [](const std::string& Command) {
        std::string Output;
        FILE* Pipe = ::popen(Command.c_str(), "r");
        char Buffer[512];
        while (std::fgets(Buffer, sizeof Buffer, Pipe))
            Output += Buffer;
        return std::make_pair(WEXITSTATUS(::pclose(Pipe)), Output);
    };
    const auto [Listed, List] = Run(Setup);
    EXPECT_EQ(Listed, 0);
    EXPECT_EQ(List.rfind("1\t", 0), 0u) << List;
    EXPECT_NE(List.find("\trecord\troom 000301\t"), std::string::npos) << List;
    EXPECT_EQ(Run(Setup + " --discard 1").first, 0);
    EXPECT_EQ(Run(Setup).second, "Nothing was refused.\n");
    EXPECT_EQ(Run(Setup + " --discard 1").first, 1);
}

TEST_F(SharedLedgerTest, TheServerKeepsARoomsStartHonestWhateverADeskSends) {
    TLogFile Log(Dir.File("a.LOG"), Options);
    const std::string OutboxFile = Dir.File("LedgerOutbox.db");
    const TDateTime Now = DateTime::Now();
    {
        // A desk user's hand-made outbox: a start in 2099 (it would shut out every copy of the
        // room at every desk), then an honest first card of another room.
        TLedgerOutbox Made(OutboxFile);
        Made.Add({0, TLedgerOutbox::TKind::RoomTime, "000401", DateTime::Encode(2099, 1, 1), {}});
        Made.Add({0, TLedgerOutbox::TKind::RoomTime, "000402", Now, {}});
    }
    auto Store = Desk(Log, OutboxFile);
    EXPECT_TRUE(Eventually(
        [&] { return Db.Query("select RoomNo from T_Room") == TRows{{"000402"}}; }, 10000));
    EXPECT_TRUE(Eventually([&] { return Store->Status().Refused == 1; }, 10000));

    // A room's start only moves forward: an older one (a late replay) changes nothing.
    Store->UpdateRoomCheckInTime("000402", Now - 1);
    EXPECT_EQ(Db.Query("select to_char(LastCheckInTime, 'YYYY-MM-DD HH24:MI:SS') from T_Room"),
              (TRows{{DateTime::Format("yyyy-mm-dd hh:nn:ss", Now)}}));
    // Straight to the server, as a desk's role could: refused with the ledger's own code.
    EXPECT_THROW(Db.Query("update T_Room set LastCheckInTime = '2099-01-01' where RoomNo = "
                          "'000402'"),
                 std::runtime_error);
    EXPECT_THROW(Db.Query("insert into T_Room values ('000403', localtimestamp + interval '1 "
                          "hour')"),
                 std::runtime_error);
    EXPECT_EQ(Db.Query("select count(*) from T_Room"), (TRows{{"1"}}));
}

TEST_F(SharedLedgerTest, SetupSaysWhereThePasswordIsLookedForWhenTheLoginIsRefused) {
    const std::string ConnInfo =
        "host=127.0.0.1 port=" + TLedgerCluster::Shared().Port() + " user=ledger dbname=postgres";
    std::string Output;
    FILE* Pipe = ::popen(("PGPASSFILE=" + Dir.File("none") + " '" + VELAHOSTRA_BIN_DIR +
                          "/velahostra-setup' '" + Dir.Path().string() + "' --room-store '" +
                          ConnInfo + "' 2>&1 </dev/null")
                             .c_str(),
                         "r");
    char Buffer[512];
    while (std::fgets(Buffer, sizeof Buffer, Pipe))
        Output += Buffer;
    EXPECT_EQ(WEXITSTATUS(::pclose(Pipe)), 1) << Output;
    EXPECT_NE(Output.find("libpq reads it from " + Dir.File("none") + " (PGPASSFILE)"),
              std::string::npos)
        << Output;
}

TEST_F(SharedLedgerTest, TheRecordsWindowsStatementsUseAnIndexAndItHearsOfChanges) {
    Db.Execute("insert into T_IssueCardRecord (RegisterId, CardNo, RoomNo, IsCopy, GuestName, "
               "OpratingTime) select 'R' || I, I::text, lpad((I % 700)::text, 6, '0'), false, "
               "'G', timestamp '2024-01-01' + I * interval '5 minutes' from generate_series(1, "
               "100000) as I; analyze T_IssueCardRecord");
    // Room, from, to; and where a next page starts.
    const auto Made = [](std::string Room, std::string From, std::string To,
                         std::string BeforeTime = "", std::int64_t BeforeId = 0,
                         std::optional<std::vector<std::string>> RoomKeys = std::nullopt) {
        TRecordFilter Filter;
        Filter.RoomKeys = std::move(RoomKeys);
        Filter.Room = std::move(Room);
        Filter.From = std::move(From);
        Filter.To = std::move(To);
        Filter.BeforeTime = std::move(BeforeTime);
        Filter.BeforeId = BeforeId;
        return Filter;
    };
    const std::vector<TRecordFilter> Filters{
        Made("", "2024-03-01 00:00:00.000", "2024-03-31 23:59:59.999"),
        Made("0101", "2024-03-01 00:00:00.000", "2024-03-31 23:59:59.999"), // a building's
        Made("0101", "2024-03-01 00:00:00.000", "2024-03-31 23:59:59.999", "", 0,
             std::vector<std::string>{"000101"}), // a room's, read room by room
        Made("", "2024-12-01 00:00:00.000", ""),
        Made("", "", ""),
        Made("", "2024-01-01 00:00:00.000", "", "2024-06-01 00:00:00.000", 43000), // a next page
        Made("01", "", ""), // a short filter, entered: the newest first, by the time index
        Made("0101", "", "", "", 0, std::vector<std::string>{"000101", "001010"}),
    };
    for (const auto& Filter : Filters) {
        // As the program sends it, planned once for any value: the generic plan.
        const auto Statement = TPgRecordStore::IssueRowsStatement(Filter, true);
        std::string Arguments;
        for (const auto& Value : Statement.Values)
            Arguments += (Arguments.empty() ? "'" : ", '") + Value.value_or("") + "'";
        const auto Plan =
            RunSql(Db.ConnInfo(), "set plan_cache_mode = force_generic_plan; "
                                  "prepare p as " +
                                      Statement.Sql + "; explain execute p(" + Arguments + ")");
        std::string Steps;
        for (const auto& Row : Plan)
            Steps += Row[0] + "\n";
        EXPECT_EQ(Steps.find("Seq Scan on t_issuecardrecord"), std::string::npos)
            << Statement.Sql << "\n"
            << Steps;
        if (Filter.RoomKeys) {
            EXPECT_NE(Steps.find("Index Scan using ix_issuecardrecord_roomtime"), std::string::npos)
                << Steps;
        }
    }
    // What the room keys find is what a plain search finds, for a rare room, a building's digits
    // and characters a pattern would take for wildcards; and so on a ledger made before the
    // server kept the records' rooms.
    Db.Execute("insert into T_IssueCardRecord (CardNo, RoomNo, OpratingTime) values "
               "('1', 'A_%1', '2024-02-01'), ('2', 'AB%1', '2024-02-01'); update "
               "T_IssueCardRecord set RoomNo = 'Z%1' where CardNo = '2'");
    const auto FindsWhatAPlainSearchFinds = [&](const std::string& Room) {
        TRecordFilter Filter;
        Filter.Room = Room;
        std::vector<std::string> Ids, Plain;
        TPgRecordStore Store(Db.ConnInfo(), "desk-1");
        // Two pages, the second from where the first ended.
        Filter.Limit = 60;
        for (int Page = 0; Page < 2; ++Page) {
            const auto Rows = Store.IssueRows(Filter);
            for (const auto& Row : Rows)
                Ids.push_back(std::to_string(Row.Id));
            if (Rows.empty())
                break;
            Filter.BeforeTime = Rows.back().OpratingTime;
            Filter.BeforeId = Rows.back().Id;
        }
        for (const auto& Row : RunSql(
                 Db.ConnInfo(), "select Id from T_IssueCardRecord where strpos(RoomNo, '" + Room +
                                    "') > 0 order by OpratingTime desc, Id desc limit 120"))
            Plain.push_back(Row[0]);
        EXPECT_EQ(Ids, Plain) << Room;
    };
    for (const std::string Room : {"0101", "_%1", "%1", "000"})
        FindsWhatAPlainSearchFinds(Room);
    Db.Execute("drop trigger T_IssueCardRecord_Rooms on T_IssueCardRecord; drop trigger "
               "T_IssueCardRecord_Moved on T_IssueCardRecord; drop table T_RecordRoom");
    for (const std::string Room : {"0101", "_%1"})
        FindsWhatAPlainSearchFinds(Room);

    // The reader's question: still while nothing changes, moved once another desk wrote.
    TPgRecordStore Reader(Db.ConnInfo(), "desk-1");
    const auto First = Reader.ChangeMark();
    ASSERT_TRUE(First);
    EXPECT_EQ(Reader.ChangeMark(), First);
    EXPECT_EQ(Reader.IssueRows(Filters[0]).size(), 1000u);
    EXPECT_EQ(Reader.ChangeMark(), First);
    // Anyone may send the notice: it only makes the reader ask the server's counters.
    Db.Execute("notify velahostra_records");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Reader.ChangeMark(), First);
    TLogFile Log(Dir.File("a.LOG"), Options);
    auto Other = Desk(Log);
    Other->UpdateRoomCheckInTime("000101", T1);
    bool Heard = false;
    for (int I = 0; I < 100 && !Heard; ++I) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Heard = Reader.ChangeMark() != First;
    }
    EXPECT_TRUE(Heard);
}

// A room's filter asks twice (its rooms, then their records) on the connection it holds: none is
// opened and closed for it, which cost a login each time (about 15 ms and a server process).
TEST_F(SharedLedgerTest, ARoomFilterAsksOnTheConnectionItHolds) {
    Db.Execute("insert into T_IssueCardRecord (CardNo, RoomNo, OpratingTime) select I::text, "
               "lpad((I % 300)::text, 6, '0'), timestamp '2024-01-01' + I * interval '1 minute' "
               "from generate_series(1, 3000) as I");
    TPgRecordStore Store(Db.ConnInfo(), "desk-1");
    TRecordFilter Filter;
    Filter.Room = "000123";
    const auto Backends = [&] {
        return RunSql(Db.ConnInfo(), "select pid from pg_stat_activity where datname = "
                                     "current_database() and pid <> pg_backend_pid() and "
                                     "backend_type = 'client backend' order by pid");
    };
    ASSERT_EQ(Store.IssueRows(Filter).size(), 10u);
    const auto Before = Backends();
    for (int I = 0; I < 3; ++I)
        EXPECT_EQ(Store.IssueRows(Filter).size(), 10u);
    EXPECT_EQ(Backends(), Before);
}
