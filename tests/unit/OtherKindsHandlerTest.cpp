#include "config/LogFileUnit.h"
#include "config/SysOptionUnit.h"
#include "devices/BaseHandUnit.h"
#include "devices/BaseMemberUnit.h"
#include "devices/BasePoliceUnit.h"
#include "handlers/HandMessageHandlerUnit.h"
#include "handlers/MemberMessageHandlerUnit.h"
#include "handlers/PoliceMessageHandlerUnit.h"
#include "platform/Errors.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

namespace {

// Devices that answer as told and keep every call.
class THand : public TBaseHand {
public:
    bool Result = true;
    std::string Number = "H7";
    std::vector<std::string> Calls;
    bool IssueHand(std::string& HandNo) override { return Answer("IssueHand", HandNo); }
    bool ReadHand(std::string& HandNo) override { return Answer("ReadHand", HandNo); }
    bool EraseHand(std::string& HandNo) override { return Answer("EraseHand", HandNo); }

private:
    bool Answer(const char* Call, std::string& HandNo) {
        Calls.push_back(Call + ("(" + HandNo + ")"));
        HandNo = Number;
        return Result;
    }
};

class TMember : public TBaseMember {
public:
    bool Result = true;
    std::vector<std::string> Calls;
    bool WriteCard(const std::string& CardNo, const std::string& Extra1, const std::string& Extra2,
                   const std::string& Extra3, int Channel) override {
        Calls.push_back("Write " + CardNo + "|" + Extra1 + "|" + Extra2 + "|" + Extra3 + "|" +
                        std::to_string(Channel));
        return Result;
    }
    bool ReadCard(bool ReadFlag, std::string& CardNo, std::string& Password,
                  std::string& ExpireDate, std::string& GuestName, std::string& Score,
                  int Channel) override {
        Calls.push_back("Read " + std::to_string(ReadFlag) + "|" + std::to_string(Channel));
        CardNo = "M001";
        Password = "pw<&>";
        ExpireDate = "2027/01/31";
        GuestName = "李四";
        Score = "";
        return Result;
    }
    bool PrintCard(const std::string& Code, const std::string& Text) override {
        Calls.push_back("Print " + Code + "|" + Text);
        return Result;
    }
};

class TPolice : public TBasePolice {
public:
    std::optional<TGuest> Guest;
    const TGuest* GetGuest() override { return Guest ? &*Guest : nullptr; }
};

class OtherKindsTest : public testing::Test {
protected:
    TTempDir Dir;
    TSysOption Options;
    TLogFile Log{Dir.File("test.LOG"), Options};

    template <class THandler, class TDevice>
    std::string Send(const std::string& Request, TDevice* Device, bool FailWrite = false) {
        ForgetLog(Log.FileName());
        TRecordingConnection Connection;
        Connection.Fail = FailWrite;
        THandler(Log, Device).HandleRequest(Connection, Request);
        return Connection.Written;
    }
    std::vector<std::string> Logged() { return LogEntries(Log.FileName()); }

    static std::string Door(const std::string& Code, const std::string& Message,
                            const std::string& Own) {
        return "<DoorResponse><RequestID></RequestID><ResultCode>" + Code +
               "</ResultCode><ResultMessage>" + Message + "</ResultMessage>" + Own +
               "</DoorResponse>" + std::string(1, '\0');
    }
};

TGuest SampleGuest() {
    TGuest G;
    G.RoomNo = "0101";
    G.EnterTime = "2024-03-01 14:00";
    G.IdCardTypeID = "ignored";
    G.IdCardNo = "110101199001011234";
    G.Name = "Tom & <Jerry>";
    G.Nationality = "CHN";
    G.GenderID = "1";
    G.SalutationID = "ignored";
    G.CountryCode = "156";
    G.ProvinceCode = "11";
    G.Address = "";
    G.Birthday = "1990-01-01";
    return G;
}

} // namespace

TEST_F(OtherKindsTest, HandOutcomes) {
    struct TCase {
        std::string Type;
        bool Result;
        std::string Response, LogLine;
    };
    const TCase Cases[] = {
        {"IssueHand", true, Door("200", "写手牌卡成功", "<HandNo>H7</HandNo>"), "写手牌卡成功"},
        {"IssueHand", false, Door("500", "发手牌卡失败", "<HandNo>H7</HandNo>"), "发手牌失败"},
        {"ReadHand", true, Door("200", "读手牌卡成功", "<HandNo>H7</HandNo>"),
         "读手牌成功，卡号为：H7"},
        {"ReadHand", false, Door("500", "读手牌卡失败", "<HandNo></HandNo>"), "读手牌失败"},
        {"EraseHand", true, Door("200", "注销手牌成功 ", "<HandNo>H7</HandNo>"), "注销手牌成功"},
        {"EraseHand", false, Door("500", "注销手牌失败 ", "<HandNo></HandNo>"), "注销手牌失败"},
    };
    for (const auto& Case : Cases) {
        THand Device;
        Device.Result = Case.Result;
        // Children are ignored.
        EXPECT_EQ(Send<THandMessageHandler>("<r type=' " + Case.Type + "'><a>9</a></r>", &Device),
                  Case.Response);
        EXPECT_EQ(Device.Calls, std::vector<std::string>{Case.Type + "()"});
        const auto Lines = Logged();
        ASSERT_EQ(Lines.size(), 5u);
        EXPECT_EQ(Lines[2], Case.LogLine);
        EXPECT_EQ(Lines[3], "返回数据:" + Case.Response.substr(0, Case.Response.size() - 1));
    }
}

