// A hotel in a box: the real PostgreSQL, velahostra-link holding the PMS's link, and desks — the
// real program, each with its own directory, encoder simulator and EncoderNo — making its keys.
#include "DeskSupport.h"
#include "LedgerSupport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

bool Has(const std::string& Text, const std::string& Part) {
    return Text.find(Part) != std::string::npos;
}

// The body of the next record on Link (between STX and ETX), or "(nothing)".
std::string NextRecord(TTestClient& Link, int TimeoutMs = 30000) {
    const auto Frame = Link.ReceiveThrough('\x03', TimeoutMs);
    if (!Frame)
        return "(nothing)";
    const size_t Start = Frame->rfind('\x02');
    return Frame->substr(Start == std::string::npos ? 0 : Start + 1,
                         Frame->size() - (Start == std::string::npos ? 0 : Start + 1) - 1);
}

void SendRecord(TTestClient& Link, const std::string& Body) {
    Link.Send("\x02" + Body + "\x03");
}

bool Logged(const TProgramDir& Program, const std::string& Part) {
    const auto Log = Program.Log();
    return std::any_of(Log.begin(), Log.end(),
                       [&](const std::string& Line) { return Has(Line, Part); });
}

// What headless Chromium makes of the page at Url: its DOM after loading, and with Screenshot a
// picture of it.
std::string BrowserDom(const std::string& Url, const std::string& Screenshot = "") {
    const std::string Profile = "/tmp/velahostra-chromium-" + std::to_string(::getpid());
    const std::string Command =
        "timeout 60 chromium --headless --no-sandbox --disable-gpu "
        "--user-data-dir='" +
        Profile + "' --window-size=1100,420 " +
        (Screenshot.empty() ? "--dump-dom" : "--screenshot='" + Screenshot + "'") + " '" + Url +
        "' 2>/dev/null";
    const auto Run = RunCommand(Command);
    RunCommand("rm -rf '" + Profile + "'");
    return Run.Output;
}

class HotelLinkTest : public testing::Test {
protected:
    std::unique_ptr<TLedgerCluster> OwnServer; // for a test that stops the ledger's server
    std::unique_ptr<TLedgerDatabase> Db;
    TTempDir Secrets;
    std::string Said;
    std::map<std::string, std::string> Roles; // name: connection string with its password file
    // Roles are the whole server's: each test's are its own, so that tests side by side never
    // renew each other's passwords.
    std::string Role(const std::string& Name) const { return Name + "_" + Db->Name().substr(7); }
    TProgramDir Desk1, Desk2;
    TProgramDir Link{false}, Standby{false};
    int LinkPort = FreePort(), StandbyPort = FreePort();

    void SetUp() override {
        Db = std::make_unique<TLedgerDatabase>(OwnServer ? *OwnServer : TLedgerCluster::Shared());
        WriteBytes(Secrets.File("rooms.csv"), "PMS room,building,floor,room\n1205,1,12,5\n"
                                              "1206,1,12,6\n");
        WriteBytes(Secrets.File("stations.csv"), "workstation,encoder\nFront1,1\nFront2,2\n");
        ASSERT_EQ(RunSetup("--prepare-ledger '" + Db->ConnInfo() + "' --desk " + Role("desk1") +
                               " --desk " + Role("desk2") + " --link " + Role("link") +
                               " --room-map '" + Secrets.File("rooms.csv") +
                               "' --workstation-map '" + Secrets.File("stations.csv") +
                               "' --passfile-dir '" + Secrets.Path().string() + "'",
                           Said),
                  0)
            << Said;
        ASSERT_TRUE(Has(Said, "Workstation map: 2 workstations on the ledger")) << Said;
        for (const auto& [Name, ConnInfo] : DeskStrings(Said))
            Roles[Name.substr(0, Name.find('_'))] =
                ConnInfo + " passfile=" + Secrets.File(Name + ".pgpass");
        ASSERT_EQ(Roles.size(), 3u) << Said;
    }

    void StartDeskNo(TProgramDir& Desk, int Encoder, const std::string& Role) {
        StartDesk(Desk, Roles.at(Role), "EncoderNo=" + std::to_string(Encoder) + "\r\n");
    }
    // The link on its own port (the PMS connects), or connecting to a PMS that listens.
    void StartLink(TProgramDir& Program, int Port, bool Connects = false,
                   const std::string& Extra = "") {
        Program.Executable = "velahostra-link";
        Program.Arguments = {Program.Home.string()};
        Program.WriteOptions(
            "RoomStore=" + Roles.at("link") + "\r\n",
            "AllowedHosts=127.0.0.1\r\n" +
                std::string(Connects ? "KeyLinkConnect=127.0.0.1:" : "KeyLinkPort=") +
                std::to_string(Port) + "\r\nKeyLinkAnswerSeconds=10\r\n" + Extra);
        Program.Start();
    }
    // Count desks registered on the ledger and alive.
    bool DesksAlive(int Count = 2) {
        return Eventually(
            [&] {
                return Db->Query("select count(*) from T_Encoders where Seen > now() - interval "
                                 "'5 seconds'") == TRows{{std::to_string(Count)}};
            },
            20000);
    }
};

} // namespace

