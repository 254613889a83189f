// The records window against a real Client.mdb: rows newest first, filters, live update, CSV
// bytes, and a locked database that the window reports instead of freezing.
#include "GuiSupport.h"

#include "config/SysOptionUnit.h"
#include "devices/LevelDoorlockUnit.h"
#include "platform/qt/MessageDialog.h"
#include "shell/IssueRecordsFormUnit.h"
#include "shell/IssueRowsModel.h"
#include "store/DoorlockRecordManagerUnit.h"
#include "store/ledger/LedgerConnection.h"
#include "store/local/ClientDatabase.h"
#include "store/local/SqliteRecordStore.h"

#include <QDateEdit>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSet>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTest>
#include <atomic>
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace {

// Members of this derived class go before the TShellFixture base, so Form is destroyed while Store
// and the temporary directory still exist. Keep it that way: the factory given to Form calls into
// Store.
class IssueRecordsTest : public testing::Test, public TShellFixture {
protected:
    std::unique_ptr<TIssueRecordsForm> Form;

    // The database must exist and hold its rows before the window is built. The date range is then
    // set to March 2024 because the seeded records lie there; both filter edits are set before
    // show().
    void SetUp() override {
        ASSERT_EQ(CreateClientDatabase(Store->DatabasePath), "");
        Add("R1", "169552957", "000101", false, "张三", DateTime::Encode(2024, 3, 1, 14));
        Add("R1", "169552958", "000101", true, "张三", DateTime::Encode(2024, 3, 1, 15));
        // Card number "0" makes this record read as 失败, and the guest name begins with "=" so that
        // the CSV test has a formula to defuse.
        Add("R2", "0", "000102", false, "=cmd|' /C calc'!A0", DateTime::Encode(2024, 3, 2, 9));
        Store->UpdateRoomCheckInTime("000101", DateTime::Encode(2024, 3, 1, 13, 30));
        // The window gets a factory rather than a store, so it has a reader of its own, separate
        // from the connection that Add() writes through. The lambda captures this, so Store must
        // be alive whenever it runs.
        Form = std::make_unique<TIssueRecordsForm>([this] { return Store->OpenReader(); });
        Form->FromDateEdit->setDate(QDate(2024, 3, 1));
        Form->ToDateEdit->setDate(QDate(2024, 3, 31));
        Form->show();
    }
    // Writes one record through the fixture's own store, with the stay derived from At, so that a
    // test states just one time.
    void Add(const std::string& Register, const std::string& CardNo, const std::string& Room,
             bool Copy, const std::string& Guest, TDateTime At) {
        // TDateTime counts days, so 1.0 / 24 is one hour. A record made at 2024-03-02 09:00 gets a
        // check-in of 08:00 that day and a check-out of 2024-03-04 09:00.
        Store->AddIssueCardRecord(Register, CardNo, Room, 1, At - 1.0 / 24, At - 1.0 / 24, At + 2,
                                  Copy, Guest, At);
    }
    // Rows arrive from a reader thread, so the count is polled while events are processed. It
    // returns true as soon as the count matches, even if those rows belong to an earlier filter;
    // where that can happen, check a cell as well.
    bool Rows(int Count, int TimeoutMs = 3000) {
        return QTest::qWaitFor([&] { return Form->RecordCount() == Count; }, TimeoutMs);
    }
    // Columns are the model's own numbers, not screen positions: 0 time, 1 room, 2 card, 3 kind, 4
    // guest, 5 check-in, 6 check-out, 7 result, 8 desk, 9 PMS room.
    QString Cell(int Row, int Column) { return Form->RecordText(Row, Column); }
};

} // namespace

TEST_F(IssueRecordsTest, NewestFirstWithEveryColumnAndTheRoomsTab) {
    ASSERT_TRUE(Rows(3));
    EXPECT_EQ(Form->windowTitle(), "发卡记录");
    // The record of 03-02 was added last and is also the newest, so it is row 0; the two of 03-01
    // follow as 15:00 (the copy) and 14:00.
    const QStringList First{
        "2024-03-02 09:00:00", "000102", "0", "首卡", "=cmd|' /C calc'!A0", "2024-03-02 08:00:00",
        "2024-03-04 09:00:00", "失败"};
    for (int Column = 0; Column < First.size(); ++Column)
        EXPECT_EQ(Cell(0, Column), First[Column]) << Column;
    EXPECT_EQ(Cell(1, 3), "复制卡");
    EXPECT_EQ(Cell(2, 7), "成功");
    EXPECT_TRUE(Form->RecordsTable->isColumnHidden(8)); // Client.mdb records no desk
    EXPECT_EQ(Form->RoomsTable->rowCount(), 0);         // read once its tab is open
    // Opening the tab is what starts the read of the rooms, hence the wait for the one row that
    // SetUp stored.
    Form->Pages->setCurrentWidget(Form->RoomsTable);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Form->RoomsTable->rowCount() == 1; }, 3000));
    EXPECT_EQ(Form->RoomsTable->item(0, 1)->text(), "2024-03-01 13:30:00");
    EXPECT_TRUE(Form->StateLabel->text().startsWith("共 3 条记录"));
}

