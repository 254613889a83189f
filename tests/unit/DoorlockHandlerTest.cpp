/*
 * Sends whole XML requests through the doorlock message handler and compares the answer bytes with
 * the traces each request leaves: the lock library's journal, the log file and the rows in the
 * client database. A fixture gives each test its own folder, a copy of the simulated lock library
 * and a clock fixed at 2024-03-01 09:00, so card numbers, start times and log lines can be written
 * out exactly. Tests set the options and the encoder's settings first, then send, then read the
 * traces, clearing the journal and log in between when a later check relies on them.
 * KeepConnection is shared by the whole process, so the fixture resets it around each test.
 */
#include "config/LogFileUnit.h"
#include "config/OptionUnit.h"
#include "config/SysOptionUnit.h"
#include "devices/LevelDoorlockUnit.h"
#include "handlers/DoorlockMessageHandlerUnit.h"
#include "handlers/LastRefusal.h"
#include "handlers/RequestLoop.h"
#include "platform/Errors.h"
#include "store/DoorlockRecordManagerUnit.h"
#include "store/RecordStore.h"
#include "store/StoredTime.h"
#include "store/local/ClientDatabase.h"

#include "TestSupport.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace {

// Kept apart from the terminator because the log holds the answer without it. CardNo is 0 in the
// answers to failed requests and to erases.
std::string Envelope(const std::string& Code, const std::string& Message, std::int64_t CardNo) {
    return "<DoorResponse><RequestID></RequestID><ResultCode>" + Code +
           "</ResultCode><ResultMessage>" + Message + "</ResultMessage><CardNo>" +
           std::to_string(CardNo) + "</CardNo></DoorResponse>";
}

// The bytes on the wire.
std::string Response(const std::string& Code, const std::string& Message, std::int64_t CardNo) {
    // The terminator must be a char: appending the literal "\0" would add nothing, as it reads as
    // an empty string.
    return Envelope(Code, Message, CardNo) + '\0';
}

// An issue request that succeeds as it stands; a test changes just the field it is about. Without
// Keep it has eleven children, and Keep makes the twelfth.
struct TIssue {
    std::string Building = "00", Floor = "01", Room = "01";
    std::string CheckInDate = "2024-03-01", CheckInTime = "14:00:00";
    std::string CheckOutDate = "2024-03-03", CheckOutTime = "12:00:00";
    std::string Copy = "0";
    // Optional, because leaving the element out keeps the connection flag as it was, while an
    // empty element counts as false.
    std::optional<std::string> Keep;
    std::string Guest = "张三";

    std::string Xml() const {
        std::string X = "<Request type=\"IssueCard\">\n  <Head/>\n  <RegisterId>R42</RegisterId>\n"
                        "  <Building>" +
                        Building + "</Building><Floor>" + Floor + "</Floor><Room>" + Room +
                        "</Room><Guest>" + Guest + "</Guest>" + "<InDate>" + CheckInDate +
                        "</InDate><InTime>" + CheckInTime + "</InTime><OutDate>" + CheckOutDate +
                        "</OutDate><OutTime>" + CheckOutTime + "</OutTime><Copy>" + Copy +
                        "</Copy>";
        if (Keep)
            X += "<Keep>" + *Keep + "</Keep>";
        return X + "</Request>";
    }
};

// Members are built in the order written, so Dir has to come first: the log, driver and store take
// their paths from it. It is also destroyed last, after everything that uses the folder.
class DoorlockHandlerTest : public testing::Test {
protected:
    TTempDir Dir;
    TSysOption Options;
    TOption LockOptions;
    TLogFile Log{Dir.File("test.LOG"), Options};
    TLevelDoorlock Driver{LockOptions, Log, Dir.File("libLevelLock.so")};
    TDoorlockRecordManager Store{Log, Dir.File("Client.mdb")};
    // Send passes this pointer anew with each request, so a test can set it to null to run without
    // a driver.
    TBaseDoorlock* Device = &Driver;
    // Handed to nobody, it takes effect by existing. It gives the 09:00 seen in record times and
    // in start times that come from the room store.
    TFixedClock Clock{DateTime::Encode(2024, 3, 1, 9, 0, 0)};

