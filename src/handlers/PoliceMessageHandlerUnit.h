#pragma once

#include "handlers/MessageConventions.h"

struct TGuest;
class TBasePolice;

// "<Guest>" with the guest's twelve elements "</Guest>". Throws EConvertError when GenderID is no
// decimal integer text.
std::string BuildGuestXml(const TGuest& Guest);

// Interface kind 2: answers every request, whatever it holds, with the guest the police device
// holds now.
class TPoliceMessageHandler : public TMessageHandler {
public:
    // Device may be empty: the answer is then the one for no guest.
    TPoliceMessageHandler(TLogFile& Log, TBasePolice* Device);

    void HandleRequest(TConnection& Connection, const std::string& Text) override;
    // Builds, logs and sends the reply; a failed write is dropped.
    void SendResponse(TConnection& Connection, const TGuest* Guest);

private:
    TLogFile& LogFile;
    TBasePolice* Device;
};