// Keys by KC and by the workstation map reach the right desk's encoder; a repeat gets its first
// answer and writes nothing; an encoder no desk serves, a workstation the map lacks and a request
// naming neither are answered at once, and the link's role cannot write the ledger's records.
TEST_F(HotelLinkTest, OneLinkRoutesEachKeyToItsDesksEncoderAndNeverWritesTwice) {
    // A desk of a hotel with a link opens no key link of its own, and says why.
    const int OwnLinkPort = FreePort();
    Desk1.WriteOptions(
        "UseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\nEncoderNo=1\r\nRoomStore=" +
            Roles.at("desk1") + "\r\n",
        "AllowedHosts=127.0.0.1\r\nKeyLinkPort=" + std::to_string(OwnLinkPort) + "\r\n");
    Desk1.Start();
    ASSERT_TRUE(Desk1.WaitListening());
    EXPECT_TRUE(Eventually([&] { return Logged(Desk1, "本机不开钥匙接口"); }, 10000));
    EXPECT_FALSE(Desk1.WaitPort(OwnLinkPort, 1000));
    {
        TTestClient Monitor(Desk1.Port);
        Monitor.Send("<Request type=\"Status\"/>" + std::string(1, '\0'));
        const auto Status = Monitor.Receive(10000);
        ASSERT_TRUE(Status);
        EXPECT_TRUE(Has(*Status, "<KeyLink>hotel-link</KeyLink>")) << *Status;
    }
    StartDeskNo(Desk2, 2, "desk2");
    ASSERT_TRUE(DesksAlive());
    StartLink(Link, LinkPort);
    ASSERT_TRUE(Link.WaitPort(LinkPort));
    TTestClient Pms(LinkPort);
    ASSERT_TRUE(StartKeyLinkSession(Pms));

    SendRecord(Pms, "KR|RN1205|KTN|K#1|KC1|GA240301|GD990303|DA240301|TI090100|");
    const std::string First = NextRecord(Pms);
    EXPECT_TRUE(Has(First, "KA|ASOK|$2")) << First;
    SendRecord(Pms, "KR|RN1206|KTN|K#1|WSFront2|GA240301|GD990303|DA240301|TI090200|");
    const std::string Second = NextRecord(Pms);
    EXPECT_TRUE(Has(Second, "KA|ASOK|$2")) << Second;
    ASSERT_EQ(Cards(Desk1).size(), 1u);
    ASSERT_EQ(Cards(Desk2).size(), 1u);
    EXPECT_TRUE(Has(Cards(Desk1)[0].Room, "010c05")) << Cards(Desk1)[0].Room;
    EXPECT_TRUE(Has(Cards(Desk2)[0].Room, "010c06")) << Cards(Desk2)[0].Room;

    // The PMS sends the first one again (it lost the answer): the same answer, no new card.
    SendRecord(Pms, "KR|RN1205|KTN|K#1|KC1|GA240301|GD990303|DA240301|TI090100|");
    EXPECT_EQ(NextRecord(Pms), First);
    EXPECT_EQ(Cards(Desk1).size(), 1u);

    const struct {
        std::string Request, Answer;
    } Refused[] = {
        {"KR|RN1205|KTN|KC3|GA240301|GD990303|DA240301|TI090300|", "KA|ASRY|CT发卡器 3 离线|"},
        {"KR|RN1205|KTN|WSBar|GA240301|GD990303|DA240301|TI090400|",
         "KA|ASDN|CT工作站 WS 不在工作站对照表中|"},
        {"KR|RN1205|KTN|GA240301|GD990303|DA240301|TI090500|",
         "KA|ASDN|CT请求未指明发卡器 KC 或工作站 WS|"},
    };
    for (const auto& Case : Refused) {
        SendRecord(Pms, Case.Request);
        const std::string Answer = NextRecord(Pms, 5000);
        EXPECT_EQ(Answer.substr(0, Case.Answer.size()), Case.Answer) << Case.Request;
    }
    EXPECT_EQ(Cards(Desk1).size() + Cards(Desk2).size(), 2u);
    EXPECT_EQ(Db->Query("select count(*) from T_KeyJobs where Answer is not null"), (TRows{{"2"}}));

    // The link's role adds jobs and reads answers, nothing else.
    for (const char* Sql :
         {"insert into T_IssueCardRecord (RoomNo) values ('x')",
          "update T_KeyJobs set Answer = 'x'", "select public.velahostra_take_job(1)",
          "select public.velahostra_encoder_seen(1, 'ready')"})
        EXPECT_THROW(RunSql(Roles.at("link"), Sql), std::runtime_error) << Sql;
    // Nor may a desk take another desk's encoder while that desk is alive.
    EXPECT_THROW(RunSql(Roles.at("desk2"), "select public.velahostra_encoder_seen(1, 'ready')"),
                 std::runtime_error);

    EXPECT_EQ(Link.Stop(), 0);
    EXPECT_EQ(NextRecord(Pms, 5000).substr(0, 3), "LE|");
    EXPECT_EQ(Desk1.Stop(), 0);
    EXPECT_EQ(Desk2.Stop(), 0);
}