    // The library must lie in the folder before Initialize, since Driver was given that path, and
    // the database must exist before Open. Forget comes last so that the traces of this start-up
    // do not count as a request's.
    void SetUp() override {
        KeepConnection = false;
        std::filesystem::copy_file(VELAHOSTRA_SIM_LIBRARY, Dir.File("libLevelLock.so"));
        ASSERT_TRUE(Driver.Initialize());
        ASSERT_EQ(CreateClientDatabase(Store.DatabasePath), "");
        Store.Open();
        Forget();
    }
    void TearDown() override { KeepConnection = false; }

    // Clears the journal and the log but not the database. Checks that use fixed log positions,
    // such as entry 2 or 3, need this before the request; row counts go on growing across the
    // cases of one test.
    void Forget() {
        std::filesystem::remove(Dir.File("LevelLockSim.journal"));
        ForgetLog(Log.FileName());
    }
    // New settings replace the earlier ones, so an empty string brings back the defaults. They
    // hold for later requests until the next call.
    void Encoder(const std::string& Settings) {
        WriteBytes(Dir.File("LevelLockSim.ini"), "[Encoder]\n" + Settings);
    }
    // What the PMS receives.
    std::string Send(const std::string& Request) {
        // Each request gets a new connection and a new handler, so anything that carries over
        // lives in the options, the store, the device or KeepConnection. Exceptions of the handler
        // pass through to the test, which is how refused requests are recognised.
        TRecordingConnection Connection;
        TDoorlockMessageHandler Handler(Log, Options, Device, Store);
        Handler.HandleRequest(Connection, Request);
        return Connection.Written;
    }
    // Gives the first issue call in the journal, or an empty string when no card write was tried.
    // A failed write is listed too, so a line here does not mean success.
    std::string IssuedLine() {
        for (const auto& Line : JournalLines())
            if (Line.rfind("LV3_IssueGuestCard", 0) == 0)
                return Line;
        return "";
    }
    std::vector<std::string> JournalLines() { return ReadLines(Dir.File("LevelLockSim.journal")); }
    // The value of "Name=value" in a journal line.
    static std::string Field(const std::string& Line, const std::string& Name) {
        // The leading space keeps a name from matching the tail of a longer one. The 2 added below
        // covers that space and the equals sign; for the last field the search for a space finds
        // nothing and substr runs to the end of the line.
        const size_t At = Line.find(" " + Name + "=");
        if (At == std::string::npos)
            return "";
        const size_t Start = At + Name.size() + 2;
        return Line.substr(Start, Line.find(' ', Start) - Start);
    }
    // Tests pick columns by position: 1 is the card number, 4 the start written to the card and 5
    // the check-in time of the request less the delay.
    TRows Records() {
        return QueryRows(Store.DatabasePath,
                         "select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
                         "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime "
                         "from T_IssueCardRecord order by Id");
    }
    TRows Rooms() {
        return QueryRows(Store.DatabasePath, "select RoomNo, LastCheckInTime from T_Room");
    }
};

} // namespace

