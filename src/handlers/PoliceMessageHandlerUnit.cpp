/*
 * Replies to a police request with the device's present guest. HandleRequest logs the text without
 * parsing it and fetches the guest; SendResponse builds, logs and sends the reply. Without a
 * device or a guest the reply is an empty PoliceResponse element. A GenderID that is no integer
 * throws while the reply is being built, so nothing is logged or sent for it.
 */
#include "handlers/PoliceMessageHandlerUnit.h"

#include "config/LogFileUnit.h"
#include "devices/BasePoliceUnit.h"
#include "platform/Errors.h"

#include <charconv>
#include <cstdint>

std::string BuildGuestXml(const TGuest& Guest) {
    // Wider than 32 bits so that Gender + 1 below cannot overflow: the largest accepted value,
    // 2147483647, gives 2147483648.
    long long Gender = 0;
    const char* Begin = Guest.GenderID.data();
    const char* End = Begin + Guest.GenderID.size();
    if (Begin != End && *Begin == '+')
        ++Begin;
    const auto [Stop, Error] = std::from_chars(Begin, End, Gender);
    if (Begin == End || Error != std::errc() || Stop != End || Gender < INT32_MIN ||
        Gender > INT32_MAX)
        throw EConvertError("'" + Guest.GenderID + "' is not a valid integer value");

    std::string Xml = "<Guest>";
    AppendElement(Xml, "RoomNo", Guest.RoomNo);
    AppendElement(Xml, "EnterTime", Guest.EnterTime);
    Xml += "<IdCardTypeID>11</IdCardTypeID>";
    AppendElement(Xml, "IdCardNo", Guest.IdCardNo);
    AppendElement(Xml, "Name", Guest.Name);
    AppendElement(Xml, "Nationality", Guest.Nationality);
    AppendElement(Xml, "GenderID", Guest.GenderID);
    // GenderID goes out as the text it came in, while this is its number plus one: "1" gives 2.
    AppendElement(Xml, "SalutationID", std::to_string(Gender + 1));
    AppendElement(Xml, "CountryCode", Guest.CountryCode);
    AppendElement(Xml, "ProvinceCode", Guest.ProvinceCode);
    AppendElement(Xml, "Address", Guest.Address);
    AppendElement(Xml, "Birthday", Guest.Birthday);
    return Xml + "</Guest>";
}

TPoliceMessageHandler::TPoliceMessageHandler(TLogFile& Log, TBasePolice* ADevice)
    : LogFile(Log), Device(ADevice) {}

void TPoliceMessageHandler::HandleRequest(TConnection& Connection, const std::string& Text) {
    LogFile.Write("收到消息: \r\n" + Text);
    SendResponse(Connection, Device ? Device->GetGuest() : nullptr);
}

void TPoliceMessageHandler::SendResponse(TConnection& Connection, const TGuest* Guest) {
    const std::string Reply =
        "<PoliceResponse>" + (Guest ? BuildGuestXml(*Guest) : "") + "</PoliceResponse>";
    LogFile.Write("返回结果: \r\n" + Reply);
    WriteResponse(Connection, Reply); // a failed write is dropped
}
