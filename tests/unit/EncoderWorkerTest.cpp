// The encoder worker in front of the real driver and the simulator: bounded waits, busy answers,
// late results that are still recorded, and the status request in every state.
#include "devices/EncoderWorker.h"
#include "card/GuestCardIssue.h"
#include "config/LogFileUnit.h"
#include "config/OptionUnit.h"
#include "config/SysOptionUnit.h"
#include "devices/LevelDoorlockUnit.h"
#include "handlers/DoorlockMessageHandlerUnit.h"
#include "store/DoorlockRecordManagerUnit.h"
#include "store/local/ClientDatabase.h"

#include "TestSupport.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Runs TEncoderWorker over the real level-lock driver, with the simulator library copied into a
// temporary directory, and checks what callers, the log, the records and the status request then
// show. A test calls Start to choose the timeout, may write simulator settings with Encoder, and
// reads the effects back from the journal, the log or the database. With a one-second timeout a
// slow call is answered early and its outcome arrives later, so tests use WaitLogged before
// judging it. With zero the caller waits for its own result. The worker uses Driver and Log by
// reference, so it is ended before them.
class EncoderWorkerTest : public testing::Test {
protected:
    // Declared first because the members below build their paths from it; members are constructed
    // in this order and destroyed in reverse.
    TTempDir Dir;
    TSysOption Sys;
    TOption Options{Dir.File("Option.ini")};
    TLogFile Log{Dir.File("test.LOG"), Sys};
    // Only the path is given here. SetUp copies the library to it, and Initialize is not called
    // before Start.
    TLevelDoorlock Driver{Options, Log, Dir.File("libLevelLock.so")};
    TDoorlockRecordManager Store{Log, Dir.File("Client.mdb")};
    std::unique_ptr<TEncoderWorker> Worker;

    void SetUp() override {
        std::filesystem::copy_file(VELAHOSTRA_SIM_LIBRARY, Dir.File("libLevelLock.so"));
        ASSERT_EQ(CreateClientDatabase(Store.DatabasePath), "");
        Sys.SaveDoorlockRecord = true;
        Sys.UseNativeDoorlockDb = true;
    }
    void TearDown() override { Worker.reset(); } // waits for a call still running
    // Zero means no timeout. A failed ASSERT in this helper leaves only the helper, not the test
    // that called it.
    void Start(int TimeoutSeconds) {
        Worker =
            std::make_unique<TEncoderWorker>(Driver, Log, std::chrono::seconds(TimeoutSeconds));
        ASSERT_TRUE(Worker->Initialize());
    }
    // Replaces the whole settings file, so an earlier DelayMs is gone after Encoder(""). The
    // simulator picks up the change without a new Start.
    void Encoder(const std::string& Settings) {
        WriteBytes(Dir.File("LevelLockSim.ini"), "[Encoder]\n" + Settings);
    }
    std::vector<std::string> Journal() const { return ReadLines(Dir.File("LevelLockSim.journal")); }
    // Counts log entries, not occurrences: an entry holding the text twice counts once.
    size_t Logged(const std::string& Text) const {
        const auto Lines = LogEntries(Log.FileName());
        return static_cast<size_t>(std::count_if(Lines.begin(), Lines.end(), [&](const auto& Line) {
            return Line.find(Text) != std::string::npos;
        }));
    }
    void WaitLogged(const std::string& Text) const {
        // Up to 1,000 polls of 10 ms, so at least ten seconds pass before a missing entry fails
        // the test.
        for (int I = 0; I < 1000 && Logged(Text) == 0; ++I)
            std::this_thread::sleep_for(10ms);
        ASSERT_GT(Logged(Text), 0u) << Text;
    }
    // Asks through the message handler, as a client would, so each call also adds its request to
    // the log.
    std::string Status() {
        TRecordingConnection Connection;
        TDoorlockMessageHandler Handler(Log, Sys, Worker.get(), Store);
        Handler.HandleRequest(Connection, "<Request type=\"Status\"/>");
        return Connection.Written;
    }
    // Returns the text between the first pair of tags. For <Encoder>hung</Encoder>, Start is 0 and
    // End is 13: the text begins at 0+7+2=9 and has 13-0-7-2=4 characters. A missing element gives
    // "?", which keeps it apart from an empty one.
    static std::string Field(const std::string& Xml, const std::string& Name) {
        const size_t Start = Xml.find("<" + Name + ">");
        const size_t End = Xml.find("</" + Name + ">");
        return Start == std::string::npos
                   ? "?"
                   : Xml.substr(Start + Name.size() + 2, End - Start - Name.size() - 2);
    }
};

} // namespace

