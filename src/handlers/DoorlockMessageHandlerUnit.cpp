#include "handlers/DoorlockMessageHandlerUnit.h"

#include "config/SysOptionUnit.h"
#include "devices/BaseDoorlockUnit.h"
#include "devices/GuestCardIssue.h"

#include <charconv>
#include <regex>

std::atomic<bool> KeepConnection{false};

namespace DoorlockMessageHandlerUnit {

bool ReadFlag(const std::string& Value) {
    static const std::regex Number(R"(\s*[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?\s*)");
    if (std::regex_match(Value, Number)) {
        const size_t Start = Value.find_first_not_of(" \t\r\n+");
        double Parsed = 0;
        std::from_chars(Value.data() + Start, Value.data() + Value.size(), Parsed);
        return Parsed != 0;
    }
    std::string Lower;
    for (char C : Value)
        Lower += static_cast<char>(C >= 'A' && C <= 'Z' ? C - 'A' + 'a' : C);
    return Lower == "true";
}

} // namespace DoorlockMessageHandlerUnit

using DoorlockMessageHandlerUnit::ReadFlag;

TDoorlockMessageHandler::TDoorlockMessageHandler(TLogFile& Log, const TSysOption& Options,
                                                 TBaseDoorlock* Doorlock,
                                                 TDoorlockRecordManager& Store)
    : TDoorResponseHandler(Log, TLogForm::Full), Options(Options), Doorlock(Doorlock),
      Store(Store) {}

bool TDoorlockMessageHandler::Dispatch(const std::string& Type, const TXmlNode& Root,
                                       TConnection& Connection) {
    if (Type == "IssueCard") {
        const bool Ok = DoIssueCard(Root, Response.CardNo);
        Response.SetOutcome(Ok, "发卡成功", "发卡失败");
        Log("房间(" + RoomNo + (Ok ? ")发卡成功" : ")发卡失败"));
    } else if (Type == "ReadCard") {
        const bool Ok = DoReadCard(Response.CardNo);
        Response.SetOutcome(Ok, "读卡成功", "读卡失败");
        Log(Ok ? "读卡成功，卡号为：" + std::to_string(Response.CardNo) : "读卡失败");
    } else if (Type == "EraseCard") {
        const bool Ok = DoEraseCard();
        // The trailing blank belongs to the response text only.
        Response.SetOutcome(Ok, "注销卡成功 ", "注销卡失败 ");
        Log(Ok ? "注销卡成功" : "注销卡失败");
    } else {
        return false;
    }
    SendResponse(Connection);
    return true;
}

std::string TDoorlockMessageHandler::BuildResponseXml() const {
    return BuildDoorResponse(Response, {{"CardNo", std::to_string(Response.CardNo)}});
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
    if (const auto Keep = Root.Child(11))
        KeepConnection = ReadFlag(Keep->Value());
    return IssueGuestCard(Card, Doorlock, Store, Options, CardNo);
}

bool TDoorlockMessageHandler::DoReadCard(std::int64_t& CardNo) {
    return Doorlock && Doorlock->ReadCard(CardNo);
}

bool TDoorlockMessageHandler::DoEraseCard() {
    return Doorlock && Doorlock->EraseCard();
}
