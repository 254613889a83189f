/*
 * Puts a TConnectionGate in front of a real TCP echo server on loopback and checks which source
 * addresses are served, what reaches the log and how connections are capped. The address parsing
 * tests come first and need no sockets. In the fixture, Open builds the gate from Options, hands
 * its rules to Server and starts listening, so a test sets further options before calling it.
 * Clients then connect from chosen addresses, and the count of requests read tells a refusal from
 * a served connection.
 */
#include "service/ConnectionGate.h"
#include "config/LogFileUnit.h"
#include "config/SysOptionUnit.h"
#include "service/InterfaceService.h"

#include "TestSupport.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace std::chrono_literals;

TEST(AllowList, ReadsAddressesAndRangesSeparatedByCommasOrBlanks) {
    const auto List = TAllowList::Parse(" 10.0.0.5, 10.0.1.0/24,::1\t fd00::/8 ,, host 10.0.0.0/33 "
                                        "1.2.3 10.0.0.1/ ::1/129 10.0.0.1/x");
    // The empty entry between the two commas counts neither as a range nor as unreadable.
    // Unreadable entries keep their input order and do not spoil the good ones.
    EXPECT_EQ(List.Ranges.size(), 4u);
    EXPECT_EQ(List.Unreadable, (std::vector<std::string>{"host", "10.0.0.0/33", "1.2.3",
                                                         "10.0.0.1/", "::1/129", "10.0.0.1/x"}));
    EXPECT_TRUE(TAllowList::Parse("").Ranges.empty());
    // Blank is kept apart from an empty Ranges: a blank list lets everyone connect, while a list
    // with entries or separators but no readable range lets nobody in.
    EXPECT_TRUE(TAllowList::Parse(" \t").Blank);
    // Separators alone or a signed prefix are no list of everyone.
    EXPECT_FALSE(TAllowList::Parse(",").Blank);
    EXPECT_TRUE(TAllowList::Parse(" , ").Ranges.empty());
    // A "-0" read as 0 would cover every IPv4 address, so the prefix must be plain digits, and
    // "0008" with its leading zeros is refused too.
    EXPECT_EQ(TAllowList::Parse("10.0.0.5/-0 10.0.0.5/+8 10.0.0.5/0008").Unreadable,
              (std::vector<std::string>{"10.0.0.5/-0", "10.0.0.5/+8", "10.0.0.5/0008"}));
}

TEST(AllowList, RangesContainTheirPeers) {
    // The prefixes that end inside a byte test the bit mask. With /13 the second byte must match
    // in its top five bits: 7 (00000111) is inside, 8 (00001000) is not. With /33 the top bit of
    // the third group decides: 7fff has it clear as the base does, 8000 has it set.
    const struct {
        const char* Range;
        const char* Peer;
        bool Contained;
    } Cases[] = {
        {"10.0.0.5", "10.0.0.5", true},
        {"10.0.0.5", "10.0.0.6", false},
        {"10.0.1.0/24", "10.0.1.255", true},
        {"10.0.1.0/24", "10.0.2.0", false},
        {"10.0.1.7/24", "10.0.1.1", true}, // host bits in the base
        {"10.0.0.0/13", "10.7.255.1", true},
        {"10.0.0.0/13", "10.8.0.1", false},
        {"0.0.0.0/0", "192.0.2.1", true},
        {"0.0.0.0/0", "::1", false},              // families never mix
        {"10.0.1.0/24", "::ffff:10.0.1.9", true}, // a mapped peer matches its IPv4 entry
        {"::ffff:10.0.1.9", "10.0.1.9", true},
        {"::1", "::1", true},
        {"::1", "127.0.0.1", false},
        {"fd00::/8", "fdab::1", true},
        {"fd00::/8", "fe80::1", false},
        {"2001:db8::/33", "2001:db8:7fff::1", true},
        {"2001:db8::/33", "2001:db8:8000::1", false},
    };
    for (const auto& Case : Cases) {
        const auto Range = TIpRange::Parse(Case.Range);
        const auto Peer = TIpAddress::Parse(Case.Peer);
        // Both are optionals; stopping here keeps the next line from dereferencing an empty one.
        ASSERT_TRUE(Range && Peer) << Case.Range << " " << Case.Peer;
        EXPECT_EQ(Range->Contains(*Peer), Case.Contained) << Case.Range << " " << Case.Peer;
    }
}

