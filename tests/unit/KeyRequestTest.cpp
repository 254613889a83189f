// A key request's record as the card it asks for, or the reason it cannot be done.
#include "link/KeyRequest.h"
#include "link/KeyAnswer.h"

#include <gtest/gtest.h>

namespace {

// Takes a record's body without its leading KR| and dereferences what Parse returns without
// looking, so it is only for bodies that Parse accepts.
KeyRecord::TRecord Kr(const std::string& Body) {
    return *KeyRecord::Parse("KR|" + Body);
}

} // namespace

TEST(KeyRequestTest, AKeyRequestBecomesItsStayAndItsRepeatKey) {
    // The two times are minutes after midnight: 14 * 60 is 840, the 14:00 check-in expected below,
    // and 12 * 60 is 720, the 12:00 check-out. The leading 1 is the encoder number a KC field is
    // held against: KC1 passes here, while KC2 is refused in the table of reasons further down.
    const TKeyLinkSettings Desk{1, 14 * 60, 12 * 60};
    const auto New = ReadKeyRequest(
        Kr("RN1205|KTN|K#2|KC1|WS7|GA261214|GD261216|GN张三|G#R88|DA261214|TI101500|"), Desk);
    // The streamed std::get runs only when the assertion fails, which is when the variant does
    // hold the reason. Stopping here also keeps the std::get below from throwing
    // std::bad_variant_access.
    ASSERT_TRUE(std::holds_alternative<TKeyRequest>(New)) << std::get<std::string>(New);
    const auto& Request = std::get<TKeyRequest>(New);
    EXPECT_EQ(Request.PmsRoom, "1205");
    EXPECT_FALSE(Request.Duplicate);
    EXPECT_EQ(Request.Keys, 2);
    // GA261214 gives a day and no hour, so the hour comes from Desk. TI101500 has no part in it:
    // check-in is 14:00, not 10:15.
    EXPECT_EQ(Request.CheckIn, DateTime::Encode(2026, 12, 14, 14));
    EXPECT_EQ(Request.CheckOut, DateTime::Encode(2026, 12, 16, 12));
    EXPECT_EQ(Request.Guest, "张三");
    EXPECT_EQ(Request.Reservation, "R88");
    EXPECT_EQ(Request.RepeatKey.substr(0, 3), "KR:");
    EXPECT_EQ(Request.RepeatKey.size(), 3u + 64u);

    // The same identity with another guest is the same key asking for another card: its
    // fingerprint differs, so it is never answered with the first guest's card.
    const auto Again = std::get<TKeyRequest>(ReadKeyRequest(
        Kr("RN1205|KTN|K#2|KC1|WS7|GA261214|GD261216|GN李四|G#R88|DA261214|TI101500|"), Desk));
    EXPECT_EQ(Again.RepeatKey, Request.RepeatKey);
    // Both calls pass the same argument, so the difference can only come from the request itself.
    EXPECT_NE(Again.Fingerprint("011205"), Request.Fingerprint("011205"));
    // DA is present but TI is not, and the repeat key comes back empty: a request may be accepted
    // without having a key to recognise a repeat by.
    const auto Undated =
        std::get<TKeyRequest>(ReadKeyRequest(Kr("RN1205|KTN|GA261214|GD261216|DA261214|"), Desk));
    EXPECT_EQ(Undated.RepeatKey, "");
    // DT sets the check-out time; K# defaults to one; what the lock is asked differs.
    const auto Duplicate =
        std::get<TKeyRequest>(ReadKeyRequest(Kr("RN1205|KTD|GA261214|GD261216|DT1030|"), Desk));
    EXPECT_TRUE(Duplicate.Duplicate);
    EXPECT_EQ(Duplicate.Keys, 1);
    // DT1030 replaces only the time of day. The date is still GD's, so 12:00 on the 16th becomes
    // 10:30 on the 16th.
    EXPECT_EQ(Duplicate.CheckOut, DateTime::Encode(2026, 12, 16, 10, 30));
    EXPECT_NE(Duplicate.Fingerprint("011205"), Request.Fingerprint("011205"));
    // The first request's fields in reverse order. Key and fingerprint must both match, so neither
    // may depend on where a field stands in the record.
    const auto Same = std::get<TKeyRequest>(ReadKeyRequest(
        Kr("TI101500|DA261214|G#R88|GN张三|GD261216|GA261214|WS7|KC1|K#2|KTN|RN1205|"), Desk));
    EXPECT_EQ(Same.RepeatKey, Request.RepeatKey);
    EXPECT_EQ(Same.Fingerprint("011205"), Request.Fingerprint("011205"));
}