// A check-out never fails for an encoder that is off: the link ends the stay on the ledger itself
// (once per request), a desk that is there also erases its room's card, and the desks then refuse
// a copy of the ended stay.
TEST_F(HotelLinkTest, ACheckOutIsSettledByTheLinkWhenNoDeskCanTakeIt) {
    StartDeskNo(Desk1, 1, "desk1"); // encoder 2 has no desk
    ASSERT_TRUE(DesksAlive(1));
    StartLink(Link, LinkPort);
    ASSERT_TRUE(Link.WaitPort(LinkPort));
    TTestClient Pms(LinkPort);
    ASSERT_TRUE(StartKeyLinkSession(Pms));
    SendRecord(Pms, "KR|RN1205|KTN|K#1|KC1|GA240301|GD990303|DA240301|TI090100|");
    ASSERT_TRUE(Has(NextRecord(Pms), "KA|ASOK|$2"));
    SendRecord(Pms, "KR|RN1206|KTN|K#1|KC1|GA240301|GD990303|DA240301|TI090110|");
    ASSERT_TRUE(Has(NextRecord(Pms), "KA|ASOK|$2"));

    const struct {
        std::string Request, Answer;
    } Cases[] = {
        // The desk of encoder 1 settles it and erases the room's card lying there.
        {"KD|RN1206|KC1|DA240301|TI090200|", "KA|ASOK|"},
        {"KD|RN1205|KC2|DA240301|TI090300|", "KA|ASOK|CT已退房；发卡器 2 离线，卡未注销|"},
        {"KD|RN1205|KC2|DA240301|TI090300|", "KA|ASOK|CT已退房；发卡器 2 离线，卡未注销|"},
        {"KD|RN1205|DA240301|TI090400|", "KA|ASOK|"},
        {"KD|RN1205|WSBar|DA240301|TI090500|", "KA|ASOK|CT已退房；工作站 WS 不在工作站对照表中|"},
        {"KD|RN4711|KC2|DA240301|TI090600|", "KA|ASUR|CT房间号不在房间对照表中|"},
        {"KD|KC2|DA240301|TI090700|", "KA|ASUR|CT请求中没有房间号|"},
    };
    for (const auto& Case : Cases) {
        SendRecord(Pms, Case.Request);
        const std::string Answer = NextRecord(Pms, 10000);
        EXPECT_EQ(Answer.substr(0, Case.Answer.size()), Case.Answer) << Case.Request;
    }
    const auto Journal = Desk1.Journal();
    EXPECT_EQ(std::count_if(Journal.begin(), Journal.end(),
                            [](const std::string& Line) {
                                return Line.rfind("LV3_IssueBlankCard -> 0", 0) == 0;
                            }),
              1)
        << "the desk of encoder 1 erased room 1206's card";
    // Each check-out once (the repeat wrote nothing), by whoever settled it.
    EXPECT_EQ(Db->Query("select Desk, count(*) from T_IssueCardRecord where Outcome = "
                        "'checked-out' group by Desk order by Desk"),
              (TRows{{Role("desk1"), "1"}, {Role("link"), "3"}}));
    SendRecord(Pms, "KR|RN1205|KTD|K#1|KC1|GA240301|GD990303|DA240301|TI090800|");
    EXPECT_TRUE(Has(NextRecord(Pms), "KA|ASNG|CT该房间已退房，请先发新钥匙|"));
    EXPECT_EQ(Cards(Desk1).size(), 2u);
}