TEST_F(IssueRecordsTest, WithRecordsOffTheWindowSaysWhichSettingToChange) {
    // The flag is set on a window that is already open, so the label changes at a later refresh
    // and has to be waited for.
    Form->RecordsOff = true;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Form->StateLabel->text().startsWith("发卡记录未开启："); }, 3000))
        << Form->StateLabel->text().toStdString();
    EXPECT_TRUE(Form->StateLabel->text().contains("SaveDoorlockRecord=1"));
}

TEST_F(IssueRecordsTest, FiltersByRoomAndDate) {
    ASSERT_TRUE(Rows(3));
    // The filter matches part of a room number: "0102" is found inside "000102" but not inside
    // "000101".
    Form->RoomFilterEdit->setText("0102");
    ASSERT_TRUE(Rows(1));
    EXPECT_EQ(Cell(0, 1), "000102");
    Form->RoomFilterEdit->clear();
    // The last day counts in full. With 03-01 as the end, the records of 14:00 and 15:00 that day
    // stay and the one of 03-02 09:00 drops out.
    Form->ToDateEdit->setDate(QDate(2024, 3, 1));
    ASSERT_TRUE(Rows(2));
    EXPECT_EQ(Cell(0, 0), "2024-03-01 15:00:00");
}

TEST_F(IssueRecordsTest, ANewRecordAppearsWithoutAnyAction) {
    ASSERT_TRUE(Rows(3));
    Add("R3", "7", "000103", false, "李四", DateTime::Encode(2024, 3, 3, 8));
    ASSERT_TRUE(Rows(4, 3000)); // the reader looks every second
    EXPECT_EQ(Cell(0, 1), "000103");
}

namespace {

// The most rows the window asked for in one read.
std::atomic<int> LargestRead{0};

// What the window asked of its store. Shared with the reader thread, which may still be asking
// for a moment after the window (and the test) are gone.
struct TCounts {
    // Atomic because the reader thread increments them while the test's thread reads them.
    std::atomic<int> Reads{0}, Questions{0};
};

// The window's real Client.mdb reader, counting what the window asks of it.
class TCountingStore : public TRecordStore {
public:
    // Takes over the real reader and shares the counters, so the numbers can still be read after
    // the window has destroyed this store.
    TCountingStore(std::unique_ptr<TRecordStore> AInner, std::shared_ptr<TCounts> ACounts)
        : Inner(std::move(AInner)), Counts(std::move(ACounts)) {}
    void Open() override { Inner->Open(); }
    std::optional<TDateTime> RoomTime(const std::string& Room) override {
        return Inner->RoomTime(Room);
    }
    TRoomUpdate UpdateRoom(const std::string& Room, TDateTime Time) override {
        return Inner->UpdateRoom(Room, Time);
    }
    bool InsertRoom(const std::string& Room, TDateTime Time) override {
        return Inner->InsertRoom(Room, Time);
    }
    void AddIssueRecord(const TIssueRecord& Record) override { Inner->AddIssueRecord(Record); }
    std::optional<TRequestOutcome> RequestOutcome(const std::string& Id) override {
        return Inner->RequestOutcome(Id);
    }
    int InterruptRunning() override { return Inner->InterruptRunning(); }
    // Counted before the call is passed on, so a read that throws counts too. LargestRead keeps
    // the limit that was asked for, not the number of rows that came back.
    std::vector<TIssueRow> IssueRows(const TRecordFilter& Filter) override {
        ++Counts->Reads;
        LargestRead = std::max(LargestRead.load(), Filter.Limit);
        return Inner->IssueRows(Filter);
    }
    std::vector<TRoomRow> RoomRows() override { return Inner->RoomRows(); }
    TCardRecords CardRecords(const std::string& CardNo) override {
        return Inner->CardRecords(CardNo);
    }
    // The question the window repeats to learn whether anything changed; counting it apart from
    // IssueRows shows that polling does not turn into reading.
    std::optional<std::int64_t> ChangeMark() override {
        ++Counts->Questions;
        return Inner->ChangeMark();
    }

private:
    std::unique_ptr<TRecordStore> Inner;
    std::shared_ptr<TCounts> Counts;
};

} // namespace