// With delays of 30 and 60 minutes, check-in 14:00 becomes 13:30 and check-out 12:00 becomes
// 13:00, on the card and in the record alike.
TEST_F(DoorlockHandlerTest, IssueCardMovesCheckInEarlierAndCheckOutLater) {
    Options.DelayMinutes = 30;
    Options.DelayMinutes2 = 60;
    Options.SaveDoorlockRecord = true;
    // The number is the card's identifier read as hexadecimal: 0A1B2C3D is 169552957.
    EXPECT_EQ(Send(TIssue{}.Xml()), Response("200", "发卡成功", 169552957));
    const std::string Line = IssuedLine();
    // The room bytes are 01, then building 00, floor 01 and room 01. The room key in the database
    // is the same without the leading 01.
    EXPECT_EQ(Field(Line, "room"), "01000101");
    EXPECT_EQ(Field(Line, "start"), "202403011330");
    EXPECT_EQ(Field(Line, "end"), "202403031300");
    // The ninth digit tells a new card from a copy: 1 here, 0 for a copy.
    EXPECT_EQ(Field(Line, "options"), "0100040010001000");
    // The room store is off, yet the record's room number is the room key.
    EXPECT_EQ(Records(), (TRows{{"R42", "169552957", "000101", "1", "2024-03-01 13:30:00.000",
                                 "2024-03-01 13:30:00.000", "2024-03-03 13:00:00.000", "0", "张三",
                                 "2024-03-01 09:00:00.000"}}));
    EXPECT_TRUE(Rooms().empty());
    const auto Entries = LogEntries(Log.FileName());
    EXPECT_EQ(Entries, (std::vector<std::string>{
                           "收到消息: \r\n" + TIssue{}.Xml(), "执行操作->",
                           "发卡成功,卡号为:169552957", "房间(01)发卡成功",
                           "返回数据:" + Envelope("200", "发卡成功", 169552957), "完成一次操作"}));
}

// With the room store on, a first card starts at the clock's time less the delay, 09:00 less 10
// minutes, and not at the 14:00 of the request. The room row follows a successful write, so a
// failed one leaves the table empty.
TEST_F(DoorlockHandlerTest, FirstCardWithTheRoomStoreStartsNowAndIsStoredOnlyAfterSuccess) {
    Options.UseNativeDoorlockDb = true;
    Options.DelayMinutes = 10;
    Encoder("FailIssue=84\n");
    EXPECT_EQ(Send(TIssue{}.Xml()), Response("500", "发卡失败", 0));
    EXPECT_EQ(Field(IssuedLine(), "start"), "202403010850"); // now less DelayMinutes
    EXPECT_TRUE(Rooms().empty());

    Encoder("");
    EXPECT_EQ(Send(TIssue{}.Xml()), Response("200", "发卡成功", 169552957));
    EXPECT_EQ(Rooms(), (TRows{{"000101", "2024-03-01 08:50:00.000"}}));
}

// A copy must carry the start time of the card already in use, so it takes 2024-02-28 15:20 from
// the store and leaves that row alone. The record keeps both times: the stored start and the
// check-in that was sent.
TEST_F(DoorlockHandlerTest, CopyCardsTakeTheStoredStartTime) {
    Options.UseNativeDoorlockDb = true;
    Options.SaveDoorlockRecord = true;
    Store.InsertRoom("000101", DateTime::Encode(2024, 2, 28, 15, 20));
    Forget();
    TIssue Copy;
    Copy.Copy = "1";
    EXPECT_EQ(Send(Copy.Xml()), Response("200", "发卡成功", 169552957));
    EXPECT_EQ(Field(IssuedLine(), "start"), "202402281520");
    EXPECT_EQ(Field(IssuedLine(), "options"), "0100040000001000");
    EXPECT_EQ(Rooms(), (TRows{{"000101", "2024-02-28 15:20:00.000"}}));
    EXPECT_EQ(Records().at(0).at(4), "2024-02-28 15:20:00.000");
    EXPECT_EQ(Records().at(0).at(5), "2024-03-01 14:00:00.000");
}

// Unlike a first card, a copy for a room not yet stored adds its row, starting now, before the
// card is written. The row therefore stays even though the write fails.
TEST_F(DoorlockHandlerTest, CopyCardForAnUnknownRoomInsertsItBeforeTheWriteAndKeepsIt) {
    Options.UseNativeDoorlockDb = true;
    Encoder("FailIssue=84\n");
    TIssue Copy;
    Copy.Copy = "true";
    EXPECT_EQ(Send(Copy.Xml()), Response("500", "发卡失败", 0));
    EXPECT_EQ(Rooms(), (TRows{{"000101", "2024-03-01 09:00:00.000"}}));
    const auto Entries = LogEntries(Log.FileName());
    ASSERT_GE(Entries.size(), 4u);
    EXPECT_EQ(Entries[2], "新建房间000101"); // before the card is written
    EXPECT_EQ(Entries[3], "发卡失败 写入卡片数据失败!");

    // A room code that is no lock number is refused before a row is added.
    TIssue Bad = Copy;
    Bad.Building = "A";
    EXPECT_THROW(Send(Bad.Xml()), EConvertError);
    // Still the one row from the failed copy above.
    EXPECT_EQ(Rooms().size(), 1u);
}