namespace {

// Server is the last member and so is destroyed first, while the gate, the flags and the log that
// connections use still exist.
class ConnectionGateTest : public testing::Test {
protected:
    TTempDir Dir;
    TSysOption Options;
    TLogFile Log{Dir.File("test.LOG"), Options};
    // The gate reads this through the callback passed in Open, so a test moves the clock by adding
    // to it instead of sleeping.
    std::chrono::steady_clock::time_point Time{};
    std::atomic<int> Served{0};
    std::atomic<bool> Released{false};
    std::unique_ptr<TConnectionGate> Gate;
    // Echoes each request back; counts the requests it reads. "wait" is answered only once
    // Released: a request in progress.
    TTcpServer Server{[this](TTcpConnection& Connection) {
        const std::string Request = Connection.ReadLn();
        // Counted before the wait below, so a test can tell that a held request has been read
        // while its answer is still outstanding.
        ++Served;
        while (Request == "wait" && !Released)
            std::this_thread::sleep_for(5ms);
        Connection.Write(Request + '\0');
    }};

    void Open(const std::string& AllowedHosts, const std::string& ListenAddress = "",
              bool Monitors = false) {
        Options.AllowedHosts = AllowedHosts;
        Options.ListenAddress = ListenAddress;
        // A second Open destroys the previous gate here, so the test closes Server first.
        Gate = std::make_unique<TConnectionGate>(Options, Log, Monitors, [this] { return Time; });
        // The rules are in place before the port opens; no connection can arrive ungated.
        Server.SetAdmission(Gate->Rules());
        OpenInterfaceServer(Server, Options, FreePort());
    }
    bool Echoes(const std::string& From, const std::string& To = "127.0.0.1") {
        TTestClient Client(Server.Port(), From, To);
        // The terminating NUL is appended separately because a literal "ping\0" would end at the
        // NUL when converted to a string.
        Client.Send("ping" + std::string(1, '\0'));
        return Client.Receive(5000) == "ping";
    }
    // Refused: closed at once, nothing sent back, no request read.
    bool Refused(const std::string& From, const std::string& To = "127.0.0.1") {
        // Comparing counts works only while no other client has a request on its way, since any
        // request read in between would raise Served.
        const int Before = Served;
        TTestClient Client(Server.Port(), From, To);
        Client.Send("ping" + std::string(1, '\0'));
        return Client.WaitForClose(5000) && Served == Before;
    }
    std::vector<std::string> Lines() {
        return std::filesystem::exists(Log.FileName()) ? LogEntries(Log.FileName())
                                                       : std::vector<std::string>{};
    }
};

} // namespace

TEST_F(ConnectionGateTest, WithoutAListEveryoneMayConnectAndEveryStartWarns) {
    Open("");
    EXPECT_TRUE(Echoes("127.0.0.1"));
    EXPECT_TRUE(Echoes("127.0.0.2"));
    // The one line is the warning from the start; the two served connections add none.
    ASSERT_EQ(Lines().size(), 1u);
    EXPECT_NE(Lines()[0].find("AllowedHosts"), std::string::npos);
}

