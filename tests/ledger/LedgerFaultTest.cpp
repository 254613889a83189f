// The shared ledger through its server's bad days: restarts, a stopped or silent server, an
// outage, a failover to a promoted standby, and a statement cut off while it runs. Each test has
// a PostgreSQL of its own, since each hurts it.
#include "DeskSupport.h"
#include "LedgerSupport.h"

#include "store/ledger/PgRecordStore.h"

#include <arpa/inet.h>
#include <clocale>
#include <csignal>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

const char* const SlowRecords =
    "create function slow_record() returns trigger language plpgsql as $$ begin perform "
    "pg_sleep(1); return new; end $$; create trigger slow_record before insert on "
    "T_IssueCardRecord for each row execute function slow_record()";

std::string Status(int Port) {
    return Ask(Port, std::string("<DoorRequest type=\"Status\"/>") + '\0');
}

bool Has(const std::string& Text, const std::string& Part) {
    return Text.find(Part) != std::string::npos;
}

// First cards for Rooms, all at once; whether every one was answered 200.
bool FirstCardsAtOnce(const TProgramDir& Desk, const std::vector<std::string>& Rooms) {
    std::vector<std::string> Answers(Rooms.size());
    std::vector<std::thread> Clients;
    for (size_t I = 0; I < Rooms.size(); ++I)
        Clients.emplace_back(
            [&, I] { Answers[I] = Ask(Desk.Port, IssueRequest(Rooms[I], false)); });
    for (auto& Client : Clients)
        Client.join();
    return std::all_of(Answers.begin(), Answers.end(), Issued);
}

// Where each room's newest first card started, by the encoder's journal.
std::map<std::string, std::string> FirstStarts(const TProgramDir& Desk) {
    std::map<std::string, std::string> Out;
    for (const auto& Card : Cards(Desk))
        if (!Card.Copy)
            Out[Card.Room] = Card.Start;
    return Out;
}

// The desk's backends on the server (application_name is the program's default).
std::vector<pid_t> Backends(const TLedgerDatabase& Db, const std::string& State = "") {
    std::vector<pid_t> Out;
    for (const auto& Row :
         Db.Query("select pid from pg_stat_activity where application_name = 'velahostra' and "
                  "datname = current_database()" +
                  (State.empty() ? "" : " and state = '" + State + "'")))
        Out.push_back(std::stoi(Row[0]));
    return Out;
}

// Stopped server processes go on when the test ends, whatever it found.
struct TStopped {
    std::vector<pid_t> Pids;
    void Stop(pid_t Pid) {
        Pids.push_back(Pid);
        ::kill(Pid, SIGSTOP);
    }
    void Continue() {
        for (const pid_t Pid : Pids)
            ::kill(Pid, SIGCONT);
        Pids.clear();
    }
    ~TStopped() { Continue(); }
};

// A server that takes connections and never says a word: a host whose database hangs.
class TSilentServer {
public:
    TSilentServer() : Listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t Size = sizeof Address;
        if (::bind(Listener, reinterpret_cast<sockaddr*>(&Address), Size) != 0 ||
            ::listen(Listener, 64) != 0 ||
            ::getsockname(Listener, reinterpret_cast<sockaddr*>(&Address), &Size) != 0)
            throw std::runtime_error("cannot listen");
        Port = ntohs(Address.sin_port);
        Acceptor = std::thread([this] {
            for (int Fd; (Fd = ::accept(Listener, nullptr, nullptr)) >= 0;)
                Accepted.push_back(Fd);
        });
    }
    ~TSilentServer() {
        ::shutdown(Listener, SHUT_RDWR);
        Acceptor.join();
        ::close(Listener);
        for (const int Fd : Accepted)
            ::close(Fd);
    }
    int Port = 0;

private:
    int Listener;
    std::vector<int> Accepted;
    std::thread Acceptor;
};

} // namespace

