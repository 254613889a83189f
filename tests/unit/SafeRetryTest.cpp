// Requests that carry an id or ask for reasons: every reason a PMS can act on, a request sent
// again never making a second card, and the mends that hold whatever a request carries.
#include "card/GuestCardIssue.h"
#include "config/LogFileUnit.h"
#include "config/OptionUnit.h"
#include "config/SysOptionUnit.h"
#include "devices/EncoderWorker.h"
#include "devices/LevelDoorlockUnit.h"
#include "handlers/DoorlockMessageHandlerUnit.h"
#include "platform/Errors.h"
#include "store/DoorlockRecordManagerUnit.h"
#include "store/local/ClientDatabase.h"

#include "TestSupport.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <thread>

using namespace std::chrono_literals;

namespace {

// An IssueCard request with the root's attributes Attributes (e.g. ` id="X"`).
std::string Issue(const std::string& Attributes, const std::string& Room = "01",
                  const std::string& In = "2024-03-01", const std::string& Out = "2024-03-03") {
    return "<DoorRequest type=\"IssueCard\"" + Attributes +
           "><Head/><RegisterId>R1</RegisterId><Building>00</Building><Floor>01</Floor><Room>" +
           Room + "</Room><Guest>G</Guest><InDate>" + In +
           "</InDate><InTime>14:00:00</InTime><OutDate>" + Out +
           "</OutDate><OutTime>12:00:00</OutTime><Copy>0</Copy></DoorRequest>";
}

// A fresh id per use: the process remembers the ids it has seen.
std::string NewId(const std::string& Name) {
    static std::atomic<int> Serial{0};
    return Name + "-" + std::to_string(::getpid()) + "-" + std::to_string(++Serial);
}

std::string Element(const std::string& Xml, const std::string& Name) {
    const size_t Start = Xml.find("<" + Name + ">");
    if (Start == std::string::npos)
        return "(none)";
    const size_t From = Start + Name.size() + 2;
    return Xml.substr(From, Xml.find("</" + Name + ">") - From);
}

class SafeRetryTest : public testing::Test {
protected:
    TTempDir Dir;
    TSysOption Sys;
    TOption Options{Dir.File("Option.ini")};
    TLogFile Log{Dir.File("test.LOG"), Sys};
    TLevelDoorlock Driver{Options, Log, Dir.File("libLevelLock.so")};
    TDoorlockRecordManager Store{Log, Dir.File("Client.mdb")};
    std::unique_ptr<TEncoderWorker> Worker;
    TFixedClock Clock{DateTime::Encode(2024, 3, 1, 9, 0, 0)};

    void SetUp() override {
        std::filesystem::copy_file(VELAHOSTRA_SIM_LIBRARY, Dir.File("libLevelLock.so"));
        ASSERT_EQ(CreateClientDatabase(Store.DatabasePath), "");
        Sys.SaveDoorlockRecord = true;
        Sys.UseNativeDoorlockDb = true;
        Worker = std::make_unique<TEncoderWorker>(Driver, Log, std::chrono::seconds(1));
        ASSERT_TRUE(Worker->Initialize());
    }
    void TearDown() override { Worker.reset(); }
    void Encoder(const std::string& Settings) {
        WriteBytes(Dir.File("LevelLockSim.ini"), "[Encoder]\n" + Settings);
    }
    std::string Send(const std::string& Request) {
        TRecordingConnection Connection;
        TDoorlockMessageHandler Handler(Log, Sys, Worker.get(), Store);
        Handler.HandleRequest(Connection, Request);
        return Connection.Written;
    }
    int Writes() const {
        const auto Lines = ReadLines(Dir.File("LevelLockSim.journal"));
        return static_cast<int>(std::count_if(Lines.begin(), Lines.end(), [](const auto& L) {
            return L.rfind("LV3_IssueGuestCard", 0) == 0;
        }));
    }
    long Logged(const std::string& Text) const {
        const auto Lines = LogEntries(Log.FileName());
        return std::count_if(Lines.begin(), Lines.end(),
                             [&](const auto& L) { return L.find(Text) != std::string::npos; });
    }
    void WaitLogged(const std::string& Text, long Times = 1) const {
        for (int I = 0; I < 500 && Logged(Text) < Times; ++I)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(Logged(Text), Times) << Text;
    }
    // Starts a card write that holds the encoder for DelayMs, and waits until it has it.
    std::future<std::string> HoldEncoder(int DelayMs, const std::string& Request,
                                         const std::string& Settings = "") {
        Encoder("DelayMs=" + std::to_string(DelayMs) + "\n" + Settings);
        auto Held = std::async(std::launch::async, [this, Request] { return Send(Request); });
        for (int I = 0; I < 200 && Worker->Status().State != TEncoderStatus::TState::Busy; ++I)
            std::this_thread::sleep_for(5ms);
        return Held;
    }
};

} // namespace