TEST_F(ConnectionGateTest, OnlyListedHostsAreServedOthersAreClosedUnread) {
    Open("127.0.0.1");
    EXPECT_TRUE(Echoes("127.0.0.1"));
    EXPECT_TRUE(Refused("127.0.0.2"));
    EXPECT_TRUE(Lines().size() == 1u && Lines()[0].find("127.0.0.2") != std::string::npos);
    // The served connection's thread lets go of it soon after the client left; the refused one
    // never had one.
    for (int I = 0; I < 200 && Server.ConnectionCount() > 0; ++I)
        std::this_thread::sleep_for(10ms);
    // The loop above gives up after about two seconds, so a connection that is never released
    // fails here instead of hanging the test.
    EXPECT_EQ(Server.ConnectionCount(), 0u);
}

TEST_F(ConnectionGateTest, MonitoringHostsReachTheDoorLockPortAloneAndAsMonitors) {
    Options.MonitorHosts = "127.0.0.7, 127.0.0.1";
    Open("127.0.0.1", "", true); // the door-lock port
    EXPECT_TRUE(Echoes("127.0.0.7"));
    EXPECT_TRUE(Gate->MonitorOnly(*TIpAddress::Parse("127.0.0.7")));
    EXPECT_FALSE(Gate->MonitorOnly(*TIpAddress::Parse("127.0.0.1"))); // allowed as well: a PMS
    EXPECT_TRUE(Refused("127.0.0.8"));
    // Same options, but built without monitoring: MonitorHosts no longer counts and AllowedHosts
    // still does.
    TConnectionGate OtherPort(Options, Log, false);
    EXPECT_FALSE(OtherPort.Allows(*TIpAddress::Parse("127.0.0.7")));
    EXPECT_TRUE(OtherPort.Allows(*TIpAddress::Parse("127.0.0.1")));
}

TEST_F(ConnectionGateTest, ACidrRangeAndAnUnreadableEntry) {
    Open("127.0.0.0/30 not-a-host");
    EXPECT_TRUE(Echoes("127.0.0.3"));
    EXPECT_TRUE(Refused("127.0.0.4"));
    ASSERT_GE(Lines().size(), 1u);
    EXPECT_NE(Lines()[0].find("\"not-a-host\""), std::string::npos);
}

TEST_F(ConnectionGateTest, IPv6AndMappedIPv4OnADualStackListener) {
    Open("::1, 127.0.0.1", "::");
    EXPECT_TRUE(Echoes("", "::1"));
    EXPECT_TRUE(Echoes("127.0.0.1")); // arrives as ::ffff:127.0.0.1
    EXPECT_TRUE(Refused("127.0.0.2"));
    EXPECT_NE(Lines().back().find("拒绝来自 127.0.0.2 "), std::string::npos) << Lines().back();
}

TEST_F(ConnectionGateTest, AListWithNothingReadableLetsNobodyIn) {
    // Host names are not resolved and 40 exceeds the 32 bits of an IPv4 address, so no range is
    // left. The list is still not blank and must refuse everyone.
    Open("localhost, 127.0.0.1/40");
    EXPECT_TRUE(Refused("127.0.0.1"));
    Server.Close();
    Open(",");
    EXPECT_TRUE(Refused("127.0.0.1"));
    const auto Logged = Lines();
    EXPECT_TRUE(std::any_of(Logged.begin(), Logged.end(), [](const std::string& Line) {
        return Line.find("所有连接都将被拒绝") != std::string::npos;
    }));
}

TEST_F(ConnectionGateTest, AFloodOfRefusalsWritesOneLineAMinutePerAddress) {
    Open("127.0.0.1");
    for (int I = 0; I < 2000; ++I) {
        TTestClient Client(Server.Port(), "127.0.0.2");
        ASSERT_TRUE(Client.WaitForClose());
    }
    EXPECT_TRUE(Refused("127.0.0.3")); // each refusal is logged before the peer sees the close
    EXPECT_EQ(Lines().size(), 2u);
    Time += 61s;
    EXPECT_TRUE(Refused("127.0.0.2"));
    const auto Logged = Lines();
    ASSERT_EQ(Logged.size(), 3u);
    EXPECT_NE(Logged[2].find("拒绝来自 127.0.0.2 "), std::string::npos);
    // Of the 2000 refusals the first was logged and 1999 were only counted; the next line written
    // for that address reports them.
    EXPECT_NE(Logged[2].find("另有 1999 次"), std::string::npos) << Logged[2];
}

