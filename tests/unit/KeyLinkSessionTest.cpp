// A key link's conversation without its socket: what the program sends for what it receives.
#include "link/KeyLinkSession.h"

#include <gtest/gtest.h>

namespace {

struct TLink {
    std::vector<std::string> Sent, Logged;
    std::vector<KeyRecord::TRecord> Requests, Deletes;
    TKeyLinkSession Session{{[this](const std::string& Frame) { Sent.push_back(Frame); },
                             [this](const std::string& Line) { Logged.push_back(Line); },
                             [this](const KeyRecord::TRecord& R) { Requests.push_back(R); },
                             [this](const KeyRecord::TRecord& R) { Deletes.push_back(R); },
                             [] { return std::string("261215103000"); }}};
};

} // namespace

TEST(KeyLinkSessionTest, ALinkStartIsAnsweredWithTheLinksDescriptionAndBadRecordsEndNothing) {
    TLink Link;
    ASSERT_TRUE(Link.Session.Received("\x02LS|DA261215|TI102959|\x03"));
    const std::vector<std::string> Start{
        "\x02LS|DA261215|TI103000|\x03",
        "\x02LD|DA261215|TI103000|V#" + TKeyLinkSession::Version() + "|IFVelaHostra Interface|\x03",
        "\x02LR|RIKR|FLRNKTK#KCWSGAGDDTGNG#DATI|\x03",
        "\x02LR|RIKD|FLRNKCWSG#DATI|\x03",
        "\x02LR|RIKA|FLASCT$2K#RNKTKCWSG#DATI|\x03",
        "\x02LA|DA261215|TI103000|\x03",
    };
    EXPECT_EQ(Link.Sent, Start);

    // Bytes outside frames, a malformed frame, a frame too long, an unknown record: each logged,
    // and the link alive record is still answered.
    Link.Sent.clear();
    ASSERT_TRUE(Link.Session.Received("junk\x02??\x03\x02" + std::string(5000, 'x') +
                                      "\x03\x02ZZ|\x03\x02LA|\x03"));
    EXPECT_EQ(Link.Sent, (std::vector<std::string>{"\x02LA|DA261215|TI103000|\x03"}));
    const auto Said = [&](const std::string& Text) {
        return std::count_if(Link.Logged.begin(), Link.Logged.end(), [&](const std::string& L) {
            return L.find(Text) != std::string::npos;
        });
    };
    EXPECT_EQ(Said("记录以外的字节"), 1);
    EXPECT_EQ(Said("无法识别的记录"), 1);
    EXPECT_EQ(Said("超过 4096 字节"), 1);
    EXPECT_EQ(Said("不处理 ZZ 记录"), 1);

    // Keys and deletes go to their handlers, cut anywhere; the end is answered and ends the link.
    const std::string Key = "\x02KR|RN1205|KTN|\x03\x02KD|RN1205|\x03";
    for (const char C : Key)
        ASSERT_TRUE(Link.Session.Received(std::string(1, C)));
    ASSERT_EQ(Link.Requests.size(), 1u);
    EXPECT_EQ(Link.Requests[0].Field("RN"), "1205");
    EXPECT_EQ(Link.Deletes.size(), 1u);
    Link.Sent.clear();
    EXPECT_FALSE(Link.Session.Received("\x02LE|\x03"));
    EXPECT_EQ(Link.Sent, (std::vector<std::string>{"\x02LE|DA261215|TI103000|\x03"}));
}

TEST(KeyLinkSessionTest, KeyRecordsBeforeTheStartOrTooLongAreAnsweredAndTheLinkEndsWithLE) {
    TLink Link;
    ASSERT_TRUE(Link.Session.Received("\x02KR|RN1205|KTN|WS7|DA261215|TI102959|\x03"));
    EXPECT_TRUE(Link.Requests.empty());
    EXPECT_EQ(Link.Sent,
              (std::vector<std::string>{
                  "\x02KA|ASUR|CT链路未建立|$2|K#0|RN1205|KTN|WS7|DA261215|TI102959|\x03"}));
    Link.Sent.clear();
    ASSERT_TRUE(Link.Session.Received("\x02LS|DA261215|TI102959|\x03"));
    Link.Sent.clear();
    // 6,000 bytes: too long to take, but its identity came first and is answered.
    ASSERT_TRUE(Link.Session.Received("\x02KR|RN1205|KTN|WS7|DA261215|TI103000|GN" +
                                      std::string(6000, 'x') + "|\x03\x02LA|\x03"));
    EXPECT_TRUE(Link.Requests.empty());
    EXPECT_EQ(Link.Sent,
              (std::vector<std::string>{
                  "\x02KA|ASUR|CT记录超过 4096 字节|$2|K#0|RN1205|KTN|WS7|DA261215|TI103000|\x03",
                  "\x02LA|DA261215|TI103000|\x03"}));
    Link.Sent.clear();
    Link.Session.End();
    EXPECT_EQ(Link.Sent, (std::vector<std::string>{"\x02LE|DA261215|TI103000|\x03"}));
}
