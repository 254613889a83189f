// Key requests through the card path against the simulated encoder and a real Client.mdb: the
// lock room from the map, the link's safe repeat, further keys, and what cannot be done.
#include "link/KeyMaker.h"
#include "card/CardErase.h"
#include "card/CardInquiry.h"
#include "config/LogFileUnit.h"
#include "config/OptionUnit.h"
#include "config/SysOptionUnit.h"
#include "devices/EncoderWorker.h"
#include "devices/LevelDoorlockUnit.h"
#include "store/DoorlockRecordManagerUnit.h"
#include "store/local/ClientDatabase.h"

#include "TestSupport.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <thread>

namespace {

// Driver, Store and Maker are given references to members declared above them, so the order
// matters. Maker is a pointer because it can be built only after SetUp has prepared the library
// and the database. Being last, it is also destroyed first.
class KeyMakerTest : public testing::Test {
protected:
    TTempDir Dir;
    TSysOption Options;
    TOption LockOptions;
    TLogFile Log{Dir.File("test.LOG"), Options};
    TLevelDoorlock Driver{LockOptions, Log, Dir.File("libLevelLock.so")};
    TDoorlockRecordManager Store{Log, Dir.File("Client.mdb")};
    std::unique_ptr<TKeyMaker> Maker;

    void SetUp() override {
        // Driver was given this path when it was constructed, and the library has to be there by
        // the time Initialize runs.
        std::filesystem::copy_file(VELAHOSTRA_SIM_LIBRARY, Dir.File("libLevelLock.so"));
        ASSERT_TRUE(Driver.Initialize());
        // The database must exist before the room map is loaded into it, and both come before
        // Open.
        ASSERT_EQ(CreateClientDatabase(Store.DatabasePath), "");
        ASSERT_EQ(LoadRoomMap(Store.DatabasePath, {{"1205", 1, 12, 5}}), "");
        Store.Open();
        Options.SaveDoorlockRecord = true;
        Options.UseNativeDoorlockDb = true;
        TKeyMaker::TSettings Settings;
        // The wait for the next card must outlast the 400 ms after which the clerk thread below
        // changes the card. It is also what a request spends when the card is not changed, so it
        // is kept short.
        Settings.NextKey = std::chrono::milliseconds(1500);
        Settings.Poll = std::chrono::milliseconds(100);
        Maker = std::make_unique<TKeyMaker>(
            Store, Options, &Driver, [this](const std::string& Line) { Log.Write(Line); },
            Settings);
    }
    void Card(const std::string& Id) {
        // The simulator's settings are replaced as a whole, so nothing set by an earlier write
        // remains.
        WriteBytes(Dir.File("LevelLockSim.ini"), "[Encoder]\nCardId=" + Id + "\n");
    }
    // The result of Parse is used unchecked, so Body must form a record. It is given without its
    // type and frame bytes.
    std::string Ask(const std::string& Body) {
        return KeyRecord::Encode(Maker->Make(*KeyRecord::Parse("KR|" + Body)));
    }
    std::vector<std::string> Issued() {
        std::vector<std::string> Lines;
        // The journal lists the calls made to the simulated encoder. Comparing rfind at position 0
        // keeps the lines that start with the guest card call.
        for (const auto& Line : ReadLines(Dir.File("LevelLockSim.journal")))
            if (Line.rfind("LV3_IssueGuestCard", 0) == 0)
                Lines.push_back(Line);
        return Lines;
    }
};

// DA and TI have to be there: a request without them gets no repeat key, and sending it twice
// would not be recognised.
const std::string NewKey = "RN1205|KTN|WS7|GA261214|GD990316|GN张三|G#R88|DA261214|TI101500|";

} // namespace

