/*
 * Runs TLevelDoorlock against a simulated encoder library copied into a temporary directory. A
 * test writes the simulator's settings, calls the driver, and then compares two records: the
 * simulator's journal of library calls and the driver's own log. Both grow with each call, so
 * Forget clears them between cases. Card operations succeed only between Initialize and Finalize,
 * and the last tests check that the driver never lets two library calls overlap.
 */
#include "config/LogFileUnit.h"
#include "config/OptionUnit.h"
#include "config/SysOptionUnit.h"
#include "devices/LevelDoorlockUnit.h"
#include "platform/Errors.h"

#include "TestSupport.h"

#include <algorithm>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <thread>

namespace {

class DoorlockDriverTest : public testing::Test {
protected:
    TTempDir Dir;
    TSysOption Sys;
    TOption Options{Dir.File("Option.ini")};
    TLogFile Log{Dir.File("test.LOG"), Sys};
    // The driver is constructed before SetUp copies the library to this path, so the file is not
    // needed until the driver is first used.
    TLevelDoorlock Driver{Options, Log, Dir.File("libLevelLock.so")};
    TFixedClock Clock{DateTime::Encode(2024, 3, 1, 14)};

    void SetUp() override {
        // Each test loads its own copy, so the encoder's state starts afresh.
        std::filesystem::copy_file(VELAHOSTRA_SIM_LIBRARY, Dir.File("libLevelLock.so"));
    }

    // Rewrites the whole settings file, so nothing from an earlier call remains and an empty
    // string restores the defaults. Settings written after Initialize still take effect.
    void Encoder(const std::string& Settings) {
        WriteBytes(Dir.File("LevelLockSim.ini"), "[Encoder]\n" + Settings);
    }
    std::vector<std::string> Journal() const { return ReadLines(Dir.File("LevelLockSim.journal")); }
    std::vector<std::string> Logged() const { return LogEntries(Log.FileName()); }
    // Clears only the two records. The library stays loaded and initialized, and the encoder
    // settings stay as they are.
    void Forget() {
        std::filesystem::remove(Dir.File("LevelLockSim.journal"));
        ForgetLog(Log.FileName());
    }
    // Fixed guest and times, so cases differ only in room and copy flag. The start has 59 seconds
    // on purpose, to show what becomes of them in the journal.
    TCardResult Issue(const std::string& Building, const std::string& Floor,
                      const std::string& Room, bool IsCopy) {
        const TDateTime Start = DateTime::Encode(2012, 1, 31, 14, 5, 59);
        const TDateTime End = DateTime::Encode(2012, 2, 1, 12);
        return Driver.IssueCard("R1", Building, Floor, Room, "张三", Start, Start, End, End,
                                IsCopy);
    }
};

// The part of the journal line that is the same for every card from Issue. The start 14:05:59
// appears as 1405: seconds are dropped, not rounded up.
const std::string IssueTail =
    " flags=0101010101010101 numbers=010002000300040005000600070008000000 reserved=000000"
    " start=201201311405 end=201202011200";

} // namespace

TEST_F(DoorlockDriverTest, InitializeSendsTypeAuthorizationAndSector) {
    ASSERT_TRUE(Driver.Initialize());
    EXPECT_EQ(Journal(), (std::vector<std::string>{
                             "LV3_InitializeSystem type=5 -> 0",
                             "LV3_SetAuthCode auth=33353739333537390000000000000000 sector=1 "
                             "rest=0,0,0,0,0,0 -> 0"}));
    EXPECT_EQ(Logged(), std::vector<std::string>{"系统初始化成功"});
}

