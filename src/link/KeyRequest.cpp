/*
 * Checks a KR record and turns it into a TKeyRequest, or into the text that refuses it.
 * ReadKeyRequest returns at the first fault, so the order of its checks decides which reason the
 * PMS sees. The helpers parse numbers, dates and times strictly and give nullopt for whatever does
 * not fit. Two kinds of hash are made here: a repeat key from the fields as sent, which identifies
 * a request, and a fingerprint from the parsed values, which tells what it asks for.
 */
#include "link/KeyRequest.h"

#include "card/IssueRequests.h"

#include <optional>
#include <string_view>

namespace {

// A number of exactly Text's digits, nothing else; nullopt for an empty or longer text.
std::optional<int> Digits(std::string_view Text) {
    // Four digits are enough for a full year and keep Value far from overflow. Leading zeros are
    // accepted, so "07" is 7.
    if (Text.empty() || Text.size() > 4)
        return std::nullopt;
    int Value = 0;
    for (const char C : Text) {
        if (C < '0' || C > '9')
            return std::nullopt;
        Value = Value * 10 + (C - '0');
    }
    return Value;
}

// A date yymmdd (this century, as the lock's records) or yyyymmdd, at Minutes after midnight.
std::optional<TDateTime> DateAt(std::string_view Date, int Minutes) {
    if (Date.size() != 6 && Date.size() != 8)
        return std::nullopt;
    // "261214" leaves two digits for the year and becomes 2026-12-14; "20261214" leaves four,
    // which are taken as they are.
    const size_t YearDigits = Date.size() - 4;
    const auto Year = Digits(Date.substr(0, YearDigits)),
               Month = Digits(Date.substr(YearDigits, 2)),
               Day = Digits(Date.substr(YearDigits + 2));
    if (!Year || !Month || !Day)
        return std::nullopt;
    try {
        return DateTime::Encode(YearDigits == 2 ? 2000 + *Year : *Year, *Month, *Day, Minutes / 60,
                                Minutes % 60);
    } catch (const std::exception&) {
        return std::nullopt; // no such day
    }
}

// A time of day hhmm or hh:mm as minutes after midnight.
std::optional<int> TimeOfDay(std::string_view Time) {
    // The minutes start at offset 3 in "14:30" and at 2 in "1430". The length check then refuses
    // "930" as well as five characters without a colon in the middle.
    const size_t MinuteAt = Time.size() == 5 && Time[2] == ':' ? 3 : 2;
    if (Time.size() != MinuteAt + 2)
        return std::nullopt;
    const auto Hour = Digits(Time.substr(0, 2)), Minute = Digits(Time.substr(MinuteAt));
    if (!Hour || !Minute || *Hour > 23 || *Minute > 59)
        return std::nullopt;
    return *Hour * 60 + *Minute;
}

// A field's value, where an empty one counts as not sent (PMSs send "GN|" for no name).
std::optional<std::string> Given(const KeyRecord::TRecord& Record, const char* Id) {
    auto Value = Record.Field(Id);
    if (Value && Value->empty())
        return std::nullopt;
    return Value;
}

} // namespace

std::optional<std::string> ForeignEncoder(const KeyRecord::TRecord& Record, int EncoderNo) {
    const auto Encoder = Given(Record, "KC");
    if (!Encoder)
        return std::nullopt;
    // The comparison is by number, so "01" matches encoder 1. A KC that is not a number counts as
    // another desk's encoder.
    if (const auto Number = Digits(*Encoder); Number && *Number == EncoderNo)
        return std::nullopt;
    return "发卡器 " + *Encoder + " 不在本前台";
}

std::string TKeyRequest::Fingerprint(const std::string& LockKey) const {
    const auto Time = [](TDateTime Value) { return DateTime::Format("yyyy-mm-dd hh:nn", Value); };
    // OneShot is tested first because ReadKeyRequest sets Duplicate for a one-shot key too; in the
    // other order, O would hash as D. The times enter to the minute.
    return Sha256Hex("KR\n" + LockKey + "\n" +
                     (OneShot     ? "O"
                      : Duplicate ? "D"
                                  : "N") +
                     "\n" + std::to_string(Keys) + "\n" + Time(CheckIn) + "\n" + Time(CheckOut) +
                     "\n" + std::to_string(Encoder) + "\n" + Guest);
}

std::string DeleteRepeatKey(const KeyRecord::TRecord& Record) {
    // Without both stamps, two separate deletes of the same room could share a key, and the second
    // would pass for a repeat of the first.
    if (!Given(Record, "DA") || !Given(Record, "TI"))
        return {};
    const auto Text = [&](const char* Id) { return Record.Field(Id).value_or(""); };
    return "KD:" + Sha256Hex(Text("WS") + "|" + Text("DA") + "|" + Text("TI") + "|" + Text("RN") +
                             "|" + Text("G#"));
}

std::variant<TKeyRequest, std::string> ReadKeyRequest(const KeyRecord::TRecord& Record,
                                                      const TKeyLinkSettings& Settings) {
    // Parse drops an unreadable field, so it would look absent here and a default would take its
    // place: a damaged K#, for instance, would make one key.
    if (!Record.Unreadable.empty())
        return std::string("请求中有无法读取的字段");
    const auto Text = [&](const char* Id) { return Record.Field(Id).value_or(""); };
    TKeyRequest Request;
    Request.PmsRoom = Text("RN");
    if (Request.PmsRoom.empty())
        return std::string("请求中没有房间号");
    const std::string Type = Text("KT");
    if (Type != "N" && Type != "D" && Type != "O")
        return std::string("钥匙类型只能是 N（新钥匙）、D（复制）或 O（一次性）");
    Request.OneShot = Type == "O";
    Request.Duplicate = Type == "D" || Request.OneShot;
    if (const auto Keys = Given(Record, "K#")) {
        // The size test refuses "03" and "10" before they are parsed; "0" gets through it and
        // fails the range check.
        const auto Count = Keys->size() == 1 ? Digits(*Keys) : std::nullopt;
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
    if (const auto Time = Given(Record, "DT")) {
        const auto Minutes = TimeOfDay(*Time);
        if (!Minutes)
            return std::string("离店时间须为 hhmm 或 hh:mm");
        CheckOutMinutes = *Minutes;
    }
    const auto In = DateAt(Text("GA"), Settings.CheckInMinutes);
    const auto Out = DateAt(Text("GD"), CheckOutMinutes);
    if (!In || !Out)
        return std::string("入住和离店日期须为 yymmdd 或 yyyymmdd");
    // Both values hold date and time. With the default 14:00 and 12:00, arrival and departure on
    // the same date are refused, but a DT of 1800 makes that stay pass.
    if (*Out <= *In)
        return std::string("离店时间须晚于入住时间");
    Request.CheckIn = *In;
    Request.CheckOut = *Out;
    // GA, GD, K# and GN are not part of this key: a request resent with another departure date
    // keeps its key and differs in its Fingerprint. Parsed values cannot hold '|', so the
    // separator keeps neighbouring fields from running together.
    if (Given(Record, "DA") && Given(Record, "TI"))
        Request.RepeatKey =
            "KR:" + Sha256Hex(Request.Workstation + "|" + Text("DA") + "|" + Text("TI") + "|" +
                              Request.PmsRoom + "|" + Type + "|" + Request.Reservation);
    return Request;
}