TEST_F(KeyMakerTest, ANewKeyForAMappedRoomIsWrittenOnceHoweverOftenItIsSent) {
    EXPECT_EQ(Ask(NewKey),
              "\x02KA|ASOK|$2169552957|K#1|RN1205|KTN|WS7|G#R88|DA261214|TI101500|\x03");
    ASSERT_EQ(Issued().size(), 1u);
    // The lock address as mapped: building 1, floor 12, room 5.
    EXPECT_NE(Issued()[0].find("room=01010c05"), std::string::npos) << Issued()[0];
    // Sent again: the first answer, nothing written.
    EXPECT_EQ(Ask(NewKey),
              "\x02KA|ASOK|$2169552957|K#1|RN1205|KTN|WS7|G#R88|DA261214|TI101500|\x03");
    EXPECT_EQ(Issued().size(), 1u);
    // The same key with another stay is another request under a used key.
    EXPECT_EQ(
        Ask("RN1205|KTN|WS7|GA261214|GD990318|G#R88|DA261214|TI101500|"),
        "\x02KA|ASUR|CT同一请求号内容不同|$2|K#0|RN1205|KTN|WS7|G#R88|DA261214|TI101500|\x03");
    EXPECT_EQ(QueryRows(Store.DatabasePath, "select RoomNo, IsCopy, RegisterId, substr(RequestId, "
                                            "1, 3) from T_IssueCardRecord"),
              (TRows{{"011205", "0", "R88", "KR:"}}));
}

TEST_F(KeyMakerTest, FurtherKeysWaitForTheNextCardAndWhatCannotBeDoneIsAnswered) {
    // Two keys: the second once another card lies on the encoder.
    std::thread Clerk([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        Card("0A1B2C3E");
    });
    const std::string Two = Ask("RN1205|KTN|K#2|GA261214|GD990316|");
    Clerk.join();
    EXPECT_EQ(Two, "\x02KA|ASOK|$2169552957,169552958|K#2|RN1205|KTN|\x03");
    EXPECT_EQ(QueryRows(Store.DatabasePath, "select IsCopy from T_IssueCardRecord order by Id"),
              (TRows{{"0"}, {"1"}}));
    // The card never changes: one key made, the answer says so.
    EXPECT_EQ(Ask("RN1205|KTD|K#2|GA261214|GD990316|"),
              "\x02KA|ASUR|CT请换一张卡：上一把钥匙仍在发卡器上|$2169552958|K#1|RN1205|KTD|\x03");

    struct TCase {
        std::string Body, Answer;
    };
    const TCase Cases[] = {
        {"RN9999|KTN|GA261214|GD990316|",
         "\x02KA|ASUR|CT房间号不在房间对照表中|$2|K#0|RN9999|KTN|\x03"},
        {"RN1205|KTN|KC2|GA261214|GD990316|",
         "\x02KA|ASDN|CT发卡器 2 不在本前台|$2|K#0|RN1205|KTN|KC2|\x03"},
    };
    for (const auto& Case : Cases)
        EXPECT_EQ(Ask(Case.Body), Case.Answer) << Case.Body;
    WriteBytes(Dir.File("LevelLockSim.ini"), "[Encoder]\nCardPresent=0\n");
    EXPECT_EQ(Ask("RN1205|KTN|GA261214|GD990316|"),
              "\x02KA|ASUR|CT编码器上没有卡|$2|K#0|RN1205|KTN|\x03");
}