TEST(KeyRequestTest, TheDialectsOfDatesTimesAndEmptyFieldsAreRead) {
    const TKeyLinkSettings Desk{1, 14 * 60, 12 * 60};
    struct TCase {
        std::string Body;
        TDateTime CheckIn, CheckOut;
    };
    // Dates come with six or eight digits and times with or without a colon, and all must give the
    // same kind of TDateTime. In the last case an empty K# has to count as absent: read as a
    // number it would be refused, as K#0 is in the next table.
    const TCase Cases[] = {
        {"RN1205|KTN|GA20261214|GD20261216|DT12:00|", DateTime::Encode(2026, 12, 14, 14),
         DateTime::Encode(2026, 12, 16, 12)},
        {"RN1205|KTN|GA261214|GD261216|DT09:30|", DateTime::Encode(2026, 12, 14, 14),
         DateTime::Encode(2026, 12, 16, 9, 30)},
        // Empty optional fields are fields not sent.
        {"RN1205|KTN|K#|KC|DT|GN|KO|WS|G#|DA|TI|GA261214|GD261216|",
         DateTime::Encode(2026, 12, 14, 14), DateTime::Encode(2026, 12, 16, 12)},
    };
    for (const auto& Case : Cases) {
        const auto Read = ReadKeyRequest(Kr(Case.Body), Desk);
        ASSERT_TRUE(std::holds_alternative<TKeyRequest>(Read))
            << Case.Body << ": " << std::get<std::string>(Read);
        EXPECT_EQ(std::get<TKeyRequest>(Read).CheckIn, Case.CheckIn) << Case.Body;
        EXPECT_EQ(std::get<TKeyRequest>(Read).CheckOut, Case.CheckOut) << Case.Body;
        // None of these bodies carries a filled DA or TI, so none gets a repeat key.
        EXPECT_EQ(std::get<TKeyRequest>(Read).RepeatKey, "") << Case.Body;
    }
}

TEST(KeyRequestTest, EveryFieldEmptyShortLongOrNoTextIsARefusalNeverAnException) {
    const TKeyLinkSettings Desk{1, 14 * 60, 12 * 60};
    const std::string Good = "RN1205|KTN|K#1|KC1|WS7|GA261214|GD261216|DT1200|GN张三|G#R88|";
    // Twelve fields with ten values each make 120 records. The 4096 nines and the twenty-digit
    // number overflow any built-in integer, "12:" stops after the colon, and \xFF\xFE is not valid
    // UTF-8.
    for (const char* Id : {"RN", "KT", "K#", "KC", "WS", "GA", "GD", "DT", "GN", "G#", "DA", "TI"})
        for (const std::string& Value :
             {std::string(), std::string("1"), std::string("2"), std::string("12:"),
              std::string(4096, '9'), std::string("\xFF\xFE"), std::string("-1"), std::string("+1"),
              std::string("1 2"), std::string("99999999999999999999")}) {
            // The odd field goes in front of a complete request, so most ids occur twice in the
            // record; DA and TI are the exceptions, as Good has neither.
            const std::string Body = std::string(Id) + Value + "|" + Good;
            // Either outcome passes, a request or a refusal. An accepted request is also
            // fingerprinted, because odd values that got through reading must not make that step
            // throw.
            EXPECT_NO_THROW({
                const auto Read = ReadKeyRequest(Kr(Body), Desk);
                if (const auto* Request = std::get_if<TKeyRequest>(&Read))
                    (void)Request->Fingerprint("011205");
            }) << Body;
        }
}

