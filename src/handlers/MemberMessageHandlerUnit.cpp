/*
 * Turns member card requests into device calls and the results into a DoorResponse. The inherited
 * HandleRequest calls Dispatch, which picks the operation by type. The operation reads its
 * arguments by child position, calls the device and fills Response; Dispatch then sets the
 * outcome, and DoorResponse builds the document from that shared state.
 */
#include "handlers/MemberMessageHandlerUnit.h"

#include "devices/BaseMemberUnit.h"
#include "platform/Errors.h"

#include <charconv>

namespace {

// Decimal integer text: an optional sign and digits, nothing else.
bool TryDecimal(const std::string& Text, int& Value) {
    const char* Begin = Text.data();
    const char* End = Begin + Text.size();
    // from_chars takes a minus sign but no plus, so the plus is stepped over here.
    if (Begin != End && *Begin == '+')
        ++Begin;
    const auto [Stop, Error] = std::from_chars(Begin, End, Value);
    // The number must use up the text: "12a" stops at the 'a' and is refused, as are empty text
    // and a value too large for int.
    return Begin != End && Error == std::errc() && Stop == End;
}

// An optional channel: -1 when the position is absent or holds no integer.
int Channel(const TXmlNode& Root, int Position) {
    int Value = TBaseMember::HotelCardChannel;
    if (const auto Node = Root.Child(Position); !Node || !TryDecimal(Node->Value(), Value))
        return TBaseMember::HotelCardChannel;
    // Value is used only after a full match: for "7x" from_chars has already stored 7, so the
    // failure path above returns the constant instead.
    return Value;
}

} // namespace

TMemberMessageHandler::TMemberMessageHandler(TLogFile& Log, TBaseMember* ADevice)
    : TDoorResponseHandler(Log, TLogForm::Short), Device(ADevice) {}

bool TMemberMessageHandler::DoWriteMemberCard(const TXmlNode& Root) {
    Response.CardNo = Argument(Root, 1);
    const std::string Extra1 = Argument(Root, 2), Extra2 = Argument(Root, 3),
                      Extra3 = Argument(Root, 4);
    const int Chosen = Channel(Root, 5);
    // The arguments are read before Device is tested, so a missing one throws even without a
    // device. CardNo is already in Response, so a failed write still names the card in the log and
    // the answer.
    return Device && Device->WriteCard(Response.CardNo, Extra1, Extra2, Extra3, Chosen);
}

bool TMemberMessageHandler::DoReadMemberCard(const TXmlNode& Root) {
    const std::string FlagText = Argument(Root, 1);
    int Flag = 0;
    // Text that is no integer ends the request with an exception, unlike the channel, which falls
    // back to its default. Of the integers, only 1 turns the flag on.
    if (!TryDecimal(FlagText, Flag))
        throw EConvertError("'" + FlagText + "' is not a valid integer value");
    const int Chosen = Channel(Root, 2);
    if (!Device)
        return false;
    // Read into locals first, so a failed read leaves nothing half-filled in Response.
    std::string CardNo, Password, ExpireDate, GuestName, Score;
    if (!Device->ReadCard(Flag == 1, CardNo, Password, ExpireDate, GuestName, Score, Chosen))
        return false;
    Response.CardNo = CardNo;
    Response.Password = Password;
    Response.ExpireDate = ExpireDate;
    Response.GuestName = GuestName;
    Response.Score = Score;
    return true;
}

bool TMemberMessageHandler::DoPrintMemberCard(const TXmlNode& Root) {
    const std::string Code = Argument(Root, 1), Text = Argument(Root, 2);
    return Device && Device->PrintCard(Code, Text);
}

TAnswer TMemberMessageHandler::Dispatch(const std::string& Type, const TXmlNode& Root) {
    if (Type == "WriteMemberCard") {
        const bool Ok = DoWriteMemberCard(Root);
        Response.SetOutcome(Ok, "写卡成功", "写卡失败");
        Log((Ok ? "写卡成功,卡号为:" : "写卡失败,卡号为:") + Response.CardNo);
    } else if (Type == "ReadMemberCard") {
        const bool Ok = DoReadMemberCard(Root);
        Response.SetOutcome(Ok, "读卡成功", "读卡失败");
        Log(Ok ? "读卡成功，卡号为：" + Response.CardNo : "读卡失败");
    } else if (Type == "PrintMemberCard") {
        const bool Ok = DoPrintMemberCard(Root);
        Response.SetOutcome(Ok, "打印卡成功", "打印卡失败");
        Log(Ok ? "打印卡成功" : "打印卡失败");
    } else {
        // With the Short log form chosen in the constructor, this document is neither sent nor
        // logged.
        return TAnswer::Nothing(DoorResponse());
    }
    return {DoorResponse()};
}

std::string TMemberMessageHandler::DoorResponse() const {
    return BuildDoorResponse(Response, {{"CardNo", Response.CardNo},
                                        {"ExpireDate", Response.ExpireDate},
                                        {"GuestName", Response.GuestName},
                                        {"Score", Response.Score},
                                        {"Password", Response.Password}});
}
