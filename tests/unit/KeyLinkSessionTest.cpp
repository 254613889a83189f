// A key link's conversation without its socket: what the program sends for what it receives.
#include "link/KeyLinkSession.h"
#include "devices/CardFailure.h"
#include "link/KeyClearText.h"
#include "link/KeyRecordTypes.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

// Feeds TKeyLinkSession the text a property management system would send and compares the frames
// it sends back, character for character. A frame lies between the bytes 02 and 03. Received takes
// input in pieces of any size, passes accepted key requests and deletes to their callbacks, and
// returns false once the other side has ended the link. TLink collects what comes out of those
// callbacks and gives the session a fixed clock, so that dates and times in the answers are exact.
// An LS has to come before key records are accepted.
struct TLink {
    std::vector<std::string> Sent, Logged;
    std::vector<KeyRecord::TRecord> Requests, Deletes;
    // The callbacks are, in order: send, log, key request, key delete and clock. They hold this
    // TLink's address, so it must not be copied or moved; the vectors they fill are declared above
    // and exist before the session does. The clock's text gives DA261215 and TI103000 in the
    // answers.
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
    // The answer to LS is one LD, one LR for each record type and a closing LA. It carries this
    // side's time, 103000, not the 102959 that was received.
    std::vector<std::string> Start{
        "\x02LD|DA261215|TI103000|V#" + TKeyLinkSession::Version() + "|IFDL|\x03",
    };
    // Built from the program's own table, so a record type added there is expected here without a
    // change.
    for (const auto& Type : KeyRecord::RecordTypes)
        Start.push_back("\x02LR|RI" + std::string(Type.Id) + "|FL" + std::string(Type.Fields) +
                        "|\x03");
    Start.push_back("\x02LA|DA261215|TI103000|\x03");
    EXPECT_EQ(Link.Sent, Start);
    EXPECT_EQ(Link.Session.State(), TKeyLinkSession::TState::Started);

    // Bytes outside frames, a malformed frame, a frame too long, an unknown record: each logged;
    // the PMS's LA still makes the link alive, unanswered, and its alive check (LS) is answered.
    Link.Sent.clear();
    // All in one call: one bad piece must not cost the good frames after it.
    ASSERT_TRUE(Link.Session.Received("junk\x02??\x03\x02" + std::string(5000, 'x') +
                                      "\x03\x02ZZ|\x03\x02LA|\x03"));
    EXPECT_TRUE(Link.Sent.empty());
    EXPECT_EQ(Link.Session.State(), TKeyLinkSession::TState::Alive);
    // Only the LS is answered, with the whole description again, though the link is already alive.
    ASSERT_TRUE(Link.Session.Received("\x02LA|\x03\x02LS|\x03"));
    EXPECT_EQ(Link.Sent, Start); // an LA on a live link is never answered
    const auto Said = [&](const std::string& Text) {
        return std::count_if(Link.Logged.begin(), Link.Logged.end(), [&](const std::string& L) {
            return L.find(Text) != std::string::npos;
        });
    };
    // The four bytes of "junk" make one entry, not four.
    EXPECT_EQ(Said("记录以外的字节"), 1);
    EXPECT_EQ(Said("无法识别的记录"), 1);
    EXPECT_EQ(Said("超过 4096 字节"), 1);
    EXPECT_EQ(Said("不处理 ZZ 记录"), 1);

    // Keys and deletes go to their handlers, cut anywhere; the end is answered and ends the link.
    const std::string Key = "\x02KR|RN1205|KTN|\x03\x02KD|RN1205|\x03";
    // One byte per call, so the session has to keep an unfinished frame from one call to the next.
    for (const char C : Key)
        ASSERT_TRUE(Link.Session.Received(std::string(1, C)));
    ASSERT_EQ(Link.Requests.size(), 1u);
    EXPECT_EQ(Link.Requests[0].Field("RN"), "1205");
    EXPECT_EQ(Link.Deletes.size(), 1u);
    Link.Sent.clear();
    // False tells the caller that the link has ended; the LE answer has already been sent by then.
    EXPECT_FALSE(Link.Session.Received("\x02LE|\x03"));
    EXPECT_EQ(Link.Sent, (std::vector<std::string>{"\x02LE|DA261215|TI103000|\x03"}));
}