TEST_F(OtherKindsTest, HandWithoutDeviceOrWithAnUnknownType) {
    const std::string Absent = Send<THandMessageHandler, THand>("<r type='ReadHand'/>", nullptr);
    EXPECT_EQ(Absent, Door("500", "读手牌卡失败", "<HandNo></HandNo>"));
    THand Device;
    EXPECT_EQ(Send<THandMessageHandler>("<r type='issuehand'/>", &Device), "");
    EXPECT_TRUE(Device.Calls.empty());
    EXPECT_EQ(Logged(),
              (std::vector<std::string>{
                  "收到消息: \r\n<r type='issuehand'/>", "执行操作->",
                  "返回数据:<DoorResponse><RequestID></RequestID><ResultCode></ResultCode>"
                  "<ResultMessage></ResultMessage><HandNo></HandNo></DoorResponse>",
                  "完成一次操作"}));
    // A failed write is logged and the request still ends.
    Send<THandMessageHandler>("<r type='ReadHand'/>", &Device, true);
    EXPECT_EQ(Logged().at(3), "Socket Error # 32 Broken pipe");
    EXPECT_EQ(Logged().back(), "完成一次操作");
    Device.Number = "<x>&";
    EXPECT_EQ(Send<THandMessageHandler>("<r type='ReadHand'/>", &Device),
              Door("200", "读手牌卡成功", "<HandNo>&lt;x&gt;&amp;</HandNo>"));
}

TEST_F(OtherKindsTest, MemberWriteEchoesTheCardAndPassesTheChannel) {
    TMember Device;
    const std::string Five = "<r type='WriteMemberCard'><h/><c>M9</c><e>a</e><e> b </e><e/>";
    EXPECT_EQ(Send<TMemberMessageHandler>(Five + "</r>", &Device),
              Door("200", "写卡成功",
                   "<CardNo>M9</CardNo><ExpireDate></ExpireDate><GuestName></GuestName>"
                   "<Score></Score><Password></Password>"));
    EXPECT_EQ(Logged(),
              (std::vector<std::string>{"收到消息: \r\n" + Five + "</r>", "写卡成功,卡号为:M9"}));
    Device.Result = false;
    Send<TMemberMessageHandler>(Five + "<ch>11</ch></r>", &Device);
    EXPECT_EQ(Logged().back(), "写卡失败,卡号为:M9");
    Send<TMemberMessageHandler>(Five + "<ch>eleven</ch></r>", &Device);
    EXPECT_EQ(Device.Calls, (std::vector<std::string>{"Write M9|a| b ||-1", "Write M9|a| b ||11",
                                                      "Write M9|a| b ||-1"}));
}

TEST_F(OtherKindsTest, MemberReadFlagsChannelsAndThePasswordLast) {
    TMember Device;
    EXPECT_EQ(
        Send<TMemberMessageHandler>("<r type='ReadMemberCard'><h/><f>1</f></r>", &Device),
        Door("200", "读卡成功",
             "<CardNo>M001</CardNo><ExpireDate>2027/01/31</ExpireDate>"
             "<GuestName>李四</GuestName><Score></Score><Password>pw&lt;&amp;&gt;</Password>"));
    EXPECT_EQ(Logged().back(), "读卡成功，卡号为：M001");
    for (const auto& Line : Logged())
        EXPECT_EQ(Line.find("pw<"), std::string::npos); // the password is never logged
    Send<TMemberMessageHandler>("<r type='ReadMemberCard'><h/><f>2</f><c>11</c></r>", &Device);
    Send<TMemberMessageHandler>("<r type='ReadMemberCard'><h/><f>-1</f><c>x</c></r>", &Device);
    EXPECT_EQ(Device.Calls, (std::vector<std::string>{"Read 1|-1", "Read 0|11", "Read 0|-1"}));

    Device.Result = false;
    EXPECT_EQ(Send<TMemberMessageHandler>("<r type='ReadMemberCard'><h/><f>1</f></r>", &Device),
              Door("500", "读卡失败",
                   "<CardNo></CardNo><ExpireDate></ExpireDate><GuestName></GuestName>"
                   "<Score></Score><Password></Password>"));
    EXPECT_EQ(Logged().back(), "读卡失败");
}

