#include "handlers/DoorlockMessageHandlerUnit.h"

#include "card/CardErase.h"
#include "card/CardInquiry.h"
#include "card/GuestCardIssue.h"
#include "card/IssueRequests.h"
#include "config/StateFiles.h"
#include "config/SysOptionUnit.h"
#include "devices/BaseDoorlockUnit.h"
#include "handlers/KeyLinkStatus.h"
#include "handlers/LastRefusal.h"
#include "handlers/RequestCounts.h"
#include "platform/Errors.h"
#include "platform/Text.h"
#include "store/DoorlockRecordManagerUnit.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <memory>
#include <string_view>

std::atomic<bool> KeepConnection{false};

const char* const ProgramVersion = VELAHOSTRA_VERSION;

namespace DoorlockMessageHandlerUnit {

bool ReadFlag(const std::string& Value) {
    std::string_view Text = Value;
    while (!Text.empty() && (Text.front() == ' ' || Text.front() == '\t'))
        Text.remove_prefix(1);
    while (!Text.empty() && (Text.back() == ' ' || Text.back() == '\t'))
        Text.remove_suffix(1);
    std::string_view Digits = Text;
    if (!Digits.empty() && Digits.front() == '+')
        Digits.remove_prefix(1);
    const std::string_view Unsigned =
        (!Digits.empty() && Digits.front() == '-') ? Digits.substr(1) : Digits;
    // A number: digits or a decimal point first (so no "inf" or "nan"), and nothing left over.
    if (!Unsigned.empty() &&
        (std::isdigit(static_cast<unsigned char>(Unsigned.front())) || Unsigned.front() == '.')) {
        double Number = 0;
        const auto [End, Error] = std::from_chars(Digits.data(), Digits.data() + Digits.size(),
                                                  Number, std::chars_format::general);
        if (End == Digits.data() + Digits.size() && Error == std::errc())
            return Number != 0;
        if (End == Digits.data() + Digits.size() && Error == std::errc::result_out_of_range)
            return true; // too large or too small for a double, yet no zero
    }
    std::string Lower(Text);
    for (char& C : Lower)
        C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    return Lower == "true";
}

} // namespace DoorlockMessageHandlerUnit

using DoorlockMessageHandlerUnit::ReadFlag;

TDoorlockMessageHandler::TDoorlockMessageHandler(TLogFile& Log, const TSysOption& AOptions,
                                                 TBaseDoorlock* ADoorlock,
                                                 TDoorlockRecordManager& AStore)
    : TDoorResponseHandler(Log, TLogForm::Full), Options(AOptions), Doorlock(ADoorlock),
      Store(AStore),
      Once(AStore, AOptions, ADoorlock, [this](const std::string& Line) { this->Log(Line); }) {}

// The door-lock requests, compared in this order.
const TDoorlockMessageHandler::TRequestType TDoorlockMessageHandler::RequestTypes[] = {
    {"IssueCard", &TDoorlockMessageHandler::IssueCard},
    {"ReadCard", &TDoorlockMessageHandler::ReadCard},
    {"Status", &TDoorlockMessageHandler::Status},
    {"EraseCard", &TDoorlockMessageHandler::EraseCard},
    {"CardInfo", &TDoorlockMessageHandler::CardInfo},
};

TAnswer TDoorlockMessageHandler::Dispatch(const std::string& Type, const TXmlNode& Root) {
    // Both opt-in: a request without them is answered as it always was.
    Response.RequestID = Root.Attribute("id");
    Detail = !Response.RequestID.empty() || ReadFlag(Root.Attribute("detail"));
    BadId = !Response.RequestID.empty() && !ValidRequestId(Response.RequestID);
    if (!Monitor.empty() && Type != "Status") {
        Log("拒绝来自 " + Monitor + " 的请求（" + Text::Clipped(Type, 64) +
            "）：该地址只在 [SysOption] MonitorHosts 中，只能查询状态 (Status)；连接已关闭");
        throw ERequestRefused("not a Status request from a monitoring host");
    }
    for (const auto& Request : RequestTypes)
        if (Type == Request.Name) {
            RequestCounts.Request(Request.Name);
            return (this->*Request.Operation)(Root);
        }
    return TAnswer::Nothing(DoorResponse());
}