TEST_F(IssueRecordsTest, WhileNothingChangesTheWindowAsksOnlyItsCheapQuestion) {
    const auto Counts = std::make_shared<TCounts>();
    std::atomic<int>& Reads = Counts->Reads;
    std::atomic<int>& Questions = Counts->Questions;
    // The fixture's own Form stays open beside this window, but its factory hands out a plain
    // reader, so its reads do not enter the counts.
    TIssueRecordsForm Counted(
        [this, Counts] { return std::make_unique<TCountingStore>(Store->OpenReader(), Counts); });
    Counted.FromDateEdit->setDate(QDate(2024, 3, 1));
    Counted.ToDateEdit->setDate(QDate(2024, 3, 31));
    Counted.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Counted.RecordCount() == 3; }, 3000));
    // Lets reads still under way from opening the window and setting its dates finish before the
    // baseline is taken.
    QTest::qWait(300);
    const int ReadsBefore = Reads, QuestionsBefore = Questions;
    // With one look a second, 3.5 seconds have room for at least three questions, which is the
    // number expected below.
    QTest::qWait(3500);
    EXPECT_EQ(Reads, ReadsBefore); // nothing read again
    EXPECT_GE(Questions - QuestionsBefore, 3);
    // Another connection writes: read once, within two seconds.
    Add("R3", "7", "000103", false, "李四", DateTime::Encode(2024, 3, 3, 8));
    EXPECT_TRUE(QTest::qWaitFor([&] { return Counted.RecordCount() == 4; }, 2000));
    // The single write costs exactly one read; a second one would mean that the window reread
    // without a change.
    EXPECT_EQ(Reads, ReadsBefore + 1);
}

TEST_F(IssueRecordsTest, AShortRoomFilterWaitsForEnterAndScrollingReadsTheOlderPages) {
    for (int I = 0; I < 450; ++I)
        Add("P", std::to_string(1000 + I), "000201", false, "G",
            DateTime::Encode(2024, 3, 10) + I / 1440.0);
    const auto Counts = std::make_shared<TCounts>();
    std::atomic<int>& Reads = Counts->Reads;
    TIssueRecordsForm Counted(
        [this, Counts] { return std::make_unique<TCountingStore>(Store->OpenReader(), Counts); });
    Counted.FromDateEdit->setDate(QDate(2024, 3, 1));
    Counted.ToDateEdit->setDate(QDate(2024, 3, 31));
    Counted.show();
    const auto Shown = [&](int Count) {
        return QTest::qWaitFor([&] { return Counted.RecordCount() == Count; }, 3000);
    };
    ASSERT_TRUE(Shown(200));
    EXPECT_TRUE(Counted.StateLabel->text().startsWith("已显示最新的 200 条记录"))
        << Counted.StateLabel->text().toStdString();
    QScrollBar* Bar = Counted.RecordsTable->verticalScrollBar();
    // To the end once the table's range has grown to its rows (it follows them a moment later).
    const auto ToTheEnd = [&] {
        // Right after a page arrives the bar still stands at its old maximum. Setting that same
        // value again would move nothing and so ask for no further page, hence the wait until the
        // range has grown.
        ASSERT_TRUE(QTest::qWaitFor([&] { return Bar->value() < Bar->maximum(); }, 3000));
        Bar->setValue(Bar->maximum());
    };
    // An ASSERT inside the lambda leaves just the lambda; this wrapper makes its failure end the
    // test as well.
    ASSERT_NO_FATAL_FAILURE(ToTheEnd());
    ASSERT_TRUE(Shown(400));
    ASSERT_NO_FATAL_FAILURE(ToTheEnd());
    ASSERT_TRUE(Shown(453));
    EXPECT_TRUE(Counted.StateLabel->text().startsWith("共 453 条记录"));
    // Cleared once paging is done, because those reads ask for whole pages and would hide the size
    // of the reads that follow.
    LargestRead = 0;
    // The card numbers are all different, so a set of 453 proves that no record was repeated or
    // skipped where two pages meet.
    QSet<QString> Cards;
    for (int Row = 0; Row < 453; ++Row)
        Cards.insert(Counted.RecordText(Row, 2));
    EXPECT_EQ(Cards.size(), 453);                    // every record once
    EXPECT_EQ(Counted.RecordText(452, 1), "000101"); // the oldest last
    // A new record with every page shown: it comes in on top, and fewer rows than a page are
    // read for it.
    Add("P", "9999", "000202", false, "G", DateTime::Encode(2024, 3, 20));
    ASSERT_TRUE(Shown(454));
    EXPECT_EQ(Counted.RecordText(0, 2), "9999");
    EXPECT_EQ(Counted.RecordText(453, 1), "000101");
    // A single new record must not cost a whole page again, so the largest limit asked for since
    // the reset stays under the page size of 200.
    EXPECT_LT(LargestRead, 200);
    // Many at once: none is left out between the new and the old.
    for (int I = 0; I < 60; ++I)
        Add("Q", std::to_string(5000 + I), "000204", false, "G",
            DateTime::Encode(2024, 3, 21) + I / 1440.0);
    ASSERT_TRUE(Shown(514));
    // The 60 records of 03-21 fill rows 0 to 59, which pushes the one of 03-20 to row 60. The last
    // row is 453 + 1 + 60 - 1 = 513.
    EXPECT_EQ(Counted.RecordText(60, 2), "9999");
    EXPECT_EQ(Counted.RecordText(513, 1), "000101");

    // Two characters: nothing is read until Enter.
    QTest::qWait(300);
    const int ReadsBefore = Reads;
    Counted.RoomFilterEdit->setText("03");
    // Checked without waiting: the hint is set directly by the change of text, not by the reader.
    EXPECT_EQ(Counted.StateLabel->text(), "再输入一个字符，或按回车键查找房间");
    // Longer than the one-second look, so a delayed read caused by the short filter would show up
    // in the count.
    QTest::qWait(1500);
    EXPECT_EQ(Reads, ReadsBefore);
    EXPECT_EQ(Counted.RecordCount(), 514);
    QTest::keyClick(Counted.RoomFilterEdit, Qt::Key_Return);
    ASSERT_TRUE(Shown(0));                   // no room has "03"
    Counted.RoomFilterEdit->setText("0201"); // three or more apply at once
    // 450 records match "0201", but the list starts again from its newest page, so 200 are shown.
    ASSERT_TRUE(Shown(200));
    EXPECT_EQ(Counted.RecordText(0, 1), "000201");
}

