// Two real desks — two program directories, two encoders, two ports — on one shared ledger.
#include "DeskSupport.h"
#include "LedgerSupport.h"
#include "store/ledger/PgRecordStore.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <map>
#include <pwd.h>
#include <set>
#include <sqlite3.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace {

bool Has(const std::string& Text, const std::string& Part) {
    return Text.find(Part) != std::string::npos;
}

class TwoDesksTest : public testing::Test {
protected:
    TLedgerDatabase Db;
    TProgramDir A, B;
    TTempDir Secrets; // the desks' password files
    std::string Said; // what setup printed last

    // Prepares the ledger with the desk role Desk (and Extra, setup's words): the desk's
    // connection string with its password file, or empty after a failure (Said says why).
    std::string PreparedDesk(const std::string& Desk, const std::string& Extra = "") {
        if (RunSetup("--prepare-ledger '" + Db.ConnInfo() + "' --desk " + Desk + " " + Extra +
                         " --passfile-dir '" + Secrets.Path().string() + "'",
                     Said) != 0)
            return {};
        const auto Strings = DeskStrings(Said);
        const auto Found = Strings.find(Desk);
        return Found == Strings.end()
                   ? std::string()
                   : Found->second + " passfile=" + Secrets.File(Desk + ".pgpass");
    }
};

} // namespace

TEST_F(TwoDesksTest, ACopyAtOneDeskOpensTheRoomFromTheFirstCardsStartAtTheOther) {
    StartDesk(A, Db.ConnInfo());
    StartDesk(B, Db.ConnInfo());
    ASSERT_TRUE(Issued(Ask(A.Port, IssueRequest("01", false))));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // a later minute is possible
    ASSERT_TRUE(Issued(Ask(B.Port, IssueRequest("01", true))));
    const auto AtA = Cards(A), AtB = Cards(B);
    ASSERT_EQ(AtA.size(), 1u);
    ASSERT_EQ(AtB.size(), 1u);
    EXPECT_EQ(AtB[0].Start, AtA[0].Start);
    EXPECT_TRUE(AtB[0].Copy);
    EXPECT_EQ(Db.Query("select count(*) from T_Room"), (TRows{{"1"}}));
    EXPECT_EQ(Db.Query("select IsCopy::int from T_IssueCardRecord order by Id"),
              (TRows{{"0"}, {"1"}}));
    EXPECT_EQ(A.Stop(), 0);
    EXPECT_EQ(B.Stop(), 0);
    EXPECT_FALSE(std::filesystem::exists(A.File("Client.mdb"))); // never needed
}

TEST_F(TwoDesksTest, BothDesksAtOnceKeepOneRowPerRoomAndCopiesTheStoredStart) {
    StartDesk(A, Db.ConnInfo());
    StartDesk(B, Db.ConnInfo());
    const std::string Rooms[] = {"01", "02", "03", "04"};
    for (const auto& Room : Rooms)
        ASSERT_TRUE(Issued(Ask(A.Port, IssueRequest(Room, false))));
    std::vector<std::thread> Clients;
    for (TProgramDir* Desk : {&A, &B})
        for (int Client = 0; Client < 3; ++Client)
            Clients.emplace_back([Desk, Client, &Rooms] {
                for (int I = 0; I < 12; ++I) {
                    const std::string& Room = Rooms[(I + Client) % std::size(Rooms)];
                    EXPECT_TRUE(Issued(Ask(Desk->Port, IssueRequest(Room, (I + Client) % 3 != 0))));
                }
            });
    for (auto& Client : Clients)
        Client.join();
    EXPECT_EQ(Db.Query("select count(*), count(distinct RoomNo) from T_Room"), (TRows{{"4", "4"}}));
    // Every copy started when some first card of its room did.
    std::map<std::string, std::set<std::string>> FirstStarts;
    std::vector<TCard> All = Cards(A);
    const auto AtB = Cards(B);
    All.insert(All.end(), AtB.begin(), AtB.end());
    for (const auto& Card : All)
        if (!Card.Copy)
            FirstStarts[Card.Room].insert(Card.Start);
    size_t Copies = 0;
    for (const auto& Card : All)
        if (Card.Copy) {
            ++Copies;
            EXPECT_TRUE(FirstStarts[Card.Room].contains(Card.Start))
                << Card.Room << " " << Card.Start;
        }
    EXPECT_GT(Copies, 0u);
    EXPECT_EQ(Db.Query("select count(*) from T_IssueCardRecord"),
              (TRows{{std::to_string(All.size())}}));
}