// Numbers may be decimal, signed, or hexadecimal with 0x or $. Cutting to one byte would turn 259,
// -253 and 0x103 all into room 3 and write a card for a wrong door, so such values must raise an
// error instead.
TEST_F(DoorlockHandlerTest, RoomValuesOutside0To255AreRefusedNeverCut) {
    Options.SaveDoorlockRecord = true;
    Options.UseNativeDoorlockDb = true;
    const struct {
        const char* Field; // which of building, floor, room
        const char* Value;
        const char* Room4; // the room bytes written, empty when refused
    } Cases[] = {
        {"Room", "3", "01000103"},   {"Room", "255", "010001ff"}, {"Room", "0x03", "01000103"},
        {"Room", "$FF", "010001ff"}, {"Room", "+7", "01000107"},  {"Room", "-0", "01000100"},
        {"Room", "259", ""},         {"Room", "-253", ""},        {"Room", "0x103", ""},
        {"Room", "256", ""},         {"Room", "-1", ""},          {"Room", "$FFFFFFFF", ""},
        {"Building", "300", ""},     {"Floor", "-3", ""},         {"Floor", "0x10", "01001001"},
    };
    for (const auto& Case : Cases) {
        Forget();
        TIssue Issue;
        (std::string(Case.Field) == "Room"       ? Issue.Room
         : std::string(Case.Field) == "Building" ? Issue.Building
                                                 : Issue.Floor) = Case.Value;
        // Counted anew for each case, because Forget leaves the records of earlier cases in place.
        const size_t RecordsBefore = Records().size();
        if (*Case.Room4) {
            EXPECT_EQ(Send(Issue.Xml()), Response("200", "发卡成功", 169552957)) << Case.Value;
            EXPECT_EQ(Field(IssuedLine(), "room"), Case.Room4) << Case.Value;
            EXPECT_EQ(Records().size(), RecordsBefore + 1) << Case.Value;
        } else {
            EXPECT_THROW(Send(Issue.Xml()), EConvertError) << Case.Value;
            // No journal at all means the lock library was not called, not even for a beep.
            EXPECT_FALSE(std::filesystem::exists(Dir.File("LevelLockSim.journal"))) << Case.Value;
            EXPECT_EQ(Records().size(), RecordsBefore) << Case.Value;
            // Unanswered, as it always was, but the log and the window say why.
            const auto Lines = LogEntries(Log.FileName());
            EXPECT_TRUE(std::any_of(Lines.begin(), Lines.end(), [&](const std::string& Line) {
                return Line.find("from 0 to 255") != std::string::npos;
            })) << Case.Value;
            const auto Refused = LastRefusal.Newest();
            ASSERT_TRUE(Refused) << Case.Value;
            EXPECT_EQ(Refused->Failure, TCardFailure::Room) << Case.Value;
        }
    }
}