// Only one link serves the PMS: a second one waits on the lease and takes over only once the
// first is gone (here killed outright); meanwhile nothing listens on its port.
TEST_F(HotelLinkTest, ASecondLinkWaitsOnTheLeaseAndTakesOverOnlyWhenTheFirstIsGone) {
    StartDeskNo(Desk1, 1, "desk1");
    StartLink(Link, LinkPort);
    ASSERT_TRUE(Link.WaitPort(LinkPort));
    StartLink(Standby, StandbyPort);
    ASSERT_TRUE(Eventually([&] { return Logged(Standby, "持有，租约结束后接手"); }, 10000));
    EXPECT_FALSE(Standby.WaitPort(StandbyPort, 3000));

    ::kill(Link.ProcessId(), SIGKILL);
    EXPECT_EQ(Link.Stop(), 128 + SIGKILL);
    ASSERT_TRUE(Standby.WaitPort(StandbyPort, 30000));
    TTestClient Pms(StandbyPort);
    ASSERT_TRUE(StartKeyLinkSession(Pms));
    SendRecord(Pms, "KR|RN1205|KTN|K#1|KC1|GA240301|GD990303|DA240301|TI100000|");
    const std::string Answer = NextRecord(Pms);
    EXPECT_TRUE(Has(Answer, "KA|ASOK|$2")) << Answer << "\n"
                                           << [&] {
                                                  std::string Lines;
                                                  for (const auto& Line : Standby.Log())
                                                      Lines += Line + "\n";
                                                  return Lines;
                                              }();
    EXPECT_EQ(Standby.Stop(), 0);
    EXPECT_EQ(Desk1.Stop(), 0);
}

// A desk that dies while it makes a key: the link answers UR (read the card first) once the
// desk stops holding the job, and the job is never made again elsewhere.
TEST_F(HotelLinkTest, ADeskKilledMidWriteIsAnsweredInterruptedAndNeverWrittenAgain) {
    Desk1.Encoder("DelayMs=60000\n");
    StartDeskNo(Desk1, 1, "desk1");
    StartLink(Link, LinkPort);
    ASSERT_TRUE(Link.WaitPort(LinkPort));
    ASSERT_TRUE(DesksAlive(1));
    TTestClient Pms(LinkPort);
    ASSERT_TRUE(StartKeyLinkSession(Pms));
    SendRecord(Pms, "KR|RN1205|KTN|K#1|KC1|GA240301|GD990303|DA240301|TI110000|");
    ASSERT_TRUE(Eventually(
        [&] {
            return Db->Query("select count(*) from T_KeyJobs where Desk = '" + Role("desk1") +
                             "'") == TRows{{"1"}};
        },
        10000));
    ::kill(Desk1.ProcessId(), SIGKILL);
    EXPECT_EQ(Desk1.Stop(), 128 + SIGKILL);
    const std::string Answer = NextRecord(Pms, 20000);
    EXPECT_EQ(Answer.rfind("KA|ASUR|CT上次写卡被中断，请先读卡|", 0), 0u) << Answer;
    // The PMS repeats it: the same answer, from the ledger.
    SendRecord(Pms, "KR|RN1205|KTN|K#1|KC1|GA240301|GD990303|DA240301|TI110000|");
    EXPECT_EQ(NextRecord(Pms, 5000), Answer);
    // The desk back, its encoder well: the job is not made again.
    Desk1.Encoder("");
    StartDeskNo(Desk1, 1, "desk1");
    ASSERT_TRUE(Eventually(
        [&] {
            return Db->Query("select count(*) from T_Encoders where Seen > now() - interval "
                             "'2 seconds'") == TRows{{"1"}};
        },
        20000));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(Cards(Desk1).empty());
    EXPECT_EQ(Db->Query("select count(*) from T_KeyJobs"), (TRows{{"1"}}));
    EXPECT_EQ(Link.Stop(), 0);
    EXPECT_EQ(Desk1.Stop(), 0);
}

// The link killed outright while a desk makes its key, and started again: the PMS, back on the
// link, sends the request again and gets the one key that was made.
TEST_F(HotelLinkTest, ALinkKilledMidRequestAndRestartedLosesNoJobAndAnswersItOnce) {
    Desk1.Encoder("DelayMs=4000\n");
    StartDeskNo(Desk1, 1, "desk1");
    StartLink(Link, LinkPort);
    ASSERT_TRUE(Link.WaitPort(LinkPort));
    const std::string Request = "KR|RN1205|KTN|K#1|KC1|GA240301|GD990303|DA240301|TI120000|";
    {
        TTestClient Pms(LinkPort);
        ASSERT_TRUE(StartKeyLinkSession(Pms));
        SendRecord(Pms, Request);
        ASSERT_TRUE(Eventually(
            [&] {
                return Db->Query("select count(*) from T_KeyJobs where Desk = '" + Role("desk1") +
                                 "'") == TRows{{"1"}};
            },
            10000));
        ::kill(Link.ProcessId(), SIGKILL);
        EXPECT_EQ(Link.Stop(), 128 + SIGKILL);
    }
    // Its lease runs out before a new link may take the PMS.
    StartLink(Link, LinkPort);
    ASSERT_TRUE(Link.WaitPort(LinkPort, 30000));
    TTestClient Pms(LinkPort);
    ASSERT_TRUE(StartKeyLinkSession(Pms));
    SendRecord(Pms, Request);
    const std::string Answer = NextRecord(Pms);
    EXPECT_TRUE(Has(Answer, "KA|ASOK|$2")) << Answer;
    EXPECT_EQ(Cards(Desk1).size(), 1u);
    EXPECT_EQ(Db->Query("select count(*) from T_KeyJobs"), (TRows{{"1"}}));
    EXPECT_EQ(Link.Stop(), 0);
    EXPECT_EQ(Desk1.Stop(), 0);
}