TEST_F(OtherKindsTest, MemberPrintAndFailures) {
    TMember Device;
    const std::string Print = "<r type='PrintMemberCard'><h/><c>40264026</c><t>\r\nA\r\nB</t></r>";
    EXPECT_EQ(Send<TMemberMessageHandler>(Print, &Device),
              Door("200", "打印卡成功",
                   "<CardNo></CardNo><ExpireDate></ExpireDate><GuestName></GuestName>"
                   "<Score></Score><Password></Password>"));
    EXPECT_EQ(Logged().back(), "打印卡成功");
    EXPECT_EQ(Device.Calls.back(), "Print 40264026|\r\nA\r\nB"); // line breaks as sent

    const std::string Absent = Send<TMemberMessageHandler, TMember>(Print, nullptr);
    EXPECT_EQ(Absent.substr(0, 80), Door("500", "打印卡失败", "").substr(0, 80));
    // An unknown type: one log line, no response.
    EXPECT_EQ(Send<TMemberMessageHandler>("<r type='Print'/>", &Device), "");
    EXPECT_EQ(Logged().size(), 1u);
    // Missing positions and a read flag that is no integer end the request.
    const size_t CallsBefore = Device.Calls.size();
    for (const char* Bad :
         {"<r type='ReadMemberCard'><h/><f>yes</f></r>", "<r type='ReadMemberCard'><h/></r>",
          "<r type='WriteMemberCard'><h/><c>1</c><e/><e/></r>",
          "<r type='PrintMemberCard'><h/><c>1</c></r>"}) {
        EXPECT_ANY_THROW(Send<TMemberMessageHandler>(Bad, &Device)) << Bad;
        EXPECT_EQ(Logged().size(), 1u) << Bad;
    }
    EXPECT_EQ(Device.Calls.size(), CallsBefore);
    // A failed write is dropped silently.
    EXPECT_EQ(Send<TMemberMessageHandler>(Print, &Device, true), "");
    EXPECT_EQ(Logged().size(), 2u);
}

TEST_F(OtherKindsTest, PoliceAnswersEveryRequestWithTheGuest) {
    TPolice Device;
    Device.Guest = SampleGuest();
    const std::string Guest =
        "<Guest><RoomNo>0101</RoomNo><EnterTime>2024-03-01 14:00</EnterTime>"
        "<IdCardTypeID>11</IdCardTypeID><IdCardNo>110101199001011234</IdCardNo>"
        "<Name>Tom &amp; &lt;Jerry&gt;</Name><Nationality>CHN</Nationality><GenderID>1</GenderID>"
        "<SalutationID>2</SalutationID><CountryCode>156</CountryCode>"
        "<ProvinceCode>11</ProvinceCode><Address></Address><Birthday>1990-01-01</Birthday></Guest>";
    EXPECT_EQ(BuildGuestXml(*Device.Guest), Guest);
    for (const std::string Request : {"", "not xml at all", "<Any type='x'/>"}) {
        EXPECT_EQ(Send<TPoliceMessageHandler>(Request, &Device),
                  "<PoliceResponse>" + Guest + "</PoliceResponse>" + std::string(1, '\0'));
        EXPECT_EQ(Logged(), (std::vector<std::string>{"收到消息: \r\n" + Request,
                                                      "返回结果: \r\n<PoliceResponse>" + Guest +
                                                          "</PoliceResponse>"}));
    }
}

TEST_F(OtherKindsTest, PoliceSalutationFollowsTheGender) {
    TGuest G = SampleGuest();
    const std::pair<const char*, const char*> Cases[] = {{"0", "<SalutationID>1</SalutationID>"},
                                                         {"1", "<SalutationID>2</SalutationID>"},
                                                         {"-1", "<SalutationID>0</SalutationID>"}};
    for (const auto& [Gender, Salutation] : Cases) {
        G.GenderID = Gender;
        EXPECT_NE(BuildGuestXml(G).find(Salutation), std::string::npos) << Gender;
    }
    TPolice Device;
    for (const char* Bad : {"x", "", " 1", "1.0", "99999999999"}) {
        Device.Guest = SampleGuest();
        Device.Guest->GenderID = Bad;
        EXPECT_THROW(Send<TPoliceMessageHandler>("<r/>", &Device), EConvertError) << Bad;
        EXPECT_EQ(Logged().size(), 1u); // no reply built, logged or sent
    }
}

TEST_F(OtherKindsTest, PoliceWithoutAGuestOrADevice) {
    TPolice Device;
    const std::string Empty = "<PoliceResponse></PoliceResponse>" + std::string(1, '\0');
    EXPECT_EQ(Send<TPoliceMessageHandler>("<r/>", &Device), Empty);
    const std::string Absent = Send<TPoliceMessageHandler, TPolice>("<r/>", nullptr);
    EXPECT_EQ(Absent, Empty);
    EXPECT_EQ(Logged().back(), "返回结果: \r\n<PoliceResponse></PoliceResponse>");
    EXPECT_EQ(Send<TPoliceMessageHandler>("<r/>", &Device, true), "");
    EXPECT_EQ(Logged().size(), 2u);
}