TEST_F(SafeRetryTest, EveryFailureSaysItsReasonWhenAsked) {
    const struct {
        const char* Settings;
        std::string Request;
        const char* Reason;
    } Cases[] = {
        {"CardPresent=0\n", Issue(" detail=\"1\""), "no-card"},
        {"CardPresent=0\n", "<Request type=\"ReadCard\" detail=\"1\"/>", "no-card"},
        {"FailIssue=84\n", Issue(" detail=\"1\""), "encoder"},
        {"FailErase=93\n", "<Request type=\"EraseCard\" detail=\"1\"/>", "encoder"},
        {"CardId=XYZ\n", "<Request type=\"ReadCard\" detail=\"1\"/>", "encoder"},
        {"", Issue(" detail=\"1\"", "01", "2024-03-03", "2024-03-01"), "stay"},
        {"", Issue(" detail=\"1\"", "01", "2024-03-01", "2024-03-01"), "stay"},
        {"", Issue(" detail=\"1\"", "01", "2024-03-01", "2199-03-01"), "stay"},
        {"", Issue(" detail=\"1\"", "x1"), "room"},
        {"", Issue(" detail=\"1\"", "256"), "room"},
        {"", Issue(" detail=\"1\"", "01", "2024-13-45"), "invalid"},
        {"", "<Request type=\"IssueCard\" detail=\"1\"><A>1</A></Request>", "invalid"},
        {"", Issue(" id=\"" + NewId("room") + "\"", "-1"), "room"},
    };
    for (const auto& Case : Cases) {
        Encoder(Case.Settings);
        const std::string Answer = Send(Case.Request);
        EXPECT_EQ(Element(Answer, "ResultCode"), "500") << Case.Request;
        EXPECT_EQ(Element(Answer, "Reason"), Case.Reason) << Case.Request;
        EXPECT_EQ(Answer.back(), '\0');
    }
    EXPECT_EQ(Writes(), 2); // the no-card and the encoder's failure reached the write, no other

    // A failure with no reason of its own, on the thread that just failed with one: the encoder's,
    // never the earlier reason.
    const std::string Read = "<Request type=\"ReadCard\" detail=\"1\"/>";
    Encoder("CardPresent=0\n");
    EXPECT_EQ(Element(Send(Read), "Reason"), "no-card");
    TRecordingConnection NoDriver;
    TDoorlockMessageHandler(Log, Sys, nullptr, Store).HandleRequest(NoDriver, Read);
    EXPECT_EQ(Element(NoDriver.Written, "Reason"), "encoder");

    // Without the attributes the same failures answer as they always have.
    Encoder("CardPresent=0\n");
    EXPECT_EQ(Send(Issue("")), "<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode>"
                               "<ResultMessage>发卡失败</ResultMessage><CardNo>0</CardNo>"
                               "</DoorResponse>" +
                                   std::string(1, '\0'));
    EXPECT_THROW(Send(Issue("", "x1")), EConvertError);
    // detail="0" asks for nothing.
    EXPECT_EQ(Element(Send(Issue(" detail=\"0\"")), "Reason"), "(none)");
}

TEST_F(SafeRetryTest, BusyAndTimeOutAreToldApart) {
    auto Held = HoldEncoder(1600, Issue(" detail=\"1\"", "02"));
    // Queued behind it for the whole second: not executed.
    const std::string Busy = Send(Issue(" detail=\"1\"", "03"));
    EXPECT_EQ(Element(Busy, "Reason"), "busy");
    EXPECT_EQ(Element(Held.get(), "Reason"), "timeout"); // the encoder took longer than a second
    WaitLogged("编码器迟到的结果: 发卡成功");
    EXPECT_EQ(Writes(), 1);
}