TAnswer TDoorlockMessageHandler::IssueCard(const TXmlNode& Root) {
    const std::string Id = Response.RequestID;
    if (const auto Room = Root.Child(4))
        RoomNo = Room->Value();
    if (BadId)
        return IssueAnswer(TCardResult::Failed(TCardFailure::Invalid));
    TCardResult Outcome;
    try {
        TIssueRequest Request = ReadIssue(Root);
        if (!Id.empty()) {
            Request.Card.Fingerprint = IssueFingerprint(Request.Card.RoomKey(), Request.CheckIn,
                                                        Request.CheckOut, Request.Card.IsCopy);
            if (const auto Earlier =
                    Once.Earlier(Id, Request.Card.Fingerprint, Request.Card.RoomKey()))
                return IssueAnswer(*Earlier);
        }
        Outcome = Once.Write(Request.Card);
    } catch (const ECardRefused& Refused) {
        // The PMS hears of it as of any failed issue; the log says why.
        Log(Refused.what());
        Outcome = TCardResult::Failed(Refused.Reason);
    } catch (const EConvertError& Unusable) {
        // Said in the log and the window whether or not the PMS hears of it.
        Log(Unusable.what());
        const TCardFailure Why = dynamic_cast<const ERoomNumber*>(&Unusable)
                                     ? TCardFailure::Room
                                     : TCardFailure::Invalid;
        if (!Detail) {
            Once.Done();
            LastRefusal.Refused(ShownRoom.empty() ? RoomNo : ShownRoom, Why);
            throw; // ends without an answer, as it always has
        }
        Outcome = TCardResult::Failed(Why);
    } catch (const EMissingArgument& Missing) {
        Log(Missing.what());
        if (!Detail) {
            Once.Done();
            LastRefusal.Refused(ShownRoom.empty() ? RoomNo : ShownRoom, TCardFailure::Invalid);
            throw;
        }
        Outcome = TCardResult::Failed(TCardFailure::Invalid);
    }
    Once.Done();
    return IssueAnswer(Outcome);
}

TDoorlockMessageHandler::TIssueRequest TDoorlockMessageHandler::ReadIssue(const TXmlNode& Root) {
    TIssueRequest Request;
    TGuestCardIssue& Card = Request.Card;
    Card.RegisterId = Argument(Root, 1);
    Card.RoomBuildingCode = Argument(Root, 2);
    Card.RoomFloorCode = Argument(Root, 3);
    Card.RoomNo = RoomNo = Argument(Root, 4);
    Card.GuestName = Argument(Root, 5);
    try {
        ShownRoom = Card.RoomKey();
    } catch (const ERoomNumber&) {
        // the room as sent; the write refuses it
    }
    Request.CheckIn = DateTime::StrToDateTime(Argument(Root, 6) + " " + Argument(Root, 7));
    Card.CheckInTime = DateTime::AddMinutes(Request.CheckIn, -Options.DelayMinutes);
    Request.CheckOut = DateTime::StrToDateTime(Argument(Root, 8) + " " + Argument(Root, 9));
    Card.CheckOutTime = DateTime::AddMinutes(Request.CheckOut, Options.DelayMinutes2);
    Card.IsCopy = ReadFlag(Argument(Root, 10));
    Card.RequestId = Response.RequestID;
    if (const auto Keep = Root.Child(11))
        KeepConnection = ReadFlag(Keep->Value());
    // The stay as sent, before the settings' offsets widen it or the room store moves its start.
    CheckStayOrder(Request.CheckIn, Request.CheckOut);
    return Request;
}

