// The key link against the real program and the simulated encoder: a PMS speaking link records
// makes keys by its own room numbers.
#include "ProgramSupport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

const char Etx = '\x03';

std::string Frame(const std::string& Body) {
    return "\x02" + Body + "\x03";
}

// The record's type and fields without the frame and the time stamps the program adds.
std::string Body(const std::optional<std::string>& Frame) {
    if (!Frame || Frame->size() < 2)
        return "(nothing)";
    return Frame->substr(1, Frame->size() - 2);
}

// The program with records, the room store, the key link on LinkPort and the room map "1205 is
// 1/12/5", started and listening.
void StartWithKeyLink(TProgramDir& Program, int LinkPort, const std::string& Extra = "") {
    Program.WriteOptions("SaveDoorlockRecord=1\r\nUseNativeDoorlockDb=1\r\n" + Extra,
                         "AllowedHosts=127.0.0.1\r\nKeyLinkPort=" + std::to_string(LinkPort) +
                             "\r\n");
    ASSERT_EQ(Program.Setup("first\n"), 0);
    WriteBytes(Program.File("rooms.csv"), "PMS room,building,floor,room\n1205,1,12,5\n");
    ASSERT_EQ(Program.Setup("", {"--room-map", "'" + Program.File("rooms.csv") + "'"}), 0);
    Program.Start();
    ASSERT_TRUE(Program.WaitListening());
    ASSERT_TRUE(Program.WaitPort(LinkPort));
}

} // namespace

TEST(KeyLink, APmsMakesKeysByItsRoomNumbersAndBadRecordsNeverEndTheLink) {
    TProgramDir Program;
    const int LinkPort = FreePort();
    ASSERT_NO_FATAL_FAILURE(StartWithKeyLink(Program, LinkPort));

    TTestClient Link(LinkPort);
    Link.Send(Frame("LS|DA261215|TI101500|"));
    // LD, an LR for each record type the link uses, LA; the PMS's LA makes it alive.
    std::vector<std::string> Start;
    do
        Start.push_back(Body(Link.ReceiveThrough(Etx)).substr(0, 3));
    while (Start.back() != "LA|" && Start.size() < 20);
    ASSERT_GE(Start.size(), 3u);
    EXPECT_EQ(Start[0], "LD|");
    EXPECT_EQ(std::count(Start.begin() + 1, Start.end() - 1, "LR|"), Start.size() - 2);
    EXPECT_EQ(Start.back(), "LA|");
    Link.Send(Frame("LA|DA261215|TI101501|"));

    // A new key for the PMS's 1205, written to the lock's room 1/12/5.
    const std::string Key =
        Frame("KR|RN1205|KTN|K#1|KC1|WS7|GA261215|GD990317|GN张三|G#R88|DA261215|TI101600|");
    Link.Send(Key);
    const std::string Made = Body(Link.ReceiveThrough(Etx, 20000));
    EXPECT_EQ(Made, "KA|ASOK|$2169552957|K#1|RN1205|KTN|KC1|WS7|G#R88|DA261215|TI101600|");
    const auto Issued = [&] {
        const auto Journal = Program.Journal();
        return std::count_if(Journal.begin(), Journal.end(), [](const std::string& Line) {
            return Line.rfind("LV3_IssueGuestCard room=01010c05", 0) == 0;
        });
    };
    EXPECT_EQ(Issued(), 1);
    // The same request again: its first answer, nothing written.
    Link.Send(Key);
    EXPECT_EQ(Body(Link.ReceiveThrough(Etx, 20000)), Made);
    EXPECT_EQ(Issued(), 1);

    // Bytes outside frames and a malformed record: the link lives on.
    Link.Send("noise" + Frame("??") + Frame("LS|"));
    EXPECT_EQ(Body(Link.ReceiveThrough(Etx)).substr(0, 3), "LD|");
    for (int I = 0; I < 10 && Body(Link.ReceiveThrough(Etx)).substr(0, 3) != "LA|"; ++I) {
    }
    // An unmapped room is answered, not dropped.
    Link.Send(Frame("KR|RN9999|KTN|GA261215|GD990317|"));
    EXPECT_EQ(Body(Link.ReceiveThrough(Etx, 20000)),
              "KA|ASUR|CT房间号不在房间对照表中|$2|K#0|RN9999|KTN|");

    // The key is known by CardInfo on the door-lock port.
    TTestClient Desk(Program.Port);
    Desk.Send("<Request type=\"CardInfo\"/>" + std::string(1, '\0'));
    const std::string Info = Desk.Receive().value_or("");
    EXPECT_NE(Info.find("<RoomNo>011205</RoomNo><PmsRoom>1205</PmsRoom>"), std::string::npos)
        << Info;
    EXPECT_NE(Info.find("<GuestName>张三</GuestName>"), std::string::npos) << Info;
    // And velahostra-pms card says the PMS's room to hotel IT.
    const std::string Said = RunCommand("'" + Program.File("velahostra-pms") + "' --port " +
                                        std::to_string(Program.Port) + " card 2>&1")
                                 .Output;
    EXPECT_NE(Said.find("RoomNo: 011205\nPmsRoom: 1205\n"), std::string::npos) << Said;

    // A delete erases the card; the end is answered and ends the link.
    Link.Send(Frame("KD|RN1205|KC1|WS7|DA261215|TI101700|"));
    EXPECT_EQ(Body(Link.ReceiveThrough(Etx, 20000)),
              "KA|ASOK|$2|K#0|RN1205|KC1|WS7|DA261215|TI101700|");
    Link.Send(Frame("LE|"));
    EXPECT_EQ(Body(Link.ReceiveThrough(Etx)).substr(0, 3), "LE|");
    EXPECT_TRUE(Link.WaitForClose());
    EXPECT_EQ(Program.Stop(), 0);
}

