#pragma once

#include "card/GuestCardIssue.h"
#include "devices/CardFailure.h"

#include <functional>
#include <optional>
#include <string>

class TBaseDoorlock;
class TDoorlockRecordManager;
class TSysOption;

// One request's card write under the PMS's request id, whichever front end it came from: a
// request sent again is answered with the first one's outcome and writes nothing (this process
// remembers, the records tell other desks and later runs), an id that belongs to another request
// is refused, and the id is settled when its write ends, now or later from the encoder's thread.
// One per request; Done at its end.
class TIssueOnce {
public:
    using TLog = std::function<void(const std::string&)>;
    // RunAgain: a request whose earlier outcome wrote nothing (no card, an encoder error, a refusal
    // before the write) is run again when it comes again, rather than answered with that outcome.
    enum class TRepeat { FirstOutcome, RunAgain };
    TIssueOnce(TDoorlockRecordManager& AStore, const TSysOption& AOptions, TBaseDoorlock* ADoorlock,
               TLog ALog, TRepeat ARepeat = TRepeat::FirstOutcome);

    // What to answer instead of writing: the first outcome of the same request, busy while it
    // runs, id-reused for an id another request holds; nullopt when the id is new and now this
    // request's. Key names the room in the log.
    std::optional<TCardResult> Earlier(const std::string& Id, const std::string& Fingerprint,
                                       const std::string& Key);
    // Writes the card (IssueGuestCard) within Limits; a card with a request id settles it when
    // the write ends.
    TCardResult Write(const TGuestCardIssue& Card, const TBaseDoorlock::TLimits& Limits = {});
    // The request ends: an id this request claimed but never wrote with is free again.
    void Done();

private:
    TDoorlockRecordManager& Store;
    const TSysOption& Options;
    TBaseDoorlock* Doorlock;
    TLog Log;
    TRepeat Repeat;
    std::string ClaimedId; // the id is this request's to settle or release
    bool Running = false;  // the card write ran and settles the id itself
};