// A key delete is the PMS's check-out: the room's stay ends in the records whatever lies on the
// encoder, and only a key of that room is erased.
TEST_F(KeyMakerTest, AKeyDeleteEndsTheStayAndErasesOnlyThatRoomsKeyOnce) {
    ASSERT_EQ(LoadRoomMap(Store.DatabasePath, {{"1205", 1, 12, 5}, {"1206", 1, 12, 6}}), "");
    const auto Delete = [this](const std::string& Body) {
        return KeyRecord::Encode(Maker->Delete(*KeyRecord::Parse("KD|" + Body)));
    };
    const auto Erases = [this] {
        const auto Lines = ReadLines(Dir.File("LevelLockSim.journal"));
        return std::count_if(Lines.begin(), Lines.end(), [](const std::string& Line) {
            return Line.rfind("LV3_IssueBlankCard", 0) == 0;
        });
    };
    EXPECT_EQ(Delete("RN1205|KC2|WS7|"),
              "\x02KA|ASDN|CT发卡器 2 不在本前台|$2|K#0|RN1205|KC2|WS7|\x03");
    EXPECT_EQ(Delete("RN|KC1|WS7|"), "\x02KA|ASUR|CT请求中没有房间号|$2|K#0|RN|KC1|WS7|\x03");
    // (Request ids are the process's: this test's are its own.)
    ASSERT_EQ(Ask("RN1205|KTN|WS7|GA261214|GD990316|DA261214|TI121500|"),
              "\x02KA|ASOK|$2169552957|K#1|RN1205|KTN|WS7|DA261214|TI121500|\x03");
    // The 1205 guest's key lies on the encoder: 1206's check-out leaves it as it is.
    EXPECT_EQ(Delete("RN1206|WS7|DA261215|TI090000|"),
              "\x02KA|ASOK|CT已退房；发卡器上的卡不是该房间的钥匙，未注销|$2|K#0|RN1206|WS7|"
              "DA261215|TI090000|\x03");
    EXPECT_EQ(Erases(), 0);
    // 1205's erases it, and every card of that stay is known to have ended.
    const std::string CheckOut = "RN1205|KC1|WS7|DA261215|TI091000|";
    EXPECT_EQ(Delete(CheckOut), "\x02KA|ASOK|$2|K#0|RN1205|KC1|WS7|DA261215|TI091000|\x03");
    EXPECT_EQ(Erases(), 1);
    // A copy of the ended stay has no stay to belong to.
    Card("0A1B2C3E");
    EXPECT_EQ(
        Ask("RN1205|KTD|WS7|GA261214|GD990316|DA261215|TI091500|"),
        "\x02KA|ASNG|CT该房间已退房，请先发新钥匙|$2|K#0|RN1205|KTD|WS7|DA261215|TI091500|\x03");
    // The next guest's key, then the same check-out again (after a lost link): nothing happens.
    ASSERT_EQ(Ask("RN1205|KTN|WS7|GA261215|GD990316|DA261215|TI092000|"),
              "\x02KA|ASOK|$2169552958|K#1|RN1205|KTN|WS7|DA261215|TI092000|\x03");
    EXPECT_EQ(Delete(CheckOut), "\x02KA|ASOK|$2|K#0|RN1205|KC1|WS7|DA261215|TI091000|\x03");
    EXPECT_EQ(Erases(), 1);
    EXPECT_EQ(Store.CardRecords("169552958")->CheckedOut, std::nullopt);
    // A check-out with no card on the encoder, as at every departure.
    WriteBytes(Dir.File("LevelLockSim.ini"), "[Encoder]\nCardPresent=0\n");
    EXPECT_EQ(Delete("RN1205|WS7|DA261216|TI090000|"),
              "\x02KA|ASOK|$2|K#0|RN1205|WS7|DA261216|TI090000|\x03");
    const auto Ended = Store.CardRecords("169552958");
    ASSERT_TRUE(Ended && Ended->CheckedOut);
    const TCardInfo Info = JudgeCard(169552958, *Ended, DateTime::Now(), true);
    EXPECT_EQ(Info.State, TCardInfo::TState::Expired);
    EXPECT_NE(Info.Sentence().find("退房，此卡已失效"), std::string::npos) << Info.Sentence();
    EXPECT_EQ(QueryRows(Store.DatabasePath, "select RoomNo, CardNo, Outcome from "
                                            "T_IssueCardRecord where Outcome <> '' order by Id"),
              (TRows{{"011206", "0", "checked-out"},
                     {"011205", "0", "checked-out"},
                     {"011205", "169552957", "erased"},
                     {"011205", "0", "checked-out"}}));
}