TEST(KeyLink, WithoutItsPortNothingListensAndMonitoringHostsAreRefused) {
    TProgramDir Program;
    const int LinkPort = FreePort();
    Program.WriteOptions("", "AllowedHosts=127.0.0.1\r\nMonitorHosts=127.0.0.9\r\nKeyLinkPort=" +
                                 std::to_string(LinkPort) + "\r\n");
    Program.Start();
    ASSERT_TRUE(Program.WaitListening());
    ASSERT_TRUE(Program.WaitPort(LinkPort));
    // A monitoring host may ask the door-lock port for the status; the link port refuses it.
    TTestClient Monitor(LinkPort, "127.0.0.9");
    EXPECT_TRUE(Monitor.WaitForClose());
    EXPECT_EQ(Program.Stop(), 0);

    TProgramDir Plain;
    Plain.WriteOptions();
    Plain.Start();
    ASSERT_TRUE(Plain.WaitListening());
    const int Fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(static_cast<uint16_t>(LinkPort));
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address), 0);
    ::close(Fd);
    EXPECT_EQ(Plain.Stop(), 0);
}

TEST(KeyLink, ClosingWhileASecondKeyWaitsForItsCardEndsInOrder) {
    TProgramDir Program;
    const int LinkPort = FreePort();
    ASSERT_NO_FATAL_FAILURE(StartWithKeyLink(Program, LinkPort, "NextKeySeconds=60\r\n"));
    TTestClient Link(LinkPort);
    ASSERT_TRUE(StartKeyLinkSession(Link));
    // Two keys; the first card is never taken off, so the second waits for a minute.
    Link.Send(Frame("KR|RN1205|KTN|K#2|GA261215|GD990317|"));
    const auto Journal = [&] {
        const auto Lines = Program.Journal();
        return std::count_if(Lines.begin(), Lines.end(), [](const std::string& Line) {
            return Line.rfind("LV3_IssueGuestCard", 0) == 0;
        });
    };
    for (int I = 0; I < 100 && Journal() == 0; ++I)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(Journal(), 1);
    // Meanwhile another request is answered busy at once, in the log as every answer is.
    Link.Send(Frame("KR|RN1206|KTN|GA261215|GD990317|DA261215|TI100001|"));
    EXPECT_EQ(Body(Link.ReceiveThrough(Etx, 20000)),
              "KA|ASBY|CT正在写另一把钥匙|$2|K#0|RN1206|KTN|DA261215|TI100001|");
    const auto Logged = [&](const std::string& Text) {
        const auto Lines = Program.Log();
        return std::any_of(Lines.begin(), Lines.end(), [&](const std::string& Line) {
            return Line.find(Text) != std::string::npos;
        });
    };
    EXPECT_TRUE(Logged("钥匙接口应答: KA|ASBY|CT正在写另一把钥匙|$2|K#0|RN1206|"));
    EXPECT_TRUE(Logged("钥匙接口：房间 1206 的 KR 未执行（BY）：正在写另一把钥匙"));
    const auto Begin = std::chrono::steady_clock::now();
    EXPECT_EQ(Program.Stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - Begin, std::chrono::seconds(10));
}