TEST_F(SafeRetryTest, ARequestSentAgainWithItsIdNeverMakesASecondCard) {
    // Busy, then retried with the same id: one card.
    {
        const std::string Id = NewId("busy");
        auto Held = HoldEncoder(1600, Issue(" detail=\"1\"", "02"));
        const std::string First = Send(Issue(" id=\"" + Id + "\"", "03"));
        EXPECT_EQ(Element(First, "RequestID"), Id);
        EXPECT_EQ(Element(First, "Reason"), "busy");
        Held.get();
        WaitLogged("编码器迟到的结果: 发卡成功");
        Encoder("");
        const int Before = Writes();
        EXPECT_EQ(Element(Send(Issue(" id=\"" + Id + "\"", "03")), "ResultCode"), "200");
        EXPECT_EQ(Writes(), Before + 1);
    }
    // A time-out whose card is written late: a retry while it runs is busy; once it has ended,
    // the late card's number, with no second write.
    {
        const std::string Id = NewId("late");
        auto First = HoldEncoder(1800, Issue(" id=\"" + Id + "\"", "04"), "CardId=00ABCDEF\n");
        const std::string Running = Send(Issue(" id=\"" + Id + "\"", "04"));
        EXPECT_EQ(Element(Running, "Reason"), "busy");
        EXPECT_EQ(Element(First.get(), "Reason"), "timeout");
        WaitLogged("编码器迟到的结果: 发卡成功", 2); // the first block's, then this one's
        Encoder("");
        const int Before = Writes();
        // Busy until the late write has kept its record, a moment after its log line.
        std::string Retried;
        for (int I = 0; I < 200 && Element(Retried, "ResultCode") != "200"; ++I) {
            std::this_thread::sleep_for(10ms);
            Retried = Send(Issue(" id=\"" + Id + "\"", "04"));
        }
        EXPECT_EQ(Element(Retried, "ResultCode"), "200");
        EXPECT_EQ(Element(Retried, "CardNo"), "11259375");
        EXPECT_EQ(Writes(), Before);
    }
    // A duplicate after success: the same answer, one write; a failure that reached the encoder
    // answers its failure again.
    {
        Encoder("");
        const std::string Id = NewId("twice"), Failed = NewId("no-card");
        const std::string First = Send(Issue(" id=\"" + Id + "\"", "05"));
        const int Before = Writes();
        EXPECT_EQ(Send(Issue(" id=\"" + Id + "\"", "05")), First);
        EXPECT_EQ(Writes(), Before);
        EXPECT_TRUE(Logged("请求 " + Id + " 已执行过，未再写卡，按其结果应答"));
        Encoder("CardPresent=0\n");
        EXPECT_EQ(Element(Send(Issue(" id=\"" + Failed + "\"", "06")), "Reason"), "no-card");
        Encoder("");
        EXPECT_EQ(Element(Send(Issue(" id=\"" + Failed + "\"", "06")), "Reason"), "no-card");
        EXPECT_EQ(Writes(), Before + 1);
    }
    // A request refused before the write (a stay) is judged again: nothing is owed.
    {
        const std::string Id = NewId("stay");
        EXPECT_EQ(
            Element(Send(Issue(" id=\"" + Id + "\"", "07", "2024-03-03", "2024-03-01")), "Reason"),
            "stay");
        EXPECT_EQ(Element(Send(Issue(" id=\"" + Id + "\"", "07")), "ResultCode"), "200");
    }
    // Every write keeps its id and outcome with the record.
    const auto Rows =
        QueryRows(Store.DatabasePath, "select count(*) from T_IssueCardRecord where RequestId "
                                      "is not null and Outcome is not null");
    EXPECT_NE(Rows.at(0).at(0), "0");
}

TEST_F(SafeRetryTest, AnIdFromAnEarlierRunIsAnsweredFromTheRecords) {
    // What another run (or desk) recorded: this process has never seen the ids.
    const std::string Made = NewId("earlier"), Lost = NewId("unknown"), NoCard = NewId("failed");
    Store.AddIssueCardRecord(
        TIssueRecord{"R", "4242", "000101", 1, 0, 0, 0, false, "", 0, "", Made, "", ""});
    Store.AddIssueCardRecord(
        TIssueRecord{"R", "unknown", "000101", 1, 0, 0, 0, false, "", 0, "", Lost, "", ""});
    Store.AddIssueCardRecord(
        TIssueRecord{"R", "0", "000101", 1, 0, 0, 0, false, "", 0, "", NoCard, "no-card", ""});
    EXPECT_EQ(Element(Send(Issue(" id=\"" + Made + "\"")), "CardNo"), "4242");
    const std::string Unknown = Send(Issue(" id=\"" + Lost + "\""));
    EXPECT_EQ(Element(Unknown, "ResultCode"), "200");
    EXPECT_EQ(Element(Unknown, "CardNo"), "0");
    EXPECT_EQ(Element(Send(Issue(" id=\"" + NoCard + "\"")), "Reason"), "no-card");
    EXPECT_EQ(Writes(), 0);
}