TEST(SetupRoomStore, MovesADeskOntoTheLedgerOnceAndSaysWhatFails) {
    TLedgerDatabase Db;
    TProgramDir Desk;
    ASSERT_EQ(Desk.Setup("pw\n"), 0);
    sqlite3* File = nullptr;
    ASSERT_EQ(sqlite3_open(Desk.File("Client.mdb").c_str(), &File), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(File,
                           "insert into T_Room values ('000101', '2024-03-01 10:00:00.000'),"
                           " ('000101', '2024-03-05 10:00:00.000'), ('000102', "
                           "'2024-03-01 10:00:00.000'), ('000103', '2024-03-01T10:00:00');"
                           "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType,"
                           " LastCheckInTime, CheckInTime, CheckOutTime, IsCopy, GuestName,"
                           " OpratingTime) values ('R1', '7', '000101', 1, '2024-03-05 "
                           "10:00:00.000', NULL, '2024-03-07 12:00:00.000', 0, 'O''Brien', "
                           "'2024-03-05 10:00:01.000');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(File);
    // The ledger already knows room 000102, more recently than this desk.
    Db.Execute("insert into T_Room values ('000102', '2024-03-09 09:00:00')");

    const std::string Arg = "'" + Db.ConnInfo() + "'";
    EXPECT_EQ(Desk.Setup("", {"--desk", "\"$(printf 'desk\\001')\""}), 1); // a control character
    EXPECT_EQ(Desk.Setup("", {"--room-store", Arg, "--desk", "front-7"}), 0);
    EXPECT_EQ(Desk.Setup("", {"--room-store", Arg}), 0); // twice changes nothing
    EXPECT_NE(ReadBytes(Desk.File("Option.ini")).find("RoomStore=" + Db.ConnInfo()),
              std::string::npos);
    EXPECT_EQ(Db.Query("select RoomNo, to_char(LastCheckInTime, 'YYYY-MM-DD HH24:MI') from "
                       "T_Room order by RoomNo"),
              (TRows{{"000101", "2024-03-05 10:00"}, {"000102", "2024-03-09 09:00"}}));
    EXPECT_EQ(Db.Query("select RegisterId, CardNo, GuestName, CheckInTime is null, IsCopy::int, "
                       "Desk from T_IssueCardRecord"),
              (TRows{{"R1", "7", "O'Brien", "t", "0", "front-7"}}));
    EXPECT_NE(ReadBytes(Desk.File("Option.ini")).find("DeskName=front-7"), std::string::npos);

    // A password in the string, a server that does not answer: refused, nothing written.
    const std::string Options = ReadBytes(Desk.File("Option.ini"));
    EXPECT_EQ(Desk.Setup("", {"--room-store", "'host=127.0.0.1 password=x dbname=y'"}), 1);
    EXPECT_EQ(Desk.Setup("", {"--room-store", "'host=127.0.0.1 port=1 dbname=y'"}), 1);
    // Code a desk user could make libpq load, a service file, a line break that would add
    // settings, a server elsewhere without its certificate checked: refused, nothing written.
    for (const char* Refused :
         {"'host=127.0.0.1 sslmode=require sslkey=/var/lib/velahostra/evil.so:k dbname=y'",
          "'service=velahostra'", "\"$(printf 'host=127.0.0.1\\r\\n[SysOption]\\r\\nA=1')\"",
          "'host=db.invalid dbname=y'", "'host=db.invalid sslmode=verify-full dbname=y'"})
        EXPECT_EQ(Desk.Setup("", {"--room-store", Refused}), 1) << Refused;
    EXPECT_EQ(ReadBytes(Desk.File("Option.ini")), Options);
}

// A request id is each desk's own: a desk answers from its own rows only, so no other desk's row
// (a real one, or one planted with the id and fingerprint this desk will see) stands in for a card
// it was asked to write.
TEST_F(TwoDesksTest, ARequestIdIsEachDesksOwn) {
    StartDesk(A, Db.ConnInfo(), "DeskName=desk-a\r\n");
    StartDesk(B, Db.ConnInfo(), "DeskName=desk-b\r\n");
    std::string Request = IssueRequest("01", false);
    Request.replace(Request.find("type=\"IssueCard\""), 16, "type=\"IssueCard\" id=\"PMS-7\"");
    const std::string AtA = Ask(A.Port, Request);
    ASSERT_TRUE(Issued(AtA)) << AtA;
    // Sent again to A: its first card, nothing written.
    EXPECT_EQ(Ask(A.Port, Request), AtA);
    EXPECT_EQ(Cards(A).size(), 1u);
    // The same request at B: B writes its own card.
    ASSERT_TRUE(Issued(Ask(B.Port, Request)));
    EXPECT_EQ(Cards(B).size(), 1u);
    EXPECT_EQ(Db.Query("select RequestId, coalesce(Outcome, '-'), Desk, length(Fingerprint) from "
                       "T_IssueCardRecord order by Id"),
              (TRows{{"PMS-7", "", "desk-a", "64"}, {"PMS-7", "", "desk-b", "64"}}));
    // The same id for another room at a desk that used it: refused, nothing written.
    std::string Other = IssueRequest("02", false);
    Other.replace(Other.find("type=\"IssueCard\""), 16, "type=\"IssueCard\" id=\"PMS-7\"");
    EXPECT_TRUE(Has(Ask(B.Port, Other), "<Reason>id-reused</Reason>"));
    EXPECT_EQ(Cards(B).size(), 1u);

    // A desk stopped mid-write: its own running ids are interrupted once it runs again; another
    // desk's running id is not its concern.
    EXPECT_EQ(B.Stop(), 0);
    Db.Query("insert into T_IssueCardRecord(CardNo, RoomNo, RequestId, Outcome, Desk, RecordKey, "
             "OpratingTime) values ('0', '000103', 'PMS-8', 'running', 'desk-b', 'k8', now()), "
             "('0', '000104', 'PMS-9', 'running', 'desk-a', 'k9', now()) returning Id");
    StartDesk(B, Db.ConnInfo(), "DeskName=desk-b\r\n");
    const auto WithId = [](const std::string& Room, const std::string& Id) {
        std::string Made = IssueRequest(Room, false);
        Made.replace(Made.find("type=\"IssueCard\""), 16, "type=\"IssueCard\" id=\"" + Id + "\"");
        return Made;
    };
    EXPECT_TRUE(Has(Ask(B.Port, WithId("03", "PMS-8")), "<Reason>interrupted</Reason>"));
    EXPECT_EQ(Cards(B).size(), 1u);
    EXPECT_TRUE(Issued(Ask(B.Port, WithId("04", "PMS-9"))));
    EXPECT_EQ(Cards(B).size(), 2u);
    EXPECT_EQ(A.Stop(), 0);
    EXPECT_EQ(B.Stop(), 0);
}

TEST_F(TwoDesksTest, ACopyIsReplacedAtBothDesksOnceAnotherDeskMadeANewFirstCard) {
    StartDesk(A, Db.ConnInfo(), "DeskName=desk-a\r\n");
    StartDesk(B, Db.ConnInfo(), "DeskName=desk-b\r\n");
    A.Encoder("CardId=00000011\n");
    ASSERT_TRUE(Issued(Ask(A.Port, IssueRequest("01", false))));
    A.Encoder("CardId=00000012\n");
    ASSERT_TRUE(Issued(Ask(A.Port, IssueRequest("01", true))));
    const std::string CardInfo = "<Request type=\"CardInfo\"/>" + std::string(1, '\0');
    EXPECT_TRUE(Has(Ask(A.Port, CardInfo), "<State>valid</State>"));
    B.Encoder("CardId=00000021\n");
    ASSERT_TRUE(Issued(Ask(B.Port, IssueRequest("01", false))));
    const auto NewFirst = Db.Query("select to_char(OpratingTime, 'YYYY-MM-DD HH24:MI:SS') from "
                                   "T_IssueCardRecord where CardNo = '33'");
    ASSERT_EQ(NewFirst.size(), 1u);
    // The lock keeps minutes: a new first card that starts in the same minute leaves the copy
    // opening the door, and the clerk hears why.
    Db.Query("update T_IssueCardRecord set LastCheckInTime = (select LastCheckInTime from "
             "T_IssueCardRecord where CardNo = '17') where CardNo = '33'");
    A.Encoder("CardId=00000012\n");
    const std::string SameMinute = Ask(A.Port, CardInfo);
    EXPECT_TRUE(Has(SameMinute, "<State>valid</State>")) << SameMinute;
    const auto SaidAtA = A.Log();
    EXPECT_TRUE(std::any_of(SaidAtA.begin(), SaidAtA.end(), [](const std::string& Line) {
        return Has(Line, "发出的新首卡与此卡开始时间相同，两张卡都能开门");
    }));
    // A minute later to the lock: the copy is replaced.
    Db.Query("update T_IssueCardRecord set LastCheckInTime = LastCheckInTime + interval '1 "
             "minute' where CardNo = '33'");

    // The guest's copy, read at either desk.
    for (TProgramDir* Desk : {&A, &B}) {
        Desk->Encoder("CardId=00000012\n");
        const std::string Answer = Ask(Desk->Port, CardInfo);
        EXPECT_TRUE(Has(Answer,
                        "<ResultCode>200</ResultCode><ResultMessage>读卡成功</"
                        "ResultMessage><CardNo>18</CardNo><State>replaced</State>"
                        "<RoomNo>000101</RoomNo><GuestName>张三</GuestName>"
                        "<CheckInTime>2024-03-01 14:00:00</CheckInTime>"
                        "<CheckOutTime>2099-03-03 12:00:00</CheckOutTime><IsCopy>1</IsCopy>"))
            << Answer;
        EXPECT_TRUE(Has(Answer, "<Desk>desk-a</Desk><ReplacedAt>" + NewFirst[0][0] +
                                    "</ReplacedAt><ReplacedByDesk>desk-b</ReplacedByDesk>"))
            << Answer;
    }
    // The tool says it for people, with its exit status.
    const std::string Tool = "'" + B.File("velahostra-pms") + "' --port " + std::to_string(B.Port);
    FILE* Pipe = ::popen((Tool + " card").c_str(), "r");
    std::string Output;
    char Buffer[512];
    while (std::fgets(Buffer, sizeof Buffer, Pipe))
        Output += Buffer;
    EXPECT_EQ(WEXITSTATUS(::pclose(Pipe)), 1);
    EXPECT_TRUE(Has(Output, "State: replaced\n")) << Output;
    EXPECT_TRUE(Has(Output, "ReplacedByDesk: desk-b\n")) << Output;
    const auto Log = B.Log();
    EXPECT_TRUE(std::any_of(Log.begin(), Log.end(), [](const std::string& Line) {
        return Has(Line, "卡号 18：房间 000101 的复制卡") &&
               Has(Line, "于前台 desk-b 发出了新的首卡");
    }));
    EXPECT_EQ(A.Stop(), 0);
    EXPECT_EQ(B.Stop(), 0);
}

TEST_F(TwoDesksTest, AHugeStoredGuestNameNeverTravelsAndTheAnswerStaysSmall) {
    StartDesk(A, Db.ConnInfo());
    // Written before the ledger refused such values: 60 MB of a guest name.
    Db.Query("alter table T_IssueCardRecord drop constraint ck_issuecardrecord_sizes");
    Db.Query("insert into T_IssueCardRecord(CardNo, RoomNo, IsCopy, GuestName, OpratingTime, "
             "LastCheckInTime, CheckInTime, CheckOutTime) values ('99', '000101', false, "
             "repeat('名', 20000000), localtimestamp, localtimestamp, localtimestamp, "
             "localtimestamp + interval '1 day')");
    A.Encoder("CardId=00000063\n");
    const std::string Answer = Ask(A.Port, "<Request type=\"CardInfo\"/>" + std::string(1, '\0'));
    EXPECT_TRUE(Has(Answer, "<ResultCode>200</ResultCode>")) << Answer.substr(0, 400);
    std::string Clipped;
    for (int I = 0; I < 256; ++I)
        Clipped += "名";
    EXPECT_TRUE(Has(Answer, "<GuestName>" + Clipped + "…</GuestName>")) << Answer.substr(0, 400);
    EXPECT_LT(Answer.size(), 16384u);
    EXPECT_LT(A.ResidentKiB(), 150 * 1024);
    EXPECT_EQ(A.Stop(), 0);
}

TEST_F(TwoDesksTest, TwoDesksJoinAPreparedLedgerEachWithARoleTheServerKeepsInBounds) {
    // Roles belong to the whole cluster: names of this run's own.
    const std::string One = "desk-1-" + std::to_string(::getpid()),
                      Two = "desk-2-" + std::to_string(::getpid());
    TTempDir Passwords;
    WriteBytes(Passwords.File("rooms.csv"), "1205,1,12,5\n");
    // The ledger as today's recipe left it (tables owned by the role that made them), prepared.
    std::string Output;
    FILE* Pipe =
        ::popen(("'" + std::string(VELAHOSTRA_BIN_DIR) + "/velahostra-setup' --prepare-ledger '" +
                 Db.ConnInfo() + "' --desk " + One + " --desk " + Two +
                 " --retention-days 30 --room-map '" + Passwords.File("rooms.csv") +
                 "' --passfile-dir '" + Passwords.Path().string() + "' 2>&1")
                    .c_str(),
                "r");
    char Buffer[1024];
    while (std::fgets(Buffer, sizeof Buffer, Pipe))
        Output += Buffer;
    ASSERT_EQ(WEXITSTATUS(::pclose(Pipe)), 0) << Output;
    std::map<std::string, std::string> Strings;
    std::istringstream Lines(Output);
    for (std::string Line; std::getline(Lines, Line);)
        if (const size_t Tab = Line.find('\t'); Tab != std::string::npos)
            Strings[Line.substr(0, Tab)] = Line.substr(Tab + 1);
    ASSERT_EQ(Strings.size(), 2u) << Output;
    EXPECT_EQ(Strings[One].find("passfile"), std::string::npos);
    struct stat File {};
    ASSERT_EQ(::stat(Passwords.File(One + ".pgpass").c_str(), &File), 0);
    EXPECT_EQ(File.st_mode & 0777, 0600u);
    const auto As = [&](const std::string& Desk) {
        return Strings[Desk] + " passfile=" + Passwords.File(Desk + ".pgpass");
    };

    // What a desk's role may not do, whatever it sends: the server corrects or refuses it.
    RunSql(As(One), "insert into T_IssueCardRecord(CardNo, RoomNo, Desk, OpratingTime) values "
                    "('5', '000501', '" +
                        Two + "', localtimestamp)");
    EXPECT_EQ(Db.Query("select Desk from T_IssueCardRecord where CardNo = '5'"), (TRows{{One}}));
    EXPECT_TRUE(RunSql(As(Two), "update T_IssueCardRecord set CardNo = '6' returning Id").empty());
    RunSql(As(One), "insert into T_Room values ('000501', localtimestamp)");
    for (const char* Forbidden :
         {"update T_Room set LastCheckInTime = '2099-01-01' where RoomNo = '000501'",
          "delete from T_IssueCardRecord", "delete from T_Room", "drop table T_Room",
          "alter table T_IssueCardRecord disable row level security",
          "create table T_Mine (x integer)",
          // nothing longer than a request can carry
          "insert into T_IssueCardRecord(CardNo, GuestName) values ('7', repeat('x', 20000))",
          // the days are the ledger's
          "update T_Ledger set RetentionDays = 1",
          // the records windows' change counters are the server's
          "update T_RecordsChange set Changes = 0",
          // nor is the list of the records' rooms, which a room filter trusts
          "delete from T_RecordRoom", "insert into T_RecordRoom values ('000999')",
          // no desk points a PMS room at another door
          "update T_RoomMap set Room = 6", "insert into T_RoomMap values ('1206', 1, 12, 6, 'x')"})
        EXPECT_THROW(RunSql(As(Two), Forbidden), std::runtime_error) << Forbidden;
    EXPECT_EQ(Db.Query("select count(*) from T_IssueCardRecord"), (TRows{{"1"}}));
    // A desk's records window asks the counters, which each desk's writes move.
    TPgRecordStore Reader(As(Two), Two);
    const auto Mark = Reader.ChangeMark();
    ASSERT_TRUE(Mark);
    EXPECT_EQ(Reader.ChangeMark(), Mark);
    // The room map the administrator loaded, read by a desk.
    const auto Mapped = Reader.MappedRoom("1205");
    ASSERT_TRUE(Mapped);
    EXPECT_EQ(Mapped->LockKey(), "011205");
    EXPECT_EQ(Reader.MappedRoom("1206"), std::nullopt);
    // The records name the PMS's room beside the lock key where the map has it.
    RunSql(As(One), "insert into T_IssueCardRecord(CardNo, RoomNo, OpratingTime) values ('8', "
                    "'011205', localtimestamp)");
    std::vector<std::pair<std::string, std::string>> Named;
    for (const auto& Row : Reader.IssueRows({}))
        Named.emplace_back(Row.RoomNo, Row.PmsRoom);
    EXPECT_EQ(Named, (decltype(Named){{"011205", "1205"}, {"000501", ""}}));
    ASSERT_TRUE(Reader.CardRecords("8").Newest);
    EXPECT_EQ(Reader.CardRecords("8").Newest->PmsRoom, "1205");
    // Each desk's records add their rooms to the server's list, which every desk reads.
    EXPECT_EQ(Db.Query("select RoomNo from T_RecordRoom order by RoomNo"),
              (TRows{{"000501"}, {"011205"}}));
    TRecordFilter Room;
    Room.Room = "0112";
    ASSERT_EQ(Reader.IssueRows(Room).size(), 1u);
    EXPECT_EQ(Reader.IssueRows(Room)[0].CardNo, "8");
    Db.Execute("delete from T_IssueCardRecord where CardNo = '8'");

    // Retention by the ledger's 30 days, started by any desk: a stay ended 40 days ago loses its
    // guest, one ended 10 days ago keeps it, and each record keeps the desk that made it.
    RunSql(As(One), "insert into T_IssueCardRecord(CardNo, RoomNo, GuestName, RegisterId, "
                    "CheckOutTime) values ('61', '000601', 'old', 'R61', localtimestamp - "
                    "interval '40 days'), ('62', '000602', 'recent', 'R62', localtimestamp - "
                    "interval '10 days')");
    EXPECT_EQ(RunSql(As(Two), "select velahostra_forget_guests(500)"), (TRows{{"1"}}));
    EXPECT_EQ(Db.Query("select CardNo, GuestName, RegisterId, Desk from T_IssueCardRecord "
                       "where CardNo in ('61', '62') order by CardNo"),
              (TRows{{"61", "NULL", "NULL", One}, {"62", "recent", "R62", One}}));
    Db.Execute("delete from T_IssueCardRecord where CardNo in ('61', '62')");

    // Two real desks on it, each as its own role: a first card at one, a copy at the other.
    StartDesk(A, As(One));
    StartDesk(B, As(Two));
    ASSERT_TRUE(Issued(Ask(A.Port, IssueRequest("01", false))));
    ASSERT_TRUE(Issued(Ask(B.Port, IssueRequest("01", true))));
    ASSERT_EQ(Cards(A).size(), 1u);
    ASSERT_EQ(Cards(B).size(), 1u);
    EXPECT_EQ(Cards(A)[0].Start, Cards(B)[0].Start);
    EXPECT_EQ(Db.Query("select Desk, IsCopy::int from T_IssueCardRecord where RoomNo = '000101' "
                       "order by Id"),
              (TRows{{One, "0"}, {Two, "1"}}));
    EXPECT_EQ(A.Stop(), 0);
    EXPECT_EQ(B.Stop(), 0);
    EXPECT_TRUE(Eventually([&] { return Reader.ChangeMark() != Mark; }, 3000));
}

// Every route by which one desk's own connection once bent the ledger, tried as that desk's role:
// none runs code as the owner, moves another desk's answers or room times, or stops the others.
TEST_F(TwoDesksTest, NoDeskRoleBendsTheLedgerThroughItsOwnConnection) {
    const std::string One = "desk-x-" + std::to_string(::getpid()),
                      Two = "desk-y-" + std::to_string(::getpid());
    TTempDir Passwords;
    const std::string Prepare = "--prepare-ledger '" + Db.ConnInfo() + "' --desk " + One +
                                " --desk " + Two + " --retention-days 30 --passfile-dir '" +
                                Passwords.Path().string() + "'";
    std::string Output;
    ASSERT_EQ(RunSetup(Prepare, Output), 0) << Output;
    // The ledger as the previous version left it, with what a desk that ran as the owner planted
    // there: the next --prepare-ledger mends it all.
    Db.Execute("grant temporary on database " + Db.Name() + " to public");
    Db.Execute("grant update on T_IssueCardRecord to velahostra_desks");
    Db.Execute("update T_Ledger set TimeZone = null");
    Db.Execute("alter function velahostra_forget_guests(integer) set search_path = pg_catalog, "
               "public");
    Db.Execute("set role velahostra_owner; create function public.x() returns int language sql "
               "as 'select 1'; create function public.velahostra_backdoor() returns void "
               "language sql as 'drop table T_Room'; create view public.v as select 1 as one; "
               "reset role");
    ASSERT_EQ(RunSetup(Prepare, Output), 0) << Output;
    EXPECT_TRUE(Has(Output, "dropped routine x()")) << Output;
    EXPECT_TRUE(Has(Output, "dropped routine velahostra_backdoor()")) << Output;
    EXPECT_TRUE(Has(Output, "dropped relation v")) << Output;
    // Only what was planted: nothing the ledger itself made.
    std::size_t Dropped = 0;
    for (std::size_t At = 0; (At = Output.find("dropped ", At)) != std::string::npos; ++At)
        ++Dropped;
    EXPECT_EQ(Dropped, 3u) << Output;
    EXPECT_TRUE(Has(Output, "Checked: no desk role can create anything")) << Output;
    EXPECT_TRUE(Has(Output, "Hotel time zone: ")) << Output;
    EXPECT_EQ(Db.Query("select count(*) from pg_proc where proname in ('x', "
                       "'velahostra_backdoor')"),
              (TRows{{"0"}}));
    const auto Strings = DeskStrings(Output);
    ASSERT_EQ(Strings.size(), 2u) << Output;
    const auto As = [&](const std::string& Desk) {
        return Strings.at(Desk) + " passfile=" + Passwords.File(Desk + ".pgpass");
    };
    // The password line names its server: it is offered to no other.
    const std::string Line = ReadBytes(Passwords.File(One + ".pgpass"));
    EXPECT_NE(Line.rfind("*:", 0), 0u) << Line;
    EXPECT_TRUE(Has(Line, ":" + TLedgerCluster::Shared().Port() + ":")) << Line;

    // Nothing of the connection's own stands in for the ledger's: no temporary table (which
    // would stand first on the search path), and every function searches it last anyway.
    EXPECT_THROW(RunSql(As(One), "create temp table t_recordschange (Writer text primary key, "
                                 "Changes bigint)"),
                 std::runtime_error);
    EXPECT_THROW(RunSql(As(One), "create temp table t_ledger (SchemaVersion integer, TimeZone "
                                 "text, RetentionDays integer)"),
                 std::runtime_error);
    EXPECT_EQ(Db.Query("select p.proname from pg_proc p join pg_namespace n on n.oid = "
                       "p.pronamespace where n.nspname = 'public' and not coalesce(p.proconfig "
                       "@> array['search_path=pg_catalog, pg_temp'], false) order by 1"),
              TRows{});
    // The connection's zone does not move the hotel's clock: a room's start a week ahead is
    // refused.
    EXPECT_THROW(RunSql(As(One), "set timezone = 'UTC-167'; insert into T_Room values "
                                 "('000901', localtimestamp)"),
                 std::runtime_error);
    EXPECT_THROW(RunSql(As(One), "set timezone = 'UTC-167'; insert into T_Room values "
                                 "('000901', now()::timestamp)"),
                 std::runtime_error);
    EXPECT_EQ(Db.Query("select count(*) from T_Room where RoomNo = '000901'"), (TRows{{"0"}}));

    // No table lock for a desk, and no more connections than its limit: the others keep theirs.
    EXPECT_THROW(RunSql(As(One), "begin; lock table T_IssueCardRecord in access exclusive mode"),
                 std::runtime_error);
    EXPECT_THROW(RunSql(As(One), "begin; lock table T_Room in share mode"), std::runtime_error);
    std::vector<std::unique_ptr<PGconn, decltype(&PQfinish)>> Held;
    int Admitted = 0;
    for (int I = 0; I < 20; ++I) {
        Held.emplace_back(PQconnectdb(As(One).c_str()), &PQfinish);
        Admitted += PQstatus(Held.back().get()) == CONNECTION_OK;
    }
    EXPECT_EQ(Admitted, 8);
    EXPECT_EQ(RunSql(As(Two), "select 1"), (TRows{{"1"}}));
    Held.clear();

    // Retention: a desk that keeps its run open holds back only the rows it took.
    RunSql(As(One), "insert into T_IssueCardRecord(CardNo, RoomNo, GuestName, CheckOutTime) "
                    "values ('61', '000601', 'old', localtimestamp - interval '40 days'), ('62', "
                    "'000602', 'old', localtimestamp - interval '40 days')");
    std::unique_ptr<PGconn, decltype(&PQfinish)> Holding(PQconnectdb(As(One).c_str()), &PQfinish);
    PQclear(PQexec(Holding.get(), "begin; select velahostra_forget_guests(1)"));
    EXPECT_EQ(RunSql(As(Two), "select velahostra_forget_guests(500)"), (TRows{{"1"}}));
    Holding.reset();

    // A desk's earlier answer is its own: desk B asked what desk A answered writes its own card.
    StartDesk(A, As(One));
    StartDesk(B, As(Two));
    std::string Request = IssueRequest("01", false);
    Request.replace(Request.find("type=\"IssueCard\""), 16, "type=\"IssueCard\" id=\"PMS-77\"");
    ASSERT_TRUE(Issued(Ask(A.Port, Request)));
    ASSERT_TRUE(Issued(Ask(B.Port, Request)));
    EXPECT_EQ(Cards(B).size(), 1u);
    EXPECT_EQ(B.Stop(), 0);

    // A dropped desk's open connections end with it.
    std::unique_ptr<PGconn, decltype(&PQfinish)> Open(PQconnectdb(As(Two).c_str()), &PQfinish);
    ASSERT_EQ(PQstatus(Open.get()), CONNECTION_OK);
    ASSERT_EQ(RunSetup("--prepare-ledger '" + Db.ConnInfo() + "' --drop-desk " + Two, Output), 0)
        << Output;
    std::unique_ptr<PGresult, decltype(&PQclear)> After(PQexec(Open.get(), "select 1"), &PQclear);
    EXPECT_NE(PQresultStatus(After.get()), PGRES_TUPLES_OK);
    EXPECT_EQ(A.Stop(), 0);
}

// A desk keeps one connection fewer than its role may open, and its requests take turns on
// them: fifty at once all reach the ledger, none waits in the outbox.
TEST_F(TwoDesksTest, FiftyRequestsAtOnceShareTheDesksConnectionsAndNoneGoesToTheOutbox) {
    const std::string One = "desk-z-" + std::to_string(::getpid());
    const std::string ConnInfo = PreparedDesk(One, "--connection-limit 3");
    ASSERT_FALSE(ConnInfo.empty()) << Said;
    A.WriteOptions("UseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\nRoomStore=" + ConnInfo +
                       "\r\n",
                   "MaxConnectionsPerHost=0\r\n");
    A.Start();
    ASSERT_TRUE(A.WaitListening());
    std::atomic<bool> Done{false};
    std::atomic<int> Most{0};
    std::thread Watch([&] {
        while (!Done) {
            const auto Rows =
                Db.Query("select count(*) from pg_stat_activity where usename = '" + One + "'");
            Most = std::max(Most.load(), std::stoi(Rows.at(0).at(0)));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    std::vector<std::thread> Clerks;
    std::atomic<int> Made{0};
    for (int I = 0; I < 50; ++I)
        Clerks.emplace_back([&, I] {
            const std::string Room = (I < 9 ? "0" : "") + std::to_string(1 + I);
            Made += Issued(Ask(A.Port, IssueRequest(Room, false), 120000));
        });
    for (auto& Clerk : Clerks)
        Clerk.join();
    Done = true;
    Watch.join();
    EXPECT_EQ(Made, 50);
    EXPECT_LE(Most, 2);
    EXPECT_EQ(Db.Query("select count(*) from T_IssueCardRecord where Outcome = ''"),
              (TRows{{"50"}}));
    EXPECT_FALSE(std::filesystem::exists(A.File("LedgerOutbox.db"))); // made at the first deferral
    EXPECT_EQ(A.Stop(), 0);
}

// No desk fills the ledger: past its records per hour the server refuses more, and the desk's
// cards are still made, their records waiting in its outbox.
TEST_F(TwoDesksTest, ADeskPastItsRecordsPerHourKeepsTheRestInItsOutbox) {
    const std::string One = "desk-r-" + std::to_string(::getpid());
    const std::string ConnInfo = PreparedDesk(One, "--rows-per-hour 3");
    ASSERT_FALSE(ConnInfo.empty()) << Said;
    EXPECT_TRUE(Has(Said, "Records per desk and hour: 3")) << Said;
    RunSql(ConnInfo, "insert into T_IssueCardRecord(CardNo, RoomNo) values ('1', '000101'), ('2', "
                     "'000102')");
    // The counters are the server's alone.
    EXPECT_THROW(RunSql(ConnInfo, "delete from T_DeskRate"), std::runtime_error);
    EXPECT_THROW(RunSql(ConnInfo, "select * from T_DeskRate"), std::runtime_error);
    StartDesk(A, ConnInfo);
    ASSERT_TRUE(Issued(Ask(A.Port, IssueRequest("03", false)))); // the third: still on the ledger
    EXPECT_FALSE(std::filesystem::exists(A.File("LedgerOutbox.db")));
    ASSERT_TRUE(Issued(Ask(A.Port, IssueRequest("04", false)))); // the fourth: made, kept aside
    EXPECT_EQ(Cards(A).size(), 2u);
    EXPECT_TRUE(std::filesystem::exists(A.File("LedgerOutbox.db")));
    EXPECT_EQ(Db.Query("select count(*) from T_IssueCardRecord"), (TRows{{"3"}}));
    try {
        RunSql(ConnInfo, "insert into T_IssueCardRecord(CardNo, RoomNo) values ('5', '000105')");
        ADD_FAILURE() << "a fourth record in the hour was taken";
    } catch (const std::runtime_error& Refused) {
        EXPECT_TRUE(Has(Refused.what(), "the ledger's bound")) << Refused.what();
    }
    EXPECT_EQ(A.Stop(), 0);
}

// The README's list of what a desk's credentials can and cannot do, each line's statement run as
// a desk's own role on a prepared ledger: a "Can" line succeeds, a "Cannot" line is refused.
TEST_F(TwoDesksTest, EveryLineOfTheCredentialsListHoldsForADesksRole) {
    const std::string Readme = ReadBytes(VELAHOSTRA_SOURCE_DIR "/README.md");
    const size_t Heading = Readme.find("#### What a desk's credentials can and cannot do");
    ASSERT_NE(Heading, std::string::npos);
    struct TLine {
        bool Can;
        std::string Text, Sql;
    };
    std::vector<TLine> Lines;
    std::istringstream In(Readme.substr(Heading));
    std::string Line;
    std::getline(In, Line);
    for (bool Listed = false; std::getline(In, Line);) {
        if (Line.rfind("- Can", 0) != 0) {
            if (Listed && Line.empty())
                break; // the list ends
            continue;
        }
        Listed = true;
        const size_t Open = Line.find(": `"), Close = Line.rfind('`');
        ASSERT_TRUE(Open != std::string::npos && Close > Open + 3) << Line;
        Lines.push_back(
            {Line.rfind("- Cannot", 0) != 0, Line, Line.substr(Open + 3, Close - Open - 3)});
    }
    ASSERT_GE(Lines.size(), 10u);
    const std::string Desk = "desk-c-" + std::to_string(::getpid());
    const std::string As = PreparedDesk(Desk, "--retention-days 30");
    ASSERT_FALSE(As.empty()) << Said;
    for (const TLine& Each : Lines) {
        bool Refused = false;
        std::string Why;
        try {
            RunSql(As, Each.Sql);
        } catch (const std::runtime_error& Error) {
            Refused = true;
            Why = Error.what();
        }
        EXPECT_EQ(Refused, !Each.Can) << Each.Text << "\n" << Why;
    }
}

namespace {

// A login user of the test's own, with a home of its own, removed at the end whatever happens.
class TDeskUser {
public:
    TDeskUser() : Name("vhdesk" + std::to_string(::getpid())) {
        std::filesystem::permissions(Home.Path(), std::filesystem::perms::owner_all);
        Made = std::system(("useradd -M -N -d '" + Home.Path().string() + "' -s /bin/sh " + Name +
                            " 2>/dev/null")
                               .c_str()) == 0;
        if (Made)
            std::system(("chown " + Name + " '" + Home.Path().string() + "'").c_str());
    }
    ~TDeskUser() {
        if (Made)
            std::system(("userdel " + Name + " 2>/dev/null").c_str());
    }
    // Command run as the user, with HOME theirs and no password file named: how its window runs.
    int Run(const std::string& Command) const {
        return WEXITSTATUS(std::system(("setpriv --reuid=" + Name + " --regid=$(id -g " + Name +
                                        ") --clear-groups env -u PGPASSFILE HOME='" +
                                        Home.Path().string() + "' " + Command + " >/dev/null 2>&1")
                                           .c_str()));
    }
    std::string Name;
    TTempDir Home;
    bool Made = false;
};

} // namespace

// The README's desk recipe run by root with --desk-user: the clerk's own window (as that user,
// with no password file named) logs in to the ledger, which it could not before.
TEST_F(TwoDesksTest, RootGivesTheDesksUserThePasswordLineForTheWindow) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a desk user";
    TDeskUser Clerk;
    ASSERT_TRUE(Clerk.Made) << "useradd failed";
    const std::string Desk = "desk-u-" + std::to_string(::getpid());
    TTempDir RootHome;
    ASSERT_FALSE(PreparedDesk(Desk).empty()) << Said;
    // The string without the password file: the window finds its password in the user's home.
    const std::string ConnInfo = DeskStrings(Said).at(Desk);
    const std::string Psql = "psql \"" + ConnInfo + "\" -Atc 'select 1'";
    EXPECT_NE(Clerk.Run(Psql), 0); // no line of its own yet
    ASSERT_EQ(A.Setup("first\n"), 0);
    // Root's part goes to root's ~/.pgpass in a build tree: a home of the test's own.
    const std::string WasHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", RootHome.Path().c_str(), 1);
    const int Done = RunSetup("'" + A.File("") + "' --room-store \"" + ConnInfo + "\" --desk " +
                                  Desk + " --password-file '" + Secrets.File(Desk + ".pgpass") +
                                  "' --desk-user " + Clerk.Name,
                              Said);
    ::setenv("HOME", WasHome.c_str(), 1);
    ASSERT_EQ(Done, 0) << Said;
    EXPECT_TRUE(Has(Said, "for " + Clerk.Name + "'s window")) << Said;
    EXPECT_EQ(Clerk.Run(Psql), 0);
    struct stat Line {};
    ASSERT_EQ(::stat((Clerk.Home.Path() / ".pgpass").c_str(), &Line), 0);
    EXPECT_EQ(Line.st_mode & 0777, 0600u);
    EXPECT_EQ(Line.st_uid, ::getpwnam(Clerk.Name.c_str())->pw_uid);
    // Without the user's rights no file of root's is written through what the user planted.
    std::filesystem::remove(Clerk.Home.Path() / ".pgpass");
    const std::string Root = RootHome.File("planted");
    WriteBytes(Root, "root's\n");
    std::filesystem::create_symlink(Root, Clerk.Home.Path() / ".pgpass");
    ::setenv("HOME", RootHome.Path().c_str(), 1);
    EXPECT_NE(RunSetup("'" + A.File("") + "' --password-file '" + Secrets.File(Desk + ".pgpass") +
                           "' --desk-user " + Clerk.Name,
                       Said),
              0)
        << Said;
    ::setenv("HOME", WasHome.c_str(), 1);
    EXPECT_EQ(ReadBytes(Root), "root's\n");
}