TEST(KeyLink, AKeyWhileTheEncoderServesAnotherRequestPastItsTimeOutIsAnsweredBusy) {
    TProgramDir Program;
    const int LinkPort = FreePort();
    ASSERT_NO_FATAL_FAILURE(StartWithKeyLink(Program, LinkPort, "EncoderTimeoutSeconds=1\r\n"));
    // A PMS's erase on the door-lock port holds the encoder for two seconds a call.
    Program.Encoder("DelayMs=2000\n");
    TTestClient Desk(Program.Port);
    Desk.Send("<DoorRequest type=\"EraseCard\"/>" + std::string(1, '\0'));
    const auto Encoder = [&](const std::string& State) {
        TTestClient Monitor(Program.Port);
        Monitor.Send("<Request type=\"Status\"/>" + std::string(1, '\0'));
        return Monitor.Receive().value_or("").find("<Encoder>" + State + "</Encoder>") !=
               std::string::npos;
    };
    for (int I = 0; I < 100 && !Encoder("busy"); ++I)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(Encoder("busy"));
    TTestClient Link(LinkPort);
    ASSERT_TRUE(StartKeyLinkSession(Link));
    Link.Send(Frame("KR|RN1205|KTN|WS7|GA240301|GD990303|DA240301|TI100000|"));
    EXPECT_EQ(Body(Link.ReceiveThrough(Etx, 20000)),
              "KA|ASBY|CT编码器忙|$2|K#0|RN1205|KTN|WS7|DA240301|TI100000|");
    EXPECT_TRUE(Desk.Receive(20000)); // the erase is answered (at its own time-out)
    // Sent again once the encoder is free, the same request makes its key.
    Program.Encoder("");
    for (int I = 0; I < 1000 && !Encoder("ready"); ++I)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Link.Send(Frame("KR|RN1205|KTN|WS7|GA240301|GD990303|DA240301|TI100000|"));
    EXPECT_EQ(Body(Link.ReceiveThrough(Etx, 20000)),
              "KA|ASOK|$2169552957|K#1|RN1205|KTN|WS7|DA240301|TI100000|");
    EXPECT_EQ(Program.Stop(), 0);
}

// A PMS may stay quiet on its kept XML connection and on its key link as long as it likes (by the
// norm it checks the link every few minutes); an orderly stop ends the link with LE.
TEST(KeyLink, QuietConnectionsOnBothPortsLiveOnAndAStopEndsTheLinkWithLE) {
    TProgramDir Program;
    const int LinkPort = FreePort();
    ASSERT_NO_FATAL_FAILURE(StartWithKeyLink(Program, LinkPort));
    TTestClient Desk(Program.Port);
    std::string Keep = IssueRequest("01", false);
    Keep.insert(Keep.find("</DoorRequest>"), "<Keep>1</Keep>");
    Desk.Send(Keep);
    ASSERT_TRUE(Desk.Receive(20000));
    TTestClient Link(LinkPort);
    ASSERT_TRUE(StartKeyLinkSession(Link));

    // Past every time-out inside the program (the accept's 30 s among them).
    std::this_thread::sleep_for(std::chrono::seconds(75));
    Link.Send(Frame("LS|DA240301|TI101530|"));
    EXPECT_EQ(Body(Link.ReceiveThrough(Etx)).substr(0, 3), "LD|");
    for (int I = 0; I < 10 && Body(Link.ReceiveThrough(Etx)).substr(0, 3) != "LA|"; ++I) {
    }
    Desk.Send(IssueRequest("02", false));
    const auto Answer = Desk.Receive(20000);
    ASSERT_TRUE(Answer);
    EXPECT_NE(Answer->find("<ResultCode>200</ResultCode>"), std::string::npos) << *Answer;

    EXPECT_EQ(Program.Stop(), 0);
    EXPECT_EQ(Body(Link.ReceiveThrough(Etx)).substr(0, 3), "LE|");
    EXPECT_TRUE(Link.WaitForClose());
}