TEST(LedgerFaults, TheFirstRequestsAfterAServerRestartAreStored) {
    TLedgerCluster Own;
    TLedgerDatabase Db(Own);
    TProgramDir Desk;
    StartDesk(Desk, Db.ConnInfo());
    ASSERT_TRUE(FirstCardsAtOnce(Desk, {"01", "02", "03", "04"})); // the pool holds connections

    // One request, then several at once, each after a restart closed every pooled connection.
    Own.Restart();
    ASSERT_TRUE(Issued(Ask(Desk.Port, IssueRequest("05", false))));
    EXPECT_EQ(Db.Query("select count(*) from T_IssueCardRecord where RoomNo = '000105'"),
              (TRows{{"1"}}));
    Own.Restart();
    ASSERT_TRUE(FirstCardsAtOnce(Desk, {"06", "07", "08"}));
    EXPECT_EQ(Db.Query("select RoomNo from T_Room where RoomNo > '000104' order by RoomNo"),
              (TRows{{"000105"}, {"000106"}, {"000107"}, {"000108"}}));
    EXPECT_EQ(Db.Query("select count(*), count(distinct RecordKey) from T_IssueCardRecord"),
              (TRows{{"8", "8"}}));
    EXPECT_FALSE(std::filesystem::exists(Desk.File("LedgerOutbox.db"))); // nothing was held back
    const std::string Answer = Status(Desk.Port);
    EXPECT_TRUE(Has(Answer, "<Ledger>reachable</Ledger>")) << Answer;
    EXPECT_EQ(Desk.Stop(), 0);
}

TEST(LedgerFaults, AnOutageLosesNoFirstCardNotEvenThroughAKill) {
    TLedgerCluster Own;
    TLedgerDatabase Db(Own);
    TProgramDir A, B;
    StartDesk(A, Db.ConnInfo(), "DeskName=desk-A\r\n");
    StartDesk(B, Db.ConnInfo(), "DeskName=desk-B\r\n");

    Own.Halt();
    ASSERT_TRUE(Issued(Ask(A.Port, IssueRequest("01", false))));
    ASSERT_TRUE(Issued(Ask(A.Port, IssueRequest("02", false))));
    // This desk knows room 01's start; of room 03 nobody does.
    ASSERT_TRUE(Issued(Ask(A.Port, IssueRequest("01", true))));
    EXPECT_FALSE(Issued(Ask(A.Port, IssueRequest("03", true))));
    const std::string Answer = Status(A.Port);
    EXPECT_TRUE(Has(Answer, "<Ledger>unreachable</Ledger>")) << Answer;
    EXPECT_TRUE(Has(Answer, "<LedgerError>unreachable</LedgerError>")) << Answer;
    EXPECT_TRUE(Has(Answer, "<Outbox>5</Outbox>")) << Answer; // two room times, three records
    const auto Log = A.Log();
    EXPECT_TRUE(std::any_of(Log.begin(), Log.end(), [](const std::string& Line) {
        // Said by the first write, or by the watch that noticed the outage before it.
        return Has(Line, "共享房间记录服务器 127.0.0.1:") && Has(Line, "无法连接") &&
               Has(Line, "已存入本机待发队列");
    }));

    // Killed with its outbox full, started again while the server is still away.
    EXPECT_EQ(A.Stop(SIGKILL), 128 + SIGKILL);
    A.Start();
    ASSERT_TRUE(A.WaitListening());
    Own.Resume();
    // No further request: the desk replays by itself.
    EXPECT_TRUE(Eventually(
        [&] {
            return Db.Query("select count(*) from T_IssueCardRecord") == TRows{{"3"}} &&
                   Db.Query("select count(*) from T_Room") == TRows{{"2"}};
        },
        30000));
    EXPECT_EQ(Db.Query("select count(distinct RecordKey), min(Desk), max(Desk) from "
                       "T_IssueCardRecord"),
              (TRows{{"3", "desk-A", "desk-A"}}));
    // The replay's answer from the ledger ends the store's failure too, before any request.
    EXPECT_TRUE(Eventually(
        [&] {
            const std::string Now = Status(A.Port);
            return Has(Now, "<Store>ok</Store>") && Has(Now, "<Outbox>0</Outbox>");
        },
        10000))
        << Status(A.Port);

    // Every card of room 01, at either desk, opens it from A's first card's start.
    ASSERT_TRUE(Issued(Ask(B.Port, IssueRequest("01", true))));
    const std::string Room = Cards(A)[0].Room, Start = FirstStarts(A).at(Room);
    size_t Copies = 0;
    for (const TProgramDir* Desk : {&A, &B})
        for (const auto& Card : Cards(*Desk))
            if (Card.Room == Room && Card.Copy) {
                ++Copies;
                EXPECT_EQ(Card.Start, Start);
            }
    EXPECT_EQ(Copies, 2u);
    EXPECT_TRUE(Eventually([&] { return Has(Status(A.Port), "<Outbox>0</Outbox>"); }, 5000));
    EXPECT_EQ(A.Stop(), 0);
    EXPECT_EQ(B.Stop(), 0);
}

