#include "handlers/DoorlockMessageHandlerUnit.h"

#include "config/SysOptionUnit.h"
#include "devices/BaseDoorlockUnit.h"
#include "devices/CardInquiry.h"
#include "devices/GuestCardIssue.h"
#include "handlers/IssueRequests.h"
#include "platform/Errors.h"
#include "platform/Text.h"
#include "store/DoorlockRecordManagerUnit.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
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

TDoorlockMessageHandler::TDoorlockMessageHandler(TLogFile& Log, const TSysOption& Options,
                                                 TBaseDoorlock* Doorlock,
                                                 TDoorlockRecordManager& Store)
    : TDoorResponseHandler(Log, TLogForm::Full), Options(Options), Doorlock(Doorlock),
      Store(Store) {}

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
    for (const auto& Request : RequestTypes)
        if (Type == Request.Name)
            return (this->*Request.Operation)(Root);
    return TAnswer::Nothing(DoorResponse());
}

namespace {

// The failure of a card operation that returned false: the encoder's, unless it said otherwise.
TCardFailure Why() {
    return LastCardFailure() == TCardFailure::None ? TCardFailure::Encoder : LastCardFailure();
}

} // namespace

TAnswer TDoorlockMessageHandler::IssueCard(const TXmlNode& Root) {
    const std::string Id = Response.RequestID;
    if (!Id.empty()) {
        RoomNo = Argument(Root, 4);
        if (const auto Earlier = EarlierOutcome(Id))
            return IssueAnswer(*Earlier);
    }
    TIssueOutcome Outcome;
    try {
        const bool Ok = DoIssueCard(Root, Response.CardNo);
        Outcome = {Ok, Response.CardNo, Ok ? TCardFailure::None : Why()};
    } catch (const ECardRefused& Refused) {
        // The PMS hears of it as of any failed issue; the log says why.
        Log(Refused.what());
        Outcome.Failure = Refused.Reason;
    } catch (const EConvertError& Unusable) {
        if (!Detail)
            throw; // ends without an answer, as it always has
        Log(Unusable.what());
        Outcome.Failure = dynamic_cast<const ERoomNumber*>(&Unusable) ? TCardFailure::Room
                                                                      : TCardFailure::Invalid;
    } catch (const EMissingArgument& Missing) {
        if (!Detail)
            throw;
        Log(Missing.what());
        Outcome.Failure = TCardFailure::Invalid;
    }
    // A write that reached the encoder frees or settles its id itself, when it ends.
    if (!Id.empty() && !Running)
        IssueRequests.Release(Id);
    return IssueAnswer(Outcome);
}

std::optional<TIssueOutcome> TDoorlockMessageHandler::EarlierOutcome(const std::string& Id) {
    auto Seen = IssueRequests.Claim(Id);
    if (Seen.State == TIssueRequests::TState::New && Options.SaveDoorlockRecord) {
        // Sent before to another desk, or before a restart: the records tell.
        bool Answered = false;
        if (const auto Stored = Store.RequestOutcome(Id, Answered)) {
            TIssueOutcome& O = Seen.Outcome;
            O.Issued = Stored->Outcome.empty();
            O.Failure = O.Issued ? TCardFailure::None : CardFailureFromCode(Stored->Outcome);
            if (!O.Issued && O.Failure == TCardFailure::None)
                O.Failure = TCardFailure::Encoder;
            const auto& Text = Stored->CardNo;
            if (O.Issued &&
                std::from_chars(Text.data(), Text.data() + Text.size(), O.CardNo).ec != std::errc())
                O.CardNo = UnknownCardNo;
            IssueRequests.Finish(Id, O);
            Seen.State = TIssueRequests::TState::Done;
        }
    }
    switch (Seen.State) {
    case TIssueRequests::TState::New:
        return std::nullopt;
    case TIssueRequests::TState::Running:
        Log("请求 " + Id + " 正在执行，未再写卡");
        return TIssueOutcome{false, 0, TCardFailure::Busy};
    case TIssueRequests::TState::Done:
        Log("请求 " + Id + " 已执行过，未再写卡，按其结果应答");
        break;
    }
    return Seen.Outcome;
}

TAnswer TDoorlockMessageHandler::IssueAnswer(const TIssueOutcome& Outcome) {
    // A card whose number could not be read still opens the door: 200, number 0.
    Response.CardNo = Outcome.Issued && Outcome.CardNo != UnknownCardNo ? Outcome.CardNo : 0;
    Response.SetOutcome(Outcome.Issued, "发卡成功", "发卡失败");
    Failure = Outcome.Failure;
    Log("房间(" + RoomNo + (Outcome.Issued ? ")发卡成功" : ")发卡失败"));
    return {DoorResponse()};
}

TAnswer TDoorlockMessageHandler::ReadCard(const TXmlNode& /*Root*/) {
    bool Ok = false;
    try {
        Ok = DoReadCard(Response.CardNo);
    } catch (const EConvertError& Unreadable) {
        if (!Detail)
            throw;
        Log(Unreadable.what());
    }
    Response.SetOutcome(Ok, "读卡成功", "读卡失败");
    Failure = Ok ? TCardFailure::None : Why();
    Log(Ok ? "读卡成功，卡号为：" + std::to_string(Response.CardNo) : "读卡失败");
    return {DoorResponse()};
}