TEST_F(IssueRecordsTest, UpToTodayKeepsShowingRecordsAfterMidnight) {
    ASSERT_TRUE(Rows(3));
    // With today as the last day the range has to stay open at its end. A window left running
    // overnight would otherwise hide the cards issued after midnight.
    Form->ToDateEdit->setDate(QDate::currentDate());
    const QDate Tomorrow = QDate::currentDate().addDays(1);
    // Stands in for the passing of midnight: a record of 00:05 tomorrow, one day past the date in
    // the edit.
    Add("R4", "9", "000104", false, "G",
        DateTime::Encode(Tomorrow.year(), Tomorrow.month(), Tomorrow.day(), 0, 5));
    ASSERT_TRUE(Rows(4));
    EXPECT_EQ(Cell(0, 1), "000104");
}

TEST_F(IssueRecordsTest, TheCsvHoldsWhatIsShownInUtf8WithAByteOrderMark) {
    // Narrowed to one row first, since the export follows the filter and the expected bytes below
    // hold a single record.
    Form->RoomFilterEdit->setText("0102");
    ASSERT_TRUE(Rows(1));
    const std::string Path = Dir.File("out.csv");
    ASSERT_TRUE(Form->ExportCsv(QString::fromStdString(Path)));
    // Compared byte for byte: the mark EF BB BF, every field in quotes, lines ended by CR LF, and
    // an apostrophe before the guest name so that a spreadsheet takes "=cmd..." as text. The
    // hidden desk and PMS columns are left out.
    EXPECT_EQ(
        ReadBytes(Path),
        "\xEF\xBB\xBF\"时间\",\"房间\",\"卡号\",\"类型\",\"宾客\",\"入住\",\"离店\",\"结果\"\r\n"
        "\"2024-03-02 09:00:00\",\"000102\",\"0\",\"首卡\",\"'=cmd|' /C calc'!A0\","
        "\"2024-03-02 08:00:00\",\"2024-03-04 09:00:00\",\"失败\"\r\n");
    // A path whose directory does not exist makes the export return false.
    EXPECT_FALSE(Form->ExportCsv(QString::fromStdString(Dir.File("no/such/dir/out.csv"))));
}

TEST_F(IssueRecordsTest, ARoomTheMapNamesShowsItsPmsRoomBesideItOnScreenAndInTheCsv) {
    ASSERT_TRUE(Rows(3));
    EXPECT_TRUE(Form->RecordsTable->isColumnHidden(9)); // no map yet
    // Written to the database while the window is open; the column has to appear by itself. This
    // entry names room 000102.
    ASSERT_EQ(LoadRoomMap(Store->DatabasePath, {{"A102", 0, 1, 2}}), "");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !Form->RecordsTable->isColumnHidden(9); }, 3000));
    // The column keeps its number 9 in the model, so Cell(0, 9) stays valid, while the header
    // moves it to third place, right after the room.
    EXPECT_EQ(Form->RecordsTable->horizontalHeader()->visualIndex(9), 2);
    EXPECT_EQ(Cell(0, 9), "A102");
    // A room that the map does not name gets an empty cell.
    EXPECT_EQ(Cell(1, 9), "");
    Form->RoomFilterEdit->setText("0102");
    ASSERT_TRUE(Rows(1));
    const std::string Path = Dir.File("out.csv");
    ASSERT_TRUE(Form->ExportCsv(QString::fromStdString(Path)));
    // rfind with position 0 tests that the text begins with this header; the rest of the line is
    // left open.
    EXPECT_EQ(ReadBytes(Path).rfind("\xEF\xBB\xBF\"时间\",\"房间\",\"PMS房号\",\"卡号\",", 0), 0u);
    EXPECT_NE(ReadBytes(Path).find("\"000102\",\"A102\",\"0\""), std::string::npos);
}