namespace {

class HotelLinkOwnServerTest : public HotelLinkTest {
protected:
    void SetUp() override {
        OwnServer = std::make_unique<TLedgerCluster>();
        HotelLinkTest::SetUp();
    }
};

} // namespace

namespace {

// A network namespace of the test's own, joined to this one by a veth pair (10.231.7.1 here,
// 10.231.7.2 there): a desk inside it reaches the ledger only through a cable the test can pull.
// Removed at the end, also when the test fails.
class TNetworkNamespace {
public:
    TNetworkNamespace()
        : Name("vhns" + std::to_string(::getpid())), Here("vhh" + std::to_string(::getpid())),
          There("vhn" + std::to_string(::getpid())) {
        Remove();
        Made = Ip("netns add " + Name) &&
               Ip("link add " + Here + " type veth peer name " + There) &&
               Ip("link set " + There + " netns " + Name) &&
               Ip("addr add " + std::string(Host) + "/24 dev " + Here) &&
               Ip("link set " + Here + " up") &&
               Ip("netns exec " + Name + " ip addr add 10.231.7.2/24 dev " + There) &&
               Ip("netns exec " + Name + " ip link set " + There + " up") &&
               Ip("netns exec " + Name + " ip link set lo up");
    }
    ~TNetworkNamespace() { Remove(); }
    TNetworkNamespace(const TNetworkNamespace&) = delete;
    TNetworkNamespace& operator=(const TNetworkNamespace&) = delete;

    // The cable: out (every packet between the two dropped) or back in.
    bool Cut() { return Ip("link set " + Here + " down"); }
    bool Mend() { return Ip("link set " + Here + " up"); }

