#pragma once

#include "handlers/MessageConventions.h"

class TBaseMember;

namespace MemberMessageHandlerUnit {
struct TResponse : TResponseHeader {
    std::string CardNo;
    std::string Password;
    std::string ExpireDate;
    std::string GuestName;
    std::string Score;
};
} // namespace MemberMessageHandlerUnit

// Interface kind 3: writes, reads and prints member cards for the PMS. It logs only the request
// and the outcome, and never the card's password.
class TMemberMessageHandler : public TDoorResponseHandler {
public:
    // Device may be empty: every operation then fails without a call.
    TMemberMessageHandler(TLogFile& Log, TBaseMember* Device);

    bool DoWriteMemberCard(const TXmlNode& Root);
    bool DoReadMemberCard(const TXmlNode& Root);
    bool DoPrintMemberCard(const TXmlNode& Root);

protected:
    TAnswer Dispatch(const std::string& Type, const TXmlNode& Root) override;

private:
    std::string DoorResponse() const;

    TBaseMember* Device;
    MemberMessageHandlerUnit::TResponse Response;
};