TEST_F(SafeRetryTest, ACardWhoseNumberCannotBeReadIsKeptAndAnswered) {
    Encoder("CardId=XYZ\n");
    const std::string Answer = Send(Issue(""));
    EXPECT_EQ(Element(Answer, "ResultCode"), "200");
    EXPECT_EQ(Element(Answer, "CardNo"), "0");
    EXPECT_EQ(
        QueryRows(Store.DatabasePath, "select CardNo, RoomNo, Outcome from T_IssueCardRecord"),
        (TRows{{"unknown", "000101", ""}}));
    EXPECT_EQ(QueryRows(Store.DatabasePath, "select RoomNo from T_Room"), (TRows{{"000101"}}));
}

TEST_F(SafeRetryTest, OneRoomOneKey) {
    const struct {
        const char *Building, *Floor, *Room, *Key;
    } Cases[] = {
        {"00", "01", "01", "000101"},    {"0", "1", "1", "000101"},
        {"+0", "01", "+1", "000101"},    {"1", "1", "101", "001001101"},
        {"1", "11", "01", "011101"},     {"1", "101", "1", "001101001"},
        {"1", "10", "101", "001010101"}, {"0x10", "1", "1", "160101"},
    };
    for (const auto& Case : Cases) {
        TGuestCardIssue Card;
        Card.RoomBuildingCode = Case.Building;
        Card.RoomFloorCode = Case.Floor;
        Card.RoomNo = Case.Room;
        EXPECT_EQ(Card.RoomKey(), Case.Key)
            << Case.Building << "/" << Case.Floor << "/" << Case.Room;
    }

    // A copy finds its first card's start stored under the texts an older version joined.
    Store.UpdateRoomCheckInTime("0011", DateTime::Encode(2024, 3, 1, 8));
    const std::string Copy =
        "<Request type=\"IssueCard\"><H/><R>R</R><B>0</B><F>0</F><Room>11</Room>"
        "<G>G</G><D>2024-03-01</D><T>14:00:00</T><D>2024-03-03</D>"
        "<T>12:00:00</T><C>1</C></Request>";
    ASSERT_EQ(Element(Send(Copy), "ResultCode"), "200");
    const auto Lines = ReadLines(Dir.File("LevelLockSim.journal"));
    const auto Written = std::find_if(Lines.begin(), Lines.end(), [](const auto& L) {
        return L.rfind("LV3_IssueGuestCard", 0) == 0;
    });
    ASSERT_NE(Written, Lines.end());
    EXPECT_NE(Written->find("start=202403010800"), std::string::npos) << *Written;
}

namespace {

// A driver whose write throws after the requester stopped waiting.
class TLateThrowingDriver : public TBaseDoorlock {
public:
    bool Initialize() override { return true; }
    TCardResult IssueCard(const std::string&, const std::string&, const std::string&,
                          const std::string&, const std::string&, TDateTime, TDateTime, TDateTime,
                          TDateTime, bool) override {
        std::this_thread::sleep_for(1500ms);
        throw std::runtime_error("the library threw");
    }
};

} // namespace

TEST_F(SafeRetryTest, AnIdSettlesWhicheverWayItsLateWriteEnds) {
    TLateThrowingDriver Throwing;
    auto Late = std::make_unique<TEncoderWorker>(Throwing, Log, std::chrono::seconds(1));
    const std::string Id = NewId("thrown");
    const auto SendTo = [&](TBaseDoorlock* Encoder) {
        TRecordingConnection Connection;
        TDoorlockMessageHandler(Log, Sys, Encoder, Store)
            .HandleRequest(Connection, Issue(" id=\"" + Id + "\"", "09"));
        return Connection.Written;
    };
    EXPECT_EQ(Element(SendTo(Late.get()), "Reason"), "timeout");
    WaitLogged("编码器迟到的结果: 发卡出错: the library threw");
    Late.reset(); // the late keeping is done once the worker has ended
    // Its outcome, never busy, and no write through the real encoder either.
    EXPECT_EQ(Element(SendTo(Worker.get()), "Reason"), "encoder");
    EXPECT_EQ(Writes(), 0);
    EXPECT_EQ(QueryRows(Store.DatabasePath,
                        "select Outcome from T_IssueCardRecord where RequestId = '" + Id + "'"),
              (TRows{{"encoder"}}));
}