TEST(LedgerFaults, AStoppedBackendCostsOneBoundedWaitAndTheRecordIsKeptOnce) {
    TLedgerCluster Own;
    TLedgerDatabase Db(Own);
    Db.Execute(SlowRecords);
    TProgramDir Desk;
    StartDesk(Desk, Db.ConnInfo());

    // The backend stops in the middle of the record's insert; the card is answered after the
    // client's own deadline, its record kept back.
    std::string Answer;
    std::thread Client([&] { Answer = Ask(Desk.Port, IssueRequest("01", false), 20000); });
    TStopped Stopped;
    ASSERT_TRUE(Eventually([&] { return !Backends(Db, "active").empty(); }, 10000));
    for (const pid_t Pid : Backends(Db, "active"))
        Stopped.Stop(Pid);
    Client.join();
    EXPECT_TRUE(Issued(Answer)) << Answer;

    // The stopped statement may yet run to its end; the record is there once either way.
    Stopped.Continue();
    EXPECT_TRUE(Eventually(
        [&] { return Db.Query("select count(*) from T_IssueCardRecord") == TRows{{"1"}}; }, 30000));
    EXPECT_TRUE(Eventually([&] { return Has(Status(Desk.Port), "<Outbox>0</Outbox>"); }, 30000));
    std::this_thread::sleep_for(std::chrono::seconds(2)); // a late second copy would show now
    EXPECT_EQ(Db.Query("select count(*), count(distinct RecordKey) from T_IssueCardRecord"),
              (TRows{{"1", "1"}}));
    EXPECT_EQ(Desk.Stop(), 0);
}

TEST(LedgerFaults, AServerThatNeverAnswersDelaysNeitherStartNorRequestsNorShutdown) {
    TSilentServer Silent;
    TProgramDir Desk;
    // Start-up waits at most the connect time-out (2 s here) before the port opens.
    StartDesk(Desk, "host=127.0.0.1 port=" + std::to_string(Silent.Port) +
                        " user=desk7 dbname=hotel9 connect_timeout=2");
    std::string Answer = Status(Desk.Port);
    EXPECT_TRUE(Has(Answer, "<Ledger>unreachable</Ledger>")) << Answer;
    EXPECT_TRUE(Has(Answer, "<LedgerError>timeout</LedgerError>")) << Answer;
    // Any allowed host may ask: states, never where the ledger is or who logs in.
    for (const std::string& Secret :
         std::vector<std::string>{"desk7", "hotel9", std::to_string(Silent.Port)})
        EXPECT_FALSE(Has(Answer, Secret)) << Answer;

    // A first card and its copy are made from what the desk knows; a copy of another room is
    // refused, answered all the same.
    EXPECT_TRUE(Issued(Ask(Desk.Port, IssueRequest("01", false), 15000)));
    EXPECT_TRUE(Issued(Ask(Desk.Port, IssueRequest("01", true), 15000)));
    std::string Copy = IssueRequest("02", true);
    Copy.replace(Copy.find("type=\"IssueCard\""), 16, "type=\"IssueCard\" detail=\"1\"");
    Answer = Ask(Desk.Port, Copy, 15000);
    EXPECT_TRUE(Has(Answer, "<ResultCode>500</ResultCode>")) << Answer;
    EXPECT_TRUE(Has(Answer, "<Reason>store</Reason>")) << Answer; // nothing written: retry later
    const auto Written = Cards(Desk);
    ASSERT_EQ(Written.size(), 2u);
    EXPECT_EQ(Written[1].Start, Written[0].Start);

    // The replay is waiting for the silent server when the signal comes.
    EXPECT_EQ(Desk.Stop(SIGTERM, 10000), 0);
    EXPECT_EQ(QueryRows(Desk.File("LedgerOutbox.db"), "select Kind from Outbox order by Seq"),
              (TRows{{"1"}, {"3"}, {"3"}}));
}