TAnswer TDoorlockMessageHandler::Status(const TXmlNode& /*Root*/) {
    return {BuildStatusXml()};
}

TAnswer TDoorlockMessageHandler::EraseCard(const TXmlNode& /*Root*/) {
    const bool Ok = DoEraseCard();
    // The trailing blank belongs to the response text only.
    Response.SetOutcome(Ok, "注销卡成功 ", "注销卡失败 ");
    Failure = Ok ? TCardFailure::None : Why();
    Log(Ok ? "注销卡成功" : "注销卡失败");
    return {DoorResponse()};
}

TAnswer TDoorlockMessageHandler::CardInfo(const TXmlNode& /*Root*/) {
    const TCardInfo Info = InquireCard(Doorlock, Store, Options);
    Response.CardNo = Info.CardNo;
    Response.SetOutcome(Info.Read, "读卡成功", "读卡失败");
    Failure = Info.Failure;
    Log(Info.Sentence());
    // Times as "YYYY-MM-DD HH:MM:SS": the stored form without its milliseconds.
    const auto Time = [](const std::string& Stored) { return Stored.substr(0, 19); };
    const bool Known = Info.Read && Info.State != TCardInfo::TState::Unknown;
    const TIssueRow& R = Info.Record;
    std::string Xml = "<CardInfoResponse>";
    AppendElement(Xml, "RequestID", Response.RequestID);
    AppendElement(Xml, "ResultCode", Response.ResultCode);
    AppendElement(Xml, "ResultMessage", Response.ResultMessage);
    AppendElement(Xml, "CardNo", std::to_string(Info.CardNo));
    AppendElement(Xml, "State", Info.Read ? TCardInfo::StateCode(Info.State) : "");
    AppendElement(Xml, "RoomNo", R.RoomNo);
    AppendElement(Xml, "GuestName", R.GuestName);
    AppendElement(Xml, "CheckInTime", Time(R.CheckInTime));
    AppendElement(Xml, "CheckOutTime", Time(R.CheckOutTime));
    AppendElement(Xml, "IsCopy", Known ? (R.IsCopy ? "1" : "0") : "");
    AppendElement(Xml, "IssuedAt", Time(R.OpratingTime));
    AppendElement(Xml, "Desk", R.Desk);
    if (Info.State == TCardInfo::TState::Replaced) {
        AppendElement(Xml, "ReplacedAt", Time(Info.Newer.OpratingTime));
        AppendElement(Xml, "ReplacedByDesk", Info.Newer.Desk);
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

bool TDoorlockMessageHandler::DoIssueCard(const TXmlNode& Root, std::int64_t& CardNo) {
    TGuestCardIssue Card;
    Card.RegisterId = Argument(Root, 1);
    Card.RoomBuildingCode = Argument(Root, 2);
    Card.RoomFloorCode = Argument(Root, 3);
    Card.RoomNo = RoomNo = Argument(Root, 4);
    Card.GuestName = Argument(Root, 5);
    const TDateTime CheckIn = DateTime::StrToDateTime(Argument(Root, 6) + " " + Argument(Root, 7));
    Card.CheckInTime = DateTime::AddMinutes(CheckIn, -Options.DelayMinutes);
    const TDateTime CheckOut = DateTime::StrToDateTime(Argument(Root, 8) + " " + Argument(Root, 9));
    Card.CheckOutTime = DateTime::AddMinutes(CheckOut, Options.DelayMinutes2);
    Card.IsCopy = ReadFlag(Argument(Root, 10));
    Card.RequestId = Response.RequestID;
    if (const auto Keep = Root.Child(11))
        KeepConnection = ReadFlag(Keep->Value());
    // The stay as sent, before the settings' offsets widen it or the room store moves its start.
    CheckStayOrder(CheckIn, CheckOut);
    if (Card.RequestId.empty())
        return IssueGuestCard(Card, Doorlock, Store, Options, CardNo);
    const bool Ok = IssueGuestCard(
        Card, Doorlock, Store, Options, CardNo,
        [Id = Card.RequestId](const TIssueOutcome& Outcome) { IssueRequests.Finish(Id, Outcome); });
    // The write ran: it settles its id when it ends, late or not (a call that threw never does).
    Running = true;
    return Ok;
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
    }
    AppendElement(Xml, "LastCardOperation", LocalTime(Encoder.LastOperation));
    AppendElement(Xml, "Version", ProgramVersion);
    return Xml + "</StatusResponse>";
}

bool TDoorlockMessageHandler::DoReadCard(std::int64_t& CardNo) {
    return Doorlock && Doorlock->ReadCard(CardNo);
}

bool TDoorlockMessageHandler::DoEraseCard() {
    return Doorlock && Doorlock->EraseCard();
}
