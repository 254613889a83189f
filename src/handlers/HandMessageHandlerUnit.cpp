/*
 * Answers the three hand-tag requests by calling the device and turning its true or false into a
 * result text, a tag number and a log line. Dispatch picks the operation by request type, fills
 * Response, and DoorResponse then builds the answer from it, so Response must be complete before
 * that call.
 */
#include "handlers/HandMessageHandlerUnit.h"

#include "devices/BaseHandUnit.h"

THandMessageHandler::THandMessageHandler(TLogFile& Log, TBaseHand* ADevice)
    : TDoorResponseHandler(Log, TLogForm::Full), Device(ADevice) {}

bool THandMessageHandler::DoIssueHand(std::string& HandNo) {
    // Clearing first keeps a caller's old number from passing as this result; without a device the
    // string stays empty.
    HandNo.clear();
    return Device && Device->IssueHand(HandNo);
}

bool THandMessageHandler::DoReadHand(std::string& HandNo) {
    HandNo.clear();
    return Device && Device->ReadHand(HandNo);
}

bool THandMessageHandler::DoEraseHand(std::string& HandNo) {
    HandNo.clear();
    return Device && Device->EraseHand(HandNo);
}

TAnswer THandMessageHandler::Dispatch(const std::string& Type, const TXmlNode& /*Root*/) {
    std::string HandNo;
    if (Type == "IssueHand") {
        const bool Ok = DoIssueHand(HandNo);
        // A failed issue still answers with whatever number the device left.
        Response.SetOutcome(Ok, "写手牌卡成功", "发手牌卡失败");
        Response.HandNo = HandNo;
        Log(Ok ? "写手牌卡成功" : "发手牌失败");
    } else if (Type == "ReadHand") {
        const bool Ok = DoReadHand(HandNo);
        Response.SetOutcome(Ok, "读手牌卡成功", "读手牌卡失败");
        // Unlike an issue, a failed read drops any number the device left.
        Response.HandNo = Ok ? HandNo : "";
        Log(Ok ? "读手牌成功，卡号为：" + HandNo : "读手牌失败");
    } else if (Type == "EraseHand") {
        const bool Ok = DoEraseHand(HandNo);
        Response.SetOutcome(Ok, "注销手牌成功 ", "注销手牌失败 ");
        Response.HandNo = Ok ? HandNo : "";
        Log(Ok ? "注销手牌成功" : "注销手牌失败");
    } else {
        // Calls no device and logs nothing here; Response goes out as it stands.
        return TAnswer::Nothing(DoorResponse());
    }
    return {DoorResponse()};
}

std::string THandMessageHandler::DoorResponse() const {
    return BuildDoorResponse(Response, {{"HandNo", Response.HandNo}});
}
