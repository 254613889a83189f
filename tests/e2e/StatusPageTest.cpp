// A desk with Client.mdb alone serves its own status page: the real program on a loopback port.
#include "ProgramSupport.h"

#include <arpa/inet.h>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

bool Has(const std::string& Text, const std::string& Part) {
    return Text.find(Part) != std::string::npos;
}

TCommandRun Health(int Port) {
    return RunCommand("'" + std::string(VELAHOSTRA_BIN_DIR) +
                      "/velahostra-pms' health http://127.0.0.1:" + std::to_string(Port) +
                      "/health 2>&1");
}

} // namespace

// Its page, metrics and health say how it is; an encoder that cannot be reached turns it red and
// the health check critical; a request the page does not know, or a method it does not take,
// changes nothing.
TEST(StatusPage, ADeskAloneServesItsOwnPageAndSaysWhenItsEncoderIsGone) {
    TProgramDir Program;
    const int StatusPort = FreePort();
    Program.WriteOptions("SaveDoorlockRecord=1\r\nDeskName=front9\r\n",
                         "AllowedHosts=127.0.0.1\r\nStatusPort=" + std::to_string(StatusPort) +
                             "\r\n");
    ASSERT_EQ(Program.Setup("first\n"), 0);
    Program.Start();
    ASSERT_TRUE(Program.WaitListening());
    ASSERT_TRUE(Program.WaitPort(StatusPort));
    const auto Run = Health(StatusPort);
    EXPECT_EQ(Run.Exit, 0) << Run.Output;
    EXPECT_EQ(Run.Output, "OK - 全部正常\n");
    EXPECT_TRUE(Has(HttpGet(StatusPort, "/"), "<tr class=\"green\" data-desk=\"front9\">"));
    const std::string Metrics = HttpGet(StatusPort, "/metrics");
    EXPECT_TRUE(Has(Metrics, "velahostra_desk_up{desk=\"front9\"} 1")) << Metrics;
    EXPECT_TRUE(Has(Metrics, "velahostra_encoder_up{desk=\"front9\",encoder=\"1\"} 1"));
    EXPECT_FALSE(Has(Metrics, "velahostra_keylink_up")); // no hotel link here
    EXPECT_TRUE(Has(HttpGet(StatusPort, "/nothing"), "404"));
    // 200 connections that send half a request and wait stop no one else.
    {
        std::vector<int> Slow;
        for (int I = 0; I < 200; ++I) {
            const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in Server{};
            Server.sin_family = AF_INET;
            Server.sin_port = htons(static_cast<uint16_t>(StatusPort));
            Server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::connect(Fd, reinterpret_cast<sockaddr*>(&Server), sizeof Server), 0);
            ASSERT_EQ(::send(Fd, "GET / HT", 8, MSG_NOSIGNAL), 8);
            Slow.push_back(Fd);
        }
        EXPECT_TRUE(Has(HttpGet(StatusPort, "/health"), "200 OK"));
        EXPECT_EQ(Health(StatusPort).Exit, 0);
        for (const int Fd : Slow)
            ::close(Fd);
    }

    // A card refused (a room that is no lock number): amber, a warning, and counted.
    {
        TTestClient Pms(Program.Port);
        Pms.Send(IssueRequest("999", false));
        EXPECT_TRUE(Pms.WaitForClose()); // refused without a word, as the protocol has it
    }
    const auto Warned = Health(StatusPort);
    EXPECT_EQ(Warned.Exit, 1) << Warned.Output;
    EXPECT_TRUE(Has(Warned.Output, "WARNING - front9：10 分钟内有发卡失败")) << Warned.Output;
    EXPECT_TRUE(Has(Warned.Output, "room")) << Warned.Output;
    const std::string Counted = HttpGet(StatusPort, "/metrics");
    EXPECT_TRUE(Has(Counted, "velahostra_requests_total{desk=\"front9\",kind=\"IssueCard\"} 1"))
        << Counted;
    EXPECT_TRUE(Has(Counted, "velahostra_card_failures_total{desk=\"front9\",reason=\"room\"} 1"));
    EXPECT_TRUE(Has(HttpGet(StatusPort, "/"), "<tr class=\"amber\" data-desk=\"front9\">"));
    EXPECT_EQ(Program.Stop(), 0);

    // The encoder unplugged: red, critical.
    Program.Encoder("Connected=0\n");
    Program.Start();
    ASSERT_TRUE(Program.WaitListening());
    ASSERT_TRUE(Program.WaitPort(StatusPort));
    const auto Gone = Health(StatusPort);
    EXPECT_EQ(Gone.Exit, 2) << Gone.Output;
    EXPECT_TRUE(Has(Gone.Output, "CRITICAL - front9：发卡器无应答")) << Gone.Output;
    EXPECT_TRUE(Has(HttpGet(StatusPort, "/"), "<tr class=\"red\" data-desk=\"front9\">"));
    EXPECT_EQ(Program.Stop(), 0);
}
