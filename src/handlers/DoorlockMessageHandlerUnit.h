#pragma once

#include "handlers/MessageConventions.h"

#include <atomic>
#include <cstdint>
#include <string>

class TBaseDoorlock;
class TDoorlockRecordManager;
class TSysOption;

// Set by IssueCard requests; while true, door-lock connections stay open between requests.
extern std::atomic<bool> KeepConnection;

// The version the About box and the status request name.
extern const char* const ProgramVersion;

namespace DoorlockMessageHandlerUnit {

struct TResponse : TResponseHeader {
    std::int64_t CardNo = 0;
};

// True for a non-zero number (whole or decimal) or the word True in any case; false for anything
// else.
bool ReadFlag(const std::string& Value);

} // namespace DoorlockMessageHandlerUnit

// Interface kind 1: issues, reads and erases guest cards on the encoder for the PMS.
class TDoorlockMessageHandler : public TDoorResponseHandler {
public:
    // Doorlock may be empty: every card operation then fails.
    TDoorlockMessageHandler(TLogFile& Log, const TSysOption& Options, TBaseDoorlock* Doorlock,
                            TDoorlockRecordManager& Store);

    bool DoIssueCard(const TXmlNode& Root, std::int64_t& CardNo);
    bool DoReadCard(std::int64_t& CardNo);
    bool DoEraseCard();
    // <StatusResponse>: what the interface can do now; touches no device.
    std::string BuildStatusXml() const;

protected:
    bool Dispatch(const std::string& Type, const TXmlNode& Root, TConnection& Connection) override;
    std::string BuildResponseXml() const override;

private:
    const TSysOption& Options;
    TBaseDoorlock* Doorlock;
    TDoorlockRecordManager& Store;
    DoorlockMessageHandlerUnit::TResponse Response;
    std::string RoomNo;    // named in the issue's outcome line
    std::string StatusXml; // the answer to a status request, once made
};