TEST(LedgerFaults, AfterFailoverThePromotedStandbyTakesTheWritesWithoutARestart) {
    TLedgerCluster Primary;
    TLedgerDatabase Db(Primary);
    TLedgerCluster Standby(TLedgerCluster::TStandbyOf{Primary});
    // Synchronous replication: what the primary answered is on the standby.
    Db.Execute("alter system set synchronous_standby_names = '*'");
    Db.Execute("select pg_reload_conf()");
    ASSERT_TRUE(Eventually(
        [&] {
            return Db.Query("select count(*) from pg_stat_replication where sync_state = "
                            "'sync'") == TRows{{"1"}};
        },
        30000));
    TProgramDir Desk;
    StartDesk(Desk, "host=127.0.0.1,127.0.0.1 port=" + Primary.Port() + "," + Standby.Port() +
                        " user=ledger dbname=" + Db.Name() + " passfile=" + Primary.PassFile() +
                        " target_session_attrs=read-write");
    ASSERT_TRUE(Issued(Ask(Desk.Port, IssueRequest("01", false))));

    Primary.Halt();
    Standby.Promote();
    ASSERT_TRUE(Issued(Ask(Desk.Port, IssueRequest("02", false))));
    ASSERT_TRUE(Issued(Ask(Desk.Port, IssueRequest("01", true))));
    EXPECT_EQ(Db.QueryOn(Standby, "select RoomNo from T_Room order by RoomNo"),
              (TRows{{"000101"}, {"000102"}}));
    EXPECT_EQ(Db.QueryOn(Standby, "select count(*) from T_IssueCardRecord"), (TRows{{"3"}}));
    const auto Written = Cards(Desk);
    ASSERT_EQ(Written.size(), 3u);
    EXPECT_EQ(Written[2].Start, Written[0].Start);
    EXPECT_FALSE(std::filesystem::exists(Desk.File("LedgerOutbox.db")));
    EXPECT_EQ(Desk.Stop(), 0);
}

TEST(LedgerFaults, AStatementCutOffWhileItRunsIsRepeatedOnceAndKeptOnce) {
    TLedgerDatabase Db;
    Db.Execute(SlowRecords);
    TPgRecordStore Store(Db.ConnInfo(), "desk-1");
    const TDateTime T1 = DateTime::Encode(2024, 3, 1, 13, 30);
    TIssueRecord Record{"R1", "7", "000101",       1,  T1, T1, T1 + 1, false,
                        "G",  T1,  NewRecordKey(), "", "", ""};
    std::thread Killer([&] {
        Eventually([&] { return !Backends(Db, "active").empty(); }, 10000);
        Db.Execute("select pg_terminate_backend(pid) from pg_stat_activity where "
                   "application_name = 'velahostra' and state = 'active'");
    });
    Store.AddIssueRecord(Record);
    Killer.join();
    Store.AddIssueRecord(Record); // as a replay would, after an answer that never came
    EXPECT_EQ(Db.Query("select count(*), min(RecordKey) from T_IssueCardRecord"),
              (TRows{{"1", Record.RecordKey}}));

    // A first card's room time and record, sent together and cut off while the record is written.
    TIssueRecord First = Record;
    First.RoomNo = "000102";
    First.RecordKey = NewRecordKey();
    std::thread Again([&] {
        Eventually([&] { return !Backends(Db, "active").empty(); }, 10000);
        Db.Execute("select pg_terminate_backend(pid) from pg_stat_activity where "
                   "application_name = 'velahostra' and state = 'active'");
    });
    const auto Written = Store.UpdateRoomAndAddRecord("000102", T1, First);
    Again.join();
    EXPECT_FALSE(Written.RoomError);
    EXPECT_FALSE(Written.RecordError);
    EXPECT_EQ(Db.Query("select to_char(LastCheckInTime, 'HH24:MI') from T_Room where RoomNo = "
                       "'000102'"),
              (TRows{{"13:30"}}));
    EXPECT_EQ(Db.Query("select count(*) from T_IssueCardRecord where RecordKey = '" +
                       First.RecordKey + "'"),
              (TRows{{"1"}}));
}