TEST_F(IssueRecordsTest, NoGuestNameBecomesAFormulaOrASecondField) {
    // Four names hide a formula sign behind a space, a tab or a full-width space, or use the
    // full-width form of the sign. The fifth holds separators and a quote and must not split its
    // field.
    for (const char* Guest : {" =1+2", "＝1+2", "\t@SUM(A1)", "　－3", "a;b,c\"d"})
        Add("R9", "9", "000109", false, Guest, DateTime::Encode(2024, 3, 9, 9));
    Form->RoomFilterEdit->setText("0109");
    // Five rows of any room may show before the filtered page arrives.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return Form->RecordCount() == 5 && Cell(0, 1) == "000109" && Cell(4, 1) == "000109";
        },
        3000));
    const std::string Path = Dir.File("guests.csv");
    ASSERT_TRUE(Form->ExportCsv(QString::fromStdString(Path)));
    const std::string Text = ReadBytes(Path);
    // The first four gain an apostrophe inside the quotes, in front of any leading blank. The last
    // gets none, just its inner quote doubled. The five records share one time, so each field is
    // searched for in the whole text, whatever the order of the rows.
    for (const char* Field :
         {"\"' =1+2\"", "\"'＝1+2\"", "\"'\t@SUM(A1)\"", "\"'　－3\"", "\"a;b,c\"\"d\""})
        EXPECT_NE(Text.find(Field), std::string::npos) << Field << " in " << Text;
}

TEST_F(IssueRecordsTest, ALockedDatabaseIsReportedWithoutFreezingTheWindow) {
    ASSERT_TRUE(Rows(3));
    // Another program holds the file exclusively: every connection of ours closed first.
    Form.reset();
    Store.reset();
    // The global must not go on pointing at the store just destroyed.
    DoorlockRecordManager = nullptr;
    sqlite3* Locker = nullptr;
    ASSERT_EQ(sqlite3_open(Dir.File("Client.mdb").c_str(), &Locker), SQLITE_OK);
    // In this mode SQLite keeps its file lock after a transaction ends, until the connection
    // closes.
    sqlite3_exec(Locker, "PRAGMA locking_mode=EXCLUSIVE;", nullptr, nullptr, nullptr);
    int Rc = SQLITE_BUSY; // until the closed window's reader has let go of the file
    // 100 tries with 50 ms between them give the old reader about five seconds to close. An error
    // other than SQLITE_BUSY ends the loop at once and is reported below.
    for (int Try = 0; Try < 100 && Rc == SQLITE_BUSY; ++Try) {
        Rc = sqlite3_exec(Locker, "BEGIN EXCLUSIVE; insert into T_Room values ('x', NULL);",
                          nullptr, nullptr, nullptr);
        if (Rc == SQLITE_BUSY) {
            // If BEGIN succeeded and the insert was refused, the transaction is still open and the
            // next BEGIN would fail with a different error, ending the loop early. If BEGIN itself
            // was refused, this does nothing that matters.
            sqlite3_exec(Locker, "ROLLBACK;", nullptr, nullptr, nullptr);
            QTest::qWait(50);
        }
    }
    ASSERT_EQ(Rc, SQLITE_OK) << sqlite3_errmsg(Locker);
    const std::string Path = Dir.File("Client.mdb");
    // Store is gone, so the reader is built from the path alone, which the lambda holds by value.
    Form = std::make_unique<TIssueRecordsForm>(
        [Path] { return std::make_unique<TSqliteRecordStore>(Path); });
    Form->FromDateEdit->setDate(QDate(2024, 3, 1));
    Form->ToDateEdit->setDate(QDate(2024, 3, 31));
    Form->show();
    int Turns = 0; // the event loop keeps turning while the reader waits for the lock
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            // qWaitFor evaluates this condition between rounds of event processing, so the number
            // of calls shows that the window's thread was not blocked. A window that waited for
            // the lock itself would leave it near zero.
            ++Turns;
            return Form->StateLabel->text().startsWith("记录库暂时无法读取");
        },
        15000))
        << Form->StateLabel->text().toStdString();
    EXPECT_GT(Turns, 10);
    EXPECT_TRUE(Form->StateLabel->text().contains("locked"))
        << Form->StateLabel->text().toStdString();
    // Undoes the insert of 'x'; closing the connection then gives up the lock that the exclusive
    // mode keeps.
    sqlite3_exec(Locker, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(Locker);
    // The same window recovers without being reopened and shows the three records from SetUp.
    EXPECT_TRUE(Rows(3, 15000));
}