// Two rules are checked: the stay as sent must end after it starts, and the times after the delays
// must lie in the years 2000 to 2099. So 00:30 on 2000-01-01 less 31 minutes falls into 1999 and
// is refused, as is 23:30 on 2099-12-31 plus 30 minutes.
TEST_F(DoorlockHandlerTest, AStayThatEndsBeforeItStartsOrOutsideTheCardsYearsWritesNoCard) {
    Options.SaveDoorlockRecord = true;
    const struct {
        const char *In, *Out;
        int Delay, Delay2;
        bool Store; // start from the room store (now, 2024-03-01 09:00, less Delay)
        bool Written;
    } Cases[] = {
        {"2024-03-01 14:00:00", "2024-03-03 12:00:00", 0, 0, false, true},
        {"2024-03-03 12:00:00", "2024-03-01 14:00:00", 0, 0, false, false}, // before
        {"2024-03-01 14:00:00", "2024-03-01 14:00:00", 0, 0, false, false}, // equal
        // The stay as sent decides, whatever the delays or the room store make of it.
        {"2024-03-01 14:00:00", "2024-03-01 14:00:00", 0, 1, false, false},
        {"2024-03-01 14:00:00", "2024-03-01 14:00:00", 1, 0, false, false},
        {"2024-03-01 14:00:00", "2024-03-01 14:00:01", 1, 0, false, true},
        {"2024-03-01 14:00:00", "2024-03-01 13:30:00", 0, 30, false, false},
        {"2024-03-01 14:00:00", "2024-03-01 09:00:00", 0, 0, true, false}, // now is the start
        {"2024-03-01 14:00:00", "2024-03-01 09:00:00", 1, 0, true, false},
        {"2024-03-01 08:00:00", "2024-03-01 09:00:00", 1, 0, true, true},
        {"2000-01-01 00:00:00", "2099-12-31 23:59:00", 0, 0, false, true},
        {"1999-12-31 23:59:00", "2024-03-03 12:00:00", 0, 0, false, false},
        {"2000-01-01 00:30:00", "2024-03-03 12:00:00", 31, 0, false, false},
        {"2024-03-01 14:00:00", "2100-01-01 00:00:00", 0, 0, false, false},
        {"2024-03-01 14:00:00", "2099-12-31 23:30:00", 0, 30, false, false},
        {"2024-03-01 14:00:00", "9999-12-31 23:59:59", 0, 0, false, false},
    };
    for (const auto& Case : Cases) {
        Forget();
        Options.DelayMinutes = Case.Delay;
        Options.DelayMinutes2 = Case.Delay2;
        Options.UseNativeDoorlockDb = Case.Store;
        TIssue Issue;
        // The first ten characters are the date; the time begins at position 11, after the space.
        Issue.CheckInDate = std::string(Case.In, 10);
        Issue.CheckInTime = Case.In + 11;
        Issue.CheckOutDate = std::string(Case.Out, 10);
        Issue.CheckOutTime = Case.Out + 11;
        Issue.Copy = Case.Store ? "1" : "0"; // a copy for an unknown room: no row either
        const size_t RecordsBefore = Records().size();
        const TRows RoomsBefore = Rooms();
        const std::string Answer = Send(Issue.Xml());
        const std::string Trace = std::string(Case.In) + " - " + Case.Out;
        if (Case.Written) {
            EXPECT_EQ(Answer, Response("200", "发卡成功", 169552957)) << Trace;
            EXPECT_EQ(Records().size(), RecordsBefore + 1) << Trace;
            continue;
        }
        // Unlike a room value out of range, a refused stay is answered, with a failure, and leaves
        // no record although records are on.
        EXPECT_EQ(Answer, Response("500", "发卡失败", 0)) << Trace;
        EXPECT_EQ(IssuedLine(), "") << Trace;
        EXPECT_EQ(Records().size(), RecordsBefore) << Trace;
        EXPECT_EQ(Rooms(), RoomsBefore) << Trace;
        const auto Entries = LogEntries(Log.FileName());
        ASSERT_GE(Entries.size(), 4u) << Trace;
        EXPECT_EQ(Entries[2].rfind("门卡", 0), 0u) << Entries[2];
        EXPECT_NE(Entries[2].find("未写卡"), std::string::npos) << Entries[2];
        EXPECT_EQ(Entries[3], "房间(01)发卡失败");
    }
}