TEST(LedgerFaults, ARefusedLoginIsToldByItsCodeOnAChineseDesk) {
    // The desk speaks Chinese (libpq's words follow it), and so does the test run's server.
    const std::string Was = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, "zh_CN.UTF-8"), nullptr) << "scripts/setup makes this locale";
    const TLedgerCluster& Cluster = TLedgerCluster::Shared();
    const std::string Server = "host=127.0.0.1 port=" + Cluster.Port() + " connect_timeout=5 ";
    const struct {
        std::string ConnInfo;
        TLedgerFault Fault;
    } Cases[] = {
        {Server + "user=ledger password=wrong dbname=postgres", TLedgerFault::LoginRefused},
        {Server + "user=nobody password=wrong dbname=postgres", TLedgerFault::LoginRefused},
        // No password to give is its own fault: which file to install, not a wrong password.
        {Server + "user=ledger passfile=/dev/null dbname=postgres", TLedgerFault::NoPassword},
        {Server + "user=ledger passfile=" + Cluster.PassFile() + " dbname=no_such_ledger",
         TLedgerFault::NoSchema},
        {"host=127.0.0.1 port=1 user=ledger dbname=x", TLedgerFault::Unreachable},
    };
    bool Chinese = false;
    for (const auto& Case : Cases) {
        try {
            TLedgerConnection(Case.ConnInfo, TLedgerClock::now() + std::chrono::seconds(10), -1);
            ADD_FAILURE() << Case.ConnInfo << " connected";
        } catch (const ELedgerError& Error) {
            EXPECT_EQ(Error.Fault, Case.Fault) << Case.ConnInfo << ": " << Error.Detail;
            EXPECT_EQ(Error.Detail.find(".c:"), std::string::npos) << Error.Detail;
            Chinese = Chinese || Error.Detail.find("用户") != std::string::npos;
        }
    }
    EXPECT_TRUE(Chinese) << "no refusal was worded in Chinese: the test proves nothing";
    std::setlocale(LC_ALL, Was.c_str());
}

TEST(LedgerFaults, AnIdleDeskKnowsWithinTenSecondsThatItsLedgerWentAndCameBack) {
    TLedgerCluster Own;
    TLedgerDatabase Db(Own);
    TProgramDir Desk;
    StartDesk(Desk, Db.ConnInfo(), "DeskName=desk-idle\r\n");
    ASSERT_TRUE(Has(Status(Desk.Port), "<Ledger>reachable</Ledger>"));
    // No card request in between: the desk finds out by itself.
    Own.Halt();
    EXPECT_TRUE(
        Eventually([&] { return Has(Status(Desk.Port), "<Ledger>unreachable</Ledger>"); }, 10000));
    Own.Resume();
    EXPECT_TRUE(
        Eventually([&] { return Has(Status(Desk.Port), "<Ledger>reachable</Ledger>"); }, 10000));
    EXPECT_EQ(Desk.Stop(), 0);
}

TEST(LedgerFaults, TheKeyLinkMakesNewKeysThroughAnOutageByTheMapItLastRead) {
    TLedgerCluster Own;
    TLedgerDatabase Db(Own);
    Db.Execute("insert into T_RoomMap values ('1205', 1, 12, 5, '011205'), ('1206', 1, 12, 6, "
               "'011206'), ('1207', 1, 12, 7, '011207')");
    TProgramDir Desk;
    const int LinkPort = FreePort();
    Desk.WriteOptions(
        "UseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\nRoomStore=" + Db.ConnInfo() + "\r\n",
        "AllowedHosts=127.0.0.1\r\nKeyLinkPort=" + std::to_string(LinkPort) + "\r\n");
    Desk.Start();
    ASSERT_TRUE(Desk.WaitListening());
    ASSERT_TRUE(Desk.WaitPort(LinkPort));
    TTestClient Link(LinkPort);
    ASSERT_TRUE(StartKeyLinkSession(Link));
    const auto Key = [&Link](const std::string& Body) {
        Link.Send("\x02KR|" + Body + "\x03");
        const auto Frame = Link.ReceiveThrough('\x03', 30000);
        return Frame ? Frame->substr(1, Frame->size() - 2) : std::string("(nothing)");
    };
    const std::string Stay = "WS7|GA240301|GD990303|";
    ASSERT_EQ(Key("RN1205|KTN|" + Stay + "DA240301|TI090000|"),
              "KA|ASOK|$2169552957|K#1|RN1205|KTN|WS7|DA240301|TI090000|");

    Own.Halt();
    // A new key for a room this desk has made none for, by the map it read with its last key;
    // the record waits in the outbox.
    EXPECT_EQ(Key("RN1206|KTN|" + Stay + "DA240301|TI090100|"),
              "KA|ASOK|$2169552957|K#1|RN1206|KTN|WS7|DA240301|TI090100|");
    // A duplicate of a stay this desk started: its start is known here.
    EXPECT_EQ(Key("RN1206|KTD|" + Stay + "DA240301|TI090200|"),
              "KA|ASOK|$2169552957|K#1|RN1206|KTD|WS7|DA240301|TI090200|");
    // A duplicate whose start only the ledger knows, and a room the map it read does not hold:
    // to be sent again later.
    EXPECT_EQ(Key("RN1207|KTD|" + Stay + "DA240301|TI090300|"),
              "KA|ASRY|CT共享房间记录无法读取|$2|K#0|RN1207|KTD|WS7|DA240301|TI090300|");
    EXPECT_EQ(Key("RN9999|KTN|" + Stay + "DA240301|TI090400|"),
              "KA|ASRY|CT共享房间记录无法读取|$2|K#0|RN9999|KTN|WS7|DA240301|TI090400|");
    const auto Rooms = Cards(Desk);
    ASSERT_EQ(Rooms.size(), 3u);
    EXPECT_EQ(Rooms[1].Room, "01010c06");
    EXPECT_EQ(Rooms[2].Start, Rooms[1].Start);

    Own.Resume();
    // The outbox reaches the ledger by itself, each key under the link's own request id.
    EXPECT_TRUE(Eventually(
        [&] {
            return Db.Query("select count(distinct RequestId) from T_IssueCardRecord where "
                            "RequestId like 'KR:%' and CardNo <> '0'") == TRows{{"3"}};
        },
        30000));
    // Back on the ledger, 1206's check-out ends its stay there: the key on the encoder is that
    // stay's and is erased, and a copy of the ended stay is refused.
    Link.Send("\x02KD|RN1206|WS7|DA240301|TI090500|\x03");
    EXPECT_EQ(Link.ReceiveThrough('\x03', 30000).value_or(""),
              "\x02KA|ASOK|$2|K#0|RN1206|WS7|DA240301|TI090500|\x03");
    EXPECT_EQ(Key("RN1206|KTD|" + Stay + "DA240301|TI090600|"),
              "KA|ASNG|CT该房间已退房，请先发新钥匙|$2|K#0|RN1206|KTD|WS7|DA240301|TI090600|");
    EXPECT_EQ(Db.Query("select Outcome from T_IssueCardRecord where RoomNo = '011206' and "
                       "Outcome in ('checked-out', 'erased') order by Id"),
              (TRows{{"checked-out"}, {"erased"}}));
    EXPECT_EQ(Desk.Stop(), 0);
}