TAnswer TDoorlockMessageHandler::IssueAnswer(const TCardResult& Outcome) {
    // A card whose number could not be read still opens the door: 200, number 0.
    Response.CardNo = Outcome.Ok && Outcome.CardNo != UnknownCardNo ? Outcome.CardNo : 0;
    Response.SetOutcome(Outcome.Ok, "发卡成功", "发卡失败");
    Failure = Outcome.Failure;
    if (Outcome.Ok)
        LastRefusal.CardMade();
    else
        LastRefusal.Refused(ShownRoom.empty() ? RoomNo : ShownRoom, Outcome.Failure);
    Log("房间(" + RoomNo + (Outcome.Ok ? ")发卡成功" : ")发卡失败"));
    if (!Outcome.Ok && Outcome.Failure != TCardFailure::None) // whichever step refused it
        Log("发卡失败原因：" + std::string(CardFailureWords(Outcome.Failure)) + "（" +
            std::string(CardFailureCode(Outcome.Failure)) + "）");
    return {DoorResponse()};
}

TAnswer TDoorlockMessageHandler::ReadCard(const TXmlNode& /*Root*/) {
    TCardResult Read = TCardResult::Failed(TCardFailure::Invalid);
    try {
        if (!BadId)
            Read = DoReadCard();
    } catch (const EConvertError& Unreadable) {
        if (!Detail)
            throw;
        Log(Unreadable.what());
        Read = TCardResult::Failed(TCardFailure::Encoder, Unreadable.what());
    }
    if (Read.Ok)
        Response.CardNo = Read.CardNo;
    Response.SetOutcome(Read.Ok, "读卡成功", "读卡失败");
    Failure = Read.Failure;
    Log(Read.Ok ? "读卡成功，卡号为：" + std::to_string(Response.CardNo) : "读卡失败");
    return {DoorResponse()};
}

TAnswer TDoorlockMessageHandler::Status(const TXmlNode& /*Root*/) {
    if (BadId) {
        std::string Xml = "<StatusResponse>";
        AppendElement(Xml, "RequestID", Response.RequestID);
        AppendElement(Xml, "ResultCode", "500");
        AppendElement(Xml, "Reason", CardFailureCode(TCardFailure::Invalid));
        return {Xml + "</StatusResponse>"};
    }
    return {BuildStatusXml()};
}

TAnswer TDoorlockMessageHandler::EraseCard(const TXmlNode& /*Root*/) {
    const TCardResult Erased = BadId ? TCardResult::Failed(TCardFailure::Invalid) : DoEraseCard();
    // The trailing blank belongs to the response text only.
    Response.SetOutcome(Erased.Ok, "注销卡成功 ", "注销卡失败 ");
    Failure = Erased.Failure;
    Log(Erased.Ok ? "注销卡成功" : "注销卡失败");
    return {DoorResponse()};
}

namespace {

// The longest values of a CardInfo answer: a guest name in characters, other stored texts in
// bytes. With the fixed elements and XML escapes the answer stays below 16,384 bytes.
constexpr size_t MaxGuestName = 256;
constexpr size_t MaxAnswerField = 128;

} // namespace

