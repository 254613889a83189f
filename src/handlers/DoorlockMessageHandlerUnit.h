#pragma once

#include "card/GuestCardIssue.h"
#include "card/IssueOnce.h"
#include "devices/CardFailure.h"
#include "handlers/KeepConnection.h"
#include "handlers/MessageConventions.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class TBaseDoorlock;
class TDoorlockRecordManager;
class TSysOption;

// The version the build names (CMake's project version): the About box and the status request.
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

    TCardResult DoIssueCard(const TXmlNode& Root);
    TCardResult DoReadCard();
    TCardResult DoEraseCard();
    // <StatusResponse>: what the interface can do now; touches no device.
    std::string BuildStatusXml() const;
    // The request comes from Peer, a monitoring host: anything but Status is logged and its
    // connection closed unanswered (ERequestRefused).
    void StatusOnly(std::string Peer) { Monitor = std::move(Peer); }

protected:
    TAnswer Dispatch(const std::string& Type, const TXmlNode& Root) override;

private:
    // One request type: its operation logs the outcome line and returns the answer. A new
    // request type is a function of this shape and a row in the table in the .cpp file.
    using TOperation = TAnswer (TDoorlockMessageHandler::*)(const TXmlNode& Root);
    struct TRequestType {
        std::string_view Name;
        TOperation Operation;
    };
    static const TRequestType RequestTypes[];

    TAnswer IssueCard(const TXmlNode& Root);
    TAnswer ReadCard(const TXmlNode& Root);
    TAnswer Status(const TXmlNode& Root);
    TAnswer EraseCard(const TXmlNode& Root);
    // What the card on the encoder is: its records and whether the lock still takes it.
    TAnswer CardInfo(const TXmlNode& Root);
    std::string DoorResponse() const;
    // A request as the PMS sent it: the card to write, and the stay before any delay.
    struct TIssueRequest {
        TGuestCardIssue Card;
        TDateTime CheckIn = 0, CheckOut = 0;
    };
    // Reads an IssueCard's elements (sets KeepConnection as the request asks); throws for a
    // missing element, a date that does not read and a stay that ends before it starts.
    TIssueRequest ReadIssue(const TXmlNode& Root);
    TAnswer IssueAnswer(const TCardResult& Outcome);

    const TSysOption& Options;
    std::string Monitor; // the monitoring host's address, or empty
    TBaseDoorlock* Doorlock;
    TDoorlockRecordManager& Store;
    DoorlockMessageHandlerUnit::TResponse Response;
    std::string RoomNo;    // named in the issue's outcome line
    std::string ShownRoom; // the room key, once the request could be read
    // The request asked for reasons (an id, or detail="1"): a 500 carries <Reason>, and a request
    // that cannot be used is answered rather than closed.
    bool Detail = false;
    TCardFailure Failure = TCardFailure::None;
    bool BadId = false; // an id no PMS may send: answered invalid, nothing done
    TIssueOnce Once;    // the request's card write under its id
};