TEST_F(DoorlockDriverTest, InitializeVariants) {
    struct TCase {
        std::string AuthCode;
        int WorkSector;
        std::string LockTypeName;
        std::string Encoder;
        std::vector<std::string> Journal;
        std::string Log;
    };
    // The authorization code fills 16 bytes: a longer one is cut after the F, a shorter one is
    // padded with zeros. Sector 65537 (65536 + 1) arrives as 1. Lock type names are
    // case-sensitive: "mf1" is sent as type 0 and rejected, "MF1" as type 5. When the first call
    // fails, LV3_SetAuthCode is not made.
    const TCase Cases[] = {
        {"0123456789ABCDEFXYZ",
         65537,
         "RF80",
         "",
         {"LV3_InitializeSystem type=9 -> 0",
          "LV3_SetAuthCode auth=30313233343536373839414243444546 sector=1 rest=0,0,0,0,0,0 -> 0"},
         "系统初始化成功"},
        {"",
         3,
         "S70",
         "",
         {"LV3_InitializeSystem type=6 -> 0",
          "LV3_SetAuthCode auth=00000000000000000000000000000000 sector=3 rest=0,0,0,0,0,0 -> 0"},
         "系统初始化成功"},
        {"1",
         1,
         "mf1",
         "",
         {"LV3_InitializeSystem type=0 -> 13"},
         "门锁类型设置错误:  系统不支持该卡种类!"},
        {"1",
         1,
         "MF1",
         "Connected=0\n",
         {"LV3_InitializeSystem type=5 -> 90"},
         "门锁类型设置错误:  没检测到读卡器!"},
        {"1",
         1,
         "MF1",
         "FailInitialize=20\n",
         {"LV3_InitializeSystem type=5 -> 20"},
         "门锁类型设置错误:  其他未定义错误!"},
        {"1",
         1,
         "MF1",
         "FailSetAuthCode=36\n",
         {"LV3_InitializeSystem type=5 -> 0",
          "LV3_SetAuthCode auth=31000000000000000000000000000000 sector=1 rest=0,0,0,0,0,0 -> 36"},
         "设置注册码及各扇区 失败:  授权码不对应!"},
    };
    for (const auto& Case : Cases) {
        Forget();
        Options.AuthCode = Case.AuthCode;
        Options.WorkSector = Case.WorkSector;
        Options.LockTypeName = Case.LockTypeName;
        Encoder(Case.Encoder);
        // The expected result follows from the expected log line, as only one text stands for
        // success. The same driver is initialized again in each round, without Finalize in
        // between.
        EXPECT_EQ(Driver.Initialize(), Case.Log == "系统初始化成功") << Case.Log;
        EXPECT_EQ(Journal(), Case.Journal);
        EXPECT_EQ(Logged(), std::vector<std::string>{Case.Log});
    }
}

TEST_F(DoorlockDriverTest, IssueCardPacksTheRecordsAndReadsTheCardNumber) {
    ASSERT_TRUE(Driver.Initialize());
    struct TCase {
        const char *Building, *Floor, *Room;
        bool IsCopy;
        std::string Room4, Options;
    };
    // After a leading 01 the room field holds building, floor and room, one byte each: 1, 2, 255
    // gives 01 01 02 ff. Numbers may carry a plus sign or a hexadecimal prefix, so 0x10 and $0A
    // give 10 and 0a. A copy differs in the fifth options byte, 00 instead of 10.
    const TCase Cases[] = {
        {"00", "01", "01", false, "01000101", "0100040010001000"},
        {"1", "2", "255", true, "010102ff", "0100040000001000"},
        {"+0", "0x10", "$0A", false, "0100100a", "0100040010001000"},
    };
    for (const auto& Case : Cases) {
        Forget();
        const TCardResult Issued = Issue(Case.Building, Case.Floor, Case.Room, Case.IsCopy);
        ASSERT_TRUE(Issued);
        EXPECT_EQ(Issued.CardNo, 169552957);
        // The beep follows the writing directly and comes before the number is read: it confirms
        // the card, not the number.
        EXPECT_EQ(Journal(),
                  (std::vector<std::string>{"LV3_IssueGuestCard room=" + Case.Room4 + IssueTail +
                                                " options=" + Case.Options + " tail=0 -> 0",
                                            "LV3_BeepOk", "LV3_ReadCardID -> 0A1B2C3D"}));
        EXPECT_EQ(Logged(), std::vector<std::string>{"发卡成功,卡号为:169552957"});
    }
}