TEST_F(IssueRecordsTest, TheReadButtonSaysWhatTheCardIsAndSelectsItsRows) {
    // The simulator goes into the temporary directory, beside the LevelLockSim.ini that this test
    // writes to choose what lies on the encoder.
    std::filesystem::copy_file(VELAHOSTRA_SIM_LIBRARY, Dir.File("libLevelLock.so"));
    TLevelDoorlock Driver(*Lock, *Log, Dir.File("libLevelLock.so"));
    ASSERT_TRUE(Driver.Initialize());
    // Fixes the time at 03-02 10:00, inside the copy's stay of 03-01 14:00 to 03-03 15:00, so the
    // answer "valid" does not depend on the day the test runs.
    TFixedClock Clock(DateTime::Encode(2024, 3, 2, 10));
    // The copy's number was used before, for another room's stay: that row is no longer its.
    Add("R0", "169552958", "000102", false, "李四", DateTime::Encode(2024, 3, 1, 9));
    // The last argument is what the read button calls. It captures by reference, so Driver must
    // outlive the window; being declared earlier, it is destroyed later.
    TIssueRecordsForm WithButton([this] { return Store->OpenReader(); }, nullptr,
                                 [&] { return InquireCard(&Driver, *Store, *Sys); });
    WithButton.FromDateEdit->setDate(QDate(2024, 3, 1));
    WithButton.ToDateEdit->setDate(QDate(2024, 3, 31));
    WithButton.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return WithButton.RecordCount() == 4; }, 3000));
    EXPECT_FALSE(Form->ReadCardBtn->isVisible()); // a window without a reader has no button
    ASSERT_TRUE(WithButton.ReadCardBtn->isVisible());
    EXPECT_EQ(WithButton.ReadCardBtn->text(), "读卡");

    // The copy on the encoder: its stay runs until 03-03 14:00 and no later first card exists.
    WriteBytes(Dir.File("LevelLockSim.ini"), "[Encoder]\nCardId=0A1B2C3E\n"); // 169552958
    // The encoder's hexadecimal 0A1B2C3E is decimal 169552958, the form in which the records store
    // the card.
    WithButton.ReadCardBtn->click();
    auto Shown = MessageDialog::TakeRecorded();
    ASSERT_EQ(Shown.size(), 1u);
    // Each date-time stays on one line (a no-break space inside).
    EXPECT_EQ(Shown[0].Text, "卡号 169552958：房间 000101 的复制卡，入住 03-01\u00A014:00 至 "
                             "03-03\u00A015:00，03-01\u00A015:00 发出。此卡有效。");
    const auto Selected = WithButton.RecordsTable->selectionModel()->selectedRows();
    // Two rows carry this card number, but the one for room 000102 belongs to an earlier stay, so
    // just the copy's own row is selected.
    ASSERT_EQ(Selected.size(), 1);
    EXPECT_EQ(WithButton.RecordText(Selected[0].row(), 2), "169552958");

    // No card: the failure in the desk's words, nothing selected.
    WriteBytes(Dir.File("LevelLockSim.ini"), "[Encoder]\nCardPresent=0\n");
    WithButton.ReadCardBtn->click();
    // TakeRecorded also empties the list, which is why one box is expected again and not two.
    Shown = MessageDialog::TakeRecorded();
    ASSERT_EQ(Shown.size(), 1u);
    EXPECT_EQ(Shown[0].Text, "读卡查询失败：没检测到卡片，请把卡放在发卡器上");
    // The selection left by the first card is cleared, so a failed read cannot be taken for a
    // result.
    EXPECT_TRUE(WithButton.RecordsTable->selectionModel()->selectedRows().isEmpty());
}