TEST(KeyLinkSessionTest, KeyRecordsBeforeTheStartOrTooLongAreAnsweredAndTheLinkEndsWithLE) {
    TLink Link;
    ASSERT_TRUE(Link.Session.Received("\x02KR|RN1205|KTN|WS7|DA261215|TI102959|\x03"));
    // The record is refused before it reaches the handler, so no key can be made on a link that
    // has not started.
    EXPECT_TRUE(Link.Requests.empty());
    // Room, key type, workstation, date and time are repeated from the request, so the sender can
    // match the answer. The time is therefore the request's 102959 and not the clock's 103000.
    EXPECT_EQ(Link.Sent,
              (std::vector<std::string>{
                  "\x02KA|ASUR|CT链路未建立|$2|K#0|RN1205|KTN|WS7|DA261215|TI102959|\x03"}));
    Link.Sent.clear();
    // Starts the link and then drops the description it sent, so that Sent holds only the answer
    // to the next record.
    ASSERT_TRUE(Link.Session.Received("\x02LS|DA261215|TI102959|\x03"));
    Link.Sent.clear();
    // 6,000 bytes: too long to take, but its identity came first and is answered.
    ASSERT_TRUE(Link.Session.Received("\x02KR|RN1205|KTN|WS7|DA261215|TI103000|GN" +
                                      std::string(6000, 'x') + "|\x03\x02LA|\x03"));
    EXPECT_TRUE(Link.Requests.empty());
    // GN is not repeated, and the LA that follows in the same call gets no answer, so this is the
    // only frame.
    EXPECT_EQ(
        Link.Sent,
        (std::vector<std::string>{
            "\x02KA|ASUR|CT记录超过 4096 字节|$2|K#0|RN1205|KTN|WS7|DA261215|TI103000|\x03"}));
    // A PMS that sends no LS: this side starts the link.
    TLink Quiet;
    // Start sends its own LS and goes straight on to the description, without waiting for a frame
    // from the other side.
    Quiet.Session.Start();
    ASSERT_GE(Quiet.Sent.size(), 2u);
    EXPECT_EQ(Quiet.Sent[0], "\x02LS|DA261215|TI103000|\x03");
    EXPECT_EQ(Quiet.Sent[1].substr(0, 4), "\x02LD|");
    EXPECT_EQ(Quiet.Session.State(), TKeyLinkSession::TState::Started);
    Link.Sent.clear();
    // Ending from this side sends the same LE frame as answering one.
    Link.Session.End();
    EXPECT_EQ(Link.Sent, (std::vector<std::string>{"\x02LE|DA261215|TI103000|\x03"}));
}