TAnswer TDoorlockMessageHandler::CardInfo(const TXmlNode& /*Root*/) {
    TCardInfo Info;
    if (BadId)
        Info.Failure = TCardFailure::Invalid;
    else
        Info = InquireCard(Doorlock, Store, Options);
    Response.CardNo = Info.CardNo;
    Response.SetOutcome(Info.Read, "读卡成功", "读卡失败");
    Failure = Info.Failure;
    Log(Info.Sentence());
    // Times as "YYYY-MM-DD HH:MM:SS": the stored form without its milliseconds.
    const auto Time = [](const std::string& Stored) { return Stored.substr(0, 19); };
    // A blank card was no stay's any more: whose it was, and when it was erased.
    const bool Blank = Info.Read && Info.State == TCardInfo::TState::Blank;
    const bool Known = Info.Read && Info.State != TCardInfo::TState::Unknown && !Blank;
    TIssueRow R = Info.Record;
    if (Blank) {
        R = TIssueRow();
        R.RoomNo = Info.Record.RoomNo;
        R.PmsRoom = Info.Record.PmsRoom;
        R.GuestName = Info.Record.GuestName;
    }
    // Whatever a store holds, an answer stays far below a request's 16 KiB.
    R.RoomNo = Text::Clipped(R.RoomNo, MaxAnswerField);
    R.GuestName = Text::ClippedCharacters(R.GuestName, MaxGuestName);
    R.Desk = Text::Clipped(R.Desk, MaxAnswerField);
    std::string Xml = "<CardInfoResponse>";
    AppendElement(Xml, "RequestID", Response.RequestID);
    AppendElement(Xml, "ResultCode", Response.ResultCode);
    AppendElement(Xml, "ResultMessage", Response.ResultMessage);
    AppendElement(Xml, "CardNo", std::to_string(Info.CardNo));
    AppendElement(Xml, "State", Info.Read ? TCardInfo::StateCode(Info.State) : "");
    AppendElement(Xml, "RoomNo", R.RoomNo);
    // Only where the room map names the room: an answer without a map stays as it was.
    if (!R.PmsRoom.empty())
        AppendElement(Xml, "PmsRoom", Text::Clipped(R.PmsRoom, MaxAnswerField));
    AppendElement(Xml, "GuestName", R.GuestName);
    AppendElement(Xml, "CheckInTime", Time(R.CheckInTime));
    AppendElement(Xml, "CheckOutTime", Time(R.CheckOutTime));
    AppendElement(Xml, "IsCopy", Known ? (R.IsCopy ? "1" : "0") : "");
    AppendElement(Xml, "IssuedAt", Time(R.OpratingTime));
    AppendElement(Xml, "Desk", R.Desk);
    if (Info.State == TCardInfo::TState::Replaced) {
        AppendElement(Xml, "ReplacedAt", Time(Info.Newer.OpratingTime));
        AppendElement(Xml, "ReplacedByDesk", Text::Clipped(Info.Newer.Desk, MaxAnswerField));
    }
    if (Blank) {
        AppendElement(Xml, "ErasedAt", Time(Info.Record.OpratingTime));
        AppendElement(Xml, "ErasedByDesk", Text::Clipped(Info.Record.Desk, MaxAnswerField));
    }
    if (Detail && !Info.Read)
        AppendElement(Xml, "Reason", CardFailureCode(Info.Failure));
    return {Xml + "</CardInfoResponse>"};
}

std::string TDoorlockMessageHandler::DoorResponse() const {
    const std::string CardNo = std::to_string(Response.CardNo);
    if (Detail && Response.ResultCode == "500")
        return BuildDoorResponse(Response,
                                 {{"CardNo", CardNo}, {"Reason", CardFailureCode(Failure)}});
    return BuildDoorResponse(Response, {{"CardNo", CardNo}});
}

TCardResult TDoorlockMessageHandler::DoIssueCard(const TXmlNode& Root) {
    return Once.Write(ReadIssue(Root).Card);
}

namespace {

// The longest free text of a status answer, in bytes.
constexpr size_t MaxStatusField = 160;

std::string LocalTime(std::chrono::system_clock::time_point Time) {
    if (Time == std::chrono::system_clock::time_point{})
        return "";
    return DateTime::Format("yyyy-mm-dd hh:nn:ss", DateTime::FromSystemClock(Time));
}

} // namespace