TEST_F(DoorlockDriverTest, CardIdentifiersReadAsHexadecimal) {
    ASSERT_TRUE(Driver.Initialize());
    // FFFFFFFF needs the 64-bit type; as a signed 32-bit number it would turn negative. An
    // identifier of zeros is a valid number 0, so success must be judged by the result and not by
    // CardNo.
    const std::pair<const char*, std::int64_t> Good[] = {
        {"0A1B2C3D", 169552957}, {"FFFFFFFF", 4294967295}, {"1F", 31}, {"00000000", 0}};
    for (const auto& [Id, Number] : Good) {
        Encoder(std::string("CardId=") + Id + "\n");
        const TCardResult Read = Driver.ReadCard();
        EXPECT_TRUE(Read);
        EXPECT_EQ(Read.CardNo, Number) << Id;
        EXPECT_EQ(Driver.ReadCardId().CardNo, Number) << Id;
    }
    // The whole text must be hexadecimal digits: "1F2G" is not read as 1F, and the 0x prefix that
    // room texts may have is refused here.
    for (const char* Bad : {"", "XYZ", "1F2G", "0x1F"}) {
        Encoder(std::string("CardId=") + Bad + "\n");
        Forget();
        EXPECT_THROW(Driver.ReadCard(), EConvertError) << Bad;
        EXPECT_TRUE(Logged().empty()) << Bad;                       // no success lines
        // rfind with position 0 tests whether the line starts with the text. The identifier being
        // the last call proves that no beep followed.
        EXPECT_EQ(Journal().back().rfind("LV3_ReadCardID", 0), 0u); // and no beep
        // The identifier alone: a failure, never an exception.
        EXPECT_EQ(Driver.ReadCardId().Failure, TCardFailure::Encoder) << Bad;
        Forget();
        // The card is written (and beeps): it is made, its number unknown, never lost.
        const TCardResult Issued = Issue("0", "1", "1", false);
        EXPECT_TRUE(Issued) << Bad;
        EXPECT_EQ(Issued.CardNo, UnknownCardNo);
        EXPECT_EQ(Journal().at(1), "LV3_BeepOk");
        ASSERT_EQ(Logged().size(), 1u);
        EXPECT_EQ(Logged()[0].rfind("发卡成功,卡号无法读取: ", 0), 0u) << Logged()[0];
    }
}

TEST_F(DoorlockDriverTest, ReadAndEraseReportWhatTheEncoderDid) {
    ASSERT_TRUE(Driver.Initialize());
    ASSERT_TRUE(Issue("0", "1", "1", false));
    Forget();
    ASSERT_TRUE(Driver.ReadCard());
    EXPECT_EQ(Logged(),
              (std::vector<std::string>{"读卡成功,字符串内容为:room=01000101 start=201201311405 "
                                        "end=201202011200 copy=0",
                                        "读卡成功,卡号为:169552957"}));
    // Reading beeps last, after both contents and identifier have been read, unlike issuing, which
    // beeps before the identifier.
    EXPECT_EQ(Journal(), (std::vector<std::string>{"LV3_ReadCardInfo mode=1 -> 0",
                                                   "LV3_ReadCardID -> 0A1B2C3D", "LV3_BeepOk"}));
    Forget();
    ASSERT_TRUE(Driver.EraseCard());
    EXPECT_EQ(Logged(), std::vector<std::string>{"销卡成功"});
    EXPECT_EQ(Journal(), (std::vector<std::string>{"LV3_IssueBlankCard -> 0", "LV3_BeepOk"}));
}