TEST_F(EncoderWorkerTest, AHungReadIsAnsweredAsNoAnswerOthersAsBusyAndTheLateResultIsLogged) {
    Start(1);
    // Written after Start, so the initialisation ran without this delay. The caller gives up after
    // 1 second while the call runs for 2.5, which leaves about 1.5 seconds for the checks on a
    // hung encoder.
    Encoder("DelayMs=2500\n");
    const TCardResult Hung = Worker->ReadCard(); // after the one-second wait
    EXPECT_EQ(Hung.Failure, TCardFailure::Timeout);
    EXPECT_EQ(Logged("读卡失败: 编码器在 1 秒内没有应答"), 1u);
    EXPECT_EQ(Field(Status(), "Encoder"), "hung");

    // Meanwhile: ten requests fail at once as busy, none reaches the library.
    std::vector<std::future<TCardResult>> Others;
    // std::launch::async forces real threads; a deferred future would run its read only inside
    // get(), one after another.
    for (int I = 0; I < 10; ++I)
        Others.push_back(std::async(std::launch::async, [this] { return Worker->ReadCard(); }));
    for (auto& Other : Others)
        EXPECT_EQ(Other.get().Failure, TCardFailure::Busy);
    EXPECT_EQ(Logged("编码器正被一个没有应答的操作占用，读卡未执行"), 10u);

    // Waiting here also means the hung call has finished before the journal is read.
    WaitLogged("编码器迟到的结果: 读卡成功");
    const auto Lines = Journal();
    // The single line belongs to the hung read; had a busy request reached the library, there
    // would be more.
    EXPECT_EQ(std::count_if(Lines.begin(), Lines.end(),
                            [](const auto& L) { return L.rfind("LV3_ReadCardInfo", 0) == 0; }),
              1);
    EXPECT_TRUE(std::none_of(Lines.begin(), Lines.end(),
                             [](const auto& L) { return L.find("OVERLAP") != std::string::npos; }));
    Encoder("");
    const TCardResult Read = Worker->ReadCard();
    EXPECT_TRUE(Read);
    // The simulator's card when no CardId is set: hexadecimal 0A1B2C3D is 169552957.
    EXPECT_EQ(Read.CardNo, 169552957);
}

TEST_F(EncoderWorkerTest, ARequestQueuedBehindASlowOneIsAnsweredAsBusy) {
    Start(1);
    Encoder("DelayMs=1600\n");
    auto First = std::async(std::launch::async, [this] { return Worker->EraseCard(); });
    std::string State;
    // The sleeps add up to 900 ms, below the one-second timeout, so the state is looked for while
    // the erase is busy and not yet hung.
    for (int I = 0; I < 90 && State != "busy"; ++I) { // once the worker has taken the call
        std::this_thread::sleep_for(10ms);
        State = Field(Status(), "Encoder");
    }
    EXPECT_EQ(State, "busy");
    // If busy was seen at about 10 ms, this read gives up at about 1,010 ms, while the erase still
    // holds the worker until about 1,600 ms.
    EXPECT_EQ(Worker->ReadCard().Failure, TCardFailure::Busy);
    EXPECT_EQ(Logged("编码器正忙于另一个请求，读卡未执行"), 1u);
    First.get();
    WaitLogged("编码器迟到的结果: 销卡成功");
}

TEST_F(EncoderWorkerTest, ACardWrittenLateStillGetsItsRoomTimeAndRecord) {
    Start(1);
    Encoder("DelayMs=2000\n");
    // Holds the time at 09:00, apart from the 14:00 check-in, so the room row below shows which of
    // the two was stored.
    TFixedClock Clock(DateTime::Encode(2024, 3, 1, 9));
    TGuestCardIssue Card;
    Card.RegisterId = "R7";
    // The three codes join to the room number 000101 expected in T_Room.
    Card.RoomBuildingCode = "00";
    Card.RoomFloorCode = "01";
    Card.RoomNo = "01";
    Card.CheckInTime = DateTime::Encode(2024, 3, 1, 14);
    Card.CheckOutTime = DateTime::Encode(2024, 3, 3, 12);
    EXPECT_EQ(IssueGuestCard(Card, Worker.get(), Store, Sys).Failure, TCardFailure::Timeout);
    // The timeout itself stores nothing; the row appears only when the late success comes in.
    EXPECT_TRUE(QueryRows(Store.DatabasePath, "select * from T_IssueCardRecord").empty());
    WaitLogged("编码器迟到的结果: 发卡成功");
    Worker.reset(); // the late work is done once the worker has ended
    EXPECT_EQ(QueryRows(Store.DatabasePath, "select RegisterId, CardNo from T_IssueCardRecord"),
              (TRows{{"R7", "169552957"}}));
    EXPECT_EQ(QueryRows(Store.DatabasePath, "select RoomNo, LastCheckInTime from T_Room"),
              (TRows{{"000101", "2024-03-01 09:00:00.000"}}));
}

TEST_F(EncoderWorkerTest, WithoutATimeOutRequestsWaitAsLongAsTheEncoderTakes) {
    Start(0);
    // Longer than the one-second timeout of the other tests, so a wait limit of that length would
    // show here.
    Encoder("DelayMs=1200\n");
    EXPECT_EQ(Worker->ReadCard().CardNo, 169552957);
    EXPECT_EQ(Logged("没有应答"), 0u);
}