namespace {

// The shared ledger as the records window's reader sees it: its rows, until it goes away.
class TLedgerGoingAway : public TRecordStore {
public:
    // Set by the test's thread and read in IssueRows on the reader thread, hence atomic.
    std::atomic<bool> Away{false};
    void Open() override {}
    std::optional<TDateTime> RoomTime(const std::string&) override { return std::nullopt; }
    TRoomUpdate UpdateRoom(const std::string&, TDateTime) override { return {}; }
    bool InsertRoom(const std::string&, TDateTime) override { return false; }
    void AddIssueRecord(const TIssueRecord&) override {}
    std::optional<TRequestOutcome> RequestOutcome(const std::string&) override {
        return std::nullopt;
    }
    int InterruptRunning() override { return 0; }
    // Throws on each call while Away is set and otherwise returns one fixed row. The long message
    // imitates a database client's error, so that the window has something to shorten.
    std::vector<TIssueRow> IssueRows(const TRecordFilter&) override {
        if (Away)
            throw ELedgerError(TLedgerFault::Unreachable, "db1:5432",
                               "connection to server at \"db1\" (10.0.0.9), port 5432 failed: "
                               "Connection refused. Is the server running on that host and "
                               "accepting TCP/IP connections?");
        TIssueRow Row;
        Row.OpratingTime = "2024-03-01 14:00:00.000";
        Row.RoomNo = "000101";
        Row.CardNo = "169552957";
        Row.Desk = "desk-2";
        return {Row};
    }
    std::vector<TRoomRow> RoomRows() override { return {}; }
    TCardRecords CardRecords(const std::string&) override { return {}; }
};

} // namespace

TEST_F(IssueRecordsTest, DuringAnOutageTheDesksWaitingCardsComeFirstInPlainWords) {
    Form.reset();
    // A raw pointer is kept so that Away can be switched later. The window's factory wraps it in a
    // unique_ptr, so the factory may run just once, and Ledger must not be used after the window
    // has let go of its store.
    auto* Ledger = new TLedgerGoingAway;
    TIssueRow Waiting;
    Waiting.OpratingTime = "2024-03-01 15:00:00.000";
    Waiting.RoomNo = "000102";
    Waiting.CardNo = "169552958";
    // The last argument supplies the records still waiting on this desk; they do not come from the
    // store and so remain available when it fails.
    TIssueRecordsForm Window([Ledger] { return std::unique_ptr<TRecordStore>(Ledger); }, nullptr,
                             {}, [Waiting] { return std::vector<TIssueRow>{Waiting}; });
    Window.show();
    // Remembered to show that the long error does not stretch the window.
    const QSize Size = Window.size();
    // One waiting record plus one from the ledger.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Window.RecordCount() == 2; }, 3000));
    EXPECT_EQ(Window.RecordText(0, 7), "待补写");
    EXPECT_EQ(Window.RecordText(1, 7), "成功");
    Ledger->Away = true;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Window.StateLabel->text().startsWith("记录库暂时无法读取"); }, 3000));
    const QString Said = Window.StateLabel->text();
    EXPECT_TRUE(Said.contains("前 1 条为本机待补写")) << Said.toStdString();
    // The label names the server in plain words, and the client's own message goes to the tooltip.
    EXPECT_TRUE(Said.endsWith("共享房间记录服务器 db1:5432 无法连接")) << Said.toStdString();
    EXPECT_TRUE(Window.StateLabel->toolTip().contains("Connection refused"));
    EXPECT_EQ(Window.RecordCount(), 2); // what was read stays, the waiting card first
    EXPECT_EQ(Window.RecordText(0, 7), "待补写");
    // A new label text changes the layout through the event loop, so the size is compared after a
    // few turns of it.
    QTest::qWait(50);
    EXPECT_EQ(Window.size(), Size);
}

namespace {

// Everything follows from Id: 5 gives the time 10:00:15 and card 1005. The seconds run from 10 to
// 59, so they keep two digits; ids that differ by 50 share a time, so keep the ids of one case
// closer together.
TIssueRow Record(std::int64_t Id, const std::string& Guest = "G") {
    TIssueRow Row;
    Row.Id = Id;
    Row.OpratingTime = "2024-03-01 10:00:" + std::to_string(10 + Id % 50) + ".000";
    Row.RoomNo = "000101";
    Row.CardNo = std::to_string(1000 + Id);
    Row.GuestName = Guest;
    return Row;
}

// Keeps the order given; callers list the ids newest first, as the store returns them.
std::vector<TIssueRow> Records(std::initializer_list<std::int64_t> Ids) {
    std::vector<TIssueRow> Rows;
    for (const auto Id : Ids)
        Rows.push_back(Record(Id));
    return Rows;
}

} // namespace