TEST_F(DoorlockDriverTest, FailuresLogTheTranslatedCode) {
    ASSERT_TRUE(Driver.Initialize());
    struct TCase {
        std::string Encoder;
        std::string IssueLog, ReadLog, EraseLog;
        TCardFailure Reason;
    };
    const TCase Cases[] = {
        {"CardPresent=0\n", "发卡失败 没检测到卡片!", "读卡失败 没检测到卡片!",
         "销卡失败没检测到卡片!", TCardFailure::NoCard},
        // Only the low 16 bits count: 65536 + 12 is code 12.
        {"FailIssue=65548\nFailRead=0x1002C\nFailErase=65548\n", "发卡失败 制卡参数格式错误!",
         "读卡失败 通讯错误!", "销卡失败制卡参数格式错误!", TCardFailure::Encoder},
    };
    // In the second case 0x1002C is 65536 + 44, so reading reports the text of code 44 while the
    // other two report that of code 12.
    for (const auto& Case : Cases) {
        Encoder(Case.Encoder);
        Forget();
        const TCardResult Results[] = {Issue("0", "1", "1", false), Driver.ReadCard(),
                                       Driver.EraseCard()};
        for (const auto& Result : Results) {
            EXPECT_FALSE(Result);
            // A missing card has a reason of its own, which lets a caller tell it from the codes
            // reported as Encoder.
            EXPECT_EQ(Result.Failure, Case.Reason);
            EXPECT_EQ(Result.CardNo, 0);
        }
        // The library's words travel with the result.
        EXPECT_EQ("销卡失败" + Results[2].Words, Case.EraseLog);
        EXPECT_EQ(Logged(), (std::vector<std::string>{Case.IssueLog, Case.ReadLog, Case.EraseLog}));
        // The beep tells the user that a card is done, so no failed operation may cause one.
        for (const auto& Line : Journal())
            EXPECT_EQ(Line.find("LV3_BeepOk"), std::string::npos);
    }
    // 65536 has zero low bits: success.
    Encoder("FailErase=65536\n");
    EXPECT_TRUE(Driver.EraseCard());
}

// Wrong values must be refused, not cut to a byte: 259, -253 and 0x103 all have the low byte 3 and
// would make a card for room 3.
TEST_F(DoorlockDriverTest, RoomTextsThatAreNoNumbersFailBeforeTheLibrary) {
    ASSERT_TRUE(Driver.Initialize());
    Forget();
    // Out of 0-255 is refused too: its low byte would be another room's.
    for (const char* Bad :
         {"", "abc", "1.5", "99999999999", "256", "259", "-1", "-253", "0x103", "$FFFFFFFF"})
        EXPECT_THROW(Issue("0", "1", Bad, false), EConvertError) << Bad;
    EXPECT_THROW(Issue("x", "1", "1", false), EConvertError);
    // Forget removed the journal, so its absence shows that the texts were checked before any
    // library call.
    EXPECT_FALSE(std::filesystem::exists(Dir.File("LevelLockSim.journal")));
    EXPECT_TRUE(Logged().empty());
}

TEST_F(DoorlockDriverTest, CardOperationsBeforeInitializeAndAfterFinalizeFail) {
    // Without Initialize the result is a failure, not an exception.
    EXPECT_FALSE(Driver.ReadCard());
    ASSERT_TRUE(Driver.Initialize());
    EXPECT_TRUE(Driver.Finalize());
    EXPECT_FALSE(Driver.EraseCard());
    EXPECT_EQ(Logged().back(), "销卡失败未初始化系统!");
    // The driver passes the call on even after Finalize; the refusal, code 11, comes from the
    // library and is translated like any other.
    EXPECT_EQ(Journal().back(), "LV3_IssueBlankCard -> 11");
}

TEST_F(DoorlockDriverTest, FinalizeIsTrueWithoutInitialize) {
    EXPECT_TRUE(Driver.Finalize());
    // With nothing initialized there is nothing to end: Finalize succeeds without a journalled
    // library call.
    EXPECT_FALSE(std::filesystem::exists(Dir.File("LevelLockSim.journal")));
}

TEST_F(DoorlockDriverTest, ErrorTextCoversTheTableAndNothingElse) {
    // The code is looked up as given. 300 is 256 + 44 and must not be taken for 44, and 0 has no
    // text of its own because it means success elsewhere.
    const std::pair<int, const char*> Cases[] = {
        {10, "初始化系统错误!"},
        {44, "通讯错误!"},
        {100, "通讯错误!"},
        {42, "参数格式错误!"},
        {52, "参数格式错误!"},
        {174, "加密或解密算法出错!"},
        {20, "其他未定义错误!"},
        {-1, "其他未定义错误!"},
        {300, "其他未定义错误!"},
        {0, "其他未定义错误!"},
        {24, "该卡不是本系统的卡（主要是授权码不对应）!"},
    };
    for (const auto& [Code, Text] : Cases)
        EXPECT_EQ(TLevelDoorlock::ErrorText(Code), Text) << Code;
}