// The T between date and time makes the stored value unreadable. The copy is still issued,
// starting now, the reason goes to the log, and the row stays as it was instead of being joined by
// a second one.
TEST_F(DoorlockHandlerTest, AStoredTimeThatCannotBeReadIsAnErrorNeverMidnightNorASecondRow) {
    Options.UseNativeDoorlockDb = true;
    sqlite3* Db = nullptr;
    ASSERT_EQ(sqlite3_open(Store.DatabasePath.c_str(), &Db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(Db, "insert into T_Room values ('000101', '2024-02-28T15:20:00')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(Db);
    TIssue Copy;
    Copy.Copy = "1";
    EXPECT_EQ(Send(Copy.Xml()), Response("200", "发卡成功", 169552957));
    EXPECT_EQ(Field(IssuedLine(), "start"), "202403010900"); // now, not 2024-02-28 00:00
    EXPECT_EQ(Rooms(), (TRows{{"000101", "2024-02-28T15:20:00"}}));
    const auto Entries = LogEntries(Log.FileName());
    EXPECT_NE(std::find(Entries.begin(), Entries.end(),
                        "'2024-02-28T15:20:00' is not a stored date and time"),
              Entries.end());
}

// Fractions need exactly three digits or none, and nothing may stand before or after. 2024-02-30
// has the right form but is no date, so it is refused too.
TEST(StoredTime, OnlyTheStoredFormReads) {
    EXPECT_EQ(DateTime::Decode(StoredTime::Parse("2024-03-01 13:30:05.250")),
              DateTime::Decode(DateTime::Encode(2024, 3, 1, 13, 30, 5, 250)));
    EXPECT_EQ(DateTime::Decode(StoredTime::Parse("2024-03-01 13:30:05")),
              DateTime::Decode(DateTime::Encode(2024, 3, 1, 13, 30, 5)));
    for (const char* Bad : {"2024-03-01T13:30:05", "2024-03-01", "2024-03-01 13:30",
                            "2024-3-1 13:30:05", "2024-03-01 13:30:05Z", "2024-02-30 00:00:00",
                            "2024-03-01 13:30:05.25", " 2024-03-01 13:30:05", ""})
        EXPECT_THROW(StoredTime::Parse(Bad), EUnreadableTime) << Bad;
}

// Issuing without a driver fails, yet a record is kept with card number 0. This differs from a
// refused stay, which leaves none.
TEST_F(DoorlockHandlerTest, NoDriverFailsButStillRecords) {
    Device = nullptr;
    Options.SaveDoorlockRecord = true;
    EXPECT_EQ(Send(TIssue{}.Xml()), Response("500", "发卡失败", 0));
    EXPECT_EQ(Records().at(0).at(1), "0");
    EXPECT_EQ(Send("<r type='ReadCard'/>"), Response("500", "读卡失败", 0));
    EXPECT_EQ(Send("<r type='EraseCard'/>"), Response("500", "注销卡失败 ", 0));
    EXPECT_FALSE(std::filesystem::exists(Dir.File("LevelLockSim.journal")));
}

// True is the word in any case or a number other than zero, with spaces around it allowed. Other
// words, an empty text and a number with letters behind it, such as 1abc, count as false.
TEST_F(DoorlockHandlerTest, CopyAndKeepFlags) {
    const std::pair<const char*, bool> Flags[] = {
        {"TRUE", true}, {"true", true}, {"2", true},    {"1.5", true},
        {"-1", true},   {"0", false},   {"0.0", false}, {"False", false},
        {"yes", false}, {"", false},    {" 1 ", true},  {"1abc", false},
    };
    for (const auto& [Text, Expected] : Flags) {
        Forget();
        TIssue Issue;
        Issue.Copy = Text;
        Send(Issue.Xml());
        EXPECT_EQ(Field(IssuedLine(), "options"),
                  Expected ? "0100040000001000" : "0100040010001000")
            << "copy flag '" << Text << "'";
        // Set to the opposite first, so the check passes only if the request itself changed the
        // flag.
        KeepConnection = !Expected;
        Issue.Keep = Text;
        Send(Issue.Xml());
        EXPECT_EQ(KeepConnection.load(), Expected) << "keep flag '" << Text << "'";
    }
    // Eleven children leave the flag as it was.
    KeepConnection = true;
    Send(TIssue{}.Xml());
    EXPECT_TRUE(KeepConnection.load());
}

// The type may have spaces around it. The identifier 1234 is hexadecimal, which gives 4660. The
// erase answers end with a space that the log lines do not have.
TEST_F(DoorlockHandlerTest, ReadAndEraseAnswerWithTheirTexts) {
    Encoder("CardId=1234\n");
    EXPECT_EQ(Send("<r type=' ReadCard '/>"), Response("200", "读卡成功", 4660));
    EXPECT_EQ(LogEntries(Log.FileName()).at(4), "读卡成功，卡号为：4660");
    Forget();
    EXPECT_EQ(Send("<r type='EraseCard'><x/></r>"), Response("200", "注销卡成功 ", 0));
    EXPECT_EQ(LogEntries(Log.FileName()).at(3), "注销卡成功");
    Encoder("CardPresent=0\n");
    Forget();
    EXPECT_EQ(Send("<r type='EraseCard'/>"), Response("500", "注销卡失败 ", 0));
    EXPECT_EQ(LogEntries(Log.FileName()).at(3), "注销卡失败");
    EXPECT_EQ(Send("<r type='ReadCard'/>"), Response("500", "读卡失败", 0));
}

// Walks one card through issue, erase and issue again, with CardInfo showing the state after each
// step. Blank has to come from the kept records, found by the card's identifier, since it is
// expected even when the card's information fails to read.
TEST_F(DoorlockHandlerTest, ACardThisProgramErasedReadsBlank) {
    const std::string CardInfo = "<r type='CardInfo'/>";
    const auto State = [](const std::string& Xml) {
        // Gives a question mark when the answer has no State element, so a failed request cannot
        // pass for a state. The 7 is the length of the opening tag.
        const size_t At = Xml.find("<State>");
        return At == std::string::npos ? "?" : Xml.substr(At + 7, Xml.find("</State>") - At - 7);
    };
    // Records off: the erase is the library's call alone, as it always was.
    EXPECT_EQ(Send("<r type='EraseCard'/>"), Response("200", "注销卡成功 ", 0));
    EXPECT_EQ(JournalLines(), (std::vector<std::string>{"LV3_IssueBlankCard -> 0", "LV3_BeepOk"}));

    Options.SaveDoorlockRecord = true;
    ASSERT_EQ(Send(TIssue{}.Xml()), Response("200", "发卡成功", 169552957));
    EXPECT_EQ(State(Send(CardInfo)), "valid");
    Forget();
    EXPECT_EQ(Send("<r type='EraseCard'/>"), Response("200", "注销卡成功 ", 0));
    // The identifier first, with no information read and no beep.
    EXPECT_EQ(JournalLines(), (std::vector<std::string>{"LV3_ReadCardID -> 0A1B2C3D",
                                                        "LV3_IssueBlankCard -> 0", "LV3_BeepOk"}));
    // The erase adds a row of its own that repeats the room and guest of the card's earlier issue.
    EXPECT_EQ(QueryRows(Store.DatabasePath,
                        "select CardNo, RoomNo, GuestName, Outcome from T_IssueCardRecord "
                        "order by Id desc limit 1"),
              (TRows{{"169552957", "000101", "张三", "erased"}}));
    EXPECT_EQ(State(Send(CardInfo)), "blank");
    // A card whose information does not read is still known by its identifier.
    Encoder("FailRead=93\n");
    EXPECT_EQ(State(Send(CardInfo)), "blank");
    // Written again: valid again.
    Encoder("");
    ASSERT_EQ(Send(TIssue{}.Xml()), Response("200", "发卡成功", 169552957));
    EXPECT_EQ(State(Send(CardInfo)), "valid");
    // An erase whose identifier does not read still blanks the card, and keeps no record.
    Encoder("CardId=\n");
    EXPECT_EQ(Send("<r type='EraseCard'/>"), Response("200", "注销卡成功 ", 0));
    // The one row is from the erase above; neither the erase with records off nor the one without
    // an identifier added any.
    EXPECT_EQ(QueryRows(Store.DatabasePath,
                        "select count(*) from T_IssueCardRecord where Outcome = 'erased'"),
              (TRows{{"1"}}));
}

// The first two requests ask for Keep 0, yet the flag must stay true: a request that cannot be
// read must fail before it changes anything. The third has ten children and so lacks the copy
// flag.
TEST_F(DoorlockHandlerTest, BadRequestsEndWithoutAnswerOrTrace) {
    Options.UseNativeDoorlockDb = true;
    Options.SaveDoorlockRecord = true;
    KeepConnection = true;
    std::vector<std::string> Bad;
    TIssue Slashes;
    Slashes.CheckOutDate = "03/03/2024";
    Slashes.Keep = "0";
    Bad.push_back(Slashes.Xml());
    TIssue NoTime;
    NoTime.CheckInTime = "late";
    NoTime.Keep = "0";
    Bad.push_back(NoTime.Xml());
    Bad.push_back("<r type='IssueCard'><a/><b>R</b><c>0</c><d>1</d><e>1</e><f>G</f>"
                  "<g>2024-03-01</g><h>14:00:00</h><i>2024-03-02</i><j>12:00:00</j></r>");
    for (const auto& Request : Bad) {
        Forget();
        EXPECT_ANY_THROW(Send(Request)) << Request;
        EXPECT_TRUE(KeepConnection.load());
        EXPECT_FALSE(std::filesystem::exists(Dir.File("LevelLockSim.journal")));
        // The request, "执行操作->" and why it could not be done.
        EXPECT_EQ(LogEntries(Log.FileName()).size(), 3u) << Request;
    }
    EXPECT_TRUE(Rooms().empty());
    EXPECT_TRUE(Records().empty());
}

// The folder named here does not exist, so each use of the database fails. These failures are
// logged, and the card is still written and answered.
TEST_F(DoorlockHandlerTest, WithoutClientMdbRequestsAreStillAnswered) {
    TDoorlockRecordManager Missing(Log, Dir.File("gone/Client.mdb"));
    Options.UseNativeDoorlockDb = true;
    Options.SaveDoorlockRecord = true;
    TRecordingConnection Connection;
    TIssue Copy;
    Copy.Copy = "1";
    TDoorlockMessageHandler(Log, Options, Device, Missing).HandleRequest(Connection, Copy.Xml());
    EXPECT_EQ(Connection.Written, Response("200", "发卡成功", 169552957));
    const auto Entries = LogEntries(Log.FileName());
    EXPECT_EQ(std::count_if(Entries.begin(), Entries.end(),
                            [](const std::string& E) {
                                return E.find("unable to open database file") != std::string::npos;
                            }),
              3); // lookup, insert, record
}

// The flag belongs to the process, not to a connection: client A turns it on and leaves, and B
// profits from it.
TEST_F(DoorlockHandlerTest, KeepConnectionHoldsAcrossConnections) {
    TTcpServer Server([this](TTcpConnection& Connection) {
        ExecuteRequest(Connection, TInterfaceKind::DoorLock, [this] {
            return std::make_unique<TDoorlockMessageHandler>(Log, Options, Device, Store);
        });
    });
    // Port 0 lets the system choose a free port, which Port then reports.
    Server.Open(0);
    // Requests on the wire end with a zero byte, so the two reads sent together are split there.
    const std::string Read = "<r type='ReadCard'/>" + std::string(1, '\0');
    TIssue Keep;
    Keep.Keep = "1";
    {
        TTestClient A(Server.Port());
        A.Send(Keep.Xml() + '\0');
        EXPECT_TRUE(A.Receive().has_value());
    }
    TTestClient B(Server.Port());
    B.Send(Read + Read);
    EXPECT_TRUE(B.Receive().has_value());
    EXPECT_TRUE(B.Receive().has_value()); // B stays open though it never asked
    Keep.Keep = "0";
    // The request that turns the flag off is still answered, and then the connection closes
    // although another request was sent right behind it.
    B.Send(Keep.Xml() + '\0' + Read);
    EXPECT_TRUE(B.Receive().has_value());
    EXPECT_TRUE(B.WaitForClose());
}