TEST(KeyRequestTest, WhatCannotBeDoneIsSaid) {
    const TKeyLinkSettings Desk{1, 14 * 60, 12 * 60};
    struct TCase {
        std::string Body, Reason;
    };
    // Reasons are compared word for word, so changing a message means changing it here too. K#0
    // and K#10 sit just outside the range 1 to 9, and GA261314 asks for month 13. GD261214 with
    // DT1000 ends at 10:00 on the arrival day, four hours before the 14:00 check-in. \xC0\xAF is
    // an overlong form that UTF-8 forbids. K#+1 is refused although many number parsers would take
    // the sign.
    const TCase Cases[] = {
        {"KTN|GA261214|GD261216|", "请求中没有房间号"},
        {"RN1205|KTX|GA261214|GD261216|", "钥匙类型只能是 N（新钥匙）、D（复制）或 O（一次性）"},
        {"RN1205|KTN|K#0|GA261214|GD261216|", "钥匙数量须为 1 到 9"},
        {"RN1205|KTN|K#10|GA261214|GD261216|", "钥匙数量须为 1 到 9"},
        {"RN1205|KTN|KC2|GA261214|GD261216|", "发卡器 2 不在本前台"},
        {"RN1205|KTN|GA261314|GD261216|", "入住和离店日期须为 yymmdd 或 yyyymmdd"},
        {"RN1205|KTN|GA261214|GD261214|DT1000|", "离店时间须晚于入住时间"},
        {"RN1205|KTN|GA261214|GD261216|DT2500|", "离店时间须为 hhmm 或 hh:mm"},
        {"RN1205|KTN|GN\xC0\xAF|GA261214|GD261216|", "请求中有无法读取的字段"},
        // What crashed the link: short and empty dates and times.
        {"RN1205|KTN|GA2|GD261216|", "入住和离店日期须为 yymmdd 或 yyyymmdd"},
        {"RN1205|KTN|GA|GD261216|", "入住和离店日期须为 yymmdd 或 yyyymmdd"},
        {"RN1205|KTN|GA261214|GD|", "入住和离店日期须为 yymmdd 或 yyyymmdd"},
        {"RN1205|KTN|GA261214|GD261216|DT1|", "离店时间须为 hhmm 或 hh:mm"},
        {"RN1205|KTN|GA261214|GD261216|DT12:0|", "离店时间须为 hhmm 或 hh:mm"},
        {"RN1205|KTN|GA2612-4|GD261216|", "入住和离店日期须为 yymmdd 或 yyyymmdd"},
        {"RN1205|KTN|K#+1|GA261214|GD261216|", "钥匙数量须为 1 到 9"},
    };
    for (const auto& Case : Cases) {
        const auto Read = ReadKeyRequest(Kr(Case.Body), Desk);
        ASSERT_TRUE(std::holds_alternative<std::string>(Read)) << Case.Body;
        EXPECT_EQ(std::get<std::string>(Read), Case.Reason) << Case.Body;
    }
}

TEST(KeyRequestTest, TheAnswerCarriesTheOutcomeAndWhatTheRequestSent) {
    struct TCase {
        TCardResult Outcome;
        const char* Status;
    };
    // Several failures share a status: Timeout and Store both answer RY, NoCard and IdReused both
    // answer UR. Busy has BY to itself.
    const TCase Cases[] = {
        {TCardResult::Success(7), "OK"},
        {TCardResult::Failed(TCardFailure::Busy), "BY"},
        {TCardResult::Failed(TCardFailure::Timeout), "RY"},
        {TCardResult::Failed(TCardFailure::Store), "RY"},
        {TCardResult::Failed(TCardFailure::NoCard), "UR"},
        {TCardResult::Failed(TCardFailure::IdReused), "UR"},
    };
    for (const auto& Case : Cases)
        EXPECT_EQ(KeyAnswerStatus(Case.Outcome), Case.Status) << Case.Status;
    const auto Answer =
        KeyAnswer(Kr("RN1205|KTN|K#2|WS7|GN张三|G#R88|DA261214|TI101500|"), "OK", "", {11, 12});
    // $2 is a field id, so "$211,12" is the card list 11,12 under it. The guest's name is in the
    // request but not echoed, and CT is left out because the text is empty.
    EXPECT_EQ(KeyRecord::Encode(Answer),
              "\x02KA|ASOK|$211,12|K#2|RN1205|KTN|WS7|G#R88|DA261214|TI101500|\x03");
    // K# counts the cards in the answer, not the keys asked for: with no cards it is 0 and $2 is
    // empty. Fields the request did not send are not echoed.
    EXPECT_EQ(KeyRecord::Encode(KeyAnswer(Kr("RN9999|"), "UR", "房间未映射", {})),
              "\x02KA|ASUR|CT房间未映射|$2|K#0|RN9999|\x03");
}
