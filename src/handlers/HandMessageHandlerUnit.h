#pragma once

#include "handlers/MessageConventions.h"

class TBaseHand;

namespace HandMessageHandlerUnit {
struct TResponse : TResponseHeader {
    std::string HandNo;
};
} // namespace HandMessageHandlerUnit

// Interface kind 4: issues, reads and erases hand tags for the PMS.
class THandMessageHandler : public TDoorResponseHandler {
public:
    // Device may be empty: every operation then fails without a call.
    THandMessageHandler(TLogFile& Log, TBaseHand* Device);

    bool DoIssueHand(std::string& HandNo);
    bool DoReadHand(std::string& HandNo);
    bool DoEraseHand(std::string& HandNo);

protected:
    TAnswer Dispatch(const std::string& Type, const TXmlNode& Root) override;

private:
    std::string DoorResponse() const;

    TBaseHand* Device;
    HandMessageHandlerUnit::TResponse Response;
};