TEST_F(ConnectionGateTest, PerHostAndTotalCaps) {
    Options.MaxConnectionsPerHost = 2;
    Options.MaxConnections = 3;
    Open("");
    // Two requests in progress: the host is at its cap, and none of its connections is idle.
    auto Busy = [this](const char* From) {
        auto Client = std::make_unique<TTestClient>(Server.Port(), From);
        Client->Send(std::string("wait\0", 5));
        return Client;
    };
    const int Before = Served;
    auto A1 = Busy("127.0.0.1");
    auto A2 = Busy("127.0.0.1");
    // Both requests must have been read before the cap is tried: a connection still idle could be
    // closed to make room, and the newcomer would get in.
    while (Served < Before + 2)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(Refused("127.0.0.1"));
    EXPECT_NE(Lines().back().find("MaxConnectionsPerHost (2)"), std::string::npos);
    auto B1 = Busy("127.0.0.2");
    while (Served < Before + 3)
        std::this_thread::sleep_for(5ms);
    // This host has no connection of its own, so only the total of 3 can refuse it.
    EXPECT_TRUE(Refused("127.0.0.3"));
    EXPECT_NE(Lines().back().find("MaxConnections"), std::string::npos);
    // The flag is shared, so all three held requests are answered, not just A1's.
    Released = true;
    EXPECT_EQ(A1->Receive(5000), "wait");
    A1.reset(); // a slot frees once its connection has ended
    while (Server.ConnectionCount() > 2)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(Echoes("127.0.0.3"));
}

TEST_F(ConnectionGateTest, SilentConnectionsNeverLockTheirHostOut) {
    Open("127.0.0.1"); // the default cap of 64 per host
    std::vector<std::unique_ptr<TTestClient>> Silent;
    for (int I = 0; I < Options.MaxConnectionsPerHost; ++I) {
        Silent.push_back(std::make_unique<TTestClient>(Server.Port(), "127.0.0.1"));
        std::this_thread::sleep_for(1ms); // an order of age among them
    }
    while (Server.ConnectionCount() < Silent.size())
        std::this_thread::sleep_for(5ms);
    // The PMS gets in; the silent connection that waited longest makes room.
    EXPECT_TRUE(Echoes("127.0.0.1"));
    // The first client connected has been silent longest, so it is the one closed.
    EXPECT_TRUE(Silent.front()->WaitForClose(5000));
    const auto Logged = Lines();
    EXPECT_TRUE(std::any_of(Logged.begin(), Logged.end(), [](const std::string& Line) {
        return Line.find("关闭来自 127.0.0.1 的连接：") != std::string::npos &&
               Line.find("空闲最久") != std::string::npos;
    }));
    EXPECT_LE(Server.ConnectionCount(), static_cast<size_t>(Options.MaxConnectionsPerHost));
}

TEST_F(ConnectionGateTest, APortOrAddressThatCannotBeUsedFailsAsABindDoes) {
    // 83422 is 65536 + 17886: cut to 16 bits it would quietly open port 17886.
    for (const auto& [Address, Port] : std::vector<std::pair<std::string, int>>{
             {"", 0}, {"", 83422}, {"", -1}, {"127.0.0.256", 8886}, {"any", 8886}}) {
        Options.ListenAddress = Address;
        TTcpServer Other([](TTcpConnection&) {});
        try {
            OpenInterfaceServer(Other, Options, Port);
            ADD_FAILURE() << Address << ":" << Port << " opened";
        } catch (const ESocketError& Error) {
            EXPECT_NE(std::string(Error.what()).find("Could not bind socket"), std::string::npos);
        }
        EXPECT_FALSE(Other.Active());
    }
}