// Many PMSs speak their ANSI code page: the link reads and answers in the one set, a GBK name
// whose second byte is '|' stays whole, and a code page without Chinese gets English reasons.
TEST(KeyLinkSessionTest, ALinkInACodePageReadsItsNamesAndAnswersInItsLanguage) {
    struct TCase {
        const char* CodePage;
        bool English;
        std::string Name;    // as the PMS sends it
        std::string Decoded; // as the program keeps it
        std::string NotStarted;
    };
    // The GBK name is three pairs, D5C5, 817C and C8FD. The 7C in the middle pair is also the code
    // of the field separator, so splitting before decoding would cut the name after its third
    // byte.
    const TCase Cases[] = {
        {"GBK", false, "\xD5\xC5\x81\x7C\xC8\xFD", "张亅三",
         "\x02KA|ASUR|CT\xC1\xB4\xC2\xB7\xCE\xB4\xBD\xA8\xC1\xA2|$2|K#0|\x03"},
        {"CP1252", true, "Jos\xE9", "José",
         "\x02KA|ASUR|CTLink not started: send LS first|$2|K#0|\x03"},
        {"UTF-8", true, "张三", "张三",
         "\x02KA|ASUR|CTLink not started: send LS first|$2|K#0|\x03"},
    };
    for (const auto& Case : Cases) {
        // The session receives this object's address, so it is declared first and outlives the
        // session.
        const AnsiText::TCodePage Page(Case.CodePage);
        std::vector<std::string> Sent;
        std::vector<KeyRecord::TRecord> Requests;
        TKeyLinkSession Session(
            {[&](const std::string& Frame) { Sent.push_back(Frame); }, [](const std::string&) {},
             [&](const KeyRecord::TRecord& R) { Requests.push_back(R); },
             [](const KeyRecord::TRecord&) {}, [] { return std::string("261215103000"); }},
            {&Page, Case.English});
        // A delete without any fields, sent before LS, brings out the refusal in the link's own
        // language and encoding, with no identity to repeat.
        ASSERT_TRUE(Session.Received("\x02KD|\x03"));
        EXPECT_EQ(Sent, std::vector<std::string>{Case.NotStarted}) << Case.CodePage;
        // The G# field after the name shows that the name ended at its true separator.
        ASSERT_TRUE(Session.Received("\x02LS|\x03\x02KR|RN1205|KTN|GN" + Case.Name + "|G#R1|\x03"));
        ASSERT_EQ(Requests.size(), 1u) << Case.CodePage;
        EXPECT_EQ(Requests[0].Field("GN"), Case.Decoded) << Case.CodePage;
        EXPECT_EQ(Requests[0].Field("G#"), "R1") << Case.CodePage;
    }
    // An unknown code page fails when the object is made, before a session could use it.
    EXPECT_THROW(AnsiText::TCodePage("NO-SUCH-PAGE"), std::runtime_error);
}

TEST(KeyLinkSessionTest, EveryReasonHasAnEnglishFormAClerkCanRead) {
    std::vector<std::string> Reasons{"请求中有无法读取的字段",
                                     "请求中没有房间号",
                                     "钥匙类型只能是 N（新钥匙）、D（复制）或 O（一次性）",
                                     "钥匙数量须为 1 到 9",
                                     "离店时间须为 hhmm 或 hh:mm",
                                     "入住和离店日期须为 yymmdd 或 yyyymmdd",
                                     "离店时间须晚于入住时间",
                                     "同一请求号内容不同",
                                     "其余钥匙未写，请重新申请",
                                     "请换一张卡：上一把钥匙仍在发卡器上",
                                     "正在写另一把钥匙",
                                     "链路未建立",
                                     "记录超过 4096 字节",
                                     "请求无法执行",
                                     "没有发卡记录库",
                                     "该房间已退房，请先发新钥匙",
                                     "已退房；发卡器上的卡不是该房间的钥匙，未注销",
                                     "已退房；编码器忙，卡未注销",
                                     "房间号不在房间对照表中",
                                     "发卡器 2 不在本前台",
                                     "有效，门锁接受此卡",
                                     "已被该房间更新的首卡取代，门锁不再接受",
                                     "已退房，门锁不再接受",
                                     "入住已结束，门锁不再接受",
                                     "空白卡（已注销）",
                                     "不是本系统发出的卡"};
    // Takes in the words for each failure from 1 up to Interrupted. A value placed after
    // Interrupted in the enumeration would not be tried.
    for (int Failure = 1; Failure <= static_cast<int>(TCardFailure::Interrupted); ++Failure)
        Reasons.emplace_back(CardFailureWords(static_cast<TCardFailure>(Failure)));
    for (const auto& Reason : Reasons) {
        // Translated first and clipped second, so the limit applies to the English words.
        const std::string Said = KeyClearText::Clipped(KeyClearText::English(Reason));
        // Printable ASCII only. A reason without a translation fails here, because the UTF-8 bytes
        // of Chinese text lie outside this range whether char is signed or not.
        EXPECT_TRUE(
            std::all_of(Said.begin(), Said.end(), [](char C) { return C >= ' ' && C < 0x7F; }))
            << Reason << " -> " << Said;
        // In plain ASCII bytes and characters are the same, so size() can stand for the 40
        // characters.
        EXPECT_LE(Said.size(), 40u) << Said;
    }
    // Clipped to 40 characters, never inside one.
    EXPECT_EQ(KeyClearText::Clipped(std::string(30, 'a') + "编码器上没有卡编码器上没有卡"),
              std::string(30, 'a') + "编码器上没有卡编码器");
}
