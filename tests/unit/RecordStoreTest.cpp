#include "config/LogFileUnit.h"
#include "config/SysOptionUnit.h"
#include "store/DoorlockRecordManagerUnit.h"
#include "store/RecordRetention.h"
#include "store/local/ClientDatabase.h"
#include "store/local/SqliteRecordStore.h"

#include "TestSupport.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <thread>
#include <unistd.h>

namespace {

class RecordStoreTest : public testing::Test {
protected:
    TTempDir Dir;
    TSysOption Options;
    TLogFile Log{Dir.File("test.LOG"), Options};
    TDoorlockRecordManager Store{Log, Dir.File("Client.mdb")};
    const TDateTime T1 = DateTime::Encode(2024, 3, 1, 13, 30, 0, 250);
    const TDateTime T2 = DateTime::Encode(2024, 3, 2, 8);

    void SetUp() override {
        ASSERT_EQ(CreateClientDatabase(Store.DatabasePath), "");
        Store.Open();
    }
    TRows Rooms() {
        return QueryRows(Store.DatabasePath,
                         "select RoomNo, LastCheckInTime from T_Room order by rowid");
    }
    std::vector<std::string> Logged() { return LogEntries(Log.FileName()); }
};

} // namespace

TEST_F(RecordStoreTest, UpdateAddsTheRoomOnceThenChangesIt) {
    EXPECT_EQ(Store.GetLastCheckInTime("000101"), 0);
    Store.UpdateRoomCheckInTime("000101", T1);
    EXPECT_EQ(Logged(), std::vector<std::string>{"新建房间000101"});
    EXPECT_EQ(Rooms(), (TRows{{"000101", "2024-03-01 13:30:00.250"}}));
    EXPECT_EQ(DateTime::Decode(Store.GetLastCheckInTime("000101")), DateTime::Decode(T1));

    Store.UpdateRoomCheckInTime("000101", T2);
    EXPECT_EQ(Logged().size(), 1u);
    EXPECT_EQ(Rooms(), (TRows{{"000101", "2024-03-02 08:00:00.000"}}));
}

TEST_F(RecordStoreTest, EmptyTimesAndDuplicateRooms) {
    EXPECT_TRUE(Store.InsertRoom("A", 0));
    EXPECT_EQ(Rooms(), (TRows{{"A", "NULL"}}));
    EXPECT_EQ(Store.GetLastCheckInTime("A"), 0);

    EXPECT_TRUE(Store.InsertRoom("B", T1));
    EXPECT_TRUE(Store.InsertRoom("B", T2));
    EXPECT_EQ(DateTime::Decode(Store.GetLastCheckInTime("B")), DateTime::Decode(T1));
    Store.UpdateRoomCheckInTime("B", T2);
    EXPECT_EQ(QueryRows(Store.DatabasePath, "select count(*) from T_Room where RoomNo='B' and "
                                            "LastCheckInTime='2024-03-02 08:00:00.000'"),
              (TRows{{"2"}}));
}

TEST_F(RecordStoreTest, KeysAreDataNeverSql) {
    for (const std::string Key : {"01'02", "1; drop table T_Room; --", "\" or 1=1 --", "房间"}) {
        Store.UpdateRoomCheckInTime(Key, T1);
        EXPECT_EQ(DateTime::Decode(Store.GetLastCheckInTime(Key)), DateTime::Decode(T1)) << Key;
        Store.UpdateRoomCheckInTime(Key, T2);
        EXPECT_EQ(DateTime::Decode(Store.GetLastCheckInTime(Key)), DateTime::Decode(T2)) << Key;
    }
    EXPECT_EQ(Rooms().size(), 4u);
}

TEST_F(RecordStoreTest, IssueRecordsKeepEveryValue) {
    Store.AddIssueCardRecord("R1", "0", "000101", 1, T1, T1, T2, true, "张三 O'Brien", T2);
    EXPECT_EQ(
        QueryRows(Store.DatabasePath,
                  "select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime,"
                  " CheckOutTime, IsCopy, GuestName, OpratingTime from T_IssueCardRecord"),
        (TRows{{"R1", "0", "000101", "1", "2024-03-01 13:30:00.250", "2024-03-01 13:30:00.250",
                "2024-03-02 08:00:00.000", "1", "张三 O'Brien", "2024-03-02 08:00:00.000"}}));
    EXPECT_FALSE(std::filesystem::exists(Log.FileName()));
}

