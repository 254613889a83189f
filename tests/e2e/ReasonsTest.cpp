// Every refusal says why where people look: a line in the desk's log and the window's newest
// refusal (最近失败, which the desk's own status page shows beside the log) — one request for each
// reason of PROTOCOL.md's table and of the key link's, against the real program.
#include "ProgramSupport.h"

#include <gtest/gtest.h>

namespace {

bool Has(const std::string& Text, const std::string& Part) {
    return Text.find(Part) != std::string::npos;
}

bool Logged(const TProgramDir& Program, const std::string& Part) {
    for (const auto& Line : Program.Log())
        if (Has(Line, Part))
            return true;
    return false;
}

// The newest refusal as the page's row shows it.
std::string NewestRefusal(int StatusPort) {
    const std::string Page = HttpGet(StatusPort, "/");
    const size_t Row = Page.find("<tr class=");
    return Row == std::string::npos ? Page : Page.substr(Row);
}

std::string Issue(const std::string& Id, const std::string& Room, const std::string& From,
                  const std::string& To, bool Complete = true) {
    return "<DoorRequest type=\"IssueCard\" id=\"" + Id +
           "\"><Head/><RegisterId>R1</RegisterId><B>00</B><F>01</F><R>" + Room +
           "</R><Guest>张三</Guest><D>" + From + "</D>" +
           (Complete ? "<T>14:00:00</T><D>" + To + "</D><T>12:00:00</T><Copy>0</Copy>" : "") +
           "</DoorRequest>" + std::string(1, '\0');
}

} // namespace

TEST(Reasons, EveryRefusedRequestSaysWhyInTheLogAndAsTheNewestRefusal) {
    TProgramDir Program;
    const int LinkPort = FreePort(), StatusPort = FreePort();
    Program.WriteOptions(
        "SaveDoorlockRecord=1\r\nUseNativeDoorlockDb=1\r\nEncoderTimeoutSeconds=1\r\n",
        "AllowedHosts=127.0.0.1\r\nKeyLinkPort=" + std::to_string(LinkPort) +
            "\r\nStatusPort=" + std::to_string(StatusPort) + "\r\n");
    ASSERT_EQ(Program.Setup("first\n"), 0);
    WriteBytes(Program.File("rooms.csv"), "PMS room,building,floor,room\n1205,1,12,5\n");
    ASSERT_EQ(Program.Setup("", {"--room-map", "'" + Program.File("rooms.csv") + "'"}), 0);
    Program.Start();
    ASSERT_TRUE(Program.WaitListening());
    ASSERT_TRUE(Program.WaitPort(StatusPort));

    // The door lock's requests, with an id so that the answer carries the reason too.
    const struct {
        std::string Code, Words, Encoder, Request;
    } Xml[] = {
        {"room", "房间号不对", "", Issue("r1", "301", "2024-03-01", "2099-03-03")},
        {"stay", "入住或离店时间不对", "", Issue("r2", "01", "2024-03-05", "2024-03-01")},
        {"invalid", "请求不完整", "", Issue("r3", "01", "2024-03-01", "", false)},
        {"no-card", "编码器上没有卡", "CardPresent=0\n",
         Issue("r4", "01", "2024-03-01", "2099-03-03")},
        {"encoder", "编码器出错", "FailIssue=84\n", Issue("r5", "01", "2024-03-01", "2099-03-03")},
        {"id-reused", "请求号已用于另一请求", "", Issue("r5", "02", "2024-03-01", "2099-03-03")},
        {"timeout", "编码器无应答", "DelayMs=5000\n",
         Issue("r6", "01", "2024-03-01", "2099-03-03")},
        // The encoder still writes the card of the request before.
        {"busy", "编码器忙", "", Issue("r7", "01", "2024-03-01", "2099-03-03")},
    };
    for (const auto& Case : Xml) {
        if (!Case.Encoder.empty() || Case.Code == "id-reused")
            Program.Encoder(Case.Encoder);
        TTestClient Pms(Program.Port);
        Pms.Send(Case.Request);
        const auto Answer = Pms.Receive(20000);
        ASSERT_TRUE(Answer) << Case.Code;
        EXPECT_TRUE(Has(*Answer, "<Reason>" + Case.Code + "</Reason>")) << *Answer;
        EXPECT_TRUE(Logged(Program, "发卡失败原因：" + Case.Words + "（" + Case.Code + "）"))
            << Case.Code;
        EXPECT_TRUE(Has(NewestRefusal(StatusPort), Case.Words)) << Case.Code;
    }
    Program.Encoder("");
    std::this_thread::sleep_for(std::chrono::seconds(5)); // the slow card is done

    // The key link's refusals of a key.
    TTestClient Link(LinkPort);
    Link.Send("\x02KR|RN1205|KTN|K#1|GA240301|GD990303|DA240301|TI090000|\x03");
    EXPECT_TRUE(Has(Link.ReceiveThrough('\x03').value_or(""), "CT链路未建立"));
    EXPECT_TRUE(Logged(Program, "钥匙接口链路未建立（PMS 尚未发 LS），KR 未执行"));
    ASSERT_TRUE(StartKeyLinkSession(Link));
    const struct {
        std::string Record, Words, Encoder;
    } Keys[] = {
        {"KR|RN4711|KTN|K#1|GA240301|GD990303|DA240301|TI090100|", "房间号不在房间对照表中", ""},
        {"KR|KTN|K#1|GA240301|GD990303|DA240301|TI090200|", "请求中没有房间号", ""},
        {"KR|RN1205|KTX|K#1|GA240301|GD990303|DA240301|TI090300|",
         "钥匙类型只能是 N（新钥匙）、D（复制）或 O（一次性）", ""},
        {"KR|RN1205|KTN|K#0|GA240301|GD990303|DA240301|TI090400|", "钥匙数量须为 1 到 9", ""},
        {"KR|RN1205|KTN|K#1|GA2403|GD990303|DA240301|TI090500|",
         "入住和离店日期须为 yymmdd 或 yyyymmdd", ""},
        {"KR|RN1205|KTN|K#1|GA240301|GD990303|DT9x|DA240301|TI090600|",
         "离店时间须为 hhmm 或 hh:mm", ""},
        {"KR|RN1205|KTN|K#1|GA240305|GD240301|DA240301|TI090700|", "离店时间须晚于入住时间", ""},
        {"KR|RN1205|KTN|K#1|GA240301|GD990303|DA240301|TI090800|", "编码器上没有卡",
         "CardPresent=0\n"},
        {"KR|RN1205|KTN|K#1|GA240301|GD990303|DA240301|TI090900|", "编码器出错", "FailIssue=84\n"},
        // The same identity as the one before, another room's stay.
        {"KR|RN1205|KTN|K#1|GA240301|GD990304|DA240301|TI090900|", "同一请求号内容不同", ""},
    };
    for (const auto& Case : Keys) {
        Program.Encoder(Case.Encoder);
        Link.Send("\x02" + Case.Record + "\x03");
        const std::string Answer = Link.ReceiveThrough('\x03', 20000).value_or("");
        EXPECT_TRUE(Has(Answer, "KA|ASUR|CT" + Case.Words + "|")) << Case.Record << "\n" << Answer;
        EXPECT_TRUE(Logged(Program, "的 KR 未执行（UR）：" + Case.Words)) << Case.Record;
        EXPECT_TRUE(Has(NewestRefusal(StatusPort), Case.Words)) << Case.Record;
    }
    EXPECT_EQ(Program.Stop(), 0);
}