TEST_F(EncoderWorkerTest, WithoutATimeOutEachCallerMakesItsCallItselfOneAtATime) {
    Start(0);
    std::thread::id Inside;
    Worker->Operate("读卡号",
                    [&Inside](TBaseDoorlock& D) {
                        Inside = std::this_thread::get_id();
                        return D.ReadCardId();
                    },
                    {});
    // Without a timeout the call runs on the caller's own thread, not on one belonging to the
    // worker.
    EXPECT_EQ(Inside, std::this_thread::get_id());
    // A call that throws passes the turn on.
    EXPECT_THROW(
        Worker->Operate("读卡号",
                        [](TBaseDoorlock&) -> TCardResult { throw std::runtime_error("library"); },
                        {}),
        std::runtime_error);

    // Eight callers at once: each waits its turn, none is inside beside another, and while one
    // is inside the status says busy.
    std::atomic<int> Now{0}, Most{0};
    // Now counts the calls inside and Most keeps the peak; the 40 ms sleep gives an overlap time
    // to show. Eight turns take at least 320 ms, long enough for the status poll to meet one.
    const auto Call = [&](TBaseDoorlock& D) {
        Most = std::max(Most.load(), ++Now);
        std::this_thread::sleep_for(40ms);
        --Now;
        return D.ReadCardId();
    };
    // Declared after Call and the counters, so it is destroyed before them: a future from
    // std::async waits for its thread, which still uses them by reference.
    std::vector<std::future<TCardResult>> Callers;
    for (int I = 0; I < 8; ++I)
        Callers.push_back(
            std::async(std::launch::async, [&] { return Worker->Operate("读卡号", Call, {}); }));
    std::string State;
    for (int I = 0; I < 200 && State != "busy"; ++I) {
        std::this_thread::sleep_for(2ms);
        State = Field(Status(), "Encoder");
    }
    EXPECT_EQ(State, "busy");
    for (auto& Caller : Callers)
        EXPECT_EQ(Caller.get().CardNo, 169552957);
    EXPECT_EQ(Most.load(), 1);
    EXPECT_EQ(Field(Status(), "Encoder"), "ready");
}

TEST_F(EncoderWorkerTest, TheStatusRequestTellsEachState) {
    Start(0);
    std::string Xml = Status();
    // rfind with position 0 can match only at the beginning, so this tests how the answer starts.
    EXPECT_EQ(Xml.rfind("<StatusResponse><Port>8886</Port><Encoder>ready</Encoder>", 0), 0u) << Xml;
    EXPECT_EQ(Field(Xml, "Store"), "ok");
    EXPECT_EQ(Field(Xml, "StoreKind"), "Client.mdb");
    EXPECT_EQ(Field(Xml, "Version"), "1.0.0.0");
    EXPECT_EQ(Xml.back(), '\0');

    ASSERT_TRUE(Worker->ReadCard());
    EXPECT_NE(Field(Status(), "LastCardOperation"), "");

    // With the file gone the next record cannot be stored, and the status must report that failure
    // with SQLite's own text.
    std::filesystem::remove(Store.DatabasePath);
    Store.AddIssueCardRecord("", "0", "1", 1, 1, 1, 2, false, "", 2);
    Xml = Status();
    EXPECT_EQ(Field(Xml, "Store"), "failing");
    EXPECT_NE(Field(Xml, "StoreError").find("unable to open database file"), std::string::npos);

    Encoder("Connected=0\n");
    EXPECT_FALSE(Worker->Initialize());
    Xml = Status();
    EXPECT_EQ(Field(Xml, "Encoder"), "not-initialised");
    EXPECT_EQ(Field(Xml, "EncoderError"), "门锁类型设置错误:  没检测到读卡器!");
    // The request was logged like any other.
    EXPECT_GT(Logged("收到消息: \r\n<Request type=\"Status\"/>"), 0u);
}

TEST_F(EncoderWorkerTest, ALateResultWhoseKeepingThrowsLeavesTheWorkerServing) {
    Start(1);
    // Atomic because the late result is handed over while this thread is waiting in WaitLogged.
    std::atomic<int> Told{0};
    const TCardResult Answered = Worker->Operate(
        "发卡",
        [](TBaseDoorlock&) {
            std::this_thread::sleep_for(1500ms);
            return TCardResult::Success(7);
        },
        [&Told](const TCardResult& Late) {
            Told = static_cast<int>(Late.CardNo);
            throw std::runtime_error("the store threw");
        });
    EXPECT_EQ(Answered.Failure, TCardFailure::Timeout);
    // Must come before Told is read, since this entry is written only after the keeper has thrown.
    WaitLogged("编码器迟到的结果无法保存: the store threw");
    EXPECT_EQ(Told.load(), 7); // the late result reached its keeper before it threw
    EXPECT_EQ(Worker->ReadCard().CardNo, 169552957);
}