TEST_F(KeyMakerTest, ARepeatNeverWritesAnotherCardThanItsRequestAsked) {
    // Two duplicates from one workstation and reservation in the same second, for two guests:
    // the second is not the first's repeat, and is never answered with the first's card.
    const std::string GuestA =
        "RN1205|KTD|WS7|GA261214|GD990316|GNGuest A|G#R90|DA261214|TI111500|";
    const std::string GuestB =
        "RN1205|KTD|WS7|GA261214|GD990316|GNGuest B|G#R90|DA261214|TI111500|";
    EXPECT_EQ(Ask(GuestA),
              "\x02KA|ASOK|$2169552957|K#1|RN1205|KTD|WS7|G#R90|DA261214|TI111500|\x03");
    EXPECT_EQ(
        Ask(GuestB),
        "\x02KA|ASUR|CT同一请求号内容不同|$2|K#0|RN1205|KTD|WS7|G#R90|DA261214|TI111500|\x03");
    EXPECT_EQ(Issued().size(), 1u);

    // A request refused for want of a card wrote nothing: sent again once a card lies there, it
    // is made.
    WriteBytes(Dir.File("LevelLockSim.ini"), "[Encoder]\nCardPresent=0\n");
    const std::string Late = "RN1205|KTD|WS7|GA261214|GD990316|G#R91|DA261214|TI111600|";
    EXPECT_EQ(Ask(Late),
              "\x02KA|ASUR|CT编码器上没有卡|$2|K#0|RN1205|KTD|WS7|G#R91|DA261214|TI111600|\x03");
    Card("0A1B2C3E");
    EXPECT_EQ(Ask(Late), "\x02KA|ASOK|$2169552958|K#1|RN1205|KTD|WS7|G#R91|DA261214|TI111600|\x03");
    EXPECT_EQ(Ask(Late), "\x02KA|ASOK|$2169552958|K#1|RN1205|KTD|WS7|G#R91|DA261214|TI111600|\x03");
    EXPECT_EQ(Issued().size(), 3u); // the no-card attempt, the card

    // Two keys asked, the second's card never placed: one made. Sent again with another guest's
    // card on the encoder (a card this request never wrote), nothing more is written to it.
    const std::string Two = "RN1205|KTN|K#2|WS7|GA261214|GD990316|G#R92|DA261214|TI111700|";
    EXPECT_EQ(Ask(Two), "\x02KA|ASUR|CT请换一张卡：上一把钥匙仍在发卡器上|$2169552958|K#1|RN1205|"
                        "KTN|WS7|G#R92|DA261214|TI111700|\x03");
    Card("0A1B2C40");
    EXPECT_EQ(Ask(Two), "\x02KA|ASUR|CT其余钥匙未写，请重新申请|$2169552958|K#1|RN1205|KTN|WS7|"
                        "G#R92|DA261214|TI111700|\x03");
    EXPECT_EQ(Issued().size(), 4u);
}