    static constexpr const char* Host = "10.231.7.1"; // this side, where the ledger listens
    const std::string Name, Here, There;
    bool Made = false;

private:
    static bool Ip(const std::string& Args) {
        return std::system(("ip " + Args + " >/dev/null 2>&1").c_str()) == 0;
    }
    void Remove() {
        Ip("netns del " + Name);
        Ip("link del " + Here);
    }
};

class HotelLinkCutTest : public HotelLinkTest {
protected:
    std::unique_ptr<TNetworkNamespace> Net;
    void SetUp() override {
        if (::geteuid() != 0 || std::system("ip -V >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "needs root and ip(8) to make a network namespace";
        Net = std::make_unique<TNetworkNamespace>();
        ASSERT_TRUE(Net->Made) << "the network namespace could not be made";
        OwnServer = std::make_unique<TLedgerCluster>(TLedgerCluster::TListening{Net->Host});
        HotelLinkTest::SetUp();
    }
    // Desk runs inside the namespace and reaches the ledger at its address there.
    void StartDeskInside(TProgramDir& Desk, int Encoder, const std::string& Role) {
        std::string ConnInfo = Roles.at(Role);
        const std::string PassFile = ConnInfo.substr(ConnInfo.find(" passfile=") + 10);
        const std::string Inside = Secrets.File(Role + "-inside.pgpass");
        std::string Lines = ReadBytes(PassFile);
        for (size_t At = 0; (At = Lines.find("127.0.0.1:", At)) != std::string::npos;)
            Lines.replace(At, 10, std::string(TNetworkNamespace::Host) + ":");
        WriteBytes(Inside, Lines);
        std::filesystem::permissions(Inside, std::filesystem::perms::owner_read |
                                                 std::filesystem::perms::owner_write);
        const size_t HostAt = ConnInfo.find("host=");
        ASSERT_NE(HostAt, std::string::npos) << ConnInfo;
        const size_t HostEnd = ConnInfo.find(' ', HostAt);
        ConnInfo.replace(HostAt, HostEnd - HostAt, "host=" + std::string(TNetworkNamespace::Host));
        ConnInfo.replace(ConnInfo.find(" passfile="), std::string::npos, " passfile=" + Inside);
        WriteBytes(Desk.File("in-namespace"), "#!/bin/sh\nexec ip netns exec " + Net->Name +
                                                  " \"$(dirname \"$0\")/velahostra-service\"\n");
        std::filesystem::permissions(Desk.File("in-namespace"), std::filesystem::perms::owner_all);
        Desk.Executable = "in-namespace";
        Desk.WriteOptions("UseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\nEncoderNo=" +
                          std::to_string(Encoder) + "\r\nRoomStore=" + ConnInfo + "\r\n");
        Desk.Start();
    }
};

} // namespace

// A desk's network is cut (its cable pulled, in a namespace of its own) while it makes a key: the
// link answers UR (read the card first) once the desk stops holding the job; the card the encoder
// finished is the only one; when the network is back the desk's late answer changes nothing, the
// PMS's repeat gets the first answer, and the desk makes the next key. Each key asked is answered
// once and nothing is written twice.
TEST_F(HotelLinkCutTest, ADesksNetworkCutWhileItHoldsAJobIsAnsweredOnceAndNothingIsWrittenTwice) {
    Desk1.Encoder("DelayMs=3000\n");
    StartDeskInside(Desk1, 1, "desk1");
    ASSERT_TRUE(DesksAlive(1));
    StartLink(Link, LinkPort);
    ASSERT_TRUE(Link.WaitPort(LinkPort));
    TTestClient Pms(LinkPort);
    ASSERT_TRUE(StartKeyLinkSession(Pms));
    const std::string First = "KR|RN1205|KTN|K#1|KC1|GA240301|GD990303|DA240301|TI130000|";
    SendRecord(Pms, First);
    ASSERT_TRUE(Eventually(
        [&] {
            return Db->Query("select count(*) from T_KeyJobs where Desk = '" + Role("desk1") +
                             "' and Answer is null") == TRows{{"1"}};
        },
        10000));
    ASSERT_TRUE(Net->Cut());
    const std::string Answer = NextRecord(Pms, 30000);
    EXPECT_EQ(Answer.rfind("KA|ASUR|CT上次写卡被中断，请先读卡|", 0), 0u) << Answer;
    // The encoder, which the network does not reach, finishes the card it was writing.
    ASSERT_TRUE(Eventually([&] { return Cards(Desk1).size() == 1; }, 30000));
    Desk1.Encoder("");
    ASSERT_TRUE(Net->Mend());
    // Back: the desk registers again; its late answer is refused by the ledger.
    ASSERT_TRUE(Eventually(
        [&] {
            return Db->Query("select count(*) from T_Encoders where Seen > now() - interval "
                             "'2 seconds'") == TRows{{"1"}};
        },
        60000));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(Db->Query("select count(*), min(Answer) like '%上次写卡被中断%' from T_KeyJobs"),
              (TRows{{"1", "t"}}));
    SendRecord(Pms, First);
    EXPECT_EQ(NextRecord(Pms, 10000), Answer);
    SendRecord(Pms, "KR|RN1205|KTN|K#1|KC1|GA240301|GD990303|DA240301|TI130100|");
    EXPECT_TRUE(Has(NextRecord(Pms, 30000), "KA|ASOK|$2"));
    EXPECT_EQ(Cards(Desk1).size(), 2u); // two keys written for three asked: the repeat wrote none
    EXPECT_EQ(Db->Query("select count(*) from T_KeyJobs where Answer is not null"), (TRows{{"2"}}));
    EXPECT_EQ(Link.Stop(), 0);
    EXPECT_EQ(Desk1.Stop(), 0);
}

// The ledger's server stops: a key is answered RY at once rather than left to the PMS's timeout,
// and the link gives up the PMS before its lease could run out on the server.
TEST_F(HotelLinkOwnServerTest, TheLedgerStoppedIsAnsweredRetryAtOnce) {
    StartDeskNo(Desk1, 1, "desk1");
    StartLink(Link, LinkPort);
    ASSERT_TRUE(Link.WaitPort(LinkPort));
    TTestClient Pms(LinkPort);
    ASSERT_TRUE(StartKeyLinkSession(Pms));
    OwnServer->Halt();
    const auto Asked = std::chrono::steady_clock::now();
    SendRecord(Pms, "KR|RN1205|KTN|K#1|KC1|GA240301|GD990303|DA240301|TI130000|");
    const std::string Answer = NextRecord(Pms, 10000);
    EXPECT_EQ(Answer.rfind("KA|ASRY|CT共享房间记录服务器无法连接，请重试|", 0), 0u) << Answer;
    EXPECT_LT(std::chrono::steady_clock::now() - Asked, std::chrono::seconds(8));
    EXPECT_TRUE(Eventually([&] { return Logged(Link, "酒店钥匙接口失去租约"); }, 20000));
    EXPECT_EQ(Cards(Desk1).size(), 0u);
    OwnServer->Resume();
    EXPECT_EQ(Link.Stop(), 0);
    EXPECT_EQ(Desk1.Stop(), 0);
}

// A PMS's interface that listens and checks the norm strictly (the stand-in) is served by the
// link for a desk: the handshake, a key by workstation and a key read, with no breach.
TEST_F(HotelLinkTest, APmsThatListensAndChecksTheNormFindsNoBreachInTheLink) {
    StartDeskNo(Desk2, 2, "desk2");
    ASSERT_TRUE(DesksAlive(1));
    const int PmsPort = FreePort();
    {
        TPmsSideTool Pms(PmsPort, "key 1206 240301 990303 --workstation Front2 --reservation R9");
        StartLink(Link, PmsPort, true);
        const auto Run = Pms.Wait();
        EXPECT_EQ(Run.Exit, 0) << Run.Output;
        EXPECT_TRUE(Has(Run.Output, "desk: KA|ASOK|$2")) << Run.Output;
        EXPECT_FALSE(Has(Run.Output, "breach")) << Run.Output;
    }
    {
        TPmsSideTool Pms(PmsPort, "read --workstation Front2");
        const auto Run = Pms.Wait();
        EXPECT_EQ(Run.Exit, 0) << Run.Output;
        EXPECT_TRUE(Has(Run.Output, "desk: KZ|ASOK|")) << Run.Output;
        EXPECT_FALSE(Has(Run.Output, "breach")) << Run.Output;
    }
    EXPECT_EQ(Cards(Desk2).size(), 1u);
    EXPECT_EQ(Link.Stop(), 0);
    EXPECT_EQ(Desk2.Stop(), 0);
}

// Hotel IT's page on the link: every desk as it reported, green while well and red within 30 s of
// a desk killed outright; /metrics in the Prometheus text format as its parser reads it; /health
// as the monitoring check reads it; nothing on them is a secret; a host not allowed gets nothing,
// and an oversized request nothing but an error.
TEST_F(HotelLinkTest, ThePageShowsEveryDeskAndADeskKilledTurnsRed) {
    StartDeskNo(Desk1, 1, "desk1");
    StartDeskNo(Desk2, 2, "desk2");
    ASSERT_TRUE(DesksAlive());
    const int StatusPort = FreePort();
    StartLink(Link, LinkPort, false,
              "StatusPort=" + std::to_string(StatusPort) + "\r\nMonitorHosts=127.0.0.3\r\n");
    ASSERT_TRUE(Link.WaitPort(LinkPort));
    ASSERT_TRUE(Link.WaitPort(StatusPort));
    TTestClient Pms(LinkPort);
    ASSERT_TRUE(StartKeyLinkSession(Pms));
    SendRecord(Pms, "KR|RN1205|KTN|K#1|KC1|GN王小明|GA240301|GD990303|DA240301|TI140000|");
    ASSERT_TRUE(Has(NextRecord(Pms), "KA|ASOK|"));

    const std::string Url = "http://127.0.0.1:" + std::to_string(StatusPort);
    const auto Health = [&] {
        return RunCommand("'" + std::string(VELAHOSTRA_BIN_DIR) + "/velahostra-pms' health " + Url +
                          " 2>&1");
    };
    ASSERT_TRUE(Eventually([&] { return Health().Exit == 0; }, 20000)) << Health().Output;
    const std::string Page = HttpGet(StatusPort, "/"), Metrics = HttpGet(StatusPort, "/metrics"),
                      HealthJson = HttpGet(StatusPort, "/health");
    const auto Row = [&](const char* Colour, const char* Desk) {
        return std::string("<tr class=\"") + Colour + "\" data-desk=\"" + Role(Desk) + "\">";
    };
    EXPECT_TRUE(Has(Page, Row("green", "desk1"))) << Page;
    EXPECT_TRUE(Has(Page, Row("green", "desk2"))) << Page;
    EXPECT_TRUE(Has(Page, "http-equiv=\"refresh\" content=\"5\""));
    EXPECT_TRUE(Has(Page, "<p id=\"link\" class=\"green\">已连接 PMS")) << Page;
    EXPECT_TRUE(Has(HealthJson, "{\"status\":\"ok\""));
    // The ledger's one server, the one in use, and no standby.
    EXPECT_TRUE(Has(Page, "<p class=\"green\" id=\"ledger\">共享房间记录服务器：127.0.0.1:"))
        << Page;
    EXPECT_TRUE(Has(Page, "；备用：无</p>")) << Page;
    // The text format, as Prometheus's own parser reads it.
    const std::string MetricsFile = Secrets.File("metrics.txt");
    WriteBytes(MetricsFile, Metrics.substr(Metrics.find("\r\n\r\n") + 4));
    const auto Parsed = RunCommand(
        "/usr/bin/python3 -c 'import sys\nfrom prometheus_client.parser import "
        "text_string_to_metric_families as f\nfor m in f(open(sys.argv[1]).read()):\n for s in "
        "m.samples: print(s.name, sorted(s.labels.items()), s.value)' '" +
        MetricsFile + "' 2>&1");
    ASSERT_EQ(Parsed.Exit, 0) << Parsed.Output;
    for (const std::string& Sample : std::vector<std::string>{
             "velahostra_desk_up [('desk', '" + Role("desk1") + "')] 1.0",
             "velahostra_desk_up [('desk', '" + Role("desk2") + "')] 1.0",
             "velahostra_encoder_up [('desk', '" + Role("desk1") + "'), ('encoder', '1')] 1.0",
             "velahostra_outbox_entries [('desk', '" + Role("desk2") + "')] 0.0",
             "velahostra_outbox_oldest_seconds [('desk', '" + Role("desk2") + "')] 0.0",
             "velahostra_keylink_up [] 1.0", "velahostra_key_answers_total [('as', 'OK')] 1.0",
             "velahostra_key_answer_seconds_count [] 1.0"})
        EXPECT_TRUE(Has(Parsed.Output, Sample)) << Sample << "\n" << Parsed.Output;
    // No connection string, password or guest name.
    std::vector<std::string> Secret = {"王小明", "passfile", "password"};
    for (const auto& [Name, ConnInfo] : Roles) {
        Secret.push_back(ConnInfo.substr(0, ConnInfo.find(" passfile=")));
        std::ifstream PassFile(Secrets.File(Role(Name) + ".pgpass"));
        std::string Line;
        std::getline(PassFile, Line);
        ASSERT_GT(Line.size() - Line.rfind(':'), 8u) << Name << " has no password line";
        Secret.push_back(Line.substr(Line.rfind(':') + 1));
    }
    for (const auto& Text : {Page, Metrics, HealthJson})
        for (const auto& Word : Secret)
            EXPECT_FALSE(Has(Text, Word)) << Word;

    // Who may look: a host outside AllowedHosts and MonitorHosts gets nothing; a 1 MB request
    // line gets no page and stops nothing.
    EXPECT_EQ(HttpGet(StatusPort, "/health", "127.0.0.2"), "");
    EXPECT_TRUE(Has(HttpGet(StatusPort, "/health", "127.0.0.3"), "200 OK"));
    EXPECT_FALSE(Has(HttpGet(StatusPort, "/" + std::string(1 << 20, 'a')), "200 OK"));
    EXPECT_FALSE(Has(HttpGet(StatusPort, "/nothing"), "200 OK"));

    // As a browser shows it.
    const std::string Dom = BrowserDom(Url + "/");
    EXPECT_TRUE(Has(Dom, Row("green", "desk2"))) << Dom;
    EXPECT_TRUE(Has(Dom, "酒店钥匙接口")) << Dom;

    ::kill(Desk2.ProcessId(), SIGKILL);
    EXPECT_EQ(Desk2.Stop(), 128 + SIGKILL);
    ASSERT_TRUE(Eventually([&] { return Has(BrowserDom(Url + "/"), Row("red", "desk2")); }, 30000));
    std::filesystem::create_directories(VELAHOSTRA_ARTIFACT_DIR);
    BrowserDom(Url + "/", std::string(VELAHOSTRA_ARTIFACT_DIR) + "/status-page.png");
    EXPECT_TRUE(std::filesystem::exists(std::string(VELAHOSTRA_ARTIFACT_DIR) + "/status-page.png"));
    ASSERT_TRUE(Eventually([&] { return Health().Exit == 2; }, 30000)) << Health().Output;
    EXPECT_TRUE(Has(Health().Output, "CRITICAL - " + Role("desk2") + "：15 秒以上没有消息"))
        << Health().Output;
    EXPECT_TRUE(Has(HttpGet(StatusPort, "/"), Row("red", "desk2")));
    EXPECT_TRUE(Has(HttpGet(StatusPort, "/metrics"),
                    "velahostra_desk_up{desk=\"" + Role("desk2") + "\"} 0"));
    EXPECT_EQ(Link.Stop(), 0);
    EXPECT_EQ(RunCommand("'" + std::string(VELAHOSTRA_BIN_DIR) + "/velahostra-pms' health " + Url +
                         " 2>&1")
                  .Exit,
              3); // nothing answers
    EXPECT_EQ(Desk1.Stop(), 0);
}
