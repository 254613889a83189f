/*
 * Checks a parsed record step by step and fills a TKeyRequest from it, or returns the text of the
 * first check that fails, so the order of the checks decides which reason is given. Times come
 * from the record's dates combined with the desk's minutes after midnight. Two hashes serve
 * repeats: RepeatKey names the request as sent, Fingerprint covers what it asks of the lock.
 */
#include "link/KeyRequest.h"

#include "handlers/IssueRequests.h"

#include <charconv>
#include <optional>

namespace {

std::optional<int> Digits(const std::string& Text, size_t Count) {
    if (Text.size() != Count)
        return std::nullopt;
    int Value = 0;
    // from_chars stops at the first character it cannot use, so the end is compared too: "09"
    // gives 9, while "1a" is refused.
    const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
    if (Error != std::errc() || End != Text.data() + Text.size())
        return std::nullopt;
    return Value;
}

// A date yymmdd (this century, as the lock's records) at Minutes after midnight.
std::optional<TDateTime> DateAt(const std::string& Date, int Minutes) {
    const auto Year = Digits(Date.substr(0, 2), 2), Month = Digits(Date.substr(2, 2), 2),
               Day = Digits(Date.substr(4), 2);
    if (Date.size() != 6 || !Year || !Month || !Day)
        return std::nullopt;
    try {
        // "261214" with 840 minutes becomes 2026-12-14 14:00. Encode throws for a day the calendar
        // lacks, such as "260230".
        return DateTime::Encode(2000 + *Year, *Month, *Day, Minutes / 60, Minutes % 60);
    } catch (const std::exception&) {
        return std::nullopt; // no such day
    }
}

} // namespace

std::optional<std::string> ForeignEncoder(const KeyRecord::TRecord& Record, int EncoderNo) {
    const auto Encoder = Record.Field("KC");
    if (!Encoder)
        return std::nullopt;
    int Number = 0;
    // The whole value must be a number: "1" and "01" both name encoder 1, but "1A" or an empty KC
    // counts as foreign.
    const auto [End, Error] =
        std::from_chars(Encoder->data(), Encoder->data() + Encoder->size(), Number);
    if (Error == std::errc() && End == Encoder->data() + Encoder->size() && Number == EncoderNo)
        return std::nullopt;
    return "发卡器 " + *Encoder + " 不在本前台";
}

std::string TKeyRequest::Fingerprint(const std::string& LockKey) const {
    const auto Time = [](TDateTime Value) { return DateTime::Format("yyyy-mm-dd hh:nn", Value); };
    // Guest, reservation and workstation are left out, so a change in them alone keeps the
    // fingerprint. The room enters only through LockKey.
    return Sha256Hex("KR\n" + LockKey + "\n" + (Duplicate ? "D" : "N") + "\n" +
                     std::to_string(Keys) + "\n" + Time(CheckIn) + "\n" + Time(CheckOut));
}

std::variant<TKeyRequest, std::string> ReadKeyRequest(const KeyRecord::TRecord& Record,
                                                      const TKeyLinkSettings& Settings) {
    if (!Record.Unreadable.empty())
        return std::string("请求中有无法读取的字段");
    const auto Text = [&](const char* Id) { return Record.Field(Id).value_or(""); };
    TKeyRequest Request;
    Request.PmsRoom = Text("RN");
    if (Request.PmsRoom.empty())
        return std::string("请求中没有房间号");
    const std::string Type = Text("KT");
    if (Type != "N" && Type != "D")
        return std::string("钥匙类型只能是 N（新钥匙）或 D（复制钥匙）");
    Request.Duplicate = Type == "D";
    // Without K# the default of one key stands; "0" or two digits are refused.
    if (const auto Keys = Record.Field("K#")) {
        const auto Count = Digits(*Keys, 1);
        if (!Count || *Count < 1)
            return std::string("钥匙数量须为 1 到 9");
        Request.Keys = *Count;
    }
    if (auto Refused = ForeignEncoder(Record, Settings.EncoderNo))
        return *std::move(Refused);
    Request.Encoder = Settings.EncoderNo;
    Request.Workstation = Text("WS");
    Request.Guest = Text("GN");
    Request.Reservation = Text("G#");
    int CheckOutMinutes = Settings.CheckOutMinutes;
    if (const auto Time = Record.Field("DT")) {
        const auto Hour = Digits(Time->substr(0, 2), 2), Minute = Digits(Time->substr(2), 2);
        if (Time->size() != 4 || !Hour || !Minute || *Hour > 23 || *Minute > 59)
            return std::string("离店时间须为 hhmm");
        // "1130" gives 11 * 60 + 30 = 690.
        CheckOutMinutes = *Hour * 60 + *Minute;
    }
    const auto In = DateAt(Text("GA"), Settings.CheckInMinutes);
    const auto Out = DateAt(Text("GD"), CheckOutMinutes);
    if (!In || !Out)
        return std::string("入住和离店日期须为 yymmdd");
    // Compares times, not just dates: with check-in at 14:00 and check-out at 12:00, equal GA and
    // GD are refused, but DT "1800" makes the same day valid.
    if (*Out <= *In)
        return std::string("离店时间须晚于入住时间");
    Request.CheckIn = *In;
    Request.CheckOut = *Out;
    if (Record.Field("DA") && Record.Field("TI"))
        Request.RepeatKey =
            "KR:" + Sha256Hex(Request.Workstation + "|" + Text("DA") + "|" + Text("TI") + "|" +
                              Request.PmsRoom + "|" + Type + "|" + Request.Reservation);
    return Request;
}