std::string TDoorlockMessageHandler::BuildStatusXml() const {
    const TEncoderStatus Encoder = Doorlock ? Doorlock->Status() : TBaseDoorlock().Status();
    const char* State = "not-initialised";
    switch (Encoder.State) {
    case TEncoderStatus::TState::Ready:
        State = "ready";
        break;
    case TEncoderStatus::TState::Busy:
        State = "busy";
        break;
    case TEncoderStatus::TState::Hung:
        State = "hung";
        break;
    case TEncoderStatus::TState::NotInitialised:
        break;
    }
    const auto Stored = Store.Status();
    const bool StoreUsed = Options.UseNativeDoorlockDb || Options.SaveDoorlockRecord;
    std::string Xml = "<StatusResponse>";
    if (!Response.RequestID.empty())
        AppendElement(Xml, "RequestID", Response.RequestID);
    AppendElement(Xml, "Port", std::to_string(Options.DoorlockPortNo));
    AppendElement(Xml, "Encoder", State);
    AppendElement(Xml, "EncoderSince", LocalTime(Encoder.Since));
    // Any allowed host may ask: states and short reasons, never the ledger's address, role or
    // connection string (the log has the whole text), and every field of bounded size.
    AppendElement(Xml, "EncoderError", Text::Clipped(Encoder.Error, MaxStatusField));
    // How long a request waits for the encoder before it is answered (0: as long as it takes).
    AppendElement(Xml, "EncoderTimeoutSeconds",
                  std::to_string(std::max(Options.EncoderTimeoutSeconds, 0)));
    AppendElement(Xml, "Store", !StoreUsed ? "unused" : Stored.Ok ? "ok" : "failing");
    AppendElement(Xml, "StoreKind", Stored.Kind);
    std::string StoreError;
    if (StoreUsed && !Stored.Ok)
        StoreError = !Store.Shared()               ? Text::Clipped(Stored.Error, MaxStatusField)
                     : Stored.LedgerReason.empty() ? "error"
                                                   : Stored.LedgerReason;
    AppendElement(Xml, "StoreError", StoreError);
    if (Store.Shared()) {
        AppendElement(Xml, "Ledger", Stored.LedgerReachable ? "reachable" : "unreachable");
        AppendElement(Xml, "LedgerSince", LocalTime(Stored.LedgerDownSince));
        AppendElement(Xml, "LedgerError", Stored.LedgerReason);
        AppendElement(Xml, "Outbox", std::to_string(Stored.Outbox));
        AppendElement(Xml, "Refused", std::to_string(Stored.Refused));
        // How long the oldest entry has waited (0: none waits), for IT's alerts.
        const bool Waits = Stored.Outbox > 0 && Stored.OutboxSince.time_since_epoch().count() != 0;
        AppendElement(Xml, "OutboxSince", Waits ? LocalTime(Stored.OutboxSince) : "");
        AppendElement(
            Xml, "OutboxOldestSeconds",
            std::to_string(Waits ? std::max<long long>(
                                       0, std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now() - Stored.OutboxSince)
                                              .count())
                                 : 0));
    }
    // Only while a state file is refused (a FIFO or device planted under its name).
    if (const std::string Planted = StateFiles::Problem(); !Planted.empty())
        AppendElement(Xml, "StateFileError", Text::Clipped(Planted, MaxStatusField));
    // The key link, where one is set up: "connected" or "disconnected", and since when.
    if (const auto Link = KeyLinkStatus.Now(); Link.Configured) {
        AppendElement(Xml, "KeyLink",
                      Link.Connected   ? "connected"
                      : Link.Elsewhere ? "hotel-link"
                                       : "disconnected");
        AppendElement(Xml, "KeyLinkSince", LocalTime(Link.Since));
    }
    AppendElement(Xml, "LastCardOperation", LocalTime(Encoder.LastOperation));
    AppendElement(Xml, "Version", ProgramVersion);
    return Xml + "</StatusResponse>";
}

TCardResult TDoorlockMessageHandler::DoReadCard() {
    return Doorlock ? Doorlock->ReadCard() : TCardResult::Failed();
}

TCardResult TDoorlockMessageHandler::DoEraseCard() {
    return EraseGuestCard(Doorlock, Store, Options);
}