TEST_F(RecordStoreTest, EveryOperationLogsTheDatabaseErrorAndReturnsItsFailureValue) {
    TDoorlockRecordManager Missing(Log, Dir.File("absent/Client.mdb"));
    EXPECT_THROW(Missing.Open(), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(Missing.DatabasePath));

    EXPECT_EQ(Missing.GetLastCheckInTime("1"), 0);
    EXPECT_FALSE(Missing.InsertRoom("1", T1));
    Missing.UpdateRoomCheckInTime("1", T1);
    Missing.AddIssueCardRecord("", "0", "1", 1, T1, T1, T2, false, "", T2);
    const auto Lines = Logged();
    ASSERT_EQ(Lines.size(), 4u);
    for (const auto& Line : Lines)
        EXPECT_NE(Line.find("unable to open database file"), std::string::npos) << Line;

    // A failed update tries no insert; a failed insert after an update that found nothing does.
    ForgetLog(Log.FileName());
    TDoorlockRecordManager Broken(Log, Dir.File("Broken.mdb"));
    WriteBytes(Broken.DatabasePath, "this is not a database, just text that fills a page");
    EXPECT_THROW(Broken.Open(), std::runtime_error);
    Broken.UpdateRoomCheckInTime("1", T1);
    EXPECT_EQ(Logged().size(), 1u);
}

