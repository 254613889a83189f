// The record store's contract on both backends: the same return values and the same log lines
// for the same situations, whichever the door-lock handler talks to.
#include "LedgerSupport.h"

#include "config/LogFileUnit.h"
#include "config/SysOptionUnit.h"
#include "store/ClientDatabase.h"
#include "store/DoorlockRecordManagerUnit.h"

#include <gtest/gtest.h>
#include <thread>

namespace {

using TLookup = TDoorlockRecordManager::TLookup;

// Client.mdb in a temporary directory.
struct TLocalFile {
    TTempDir Dir;
    void Use(TDoorlockRecordManager& Store) {
        Store.DatabasePath = Dir.File("Client.mdb");
        ASSERT_EQ(CreateClientDatabase(Store.DatabasePath), "");
    }
    void UseUnreachable(TDoorlockRecordManager& Store) {
        Store.DatabasePath = Dir.File("absent/Client.mdb");
    }
    TRows Query(const std::string& Sql) { return QueryRows(Dir.File("Client.mdb"), Sql); }
    static std::string Time(const std::string& Column) { return Column; }
    static std::string Flag(const std::string& Column) { return Column; }
};

// A database of its own on the test run's PostgreSQL.
struct TSharedLedger {
    TLedgerDatabase Db;
    void Use(TDoorlockRecordManager& Store) { Store.RoomStore = Db.ConnInfo(); }
    void UseUnreachable(TDoorlockRecordManager& Store) {
        Store.RoomStore = "host=127.0.0.1 port=1 user=ledger dbname=none";
    }
    TRows Query(const std::string& Sql) { return Db.Query(Sql); }
    static std::string Time(const std::string& Column) {
        return "to_char(" + Column + ", 'YYYY-MM-DD HH24:MI:SS.MS')";
    }
    static std::string Flag(const std::string& Column) { return "(" + Column + ")::int"; }
};

template <class TBackend> class LedgerStoreTest : public testing::Test {
protected:
    TTempDir LogDir;
    TSysOption Options;
    TLogFile Log{LogDir.File("test.LOG"), Options};
    TBackend Backend;
    TDoorlockRecordManager Store{Log};
    const TDateTime T1 = DateTime::Encode(2024, 3, 1, 13, 30, 0, 250);
    const TDateTime T2 = DateTime::Encode(2024, 3, 2, 8);

    void SetUp() override { Backend.Use(Store); }
    TRows Rooms() {
        return Backend.Query("select RoomNo, " + TBackend::Time("LastCheckInTime") +
                             " from T_Room order by RoomNo");
    }
    std::vector<std::string> Logged() {
        return std::filesystem::exists(Log.FileName()) ? LogEntries(Log.FileName())
                                                       : std::vector<std::string>{};
    }
    static std::string Shown(TDateTime Time) {
        return DateTime::Format("yyyy-mm-dd hh:nn:ss.zzz", Time);
    }
};

using Backends = testing::Types<TLocalFile, TSharedLedger>;
TYPED_TEST_SUITE(LedgerStoreTest, Backends);

} // namespace

TYPED_TEST(LedgerStoreTest, UpdateAddsTheRoomOnceThenChangesIt) {
    auto& Store = this->Store;
    EXPECT_EQ(Store.GetLastCheckInTime("000101"), 0);
    EXPECT_EQ(Store.LookUpRoom("000101").Result, TLookup::NoTime);
    Store.UpdateRoomCheckInTime("000101", this->T1);
    EXPECT_EQ(this->Logged(), std::vector<std::string>{"新建房间000101"});
    EXPECT_EQ(this->Rooms(), (TRows{{"000101", "2024-03-01 13:30:00.250"}}));
    EXPECT_EQ(this->Shown(Store.GetLastCheckInTime("000101")), "2024-03-01 13:30:00.250");
    Store.UpdateRoomCheckInTime("000101", this->T2);
    EXPECT_EQ(this->Logged().size(), 1u);
    EXPECT_EQ(this->Rooms(), (TRows{{"000101", "2024-03-02 08:00:00.000"}}));
    const auto Found = Store.LookUpRoom("000101");
    EXPECT_EQ(Found.Result, TLookup::Found);
    EXPECT_EQ(this->Shown(Found.Time), "2024-03-02 08:00:00.000");
}

TYPED_TEST(LedgerStoreTest, AnEmptyTimeReadsAsNoTime) {
    EXPECT_TRUE(this->Store.InsertRoom("A", 0));
    EXPECT_EQ(this->Rooms(), (TRows{{"A", "NULL"}}));
    EXPECT_EQ(this->Store.GetLastCheckInTime("A"), 0);
    EXPECT_EQ(this->Store.LookUpRoom("A").Result, TLookup::NoTime);
    EXPECT_EQ(this->Logged(), std::vector<std::string>{"新建房间A"});
}

TYPED_TEST(LedgerStoreTest, KeysAreDataNeverSql) {
    const std::string Keys[] = {"01'02", "1; drop table T_Room; --", "\" or 1=1 --", "房间", "$1",
                                "select"};
    for (const std::string& Key : Keys) {
        this->Store.UpdateRoomCheckInTime(Key, this->T1);
        EXPECT_EQ(this->Shown(this->Store.GetLastCheckInTime(Key)), this->Shown(this->T1)) << Key;
        this->Store.UpdateRoomCheckInTime(Key, this->T2);
        EXPECT_EQ(this->Shown(this->Store.GetLastCheckInTime(Key)), this->Shown(this->T2)) << Key;
    }
    EXPECT_EQ(this->Rooms().size(), std::size(Keys));
}

TYPED_TEST(LedgerStoreTest, IssueRecordsKeepEveryValue) {
    this->Store.AddIssueCardRecord("R1", "0", "000101", 1, this->T1, this->T1, this->T2, true,
                                   "张三 O'Brien", this->T2);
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
    TDoorlockRecordManager Away(this->Log);
    this->Backend.UseUnreachable(Away);
    EXPECT_THROW(Away.Open(), std::runtime_error);
    EXPECT_EQ(Away.GetLastCheckInTime("1"), 0);
    EXPECT_EQ(Away.LookUpRoom("1").Result, TLookup::Failed);
    EXPECT_FALSE(Away.InsertRoom("1", this->T1));
    Away.UpdateRoomCheckInTime("1", this->T1); // a failed update tries no insert
    Away.AddIssueCardRecord("", "0", "1", 1, this->T1, this->T1, this->T2, false, "", this->T2);
    const auto Lines = this->Logged();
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
                const std::string Room = std::to_string(T) + "-" + std::to_string(I % 10);
                this->Store.UpdateRoomCheckInTime(Room, this->T1 + I);
                this->Store.GetLastCheckInTime(Room);
                this->Store.AddIssueCardRecord("R", std::to_string(I), Room, 1, this->T1, this->T1,
                                               this->T2, false, "G", this->T2);
            }
        });
    for (auto& Worker : Workers)
        Worker.join();
    EXPECT_EQ(this->Backend.Query("select count(*) from T_IssueCardRecord"),
              (TRows{{std::to_string(Threads * Each)}}));
    EXPECT_EQ(this->Rooms().size(), static_cast<size_t>(Threads * 10));
    EXPECT_EQ(this->Logged().size(), static_cast<size_t>(Threads * 10)); // only "新建房间…"
}
