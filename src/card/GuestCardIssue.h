#pragma once

#include "devices/BaseDoorlockUnit.h"
#include "devices/CardFailure.h"
#include "platform/DateTime.h"
#include "platform/Errors.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

class TDoorlockRecordManager;
class TSysOption;

// A guest card to write, as the PMS handler and the test dialog describe it. The check-in and
// check-out times are final: whatever offsets the caller applies are already in them.
struct TGuestCardIssue {
    std::string RegisterId;
    std::string RoomBuildingCode, RoomFloorCode, RoomNo;
    std::string GuestName;
    TDateTime CheckInTime = 0;
    TDateTime CheckOutTime = 0;
    bool IsCopy = false;
    // A stay that begins on a later day (a key made ahead): the card starts at CheckInTime
    // whatever the room store holds, and a first card stores that time for its copies (not on
    // the shared ledger, whose server takes no room time from the future).
    bool StartsAtCheckIn = false;
    // A one-shot key (a copy of a short stay): kept in the records with OneShotCardType.
    bool OneShot = false;
    std::string RequestId;   // the PMS's own id of the request, kept with the issue record
    std::string Fingerprint; // what the request asked for, kept with its id

    // The store's room number for the lock's three numbers (LockRoomKey). Throws ERoomNumber for
    // a value that is no number from 0 to 255.
    std::string RoomKey() const;
    // The key stores made before: the three texts joined as sent.
    std::string SentRoomKey() const { return RoomBuildingCode + RoomFloorCode + RoomNo; }
};

// A building, floor or room that no lock has: not a number, or outside 0..255.
class ERoomNumber : public EConvertError {
public:
    using EConvertError::EConvertError;
};

// A card that must not be written (a stay no card may hold, a copy whose start the shared ledger
// cannot tell); the message says why, Reason says it to a program.
class ECardRefused : public std::runtime_error {
public:
    ECardRefused(const std::string& Message, TCardFailure AReason)
        : std::runtime_error(Message), Reason(AReason) {}
    TCardFailure Reason;
};

// Refuses, with the stay's message, a stay whose end is not after its start or whose times lie
// outside FirstCardYear..LastCardYear.
void CheckStay(TDateTime Start, TDateTime End);
// The same for the order alone.
void CheckStayOrder(TDateTime Start, TDateTime End);

// The years a card's start and end may fall in: card records of this lock hold dates of this
// century; a date beyond it is a PMS error (a "never expires" key), never a stay.
constexpr int FirstCardYear = 2000;
constexpr int LastCardYear = 2099;

// Works out the card's start time (from the room store when UseNativeDoorlockDb is on), writes the
// card through Driver (none: a failed write), keeps the room's time after a first card and the
// issue record whatever the result, as the options ask. Returns the write's result (CardNo
// UnknownCardNo: written, its number unreadable). The driver's conversion errors pass through.
// Throws ECardRefused, having written and stored nothing, when the end is not later than the
// start or either lies outside FirstCardYear..LastCardYear, and for a copy card whose stored
// start the shared ledger cannot give (a fresh start would shut out the guest's other cards). A
// stored time that cannot be read never adds a second row for the room. Finished, when given,
// learns the result once it is known: before the return, or later from the encoder's thread;
// it runs whatever became of the keeping.
TCardResult IssueGuestCard(const TGuestCardIssue& Card, TBaseDoorlock* Driver,
                           TDoorlockRecordManager& Store, const TSysOption& Options,
                           std::function<void(const TCardResult&)> Finished = {},
                           const TBaseDoorlock::TLimits& Limits = {});