TEST_F(RecordStoreTest, AFailedInsertAfterAnEmptyUpdateSaysTheRoomWasNotCreated) {
    // T_Room accepts the update (no rows) but refuses the insert.
    sqlite3* Db = nullptr;
    ASSERT_EQ(sqlite3_open(Store.DatabasePath.c_str(), &Db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(Db,
                           "create trigger NoInsert before insert on T_Room begin "
                           "select raise(abort, 'rooms are read-only'); end;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(Db);
    Store.UpdateRoomCheckInTime("000101", T1);
    EXPECT_EQ(Logged(), (std::vector<std::string>{"rooms are read-only", "创建房间失败"}));
}

TEST_F(RecordStoreTest, AStoreThatCouldNotOpenTriesAgain) {
    TDoorlockRecordManager Late(Log, Dir.File("Late.mdb"));
    EXPECT_THROW(Late.Open(), std::runtime_error);
    ASSERT_EQ(CreateClientDatabase(Late.DatabasePath), "");
    EXPECT_TRUE(Late.InsertRoom("1", T1));
}

TEST_F(RecordStoreTest, AFileDeletedOrReplacedUnderTheStoreIsNoLongerWritten) {
    EXPECT_TRUE(Store.InsertRoom("1", T1));
    std::filesystem::remove(Store.DatabasePath);
    std::filesystem::remove(Store.DatabasePath + "-wal");
    std::filesystem::remove(Store.DatabasePath + "-shm");
    EXPECT_FALSE(Store.InsertRoom("2", T1));
    WriteBytes(Store.DatabasePath, std::string(4096, 'j'));
    EXPECT_EQ(Store.GetLastCheckInTime("1"), 0);
    const auto Lines = Logged();
    ASSERT_EQ(Lines.size(), 3u);
    EXPECT_EQ(Lines[0], "新建房间1");
    EXPECT_NE(Lines[1].find("unable to open database file"), std::string::npos) << Lines[1];
    EXPECT_NE(Lines[2].find("file is not a database"), std::string::npos) << Lines[2];

    // A proper file in its place is used again.
    std::filesystem::remove(Store.DatabasePath);
    ASSERT_EQ(CreateClientDatabase(Store.DatabasePath), "");
    EXPECT_TRUE(Store.InsertRoom("3", T2));
    EXPECT_EQ(Rooms(), (TRows{{"3", "2024-03-02 08:00:00.000"}}));
}

TEST_F(RecordStoreTest, ConcurrentOperationsNeverOverlap) {
    constexpr int Threads = 4, Each = 100;
    std::vector<std::thread> Workers;
    for (int T = 0; T < Threads; ++T)
        Workers.emplace_back([this, T] {
            for (int I = 0; I < Each; ++I) {
                const std::string Room = std::to_string(T) + "-" + std::to_string(I % 10);
                Store.UpdateRoomCheckInTime(Room, T1 + I);
                Store.GetLastCheckInTime(Room);
                Store.AddIssueCardRecord("R", std::to_string(I), Room, 1, T1, T1, T2, false, "G",
                                         T2);
            }
        });
    for (auto& Worker : Workers)
        Worker.join();
    EXPECT_EQ(QueryRows(Store.DatabasePath, "select count(*) from T_IssueCardRecord"),
              (TRows{{std::to_string(Threads * Each)}}));
    EXPECT_EQ(QueryRows(Store.DatabasePath, "select count(*) from T_Room"),
              (TRows{{std::to_string(Threads * 10)}}));
    EXPECT_EQ(Logged().size(), static_cast<size_t>(Threads * 10)); // only "新建房间…"
}

TEST(ClientDatabaseUpgrade, AFileOfAnOlderSetupWorksAndSetupAddsTheRequestColumns) {
    TTempDir Dir;
    TSysOption Options;
    TLogFile Log{Dir.File("test.LOG"), Options};
    const std::string Path = Dir.File("Client.mdb");
    sqlite3* Db = nullptr;
    ASSERT_EQ(sqlite3_open(Path.c_str(), &Db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(Db,
                           "CREATE TABLE T_Room (RoomNo TEXT, LastCheckInTime TEXT);"
                           "CREATE TABLE T_IssueCardRecord (Id INTEGER PRIMARY KEY, RegisterId "
                           "TEXT, CardNo TEXT, RoomNo TEXT, CardType INTEGER, LastCheckInTime "
                           "TEXT, CheckInTime TEXT, CheckOutTime TEXT, IsCopy INTEGER, GuestName "
                           "TEXT, OpratingTime TEXT);"
                           "INSERT INTO T_IssueCardRecord(CardNo, RoomNo) VALUES ('5', '000101');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(Db);
    TIssueRecord Record;
    Record.CardNo = "6";
    Record.RequestId = "PMS-1";
    const auto SaidLacking = [&] {
        const auto Lines = LogEntries(Log.FileName());
        return std::count_if(Lines.begin(), Lines.end(), [](const std::string& Line) {
            return Line.find("是旧版本建立的，缺少列 RequestId") != std::string::npos &&
                   Line.find("索引 IX_IssueCardRecord_OpratingTime") != std::string::npos &&
                   Line.find("--upgrade-store") != std::string::npos;
        });
    };
    {
        TDoorlockRecordManager Old{Log, Path};
        Old.Open(); // says once what the file lacks and how to add it
        EXPECT_EQ(SaidLacking(), 1);
        Old.AddIssueCardRecord(Record); // kept, without its id
        bool Answered = false;
        EXPECT_EQ(Old.RequestOutcome("PMS-1", Answered), std::nullopt);
        EXPECT_TRUE(Answered);
    }
    ASSERT_EQ(UpgradeClientDatabase(Path), "");
    ASSERT_EQ(UpgradeClientDatabase(Path), ""); // twice changes nothing
    TDoorlockRecordManager Upgraded{Log, Path};
    Upgraded.Open();
    EXPECT_EQ(SaidLacking(), 1); // nothing lacking any more
    EXPECT_EQ(LogEntries(Log.FileName()).size(), 1u);
    Record.CardNo = "7";
    Upgraded.AddIssueCardRecord(Record);
    bool Answered = false;
    const auto Found = Upgraded.RequestOutcome("PMS-1", Answered);
    ASSERT_TRUE(Found);
    EXPECT_EQ(Found->CardNo, "7");
    EXPECT_EQ(QueryRows(Path, "select CardNo, coalesce(RequestId, '-') from T_IssueCardRecord "
                              "order by Id"),
              (TRows{{"5", "-"}, {"6", "-"}, {"7", "PMS-1"}}));
    EXPECT_EQ(QueryRows(Path, "select name from sqlite_master where type = 'index' and name like "
                              "'IX_IssueCardRecord_%' order by name"),
              (TRows{{"IX_IssueCardRecord_CardNo"},
                     {"IX_IssueCardRecord_OpratingTime"},
                     {"IX_IssueCardRecord_RequestId"},
                     {"IX_IssueCardRecord_RoomNo"}}));
    // A room filter finds the rows from before the upgrade, and the ones since.
    TRecordFilter Filter;
    Filter.Room = "0010";
    ASSERT_EQ(Upgraded.OpenReader()->IssueRows(Filter).size(), 1u);
    Record.RoomNo = "000102";
    Upgraded.AddIssueCardRecord(Record);
    const auto Rows = Upgraded.OpenReader()->IssueRows(Filter);
    ASSERT_EQ(Rows.size(), 2u);
    EXPECT_EQ(Rows[0].RoomNo, "000102");
    EXPECT_EQ(Rows[1].RoomNo, "000101");
}

TEST_F(RecordStoreTest, TheRecordsWindowsStatementsUseAnIndexAndItsQuestionSeesOthersChanges) {
    // A year of a big hotel's records, spread over 2024.
    sqlite3* Db = nullptr;
    ASSERT_EQ(sqlite3_open(Store.DatabasePath.c_str(), &Db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(Db,
                           "with recursive N(I) as (select 1 union all select I + 1 from N where "
                           "I < 100000) insert into T_IssueCardRecord (RegisterId, CardNo, RoomNo, "
                           "IsCopy, GuestName, OpratingTime) select 'R' || I, I, printf('%06d', I "
                           "% 700), 0, 'G', datetime('2024-01-01', '+' || (I * 5) || ' minutes') "
                           "from N; analyze;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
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
        const std::string Sql =
            "explain query plan " + TSqliteRecordStore::IssueRowsStatement(Filter, true);
        sqlite3_stmt* Plan = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(Db, Sql.c_str(), -1, &Plan, nullptr), SQLITE_OK) << Sql;
        std::string Steps;
        while (sqlite3_step(Plan) == SQLITE_ROW)
            Steps +=
                std::string(reinterpret_cast<const char*>(sqlite3_column_text(Plan, 3))) + "; ";
        sqlite3_finalize(Plan);
        // Walking an index is fine; reading the whole table is not.
        EXPECT_EQ(Steps.find("SCAN T_IssueCardRecord; "), std::string::npos)
            << Filter.Room << Steps;
        EXPECT_NE(Steps.find(Filter.RoomKeys ? "IX_IssueCardRecord_RoomNo"
                                             : "IX_IssueCardRecord_OpratingTime"),
                  std::string::npos)
            << Steps;
    }
    sqlite3_close(Db);

    // What the room keys find is what a plain search finds, and page after page (with records
    // sharing a time, as a burst of cards may) ends at the same rows without a repeat.
    const auto Reader = Store.OpenReader();
    const auto Plain = [&](const std::string& Room) {
        TRows Found = QueryRows(Store.DatabasePath,
                                "select Id from T_IssueCardRecord where instr(RoomNo, '" + Room +
                                    "') > 0 order by OpratingTime desc, Id desc limit 1000");
        return Found;
    };
    for (const std::string Room : {"0101", "000", "69", "x0"}) {
        TRecordFilter Filter;
        Filter.Room = Room;
        TRows Ids;
        for (const auto& Row : Reader->IssueRows(Filter))
            Ids.push_back({std::to_string(Row.Id)});
        EXPECT_EQ(Ids, Plain(Room)) << Room;
    }
    Store.AddIssueCardRecord("R", "7", "000101", 1, T1, T1, T2, false, "G", T2);
    Store.AddIssueCardRecord("R", "8", "000101", 1, T1, T1, T2, false, "G", T2);
    TRecordFilter Page;
    Page.Room = "0101";
    Page.Limit = 7;
    std::vector<std::int64_t> Paged;
    for (;;) {
        const auto Rows = Reader->IssueRows(Page);
        for (const auto& Row : Rows)
            Paged.push_back(Row.Id);
        if (Rows.size() < static_cast<size_t>(Page.Limit))
            break;
        Page.BeforeTime = Rows.back().OpratingTime;
        Page.BeforeId = Rows.back().Id;
    }
    TRecordFilter Whole;
    Whole.Room = "0101";
    Whole.Limit = 100000;
    std::vector<std::int64_t> AtOnce;
    for (const auto& Row : Reader->IssueRows(Whole))
        AtOnce.push_back(Row.Id);
    EXPECT_EQ(Paged, AtOnce);
    EXPECT_EQ(AtOnce.size(), 145u); // 143 of the year and our two

    // The reader's question moves when another connection writes, and only then.
    const auto Before = Reader->ChangeMark();
    ASSERT_TRUE(Before);
    EXPECT_EQ(Reader->ChangeMark(), Before);
    EXPECT_EQ(Reader->IssueRows(Filters[0]).size(), 1000u);
    EXPECT_EQ(Reader->ChangeMark(), Before);
    Store.AddIssueCardRecord("R", "7", "000101", 1, T1, T1, T2, false, "G", T2);
    EXPECT_NE(Reader->ChangeMark(), Before);
}

TEST_F(RecordStoreTest, RetentionLetsGuestNamesOfStaysEndedLongAgoGoAndKeepsTheCardFacts) {
    const TDateTime Now = DateTime::Encode(2026, 12, 15, 10);
    struct TCase {
        const char* Register;
        double EndedDaysAgo;
        bool Forgotten;
    };
    const TCase Cases[] = {
        {"long-ago", 40, true},  // the stay ended before the 30 days
        {"recently", 10, false}, // within them
        {"staying", -2, false},  // still in the room
    };
    for (const auto& Case : Cases)
        Store.AddIssueCardRecord(Case.Register, "5", "000101", 1, Now - Case.EndedDaysAgo - 2,
                                 Now - Case.EndedDaysAgo - 2, Now - Case.EndedDaysAgo, false,
                                 "张三", Now - Case.EndedDaysAgo - 2);
    // Day logs: one older than the period, today's, and a link under an old log's name.
    WriteBytes(Dir.File("20261001.LOG"), "old\r\n");
    WriteBytes(Dir.File("20261215.LOG"), "today\r\n");
    WriteBytes(Dir.File("keep.txt"), "not a log\r\n");
    ASSERT_EQ(::symlink(Dir.File("keep.txt").c_str(), Dir.File("20260101.LOG").c_str()), 0);

    // The setting off: nothing goes.
    TRecordRetention Off(Store, Log, Dir.Prefix(), 0);
    EXPECT_EQ(Off.RunOnce(Now).Records, 0);
    EXPECT_TRUE(std::filesystem::exists(Dir.File("20261001.LOG")));

    TRecordRetention Thirty(Store, Log, Dir.Prefix(), 30);
    const auto Pass = Thirty.RunOnce(Now);
    EXPECT_EQ(Pass.Records, 1);
    EXPECT_EQ(Pass.Logs, 1);
    EXPECT_EQ(QueryRows(Store.DatabasePath,
                        "select coalesce(RegisterId, '-'), coalesce(GuestName, '-'), CardNo, "
                        "RoomNo from T_IssueCardRecord order by Id"),
              (TRows{{"-", "-", "5", "000101"},
                     {"recently", "张三", "5", "000101"},
                     {"staying", "张三", "5", "000101"}}));
    const auto Shown = Store.OpenReader()->IssueRows({});
    ASSERT_EQ(Shown.size(), 3u);
    EXPECT_TRUE(Shown[2].GuestForgotten); // the window says （已清除）
    EXPECT_FALSE(Shown[0].GuestForgotten);
    EXPECT_FALSE(std::filesystem::exists(Dir.File("20261001.LOG")));
    EXPECT_TRUE(std::filesystem::exists(Dir.File("20261215.LOG")));
    EXPECT_TRUE(std::filesystem::is_symlink(Dir.File("20260101.LOG")));
    EXPECT_TRUE(std::filesystem::exists(Dir.File("keep.txt")));
    EXPECT_EQ(Thirty.RunOnce(Now).Records, 0); // a second pass finds nothing more
}

TEST_F(RecordStoreTest, TheRoomMapNamesThePmsRoomBesideTheLockKey) {
    ASSERT_EQ(LoadRoomMap(Store.DatabasePath, {{"1205", 1, 12, 5}}), "");
    Store.AddIssueCardRecord("R1", "11", "011205", 1, T1, T1, T2, false, "张三", T1);
    Store.AddIssueCardRecord("R2", "12", "000101", 1, T1, T1, T2, false, "李四", T2);
    TSqliteRecordStore Reader(Store.DatabasePath);
    const auto Named = [&Reader] {
        std::vector<std::pair<std::string, std::string>> Rooms;
        for (const auto& Row : Reader.IssueRows({}))
            Rooms.emplace_back(Row.RoomNo, Row.PmsRoom);
        return Rooms;
    };
    EXPECT_EQ(Named(), (std::vector<std::pair<std::string, std::string>>{{"000101", ""},
                                                                         {"011205", "1205"}}));
    ASSERT_TRUE(Reader.CardRecords("11").Newest);
    EXPECT_EQ(Reader.CardRecords("11").Newest->PmsRoom, "1205");
    // A file of an older setup has no map: its records are read, unnamed.
    sqlite3* Db = nullptr;
    ASSERT_EQ(sqlite3_open(Store.DatabasePath.c_str(), &Db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(Db, "drop table T_RoomMap", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(Db);
    TSqliteRecordStore Older(Store.DatabasePath);
    ASSERT_EQ(Older.IssueRows({}).size(), 2u);
    EXPECT_EQ(Older.IssueRows({})[1].PmsRoom, "");
}