// A Client.mdb of the original ten columns has no outcome: an erase written there would read as
// a card issued, so none is written.
TEST_F(KeyMakerTest, AnEraseOnAFileOfTheOriginalColumnsWritesNoRow) {
    const std::string Path = Dir.File("Old.mdb");
    sqlite3* Db = nullptr;
    ASSERT_EQ(sqlite3_open(Path.c_str(), &Db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(Db,
                           "CREATE TABLE T_Room (RoomNo TEXT, LastCheckInTime TEXT);"
                           "CREATE TABLE T_IssueCardRecord (RegisterId TEXT, CardNo TEXT, RoomNo "
                           "TEXT, CardType INTEGER, LastCheckInTime TEXT, CheckInTime TEXT, "
                           "CheckOutTime TEXT, IsCopy INTEGER, GuestName TEXT, OpratingTime TEXT);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(Db);
    TDoorlockRecordManager Old{Log, Path};
    Old.Open();
    EXPECT_TRUE(EraseGuestCard(&Driver, Old, Options).Ok);
    EXPECT_EQ(QueryRows(Path, "select count(*) from T_IssueCardRecord"), (TRows{{"0"}}));
    for (const auto& Line : LogEntries(Log.FileName()))
        EXPECT_EQ(Line.find("no such column"), std::string::npos) << Line;
}

// The PMS waits only so long: a key the encoder has not answered within the link's budget is
// answered RY and its late card is what the same request gets; while the encoder works for
// another request, a key is answered BY at once.
TEST_F(KeyMakerTest, AKeyIsAnsweredWithinItsBudgetAndNeverQueuesBehindAnotherRequest) {
    TEncoderWorker Worker(Driver, Log, std::chrono::seconds(0)); // no time-out of its own
    TKeyMaker::TSettings Settings;
    Settings.Answer = std::chrono::milliseconds(300);
    TKeyMaker Slow(
        Store, Options, &Worker, [this](const std::string& Line) { Log.Write(Line); }, Settings);
    const auto Make = [&](const std::string& Body) {
        return KeyRecord::Encode(Slow.Make(*KeyRecord::Parse("KR|" + Body)));
    };
    WriteBytes(Dir.File("LevelLockSim.ini"), "[Encoder]\nDelayMs=1000\n");
    const std::string Key = "RN1205|KTN|WS7|GA261214|GD990316|DA261214|TI131500|";
    EXPECT_EQ(Make(Key), "\x02KA|ASRY|CT编码器无应答|$2|K#0|RN1205|KTN|WS7|DA261214|TI131500|\x03");
    // Still writing: another key is busy at once, and so is the same one.
    EXPECT_EQ(Make("RN1205|KTD|WS8|GA261214|GD990316|DA261214|TI131600|"),
              "\x02KA|ASBY|CT编码器忙|$2|K#0|RN1205|KTD|WS8|DA261214|TI131600|\x03");
    EXPECT_EQ(Make(Key), "\x02KA|ASBY|CT编码器忙|$2|K#0|RN1205|KTN|WS7|DA261214|TI131500|\x03");
    WriteBytes(Dir.File("LevelLockSim.ini"), "[Encoder]\n");
    for (int I = 0; I < 100 && Worker.Status().State != TEncoderStatus::TState::Ready; ++I)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Make(Key), "\x02KA|ASOK|$2169552957|K#1|RN1205|KTN|WS7|DA261214|TI131500|\x03");
    EXPECT_EQ(Issued().size(), 1u);
}

// A key's start is its stay's: made ahead, at CheckInTime on its arrival day (and its copies with
// it), so it neither opens early nor shuts out the guest still staying; made on the arrival day,
// now.
TEST_F(KeyMakerTest, AKeyMadeAheadStartsWithItsStayAndOneMadeTodayStartsNow) {
    TFixedClock Clock(DateTime::Encode(2027, 3, 1, 9, 30));
    const auto Start = [this] {
        const std::string Line = Issued().back();
        return Line.substr(Line.find("start=") + 6, 12);
    };
    // The room's current guest has a key from this morning; the next guest arrives on 3 March.
    ASSERT_EQ(Ask("RN1205|KTN|WS7|GA270301|GD270303|DA270301|TI093000|"),
              "\x02KA|ASOK|$2169552957|K#1|RN1205|KTN|WS7|DA270301|TI093000|\x03");
    EXPECT_EQ(Start(), "202703010930");
    Card("0A1B2C3E");
    ASSERT_EQ(Ask("RN1205|KTN|WS7|GA270303|GD270305|DA270301|TI093100|"),
              "\x02KA|ASOK|$2169552958|K#1|RN1205|KTN|WS7|DA270301|TI093100|\x03");
    EXPECT_EQ(Start(), "202703031400");
    Card("0A1B2C3F");
    ASSERT_EQ(Ask("RN1205|KTD|WS7|GA270303|GD270305|DA270301|TI093200|"),
              "\x02KA|ASOK|$2169552959|K#1|RN1205|KTD|WS7|DA270301|TI093200|\x03");
    EXPECT_EQ(Start(), "202703031400");
    EXPECT_EQ(QueryRows(Store.DatabasePath,
                        "select CardNo, substr(LastCheckInTime, 1, 16), substr(CheckInTime, 1, 16) "
                        "from T_IssueCardRecord order by Id"),
              (TRows{{"169552957", "2027-03-01 09:30", "2027-03-01 09:30"},
                     {"169552958", "2027-03-03 14:00", "2027-03-03 14:00"},
                     {"169552959", "2027-03-03 14:00", "2027-03-03 14:00"}}));
}

// KT O, a one-shot key: a copy of the room's stay (the guest's keys still open the door) that
// opens for OneShotMinutes from now, kept in the records and told by CardInfo as one.
TEST_F(KeyMakerTest, AOneShotKeyOpensTheRoomForItsMinutesAndKeepsTheGuestsKeys) {
    TFixedClock Clock(DateTime::Encode(2027, 3, 1, 9, 30));
    const auto Field = [this](const std::string& Name) {
        const std::string Line = Issued().back();
        return Line.substr(Line.find(Name + "=") + Name.size() + 1, 12);
    };
    ASSERT_EQ(Ask("RN1205|KTN|WS8|GA270301|GD270303|DA270301|TI093000|"),
              "\x02KA|ASOK|$2169552957|K#1|RN1205|KTN|WS8|DA270301|TI093000|\x03");
    Clock.Set(DateTime::Encode(2027, 3, 1, 11, 0));
    Card("0A1B2C3E");
    ASSERT_EQ(Ask("RN1205|KTO|WS8|GA270301|GD270303|DA270301|TI110000|"),
              "\x02KA|ASOK|$2169552958|K#1|RN1205|KTO|WS8|DA270301|TI110000|\x03");
    EXPECT_EQ(Field("start"), "202703010930"); // the stay's start: the guest's key stays valid
    EXPECT_EQ(Field("end"), "202703011200");   // an hour from now, not the stay's end
    EXPECT_EQ(QueryRows(Store.DatabasePath,
                        "select CardNo, IsCopy, CardType, substr(CheckOutTime, 1, 16) from "
                        "T_IssueCardRecord order by Id"),
              (TRows{{"169552957", "0", "1", "2027-03-03 12:00"},
                     {"169552958", "1", "2", "2027-03-01 12:00"}}));
    const TCardInfo Info = InquireCard(&Driver, Store, Options);
    EXPECT_NE(Info.Sentence().find("一次性钥匙"), std::string::npos) << Info.Sentence();
    // Another kind of key than the norm knows: refused in words the clerk can act on.
    Card("0A1B2C3F");
    EXPECT_EQ(Ask("RN1205|KTX|WS8|GA270301|GD270303|DA270301|TI110100|"),
              "\x02KA|ASUR|CT钥匙类型只能是 N（新钥匙）、D（复制）或 O（一次性）|$2|K#0|RN1205|KTX|"
              "WS8|DA270301|TI110100|\x03");
}

// KZ, the key read: the card on the encoder as the PMS shows it, and what the lock makes of it.
TEST_F(KeyMakerTest, AKeyReadTellsTheCardsStayAndWhatTheLockMakesOfIt) {
    TFixedClock Clock(DateTime::Encode(2027, 3, 2, 10, 0));
    const auto Read = [this](const std::string& Body) {
        return KeyRecord::Encode(Maker->Read(*KeyRecord::Parse("KZ|" + Body)));
    };
    ASSERT_EQ(Ask("RN1205|KTN|WS9|GA270302|GD270304|DT1100|GN李四|G#R9|DA270302|TI100000|"),
              "\x02KA|ASOK|$2169552957|K#1|RN1205|KTN|WS9|G#R9|DA270302|TI100000|\x03");
    EXPECT_EQ(Read("KC1|WS9|DA270302|TI100100|"),
              "\x02KZ|ASOK|CT有效，门锁接受此卡|RN1205|G#R9|GN李四|GD270304|DT11:00|KC1|WS9|"
              "DA270302|TI100100|\x03");
    // A newer first card of the room: the first one no longer opens the door.
    Clock.Set(DateTime::Encode(2027, 3, 2, 10, 5));
    Card("0A1B2C3E");
    ASSERT_EQ(Ask("RN1205|KTN|WS9|GA270302|GD270304|G#R9|DA270302|TI100500|"),
              "\x02KA|ASOK|$2169552958|K#1|RN1205|KTN|WS9|G#R9|DA270302|TI100500|\x03");
    Card("0A1B2C3D");
    EXPECT_EQ(Read("WS9|"),
              "\x02KZ|ASDE|CT已被该房间更新的首卡取代，门锁不再接受|RN1205|G#R9|GN李四|"
              "GD270304|DT11:00|WS9|\x03");
    // Checked out: the newest key says so.
    Card("0A1B2C3E");
    ASSERT_EQ(
        KeyRecord::Encode(Maker->Delete(*KeyRecord::Parse("KD|RN1205|WS9|DA270302|TI100600|"))),
        "\x02KA|ASOK|$2|K#0|RN1205|WS9|DA270302|TI100600|\x03");
    // The check-out erased the room's key lying on the encoder.
    EXPECT_EQ(Read("WS9|"), "\x02KZ|ASNG|CT空白卡（已注销）|RN|WS9|\x03");
    Card("0A1B2C3F"); // a card no record of this desk has
    EXPECT_EQ(Read("WS9|"), "\x02KZ|ASNG|CT不是本系统发出的卡|RN|WS9|\x03");
    WriteBytes(Dir.File("LevelLockSim.ini"), "[Encoder]\nCardPresent=0\n");
    const std::string None = Read("WS9|");
    EXPECT_EQ(None.substr(0, 9), "\x02KZ|ASUR|") << None;
    // Another desk's encoder: denied, nothing read.
    EXPECT_EQ(Read("KC2|WS9|"), "\x02KZ|ASDN|CT发卡器 2 不在本前台|RN|KC2|WS9|\x03");
}