TEST_F(DoorlockDriverTest, AMissingOrIncompleteLibraryIsALoggedFailure) {
    // Two ways to fail: a file that does not exist, and a library that loads but lacks a required
    // function. The log has to name the path or the function.
    const std::pair<std::string, std::string> Cases[] = {
        {Dir.File("absent/libLevelLock.so"), "absent/libLevelLock.so: "},
        {VELAHOSTRA_INCOMPLETE_LIBRARY, "缺少函数 LV3_SetAuthCode"},
    };
    for (const auto& [Path, Reason] : Cases) {
        Forget();
        TLevelDoorlock Broken(Options, Log, Path);
        EXPECT_FALSE(Broken.Initialize());
        // Each operation on the unusable library must return a failure that carries the reason,
        // without throwing or calling a function that was not found.
        const TCardResult Issued =
            Broken.IssueCard("", "0", "1", "1", "", 45000, 45000, 45001, 45001, false);
        EXPECT_FALSE(Issued);
        EXPECT_NE(Issued.Words.find(Reason), std::string::npos) << Issued.Words;
        EXPECT_FALSE(Broken.ReadCard());
        EXPECT_FALSE(Broken.EraseCard());
        // Beep has no result to report; the check is that it returns at all. Finalize still
        // succeeds, as there is nothing to end.
        Broken.Beep();
        EXPECT_TRUE(Broken.Finalize());
        const auto Lines = Logged();
        ASSERT_FALSE(Lines.empty());
        EXPECT_EQ(Lines[0].rfind("系统初始化失败", 0), 0u) << Lines[0];
        EXPECT_NE(Lines[0].find(Reason), std::string::npos) << Lines[0];
    }
}

TEST_F(DoorlockDriverTest, OperationsFromManyThreadsNeverOverlapInTheLibrary) {
    ASSERT_TRUE(Driver.Initialize());
    // Holding every library call open for a moment makes an overlap likely to show if the driver
    // fails to serialize them.
    Encoder("DelayMs=2\n");
    std::vector<std::thread> Threads;
    for (int T = 0; T < 8; ++T)
        Threads.emplace_back([this, T] {
            for (int I = 0; I < 10; ++I) {
                // Adding the thread number shifts the sequence, so different operations compete at
                // the same time instead of all threads doing the same one.
                switch ((T + I) % 4) {
                case 0:
                    Issue("1", "2", "3", I % 2 == 0);
                    break;
                case 1:
                    Driver.ReadCard();
                    break;
                case 2:
                    Driver.EraseCard();
                    break;
                default:
                    Driver.Beep();
                }
            }
        });
    for (auto& Thread : Threads)
        Thread.join();
    const auto Lines = Journal();
    // 8 threads times 10 operations, each leaving at least one journal line; fewer would mean that
    // calls were lost.
    EXPECT_GE(Lines.size(), 80u);
    for (const auto& Line : Lines)
        EXPECT_EQ(Line.rfind("OVERLAP", 0), std::string::npos) << Line;
}

TEST_F(DoorlockDriverTest, TheSimulatorMarksCallsThatOverlap) {
    // The check above means something only if overlapping calls do show.
    Encoder("DelayMs=100\n");
    // Loads the library directly, going around the driver and whatever keeps its calls apart.
    void* Library = ::dlopen(Dir.File("libLevelLock.so").c_str(), RTLD_NOW);
    ASSERT_NE(Library, nullptr);
    auto* Blank = reinterpret_cast<LevelLockLibrary::TLV3_IssueBlankCard*>(
        ::dlsym(Library, "LV3_IssueBlankCard"));
    // Both threads enter the same function, and the long delay keeps the first inside when the
    // second arrives.
    std::thread A(Blank), B(Blank);
    A.join();
    B.join();
    const auto Lines = Journal();
    ASSERT_EQ(Lines.size(), 2u);
    // Only the call that finds another one running is marked, hence one line of the two. Both
    // return 11 because this copy was never initialized.
    EXPECT_EQ(std::count(Lines.begin(), Lines.end(), "OVERLAP LV3_IssueBlankCard -> 11"), 1);
}