// The map a desk last read is kept in its directory: started again during an outage (a power cut
// while the database is away), it still makes keys by it.
TEST(LedgerFaults, ADeskStartedDuringAnOutageMapsRoomsByTheMapItKept) {
    TLedgerCluster Own;
    TLedgerDatabase Db(Own);
    Db.Execute("insert into T_RoomMap values ('1205', 1, 12, 5, '011205'), ('1206', 1, 12, 6, "
               "'011206')");
    TProgramDir Desk;
    const int LinkPort = FreePort();
    Desk.WriteOptions(
        "UseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\nRoomStore=" + Db.ConnInfo() + "\r\n",
        "AllowedHosts=127.0.0.1\r\nKeyLinkPort=" + std::to_string(LinkPort) + "\r\n");
    const auto Key = [&](const std::string& Body) {
        Desk.Start();
        EXPECT_TRUE(Desk.WaitListening());
        EXPECT_TRUE(Desk.WaitPort(LinkPort));
        TTestClient Link(LinkPort);
        EXPECT_TRUE(StartKeyLinkSession(Link));
        Link.Send("\x02KR|" + Body + "\x03");
        const auto Frame = Link.ReceiveThrough('\x03', 30000);
        EXPECT_EQ(Desk.Stop(), 0);
        return Frame ? Frame->substr(1, Frame->size() - 2) : std::string("(nothing)");
    };
    ASSERT_EQ(Key("RN1205|KTN|WS7|GA240301|GD990303|DA240301|TI090000|"),
              "KA|ASOK|$2169552957|K#1|RN1205|KTN|WS7|DA240301|TI090000|");
    const std::string Kept = ReadBytes(Desk.File("LedgerRoomMap.csv"));
    EXPECT_EQ(Kept, "1205,1,12,5\n1206,1,12,6\n");
    struct stat File {};
    ASSERT_EQ(::stat(Desk.File("LedgerRoomMap.csv").c_str(), &File), 0);
    EXPECT_EQ(File.st_mode & 0777, 0660u);

    Own.Halt();
    EXPECT_EQ(Key("RN1206|KTN|WS7|GA240301|GD990303|DA240301|TI090100|"),
              "KA|ASOK|$2169552957|K#1|RN1206|KTN|WS7|DA240301|TI090100|");
    EXPECT_EQ(Cards(Desk).back().Room, "01010c06");
    Own.Resume();
}