namespace {

// The PMS's interface program as the norm has it: it listens, and the lock side connects.
class TPmsSide {
public:
    TPmsSide() : Port(FreePort()) {
        Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int On = 1;
        ::setsockopt(Listener, SOL_SOCKET, SO_REUSEADDR, &On, sizeof On);
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_port = htons(static_cast<uint16_t>(Port));
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(Listener, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 ||
            ::listen(Listener, 4) != 0)
            ADD_FAILURE() << "the PMS side cannot listen on " << Port;
    }
    ~TPmsSide() {
        Drop();
        ::close(Listener);
    }
    // Waits for the lock side to connect; false after the time-out.
    bool Accept(int TimeoutMs) {
        Drop();
        pollfd Wait{Listener, POLLIN, 0};
        if (::poll(&Wait, 1, TimeoutMs) <= 0)
            return false;
        Peer = ::accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
        return Peer >= 0;
    }
    void Send(const std::string& Body) {
        const std::string Bytes = Frame(Body);
        ASSERT_EQ(::send(Peer, Bytes.data(), Bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(Bytes.size()));
    }
    // The next record's body, or "(nothing)" after the time-out or a close.
    std::string Next(int TimeoutMs = 10000) {
        for (;;) {
            if (const size_t End = Pending.find(Etx); End != std::string::npos) {
                const size_t Start = Pending.rfind('\x02', End);
                std::string Body = Pending.substr(Start + 1, End - Start - 1);
                Pending.erase(0, End + 1);
                return Body;
            }
            pollfd Wait{Peer, POLLIN, 0};
            char Buffer[4096];
            ssize_t N = 0;
            if (::poll(&Wait, 1, TimeoutMs) <= 0 ||
                (N = ::recv(Peer, Buffer, sizeof Buffer, 0)) <= 0)
                return "(nothing)";
            Pending.append(Buffer, static_cast<size_t>(N));
        }
    }
    void Drop() {
        if (Peer >= 0)
            ::close(Peer);
        Peer = -1;
        Pending.clear();
    }
    const int Port;

private:
    int Listener = -1, Peer = -1;
    std::string Pending;
};

} // namespace

// A PMS whose interface listens: the desk connects, answers its LS, starts the link itself when
// the PMS does not, connects again after the PMS drops it, and ends it with LE when it stops.
TEST(KeyLink, TheDeskConnectsToAPmsThatListensAndKeepsTheLinkUp) {
    TPmsSide Pms;
    TProgramDir Program;
    Program.WriteOptions(
        "SaveDoorlockRecord=1\r\nUseNativeDoorlockDb=1\r\n",
        "AllowedHosts=127.0.0.1\r\nKeyLinkConnect=127.0.0.1:" + std::to_string(Pms.Port) + "\r\n");
    ASSERT_EQ(Program.Setup("first\n"), 0);
    WriteBytes(Program.File("rooms.csv"), "PMS room,building,floor,room\n1205,1,12,5\n");
    ASSERT_EQ(Program.Setup("", {"--room-map", "'" + Program.File("rooms.csv") + "'"}), 0);
    Program.Start();
    ASSERT_TRUE(Program.WaitListening());

    ASSERT_TRUE(Pms.Accept(20000));
    Pms.Send("LS|DA240301|TI090000|");
    EXPECT_EQ(Pms.Next().substr(0, 6), "LD|DA2");
    std::string Last;
    for (int I = 0; I < 10 && Last.substr(0, 3) != "LA|"; ++I)
        Last = Pms.Next();
    ASSERT_EQ(Last.substr(0, 3), "LA|");
    Pms.Send("LA|DA240301|TI090001|");
    Pms.Send("KR|RN1205|KTN|K#1|KC1|WS7|GA240301|GD990303|DA240301|TI090100|");
    EXPECT_EQ(Pms.Next(20000), "KA|ASOK|$2169552957|K#1|RN1205|KTN|KC1|WS7|DA240301|TI090100|");
    // Status says where the link stands.
    {
        TTestClient Monitor(Program.Port);
        Monitor.Send("<Request type=\"Status\"/>" + std::string(1, '\0'));
        const auto Status = Monitor.Receive().value_or("");
        EXPECT_NE(Status.find("<KeyLink>connected</KeyLink><KeyLinkSince>"), std::string::npos)
            << Status;
    }

    // The PMS drops the link: the desk is back within seconds and, hearing no LS, starts it.
    Pms.Drop();
    ASSERT_TRUE(Pms.Accept(10000));
    const auto Connected = std::chrono::steady_clock::now();
    EXPECT_EQ(Pms.Next(10000).substr(0, 3), "LS|");
    EXPECT_GE(std::chrono::steady_clock::now() - Connected, std::chrono::milliseconds(2500));
    EXPECT_EQ(Pms.Next().substr(0, 3), "LD|");

    EXPECT_EQ(Program.Stop(), 0);
    for (int I = 0; I < 10 && Last.substr(0, 3) != "LE|"; ++I)
        Last = Pms.Next();
    EXPECT_EQ(Last.substr(0, 3), "LE|");
    const auto Log = Program.Log();
    EXPECT_NE(std::find_if(Log.begin(), Log.end(),
                           [&](const std::string& Line) {
                               return Line.find("钥匙接口已连接 127.0.0.1:" +
                                                std::to_string(Pms.Port)) != std::string::npos;
                           }),
              Log.end());
}

// The PMS-side stand-in, strict, against the real desk connecting to it: a key, a key read and
// the link alone pass with no breach; a lock side that answers LS with LS is told off.
TEST(KeyLink, ThePmsSideStandInFindsNoBreachInTheDeskAndTellsOneThatBreaks) {
    const int Port = FreePort();
    TProgramDir Program;
    Program.WriteOptions(
        "SaveDoorlockRecord=1\r\nUseNativeDoorlockDb=1\r\n",
        "AllowedHosts=127.0.0.1\r\nKeyLinkConnect=127.0.0.1:" + std::to_string(Port) + "\r\n");
    ASSERT_EQ(Program.Setup("first\n"), 0);
    WriteBytes(Program.File("rooms.csv"), "PMS room,building,floor,room\n1205,1,12,5\n");
    ASSERT_EQ(Program.Setup("", {"--room-map", "'" + Program.File("rooms.csv") + "'"}), 0);
    {
        TPmsSideTool Pms(Port, "key 1205 240301 990303 --workstation 7 --reservation R7");
        Program.Start();
        ASSERT_TRUE(Program.WaitListening());
        const auto Run = Pms.Wait();
        EXPECT_EQ(Run.Exit, 0) << Run.Output;
        EXPECT_NE(Run.Output.find("desk: KA|ASOK|$2169552957|K#1|RN1205|KTN|WS7|G#R7|"),
                  std::string::npos)
            << Run.Output;
        EXPECT_EQ(Run.Output.find("breach"), std::string::npos) << Run.Output;
    }
    {
        TPmsSideTool Pms(Port, "read --workstation 7");
        const auto Run = Pms.Wait();
        EXPECT_EQ(Run.Exit, 0) << Run.Output;
        EXPECT_NE(Run.Output.find("desk: KZ|ASOK|CT有效，门锁接受此卡|RN1205|G#R7|"),
                  std::string::npos)
            << Run.Output;
        EXPECT_EQ(Run.Output.find("breach"), std::string::npos) << Run.Output;
    }
    EXPECT_EQ(Program.Stop(), 0);

    // A lock side of the old kind: it answers LS with LS.
    const int OldPort = FreePort();
    TPmsSideTool Pms(OldPort, "");
    TTestClient Old(OldPort);
    ASSERT_EQ(Body(Old.ReceiveThrough('\x03', 5000)).substr(0, 3), "LS|");
    Old.Send(Frame("LS|DA240301|TI090000|"));
    const auto Run = Pms.Wait();
    EXPECT_EQ(Run.Exit, 6) << Run.Output;
    EXPECT_NE(Run.Output.find("breach: LS while the answer to LS was LD due"), std::string::npos)
        << Run.Output;
}

// A client sent to the wrong port is told at once by the close, and the log says which port it
// wants: an XML request on the link's port, a link record on the XML port.
TEST(KeyLink, AClientOnTheWrongPortIsClosedAtOnceAndTheLogSaysWhichPort) {
    TProgramDir Program;
    const int LinkPort = FreePort();
    ASSERT_NO_FATAL_FAILURE(StartWithKeyLink(Program, LinkPort));
    {
        TTestClient Xml(LinkPort);
        Xml.Send(IssueRequest("01", false));
        EXPECT_TRUE(Xml.WaitForClose(3000));
    }
    {
        TTestClient Link(Program.Port);
        Link.Send(Frame("LS|DA240301|TI090000|"));
        EXPECT_TRUE(Link.WaitForClose(3000));
    }
    // The door-lock port still serves XML, the link's port still links.
    TTestClient Desk(Program.Port);
    Desk.Send(IssueRequest("02", false));
    const auto Answer = Desk.Receive(20000);
    ASSERT_TRUE(Answer);
    EXPECT_NE(Answer->find("<ResultCode>200</ResultCode>"), std::string::npos) << *Answer;
    TTestClient Link(LinkPort);
    EXPECT_TRUE(StartKeyLinkSession(Link));
    EXPECT_EQ(Program.Stop(), 0);
    const auto Log = Program.Log();
    const auto Said = [&Log](const std::string& Part) {
        return std::any_of(Log.begin(), Log.end(), [&](const std::string& Line) {
            return Line.find(Part) != std::string::npos;
        });
    };
    EXPECT_TRUE(Said("钥匙接口端口收到 XML 请求")) << "no line for the XML request";
    EXPECT_TRUE(Said("不是 XML 请求，连接已关闭：钥匙接口在 [SysOption] KeyLinkPort"))
        << "no line for the link record";
}