// The newest page read again changes the table by what changed: never a reset, and the rows
// it shows are the store's, in its order.
TEST(IssueRowsModelTest, TheNewestPageAgainChangesOnlyWhatChanged) {
    // Full tells whether the page reached its limit. If it did, older rows may exist beyond it, so
    // shown rows below it are kept: {5,4,3,2,1} with {6,5,4} becomes {6,5,4,3,2,1}. If not, the
    // page is all there is, and a shown row absent from it is removed: {5,4,3} with {5,4} loses 3.
    struct TCase {
        const char* Name;
        std::vector<TIssueRow> Shown, Page;
        bool Full;
        std::vector<std::int64_t> Expected;
        int Inserted, Removed, Changed;
    };
    std::vector<TIssueRow> Forgotten = Records({5, 4, 3});
    // Same ids, but record 4 has its guest cleared, so the merge has to compare contents and not
    // just ids.
    Forgotten[1].GuestForgotten = true;
    const std::vector<TCase> Cases{
        {"a new row on top, older rows kept",
         Records({5, 4, 3, 2, 1}),
         Records({6, 5, 4}),
         true,
         {6, 5, 4, 3, 2, 1},
         1,
         0,
         0},
        {"nothing new", Records({5, 4, 3}), Records({5, 4, 3}), false, {5, 4, 3}, 0, 0, 0},
        {"a name let go", Records({5, 4, 3}), Forgotten, false, {5, 4, 3}, 0, 0, 1},
        {"a replayed older record between",
         Records({5, 3, 2}),
         Records({5, 4, 3}),
         true,
         {5, 4, 3, 2},
         1,
         0,
         0},
        {"the oldest removed, whole page",
         Records({5, 4, 3}),
         Records({5, 4}),
         false,
         {5, 4},
         0,
         1,
         0},
        {"a whole page newer than all shown",
         Records({2, 1}),
         Records({9, 8, 7}),
         true,
         {9, 8, 7, 2, 1},
         3,
         0,
         0},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TIssueRowsModel Model;
        Model.Reset(Case.Shown);
        // Takes row 0, so the rows read from the store begin at row 1 and the checks below expect
        // no signal for a row before that.
        Model.SetWaiting({Record(99)}); // the outbox's rows stay first, untouched
        int Resets = 0, Inserted = 0, Removed = 0, Changed = 0;
        // Connected after Reset and SetWaiting, so the signals of the preparation are not counted.
        QObject::connect(&Model, &QAbstractItemModel::modelReset, [&] { ++Resets; });
        QObject::connect(&Model, &QAbstractItemModel::rowsInserted,
                         [&](const QModelIndex&, int First, int Last) {
                             EXPECT_GE(First, 1);
                             // Qt reports the first and last row inclusively: rows 1 to 3 are
                             // three insertions.
                             Inserted += Last - First + 1;
                         });
        QObject::connect(&Model, &QAbstractItemModel::rowsRemoved,
                         [&](const QModelIndex&, int First, int Last) {
                             EXPECT_GE(First, 1);
                             Removed += Last - First + 1;
                         });
        // Counts signals, not rows; the one case that expects a change has a single changed row.
        QObject::connect(&Model, &QAbstractItemModel::dataChanged, [&] { ++Changed; });
        Model.MergeNewest(Case.Page, Case.Full);
        std::vector<std::int64_t> Ids;
        for (const TIssueRow& Row : Model.ReadRows())
            Ids.push_back(Row.Id);
        // ReadRows leaves out the waiting record 99, while rowCount includes it, hence the + 1 in
        // the next check.
        EXPECT_EQ(Ids, Case.Expected);
        EXPECT_EQ(Model.rowCount(), static_cast<int>(Case.Expected.size()) + 1);
        EXPECT_EQ(Model.Text(0, 7), "待补写");
        EXPECT_EQ(Resets, 0);
        EXPECT_EQ(Inserted, Case.Inserted);
        EXPECT_EQ(Removed, Case.Removed);
        EXPECT_EQ(Changed, Case.Changed);
    }
    TIssueRowsModel Model;
    Model.Reset(Forgotten);
    // No waiting rows here, so row 1 is record 4. Its GuestName still holds "G", but the flag
    // makes the model show the placeholder.
    EXPECT_EQ(Model.Text(1, 4), "（已清除）");
}

// A clerk types a date as it is written, whole or with the separators left out, rather than
// stepping it with the arrow keys.
TEST_F(IssueRecordsTest, ADateIsTypedAsItIsWritten) {
    for (const char* Typed : {"2024-03-05", "20240305", "2024-3-5"}) {
        // Set back on each pass, so that the result of the previous spelling cannot pass for this
        // one.
        Form->FromDateEdit->setDate(QDate(2024, 3, 1));
        Form->FromDateEdit->setFocus();
        QTest::keyClick(Form->FromDateEdit, Qt::Key_Home);
        // Typing starts in the year section, as each spelling begins with the year; Enter then
        // commits the text before the date is read.
        Form->FromDateEdit->setSelectedSection(QDateTimeEdit::YearSection);
        QTest::keyClicks(Form->FromDateEdit, Typed);
        QTest::keyClick(Form->FromDateEdit, Qt::Key_Return);
        EXPECT_EQ(Form->FromDateEdit->date(), QDate(2024, 3, 5)) << Typed;
    }
}
